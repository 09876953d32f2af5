import { describe, expect, it } from 'vitest';
import { screenshot, useRig, vaultStatus, type App, type MockAnswer } from './support/browser';

const rig = useRig();

const UPDATE = {
  version: '1.2.3',
  notes: '• Faster notes on long sessions\n• Fixes',
  date: '2026-02-27T00:00:00Z',
  size: 52_428_800,
  sections: [],
};
const status = (over: Record<string, unknown> = {}) => ({
  value: {
    currentVersion: '1.2.2',
    available: UPDATE,
    autoCheck: true,
    installing: false,
    lastChecked: null,
    blocker: null,
    blockerMeeting: null,
    installQueued: false,
    installOnQuit: false,
    ...over,
  },
});

const BASE: Record<string, MockAnswer> = {
  confidential_vault_status: { value: vaultStatus({ unlocked: true }) },
};

async function openApp(answers: Record<string, MockAnswer>) {
  const app = await rig.open({ answers: { ...BASE, ...answers } });
  await app.page.getByTestId('rail').waitFor();
  await app.settle();
  await app.page.clock.runFor(1);
  await app.settle();
  return app;
}

const updateNotice = (a: App) => a.page.locator('[data-sonner-toast]').filter({ hasText: 'Fennelstow 1.2.3 is ready' });

async function step(a: App) {
  for (let i = 0; i < 3; i++) {
    await a.page.clock.runFor(1);
    await a.settle();
  }
}

describe('update notice', () => {
  it('holds an update back during a session and shows it once the session and its notes are done', async () => {
    const a = await openApp({ updates_status: status({ blocker: 'session' }) });
    const { page, mock } = a;
    await expect.poll(async () => (await mock.calls('updates_status')).length).toBeGreaterThanOrEqual(2);
    await mock.emit('update-available');
    await step(a);
    expect(await updateNotice(a).count()).toBe(0);
    // The rail still says an update is there.
    await page.getByRole('button', { name: 'Settings · Fennelstow 1.2.3 is available' }).waitFor();

    await mock.set('updates_status', status());
    await mock.emit('update-status-changed');
    await step(a);
    const toast = updateNotice(a);
    await toast.waitFor();
    await toast.getByText('Faster notes on long sessions').waitFor();
    await toast.getByText('Restarts in about a minute, and your notes stay as they are.').waitFor();
    await toast.getByRole('button', { name: 'Install and restart' }).waitFor();
    await screenshot(page, 'update-notice');
  });

  it('stays away for a version the user closed, unless asked for', async () => {
    const a = await openApp({ updates_status: status() });
    const { page, mock } = a;
    const toast = updateNotice(a);
    await toast.waitFor();
    await toast.getByRole('button', { name: 'Close' }).click();
    for (let i = 0; i < 4; i++) {
      await page.clock.runFor(250);
      await a.settle();
    }
    await toast.waitFor({ state: 'detached' });
    expect(await page.evaluate(() => localStorage.getItem('updateToastDismissed'))).toBe('1.2.3');
    await mock.emit('update-available');
    await step(a);
    expect(await toast.count()).toBe(0);
    await mock.emit('update-show');
    await step(a);
    await toast.waitFor();
  });

  it('a blocked install shows its blocker instead of an error; other refusals as they are', async () => {
    const a = await openApp({ updates_status: status(), updates_install: { hold: true } });
    const { page, mock } = a;
    const toast = updateNotice(a);
    await toast.getByRole('button', { name: 'Install and restart' }).click();
    await expect.poll(() => mock.heldCount('updates_install')).toBe(1);
    // The back end found the blocker while installing; its status says so now.
    await mock.set('updates_status', status({ blocker: 'notes', blockerMeeting: { id: 'm 1', title: 'Team sync' } }));
    await mock.reject('updates_install', 'UPDATE_BLOCKED_NOTES');
    await step(a);
    await toast.getByText('Team sync', { exact: true }).waitFor();
    expect(await toast.getByTestId('update-notice-body').textContent()).toContain('It’ll install once your notes for Team sync are saved.');
    await toast.getByRole('button', { name: 'Install after saving' }).click();
    await expect.poll(async () => (await mock.calls('updates_install_when_ready')).length).toBe(1);
    expect(await page.locator('[data-sonner-toast]').filter({ hasText: 'Couldn’t install the update' }).count()).toBe(0);

    // Another install already running: nothing to say.
    await mock.set('updates_status', status());
    await mock.set('updates_install', { error: 'UPDATE_ALREADY_INSTALLING' });
    await mock.emit('update-show');
    await step(a);
    await toast.getByRole('button', { name: 'Install and restart' }).click();
    await expect.poll(async () => (await mock.calls('updates_install')).length).toBe(2);
    await step(a);
    expect(await page.locator('[data-sonner-toast]').filter({ hasText: 'Couldn’t install the update' }).count()).toBe(0);

    await mock.set('updates_install', { error: 'disk full' });
    await toast.getByRole('button', { name: 'Install and restart' }).click();
    const failed = page.locator('[data-sonner-toast]').filter({ hasText: 'Couldn’t install the update' });
    await step(a);
    await failed.getByText('disk full').waitFor();
  });

  it('an unsaved draft offers "Open draft", which opens the meeting and brings the notice back after saving', async () => {
    const a = await openApp({ updates_status: status({ blocker: 'unsaved', blockerMeeting: { id: 'm/1', title: 'Team sync' } }) });
    const { page, mock } = a;
    await mock.emit('update-show');
    await step(a);
    const toast = updateNotice(a);
    await toast.getByText('is still a draft. Save it first, because restarting clears its transcript.').waitFor();
    await toast.getByRole('button', { name: 'Open draft' }).click();
    await page.waitForURL(/\/meeting-details\?id=m%2F1$/);
    await step(a);
    await mock.set('updates_status', status());
    await mock.emit('update-status-changed');
    await step(a);
    await toast.getByRole('button', { name: 'Install and restart' }).waitFor();
  });

  it('download progress without a total shows only the downloaded size and an empty bar', async () => {
    const a = await openApp({ updates_status: status() });
    const { page, mock } = a;
    await mock.emit('update-installing', UPDATE);
    await step(a);
    const installing = page.locator('[data-sonner-toast]').filter({ hasText: 'Downloading Fennelstow 1.2.3' });
    await installing.waitFor();
    // Neither notice of the download can be swiped away.
    expect(await installing.getAttribute('data-dismissible')).toBe('false');
    await mock.emit('update-download-progress', { downloaded: 10_485_760 });
    await step(a);
    const bar = page.getByRole('progressbar', { name: 'Downloading update' });
    await bar.waitFor();
    const progress = page.locator('[data-sonner-toast]').filter({ has: bar });
    expect(await progress.getAttribute('data-dismissible')).toBe('false');
    expect(await progress.locator('svg.lucide-download').count()).toBe(1);
    expect(await bar.getAttribute('aria-valuetext')).toBe('10 MB');
    expect(await bar.getAttribute('aria-valuenow')).toBe('0');
    await mock.emit('update-download-progress', { downloaded: 10_485_760, total: 52_428_800 });
    await step(a);
    await expect.poll(() => bar.getAttribute('aria-valuetext')).toBe('10 MB of 50 MB');
  });

  it('What’s New hides the notice while open and brings it back on close', async () => {
    const a = await openApp({ updates_status: status() });
    const { page } = a;
    const toast = updateNotice(a);
    await toast.getByRole('button', { name: 'What’s new' }).click();
    const dialog = page.getByRole('dialog', { name: 'Fennelstow 1.2.3' });
    await dialog.waitFor();
    await dialog.getByText('Released Feb 27, 2026 · 50 MB · You have 1.2.2').waitFor();
    await dialog.getByText('Faster notes on long sessions').waitFor();
    await step(a);
    await expect.poll(() => toast.count()).toBe(0);
    // Hidden by the page, not closed by the user.
    expect(await page.evaluate(() => localStorage.getItem('updateToastDismissed'))).toBeNull();
    await page.keyboard.press('Escape');
    await step(a);
    await toast.waitFor();
  });

  it('after a restart that did not finish, the error stays and "Try again" checks first', async () => {
    const a = await openApp({
      updates_status: status({ available: null }),
      updates_take_completed: { value: { from: '1.2.2', to: '1.2.3', current: '1.2.2', info: null } },
      updates_check: { value: null },
    });
    const { page, mock } = a;
    const toast = page.locator('[data-sonner-toast]').filter({ hasText: 'The update didn’t finish' });
    await toast.getByText('You’re still on 1.2.2.').waitFor();
    await page.clock.runFor(30_000);
    await toast.getByRole('button', { name: 'Try again' }).click();
    await expect.poll(async () => (await mock.calls('updates_check')).length).toBe(1);
    await step(a);
    await page.locator('[data-sonner-toast]').filter({ hasText: 'No update to install' }).waitFor();
    expect(await mock.calls('updates_install')).toEqual([]);
  });
});
