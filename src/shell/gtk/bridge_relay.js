// Carries bridge calls from the page (bridge.js) to the native handler and
// the answers back. It runs in a script world of its own, in the top frame of
// the application's pages only: the handler exists in this world alone, so
// page scripts and frames reach the back end through window.__FENNELSTOW__ or
// not at all.
(() => {
  'use strict';
  if (window.top !== window || location.origin !== 'fennelstow://app') return;
  const handlers = window.webkit && window.webkit.messageHandlers;
  const handler = handlers && handlers.fennelstow;
  if (!handler) return;
  const root = document;

  root.addEventListener('fennelstow:bridge-call', (event) => {
    const text = event.detail;
    if (typeof text !== 'string') return;
    let id;
    try {
      id = JSON.parse(text).id;
    } catch {
      return;
    }
    if (typeof id !== 'number') return;
    event.preventDefault();
    const answer = (reply) =>
      root.dispatchEvent(new CustomEvent('fennelstow:bridge-answer', { detail: JSON.stringify([id, reply]) }));
    handler.postMessage(text).then(
      (reply) => answer(typeof reply === 'string' ? reply : 'eBack end unavailable'),
      (error) => answer('e' + String((error && error.message) || error)),
    );
  });
})();
