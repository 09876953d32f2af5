// Shows that packaged scripts run under the page's content-security policy.
document.getElementById('scripts').textContent = 'Scripts run.';
document.documentElement.dataset.placeholder = 'ready';
