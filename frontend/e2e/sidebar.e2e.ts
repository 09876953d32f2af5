import { describe, expect, it } from 'vitest';
import { notice, screenshot, useRig, vaultStatus, type App, type MockAnswer, type OpenOptions } from './support/browser';

const rig = useRig();

const IDLE_STATE = {
  is_recording: false,
  is_paused: false,
  is_active: false,
  recording_duration: null,
  active_duration: null,
  microphone: null,
};
const RECORDING_STATE = { ...IDLE_STATE, is_recording: true, is_active: true, recording_duration: 5, active_duration: 5, microphone: 'Built-in Microphone' };

const BASE: Record<string, MockAnswer> = {
  confidential_vault_status: { value: vaultStatus({ unlocked: true }) },
  get_recording_state: { value: IDLE_STATE },
  api_get_transcript_config: { value: { provider: 'parakeet', model: 'parakeet-tdt-0.6b-v3-int8', apiKey: null } },
  api_get_custom_openai_config: { value: null },
  get_recording_meeting_name: { value: null },
  start_recording_with_devices_and_meeting: { value: null },
  stop_recording: { value: null },
  confidential_finalize_session: { value: { meeting_id: 'm1', stats: { segment_count: 3 } } },
  api_get_meeting: { value: { id: 'm1', title: 'Team sync' } },
  set_recording_meeting_name: { value: null },
};

// The page clock starts at 2026-03-02T09:00Z, a Monday, in UTC.
const MEETINGS = [
  { id: 'm-today', title: 'Standup', created_at: '2026-03-02T08:30:00Z', duration_seconds: 20, preview: 'Shipped the build' },
  { id: 'm-yesterday', title: 'Weekend plan', created_at: '2026-03-01T18:00:00Z', duration_seconds: 1500, preview: '' },
  { id: 'm-week', title: 'Review', created_at: '2026-02-23T10:00:00Z' },
  { id: 'm-old', title: 'Kickoff', created_at: '2025-12-30T10:00:00Z', preview: 'Goals for the year' },
  { id: 'm-bad', title: 'No date', created_at: 'not a date' },
];

async function openApp(answers: Record<string, MockAnswer> = {}, options: OpenOptions = {}) {
  const app = await rig.open({ ...options, answers: { ...BASE, ...answers } });
  await app.page.getByTestId('rail').waitFor();
  await app.settle();
  return app;
}

const searchInput = (a: App) => a.page.getByRole('combobox', { name: 'Search notes' });

async function type(a: App, text: string) {
  for (const ch of text) {
    await searchInput(a).press(ch);
    await a.page.clock.runFor(50);
  }
}

describe('search', () => {
  it('sends one request 150 ms after the last key, and lists results as text', async () => {
    const a = await openApp({
      api_get_meetings: { value: MEETINGS },
      api_search_transcripts: {
        value: [
          { id: 'm-today', title: 'Standup', matchContext: '…the <b>team</b> agreed…', timestamp: '' },
          { id: 'm-week', title: 'Review', matchContext: 'Review', timestamp: '' },
        ],
      },
    });
    const { page, mock } = a;
    await page.keyboard.press('Control+K');
    const dialog = page.getByTestId('search-dialog');
    await dialog.waitFor();
    // Without a query: the latest meetings with their previews.
    await dialog.getByText('Recent notes').waitFor();
    expect(await dialog.getByTestId('search-item').count()).toBe(MEETINGS.length);
    await dialog.getByText('Shipped the build').waitFor();

    await type(a, 'team');
    expect(await mock.calls('api_search_transcripts')).toEqual([]);
    await page.clock.runFor(99);
    expect(await mock.calls('api_search_transcripts')).toEqual([]);
    await page.clock.runFor(1);
    await expect.poll(() => mock.calls('api_search_transcripts')).toEqual([{ query: 'team' }]);
    await dialog.getByText('Results').waitFor();
    const items = dialog.getByTestId('search-item');
    await expect.poll(() => items.count()).toBe(2);
    // Matched text is shown as typed, never as markup.
    await items.nth(0).getByText('…the <b>team</b> agreed…').waitFor();
    expect(await items.nth(1).locator('p').count()).toBe(1);
    await screenshot(page, 'sidebar-search-results');

    await items.nth(0).click();
    await page.waitForURL(/\/meeting-details\?id=m-today$/);
    await dialog.waitFor({ state: 'detached' });
  });

  it('ignores an older answer that arrives after a newer one', async () => {
    const a = await openApp({
      api_search_transcripts: {
        sequence: [{ hold: true }, { value: [{ id: 'b', title: 'Beta meeting', matchContext: 'beta', timestamp: '' }] }],
      },
    });
    const { page, mock } = a;
    await page.keyboard.press('Control+K');
    await type(a, 'alpha');
    await page.clock.runFor(150);
    await expect.poll(() => mock.heldCount('api_search_transcripts')).toBe(1);
    await page.getByText('Searching…').waitFor();
    await searchInput(a).fill('beta');
    await page.clock.runFor(150);
    const dialog = page.getByTestId('search-dialog');
    await dialog.getByText('Beta meeting').waitFor();
    await mock.resolve('api_search_transcripts', [{ id: 'a', title: 'Alpha meeting', matchContext: 'alpha', timestamp: '' }]);
    await a.settle();
    expect(await mock.calls('api_search_transcripts')).toEqual([{ query: 'alpha' }, { query: 'beta' }]);
    expect(await dialog.getByText('Alpha meeting').count()).toBe(0);
    await dialog.getByText('Beta meeting').waitFor();
  });

  it('a failed search reads as no match; closing clears the text', async () => {
    const a = await openApp({ api_search_transcripts: { error: 'database is busy' } });
    const { page } = a;
    await page.getByRole('button', { name: 'Search notes' }).click();
    await type(a, 'x');
    await page.clock.runFor(150);
    await page.getByText('No matching notes.').waitFor();
    await page.keyboard.press('Escape');
    await page.getByTestId('search-dialog').waitFor({ state: 'detached' });
    await page.keyboard.press('Control+K');
    expect(await searchInput(a).inputValue()).toBe('');
    await page.getByTestId('search-dialog').getByText('Your notes will appear here.').waitFor();
  });
});

describe('shortcuts', () => {
  it('Ctrl+K toggles the search; with Alt it does nothing', async () => {
    const a = await openApp();
    const { page } = a;
    const dialog = page.getByTestId('search-dialog');
    expect(await page.getByRole('button', { name: 'Search notes' }).getAttribute('aria-keyshortcuts')).toBe('Meta+K');
    await page.keyboard.press('Control+Alt+K');
    await a.settle();
    expect(await dialog.count()).toBe(0);
    await page.keyboard.press('Control+K');
    await dialog.waitFor();
    await page.keyboard.press('Control+K');
    await dialog.waitFor({ state: 'detached' });
    await page.keyboard.press('Meta+K');
    await dialog.waitFor();
  });

  it('Ctrl+Shift+R does nothing during a session and goes Home to the pending one after it', async () => {
    const a = await openApp({ stop_recording: { hold: true }, confidential_has_transcript: { value: true } });
    const { page, mock } = a;
    await page.getByTestId('idle-stage').waitFor();
    await mock.set('get_recording_state', { value: RECORDING_STATE });
    await page.keyboard.press('Control+Shift+R');
    await expect.poll(async () => (await mock.calls('start_recording_with_devices_and_meeting')).length).toBe(1);
    await page.getByTestId('live-stage').waitFor();
    await mock.emit('recording-starting');
    await mock.emit('recording-started');
    await a.settle();
    await page.getByRole('button', { name: 'Home, listening — return to session' }).waitFor();

    await page.keyboard.press('Control+Shift+R');
    await a.settle();
    expect((await mock.calls('start_recording_with_devices_and_meeting')).length).toBe(1);
    expect(await mock.calls('stop_recording')).toEqual([]);

    await page.getByRole('button', { name: 'End session' }).click();
    await expect.poll(() => mock.heldCount('stop_recording')).toBe(1);
    await mock.set('get_recording_state', { value: IDLE_STATE });
    await mock.emit('recording-stopped', { meeting_name: 'Team sync' });
    await mock.resolve('stop_recording', null);
    await page.getByTestId('session-complete').waitFor();

    await page.getByRole('button', { name: 'All notes' }).click();
    await page.getByTestId('notes-page').waitFor();
    await page.keyboard.press('Control+Shift+R');
    await notice(a, 'Generate or discard the last session first');
    await page.waitForURL((url) => url.pathname === '/');
    await page.getByTestId('session-complete').waitFor();
    expect((await mock.calls('start_recording_with_devices_and_meeting')).length).toBe(1);
  });

  it('Ctrl+Shift+R with no source chosen says so instead of starting', async () => {
    const a = await openApp({
      get_recording_preferences: {
        value: { preferred_mic_device: null, preferred_system_device: null, use_microphone: false, capture_system_audio: false },
      },
    });
    await a.page.getByTestId('idle-stage').waitFor();
    await a.settle();
    await a.page.keyboard.press('Control+Shift+R');
    await notice(a, 'Choose a microphone or other people’s audio to start a session.');
    expect(await a.mock.calls('start_recording_with_devices_and_meeting')).toEqual([]);
  });
});

describe('all notes', () => {
  it('labels dates by the local calendar and lengths in whole minutes', async () => {
    const a = await openApp({ api_get_meetings: { value: MEETINGS } }, { path: '/notes' });
    const { page, mock } = a;
    await page.getByRole('heading', { name: 'All notes' }).waitFor();
    expect(await page.getByRole('button', { name: 'All notes' }).getAttribute('aria-current')).toBe('page');
    const rows = page.getByTestId('notes-row');
    await expect.poll(() => rows.count()).toBe(MEETINGS.length);
    expect(await page.getByTestId('notes-row-meta').allTextContents()).toEqual([
      'Today · 1 min',
      'Sunday · 25 min',
      'Feb 23',
      'Dec 30, 2025',
      '',
    ]);
    await rows.nth(1).getByText('No notes generated yet').waitFor();
    await rows.nth(0).getByText('Shipped the build').waitFor();
    await screenshot(page, 'all-notes');
    expect((await mock.calls('api_get_meetings')).length).toBeGreaterThanOrEqual(1);
    await rows.nth(2).click();
    await page.waitForURL(/\/meeting-details\?id=m-week$/);
  });

  it('shows the empty text without meetings', async () => {
    const a = await openApp({ api_get_meetings: { error: 'locked' } }, { path: '/notes' });
    await a.page.getByTestId('notes-page').getByText('Your notes will appear here.').waitFor();
  });
});

describe('lock', () => {
  it('a refused lock shows the back end text and enables the button again', async () => {
    const a = await openApp({ confidential_lock_vault: { hold: true } });
    const { page, mock } = a;
    const button = page.getByRole('button', { name: 'Lock Fennelstow' });
    await button.click();
    await expect.poll(() => button.isDisabled()).toBe(true);
    expect(await button.getAttribute('aria-busy')).toBe('true');
    await mock.reject('confidential_lock_vault', 'Finish or discard pending meeting notes before locking your notebook.');
    const toast = await notice(a, 'Couldn’t lock Fennelstow');
    await toast.getByText('Finish or discard pending meeting notes before locking your notebook.').waitFor();
    await expect.poll(() => button.isDisabled()).toBe(false);
  });
});
