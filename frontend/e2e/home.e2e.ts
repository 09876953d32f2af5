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
const RECORDING_STATE = {
  is_recording: true,
  is_paused: false,
  is_active: true,
  recording_duration: 65,
  active_duration: 65,
  microphone: 'Built-in Microphone',
};

// Everything the application branch asks at start, for an unlocked notebook and an idle back end.
const BASE: Record<string, MockAnswer> = {
  confidential_vault_status: { value: vaultStatus({ unlocked: true }) },
  get_recording_state: { value: IDLE_STATE },
  api_get_transcript_config: { value: { provider: 'parakeet', model: 'parakeet-tdt-0.6b-v3-int8', apiKey: null } },
  api_get_model_config: { value: null },
  api_get_custom_openai_config: { value: null },
  api_get_api_key: { value: null },
  get_ollama_models: { value: [] },
  set_language_preference: { value: null },
  get_recording_preferences: {
    value: { preferred_mic_device: null, preferred_system_device: null, use_microphone: null, capture_system_audio: null },
  },
  set_recording_preferences: { value: null },
  confidential_get_session_stats: { value: { segment_count: 0, word_count: 0, last_audio_end_time: 0 } },
  get_recording_meeting_name: { value: null },
  start_recording_with_devices_and_meeting: { value: null },
  stop_recording: { value: null },
  pause_recording: { value: null },
  resume_recording: { value: null },
  confidential_finalize_session: { value: { meeting_id: 'm1', stats: { segment_count: 3 } } },
  api_get_meeting: { value: { id: 'm1', title: 'Team sync' } },
  api_delete_meeting: { value: null },
  api_save_meeting_title: { value: null },
  set_recording_meeting_name: { value: null },
  switch_recording_microphone: { value: null },
};

const MAC_UA =
  'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0) AppleWebKit/537.36 (KHTML, like Gecko) Chrome/130.0.0.0 Safari/537.36';

async function openHome(answers: Record<string, MockAnswer> = {}, options: OpenOptions = {}) {
  const app = await rig.open({ ...options, answers: { ...BASE, ...answers } });
  await app.page.getByTestId('idle-stage').waitFor();
  await app.settle();
  return app;
}

const startCalls = (a: App) => a.mock.calls('start_recording_with_devices_and_meeting');

/** Starts from the form and brings the session to "recording" the way the back end does. */
async function startSession(a: App, title = '') {
  const { page, mock } = a;
  if (title) await page.getByLabel('Title').fill(title);
  // Once the start command has answered, the back end reports the session.
  await mock.set('get_recording_state', { value: RECORDING_STATE });
  await page.getByRole('button', { name: 'Start session' }).click();
  await expect.poll(async () => (await startCalls(a)).length).toBe(1);
  await page.getByTestId('live-stage').waitFor();
  await mock.emit('recording-starting');
  await mock.emit('recording-started');
  await a.settle();
}

/** End session, with the back end's stop reporting "recording-stopped" before it answers. */
async function endSession(a: App, meetingName: string) {
  const { page, mock } = a;
  await mock.set('stop_recording', { hold: true });
  await page.getByRole('button', { name: 'End session' }).click();
  await expect.poll(() => mock.heldCount('stop_recording')).toBe(1);
  await mock.set('get_recording_state', { value: IDLE_STATE });
  await mock.emit('recording-stopped', { meeting_name: meetingName });
  await mock.resolve('stop_recording', null);
}

/** Counts every notice put up with this text, also those that have gone again. */
async function countNotices(a: App, text: string) {
  await a.page.evaluate((t) => {
    const w = window as unknown as { __noticeCount?: Record<string, number> };
    w.__noticeCount = { ...(w.__noticeCount ?? {}), [t]: 0 };
    new MutationObserver((records) => {
      for (const r of records)
        for (const n of r.addedNodes) {
          if (!(n instanceof HTMLElement)) continue;
          // The first notice arrives inside its new list.
          const toasts = n.matches('[data-sonner-toast]') ? [n] : [...n.querySelectorAll('[data-sonner-toast]')];
          for (const toast of toasts) if (toast.textContent?.includes(t)) w.__noticeCount![t]++;
        }
    }).observe(document.body, { childList: true, subtree: true });
  }, text);
  return () => a.page.evaluate((t) => (window as unknown as { __noticeCount: Record<string, number> }).__noticeCount[t], text);
}

describe('session from the form', () => {
  it('starts with the default title, goes live, ends, finalises and discards', async () => {
    const a = await openHome({ stop_recording: { hold: true } });
    const { page, mock } = a;
    await startSession(a);
    expect(await startCalls(a)).toEqual([
      {
        micDeviceName: null,
        systemDeviceName: null,
        meetingName: 'Meeting 02_03_26_09_00_01',
        useMicrophone: true,
        captureSystemAudio: true,
      },
    ]);
    await notice(a, 'Notify participants');
    await page.getByRole('button', { name: 'Session title: Meeting 02_03_26_09_00_01. Rename' }).waitFor();
    await page.clock.runFor(500);
    await expect.poll(() => page.getByTestId('session-clock').textContent()).toBe('01:05');

    await page.getByRole('button', { name: 'End session' }).click();
    await expect.poll(async () => mock.calls('stop_recording')).toEqual([{ args: { save_path: '' } }]);
    await page.getByText('Transcribing the last few seconds…').waitFor();
    await mock.set('get_recording_state', { value: IDLE_STATE });
    await mock.emit('recording-stopped', { meeting_name: 'Team sync' });
    await mock.resolve('stop_recording', null);

    const card = page.getByTestId('session-complete');
    await card.waitFor();
    expect(await mock.calls('confidential_finalize_session')).toEqual([{ meetingTitle: 'Team sync' }]);
    expect(await mock.calls('api_get_meeting')).toEqual([{ meetingId: 'm1' }]);
    await page.getByText('Session ended').waitFor();
    await screenshot(page, 'home-session-complete');

    const participants = page.locator('[data-sonner-toast]').filter({ hasText: 'Notify participants' });
    await participants.getByRole('button', { name: 'Dismiss' }).click();
    // Sonner takes a notice down over a frame and a short timer.
    for (let i = 0; i < 4; i++) {
      await page.clock.runFor(250);
      await a.settle();
    }
    await participants.waitFor({ state: 'detached' });
    await card.getByRole('button', { name: 'Discard' }).click();
    const dialog = page.getByRole('dialog', { name: 'Discard session' });
    await dialog.getByText('Discard this session? The transcript is cleared from memory.').waitFor();
    await dialog.getByRole('button', { name: 'Discard' }).click();
    await notice(a, 'The transcript was cleared from memory.');
    expect(await mock.calls('api_delete_meeting')).toEqual([{ meetingId: 'm1' }]);
    await page.getByTestId('idle-stage').waitFor();
  });

  it('ends a session without speech back on the form, with nothing saved', async () => {
    const a = await openHome({ confidential_finalize_session: { value: { meeting_id: 'm9', stats: { segment_count: 0 } } } });
    const { page, mock } = a;
    await startSession(a, 'Quiet one');
    expect((await startCalls(a))[0].meetingName).toBe('Quiet one');
    const meetingsBefore = (await mock.calls('api_get_meetings')).length;
    await endSession(a, 'Quiet one');
    const toast = await notice(a, 'Session ended with no speech detected');
    await toast.getByText('No session was saved.').waitFor();
    await page.getByTestId('idle-stage').waitFor();
    expect(await mock.calls('api_get_meeting')).toEqual([]);
    expect((await mock.calls('api_get_meetings')).length).toBe(meetingsBefore);
    expect(await page.getByTestId('today-list').count()).toBe(0);
  });

  it('shows a refused start with the back end text and stays on the form', async () => {
    const a = await openHome({ start_recording_with_devices_and_meeting: { error: 'Unlock your notebook before recording.' } });
    await a.page.getByRole('button', { name: 'Start session' }).click();
    const toast = await notice(a, 'Couldn’t start listening');
    await toast.getByText('Unlock your notebook before recording.').waitFor();
    expect(await a.page.getByTestId('home-page').getAttribute('data-mode')).toBe('idle');
    // A new start is allowed after a failure.
    await a.mock.set('start_recording_with_devices_and_meeting', { value: null });
    await a.page.getByRole('button', { name: 'Start session' }).click();
    await a.page.getByTestId('live-stage').waitFor();
    expect((await startCalls(a)).length).toBe(2);
  });

  it('gives up on a start that has not answered after 120 s', async () => {
    const a = await openHome({ start_recording_with_devices_and_meeting: { hold: true } });
    const { page } = a;
    await page.getByRole('button', { name: 'Start session' }).click();
    await page.getByRole('button', { name: 'Starting…' }).waitFor();
    await page.clock.runFor(119_000);
    expect(await page.locator('[data-sonner-toast]').count()).toBe(0);
    await page.clock.runFor(1_000);
    await notice(a, 'The session did not start in time. Please try again.');
    const toast = await notice(a, 'Couldn’t start listening');
    await toast.getByText('Recording start timed out after 120s').waitFor();
    await page.getByRole('button', { name: 'Start session' }).waitFor();
  });

  it('starts once on a double click', async () => {
    const a = await openHome({ start_recording_with_devices_and_meeting: { hold: true } });
    await a.page.getByRole('button', { name: 'Start session' }).dblclick();
    await a.page.getByRole('button', { name: 'Starting…' }).waitFor();
    await a.page.clock.runFor(1_000);
    await a.settle();
    expect((await startCalls(a)).length).toBe(1);
  });

  it('does not start while the speech model is still downloading', async () => {
    const a = await openHome({
      parakeet_has_available_models: { value: false },
      parakeet_get_available_models: {
        value: [{ name: 'parakeet-tdt-0.6b-v3-int8', status: { Downloading: { progress: 5 } } }],
      },
    });
    await a.page.getByRole('button', { name: 'Start session' }).click();
    const toast = await notice(a, 'Model download in progress');
    await toast.getByText('Please wait for the transcription model to finish downloading before starting a session.').waitFor();
    expect(await startCalls(a)).toEqual([]);
    expect(await a.page.getByRole('dialog').count()).toBe(0);
  });

  it('asks for a model when none is ready and none is downloading', async () => {
    const a = await openHome({ parakeet_has_available_models: { value: false } });
    await a.page.getByRole('button', { name: 'Start session' }).click();
    await notice(a, 'Transcription model not ready');
    await a.page.getByRole('dialog', { name: 'Speech Recognition Setup Required' }).waitFor();
    expect(await startCalls(a)).toEqual([]);
  });

  it('falls back from a disconnected stored microphone with one notice, and starts with the default', async () => {
    const a = await openHome({
      get_recording_preferences: {
        value: { preferred_mic_device: 'USB Mic (input)', preferred_system_device: null, use_microphone: true, capture_system_audio: true },
      },
    });
    const { page } = a;
    const shown = await countNotices(a, 'USB Mic disconnected');
    await page.clock.runFor(1);
    for (let i = 0; i < 3; i++) {
      await page.clock.runFor(4_000);
      await a.settle();
    }
    expect(await shown()).toBe(1);
    await page.getByTestId('mic-picker').filter({ hasText: 'System default' }).waitFor();
    await page.getByRole('button', { name: 'Start session' }).click();
    await expect.poll(async () => (await startCalls(a))[0]?.micDeviceName).toBeNull();
    expect(await a.mock.calls('set_recording_preferences')).toEqual([]);
  });

  it('refuses to start without a source', async () => {
    const a = await openHome({
      get_recording_preferences: {
        value: { preferred_mic_device: null, preferred_system_device: null, use_microphone: false, capture_system_audio: false },
      },
    });
    const { page } = a;
    const start = page.getByRole('button', { name: 'Start session' });
    await expect.poll(() => start.getAttribute('aria-disabled')).toBe('true');
    await page.getByLabel('Title').press('Enter');
    await page.getByTestId('start-blocked').hover();
    await page.clock.runFor(500);
    await page.getByRole('tooltip').filter({ hasText: 'Choose a microphone or other people’s audio to start a session.' }).waitFor();
    expect(await startCalls(a)).toEqual([]);
  });
});

describe('starts from the tray and the sidebar', () => {
  it('starts once on arrival, removes the key first, and a reload does not start again', async () => {
    const a = await openHome();
    const { page } = a;
    await page.evaluate(() => {
      sessionStorage.setItem('autoStartRecording', 'true');
      window.location.assign('/');
    });
    await page.waitForURL('**/');
    await page.getByTestId('live-stage').waitFor();
    await a.settle();
    await page.clock.runFor(1_000);
    expect((await startCalls(a)).length).toBe(1);
    expect(await page.evaluate(() => sessionStorage.getItem('autoStartRecording'))).toBeNull();

    await page.reload();
    await page.getByTestId('idle-stage').waitFor();
    await a.settle();
    await page.clock.runFor(1_000);
    expect(await startCalls(a)).toEqual([]);
  });

  it('blocks with an alert when the start on arrival fails', async () => {
    const a = await openHome({ start_recording_with_devices_and_meeting: { error: 'Unlock your notebook before recording.' } });
    const { page } = a;
    await page.evaluate(() => {
      sessionStorage.setItem('autoStartRecording', 'true');
      window.location.assign('/');
    });
    await expect.poll(() => a.dialogs.length).toBe(1);
    expect(a.dialogs.splice(0)).toEqual(['Failed to start the session.\n\nUnlock your notebook before recording.']);
    expect((await startCalls(a)).length).toBe(1);
  });

  it('starts from the sidebar event with the typed title', async () => {
    const a = await openHome();
    await a.page.getByLabel('Title').fill('  From the rail  ');
    await a.page.evaluate(() => window.dispatchEvent(new Event('start-recording-from-sidebar')));
    await a.page.getByTestId('live-stage').waitFor();
    expect((await startCalls(a)).map((c) => c.meetingName)).toEqual(['From the rail']);
  });
});

describe('session end from the back end', () => {
  it('a protection failure during the session discards it', async () => {
    const a = await openHome();
    const { page, mock } = a;
    await startSession(a);
    await mock.set('get_recording_state', { value: IDLE_STATE });
    await mock.emit('transcription-error', {
      error: 'Protected meeting processing failed',
      userMessage: 'Protected processing failed. Capture is stopping and this meeting\'s transcript was discarded. Retry the meeting.',
      actionable: false,
      phase: 'active',
      sessionDiscarded: true,
    });
    await mock.emit('recording-stopped', { meeting_name: 'Meeting 02_03_26_09_00_01' });
    await notice(a, 'Capture is stopping and this meeting');
    const toast = await notice(a, 'Session discarded');
    await toast.getByText('Protected processing failed, so nothing from this session was kept. Start a new session to try again.').waitFor();
    await page.getByTestId('idle-stage').waitFor();
    expect(await mock.calls('confidential_finalize_session')).toEqual([]);
  });

  it('a protection failure while another page is shown ends the session there too', async () => {
    const a = await openHome();
    const { page, mock } = a;
    await startSession(a);
    await page.evaluate(() => {
      history.pushState(null, '', '/notes');
      dispatchEvent(new PopStateEvent('popstate'));
    });
    await page.getByTestId('notes-page').waitFor();
    await mock.set('get_recording_state', { value: IDLE_STATE });
    await mock.emit('transcription-error', {
      error: 'Protected meeting processing failed',
      userMessage: 'Protected processing failed. Capture is stopping and this meeting\'s transcript was discarded. Retry the meeting.',
      actionable: false,
      phase: 'active',
      sessionDiscarded: true,
    });
    await mock.emit('recording-stopped', { meeting_name: 'Meeting 02_03_26_09_00_01' });
    await notice(a, 'Capture is stopping and this meeting');
    const toast = await notice(a, 'Session discarded');
    await toast.getByText('Protected processing failed, so nothing from this session was kept. Start a new session to try again.').waitFor();
    // Home is back to the form, and a new session starts.
    await page.evaluate(() => {
      history.pushState(null, '', '/');
      dispatchEvent(new PopStateEvent('popstate'));
    });
    await page.getByTestId('idle-stage').waitFor();
    expect(await page.getByTestId('home-page').getAttribute('data-mode')).toBe('idle');
    expect(await mock.calls('confidential_finalize_session')).toEqual([]);
    await mock.set('get_recording_state', { value: RECORDING_STATE });
    await page.getByRole('button', { name: 'Start session' }).click();
    await expect.poll(async () => (await startCalls(a)).length).toBe(2);
    await page.getByTestId('live-stage').waitFor();
  });

  it('the tray stop finalises through the stop completion', async () => {
    const a = await openHome();
    const { page, mock } = a;
    await startSession(a);
    await mock.set('get_recording_state', { value: IDLE_STATE });
    await mock.emit('recording-stopped', { meeting_name: 'From the tray' });
    await mock.emit('recording-stop-complete', true);
    await page.getByTestId('session-complete').waitFor();
    expect(await mock.calls('confidential_finalize_session')).toEqual([{ meetingTitle: 'From the tray' }]);
  });

  it('a tray stop while another page is shown brings the finished session home', async () => {
    // Back home, the page asks whether the ended session still has its
    // transcript; a session finalised a moment ago does.
    const a = await openHome({ confidential_has_transcript: { value: true } });
    const { page, mock } = a;
    await startSession(a, 'Roadmap');
    await page.evaluate(() => {
      history.pushState(null, '', '/settings');
      dispatchEvent(new PopStateEvent('popstate'));
    });
    await page.getByTestId('settings-page').waitFor();
    await mock.set('get_recording_state', { value: IDLE_STATE });
    await mock.emit('recording-stopped', { meeting_name: 'Roadmap' });
    await mock.emit('recording-stop-complete', true);
    await page.getByTestId('session-complete').waitFor();
    expect(await page.evaluate(() => location.pathname)).toBe('/');
  });

  it('writes notes from the finished session and goes back to the form', async () => {
    const a = await openHome({
      confidential_has_transcript: { value: true },
      api_process_transcript: { value: { message: 'Summary generation started', process_id: '2026-03-02T09:00:05.000000001Z' } },
    });
    const { page, mock } = a;
    await startSession(a, 'Planning');
    await endSession(a, 'Planning');
    const card = page.getByTestId('session-complete');
    await card.waitFor();
    expect(await page.evaluate(() => document.activeElement?.getAttribute('data-testid'))).toBe('session-complete');
    await card.getByRole('button', { name: 'Generate notes' }).click();
    await page.getByTestId('idle-stage').waitFor();
    const [call] = await mock.calls('api_process_transcript');
    expect(call).toMatchObject({ meetingId: 'm1', model: 'builtin-ai', modelName: 'qwen3.5:2b', customPrompt: '' });
  });

  it('lets a finished session go when its transcript is gone by the time the user comes back', async () => {
    const a = await openHome({ confidential_has_transcript: { value: true } });
    const { page, mock } = a;
    await startSession(a, 'Planning');
    await endSession(a, 'Planning');
    await page.getByTestId('session-complete').waitFor();
    const go = (path: string) =>
      page.evaluate((p) => {
        history.pushState(null, '', p);
        dispatchEvent(new PopStateEvent('popstate'));
      }, path);
    await go('/settings');
    await page.getByTestId('settings-page').waitFor();
    await go('/');
    await expect.poll(() => mock.calls('confidential_has_transcript')).toEqual([{ meetingId: 'm1' }]);
    await a.settle();
    await page.getByTestId('session-complete').waitFor();

    await go('/settings');
    await mock.set('confidential_has_transcript', { value: false });
    await go('/');
    await page.getByTestId('idle-stage').waitFor();
  });

  it('offers a retry when finalising fails, and the retry completes', async () => {
    const a = await openHome({ confidential_finalize_session: { error: 'vault busy' } });
    const { page, mock } = a;
    await startSession(a);
    await endSession(a, 'Standup');
    const toast = await notice(a, 'Failed to finalise session');
    await toast.getByText('Stays until resolved').waitFor();
    await mock.set('confidential_finalize_session', { value: { meeting_id: 'm1', stats: { segment_count: 2 } } });
    await toast.getByRole('button', { name: 'Retry' }).click();
    await page.getByTestId('session-complete').waitFor();
    expect((await mock.calls('confidential_finalize_session')).length).toBe(2);
  });
});

describe('home page', () => {
  it('asks for the microphone when none is found, with the Mac settings buttons', async () => {
    const a = await openHome({ get_audio_devices: { value: [{ name: 'Built-in Output', device_type: 'Output' }] } }, { userAgent: MAC_UA });
    const { page, mock } = a;
    const banner = page.getByTestId('permission-banner');
    await banner.getByText('Microphone Permission Required').waitFor();
    await banner.getByText('No other app is exclusively using the microphone').waitFor();
    await banner.getByText('Microphone permission is granted in System Settings').waitFor();
    await banner.getByRole('button', { name: 'Open Microphone Settings' }).click();
    expect(await mock.calls('open_system_settings')).toEqual([{ preferencePane: 'Privacy_Microphone' }]);
    expect(await banner.getByRole('button', { name: 'Open System Audio Settings' }).count()).toBe(0);

    await mock.set('get_audio_devices', { value: [] });
    await banner.getByRole('button', { name: 'Recheck' }).click();
    await banner.getByText('Permissions Required', { exact: true }).waitFor();
    await banner.getByText('System audio capture is also not available.').waitFor();
    await banner.getByText('Screen & System Audio Recording (Screen Recording on macOS 14)', { exact: false }).waitFor();
    await screenshot(page, 'home-permission-banner');
  });

  it('off a Mac, names the sound settings: the microphone check, the system-audio hint and the shortcut', async () => {
    const a = await openHome({ get_audio_devices: { value: [{ name: 'Built-in Microphone', device_type: 'Input' }] } });
    const { page, mock } = a;
    const banner = page.getByTestId('permission-banner');
    await banner.getByText('System Audio Permission Required').waitFor();
    await banner
      .getByText('To enable system audio, turn on a sound output in your sound settings. Fennelstow records its monitor.')
      .waitFor();
    await page.getByText('Ctrl+Shift+R', { exact: true }).waitFor();

    await mock.set('get_audio_devices', { value: [] });
    await banner.getByRole('button', { name: 'Recheck' }).click();
    await banner.getByText('Permissions Required', { exact: true }).waitFor();
    await banner.getByText('The microphone is enabled in your sound settings').waitFor();
    expect(await banner.getByRole('button', { name: /Settings/ }).count()).toBe(0);
    expect(await page.locator('body').innerText()).not.toMatch(/Mac\b|macOS|System Settings|⌘|Core Audio/);
    await screenshot(page, 'home-permission-banner-linux');
  });

  it('has no banner off a Mac for a source the user turned off, and no settings buttons', async () => {
    const a = await openHome({
      get_audio_devices: { value: [{ name: 'Built-in Microphone', device_type: 'Input' }] },
      get_recording_preferences: {
        value: { preferred_mic_device: null, preferred_system_device: null, use_microphone: true, capture_system_audio: false },
      },
    });
    await a.page.getByText('Mic only').waitFor();
    await a.page.clock.runFor(100);
    expect(await a.page.getByTestId('permission-banner').count()).toBe(0);
  });

  it('greets by the local time and sets the transcription language for Whisper', async () => {
    const a = await openHome({ api_get_transcript_config: { value: { provider: 'localWhisper', model: 'large-v3', apiKey: null } } });
    const { page, mock } = a;
    expect(await page.getByTestId('home-greeting').textContent()).toBe('Good morning');
    expect(await page.getByTestId('home-date').textContent()).toBe('Monday, March 2');
    await page.getByRole('button', { name: /Language/ }).click();
    const dialog = page.getByRole('dialog', { name: 'Language Settings' });
    await dialog.getByText('⚠️ Auto Detect may produce incorrect results').waitFor();
    await dialog.getByLabel('Transcription Language').selectOption('de');
    await notice(a, 'Transcription language set to German');
    await dialog.getByText('Transcription will be optimized for German').waitFor();
    expect((await mock.calls('set_language_preference')).at(-1)).toEqual({ language: 'de' });
    await dialog.getByRole('button', { name: 'Done' }).click();
    await page.getByRole('button', { name: /Language.*German/ }).waitFor();
  });
});

describe('live view', () => {
  it('says why a pause failed', async () => {
    const a = await openHome({ pause_recording: { error: 'No recording is currently active' } });
    await startSession(a);
    await a.page.getByRole('button', { name: 'Pause' }).click();
    const toast = await notice(a, 'Couldn’t pause listening');
    await toast.getByText('No recording is currently active').waitFor();
  });

  it('shows 505 words as the last 120 blocks and counts to exactly 505', async () => {
    const a = await openHome();
    const { page, mock } = a;
    await startSession(a);
    await mock.emit('session-progress', { segment_count: 1, word_count: 5, last_audio_end_time: 2 });
    await a.settle();
    await page.clock.runFor(1_000);
    await expect.poll(() => page.getByTestId('captured-count').textContent()).toBe('5 words captured');
    await mock.emit('session-progress', { segment_count: 2, word_count: 505, last_audio_end_time: 9 });
    await a.settle();
    expect(await page.getByTestId('captured-line').count()).toBe(1);
    expect(await page.getByTestId('captured-block').count()).toBe(120);
    await page.clock.runFor(1_000);
    const midway = Number((await page.getByTestId('captured-count').textContent())!.replace(/\D/g, ''));
    expect(midway).toBeGreaterThan(5);
    expect(midway).toBeLessThan(505);
    await page.clock.runFor(1_100);
    await expect.poll(() => page.getByTestId('captured-count').textContent()).toBe('505 words captured');
    await screenshot(page, 'home-live');
  });

  it('draws the levels, stops polling while paused and starts again on resume', async () => {
    const a = await openHome({ get_live_audio_levels: { value: { microphone: 0.55, system: 0.1 } } });
    const { page, mock } = a;
    await startSession(a);
    await page.clock.runFor(1_000);
    await a.settle();
    await page.clock.runFor(200);
    const bars = page.getByTestId('meter-mic').getByTestId('meter-bar');
    await expect.poll(() => bars.last().evaluate((b) => (b as HTMLElement).style.height)).toBe('11.5px');
    expect(await page.getByTestId('meter-system').getByTestId('meter-bar').last().evaluate((b) => (b as HTMLElement).style.height)).toBe(
      '3px',
    );

    await mock.emit('recording-paused');
    await mock.set('get_recording_state', { value: { ...RECORDING_STATE, is_paused: true, is_active: false } });
    await a.settle();
    const before = (await mock.calls('get_live_audio_levels')).length;
    await page.clock.runFor(1_000);
    await a.settle();
    expect((await mock.calls('get_live_audio_levels')).length).toBe(before);
    expect(await bars.last().evaluate((b) => (b as HTMLElement).style.height)).toBe('3px');
    await page.getByRole('button', { name: 'Resume' }).waitFor();
    await page.getByText('Paused', { exact: true }).waitFor();

    await mock.emit('recording-resumed');
    await mock.set('get_recording_state', { value: RECORDING_STATE });
    await a.settle();
    await page.clock.runFor(1_000);
    await expect.poll(async () => (await mock.calls('get_live_audio_levels')).length).toBeGreaterThan(before);
  });

  it('renames the running session, and a blank name sends nothing', async () => {
    const a = await openHome();
    const { page, mock } = a;
    await startSession(a, 'Standup');
    await page.getByRole('button', { name: 'Session title: Standup. Rename' }).click();
    const field = page.getByLabel('Session title');
    await field.fill('   ');
    await field.press('Enter');
    await page.getByRole('button', { name: 'Session title: Standup. Rename' }).click();
    await page.getByLabel('Session title').fill('  Weekly standup ');
    await page.getByLabel('Session title').press('Enter');
    await page.getByRole('button', { name: 'Session title: Weekly standup. Rename' }).waitFor();
    expect(await mock.calls('set_recording_meeting_name')).toEqual([{ name: 'Weekly standup' }]);
  });

  it('switches the microphone and follows the back end', async () => {
    const a = await openHome({
      get_audio_devices: {
        value: [
          { name: 'Built-in Microphone', device_type: 'Input' },
          { name: 'Headset', device_type: 'Input' },
          { name: 'Speakers', device_type: 'Output' },
        ],
      },
    });
    const { page, mock } = a;
    await startSession(a);
    const mic = page.getByTestId('session-mic');
    await expect.poll(() => mic.textContent()).toBe('Built-in Microphone');
    await mic.click();
    await page.getByRole('option', { name: 'Headset' }).click();
    expect(await mock.calls('switch_recording_microphone')).toEqual([{ deviceName: 'Headset' }]);
    await mock.emit('mic-device-switched', { device_name: 'Headset' });
    await expect.poll(() => mic.textContent()).toBe('Headset');
    const switched = await notice(a, 'Microphone switched to Headset');
    expect(await switched.locator('svg.lucide-mic').count()).toBe(1);
  });
});

describe('audio test', () => {
  it('a silent system-audio test ends after 15 s with the didn’t-hear line; a stopped one shows none', async () => {
    const a = await openHome({}, { userAgent: MAC_UA });
    const { page, mock } = a;
    await page.getByRole('button', { name: 'Test system audio' }).click();
    await page.getByText('Play some audio to test system audio').waitFor();
    await expect.poll(() => mock.calls('start_audio_level_monitoring')).toEqual([{ deviceNames: ['default'], includeSystem: true }]);
    await page.clock.runFor(14_900);
    expect(await page.getByTestId('test-status').textContent()).toBe('Play some audio to test system audio');
    await page.clock.runFor(200);
    await expect.poll(() => page.getByTestId('test-status').textContent()).toBe(
      'Didn’t hear system audio. Check Screen & System Audio Recording (Screen Recording on macOS 14) in System Settings.',
    );
    await expect.poll(async () => (await mock.calls('stop_audio_level_monitoring')).length).toBe(1);

    await page.getByRole('button', { name: 'Test system audio' }).click();
    await page.getByRole('button', { name: 'Stop system audio test' }).click();
    await page.clock.runFor(16_000);
    expect(await page.getByTestId('test-status').count()).toBe(0);
  });

  it('a system-audio test paused by a hidden page ends without the didn’t-hear line', async () => {
    const a = await openHome({}, { userAgent: MAC_UA });
    const { page, mock } = a;
    const visibility = (state: 'hidden' | 'visible') =>
      page.evaluate((s) => {
        Object.defineProperty(document, 'visibilityState', { value: s, configurable: true });
        document.dispatchEvent(new Event('visibilitychange'));
      }, state);
    await page.getByRole('button', { name: 'Test system audio' }).click();
    await expect.poll(async () => (await mock.calls('start_audio_level_monitoring')).length).toBe(1);
    await page.clock.runFor(5_000);
    await visibility('hidden');
    await expect.poll(async () => (await mock.calls('stop_audio_level_monitoring')).length).toBe(1);
    await page.clock.runFor(20_000);
    await visibility('visible');
    await expect.poll(async () => (await mock.calls('start_audio_level_monitoring')).length).toBe(2);
    await a.settle();
    await page.clock.runFor(15_100);
    await expect.poll(async () => (await mock.calls('stop_audio_level_monitoring')).length).toBe(2);
    expect(await page.getByTestId('test-status').count()).toBe(0);
  });

  it('hears the microphone', async () => {
    const a = await openHome({}, { userAgent: MAC_UA });
    const { page, mock } = a;
    await page.getByRole('button', { name: 'Test microphone' }).click();
    await page.getByText('Say something to test your mic').waitFor();
    await expect.poll(async () => (await mock.calls('start_audio_level_monitoring')).length).toBe(1);
    await mock.emit('audio-levels', {
      timestamp: 1,
      levels: [
        { device_name: 'default', device_type: 'input', rms_level: 0.5 },
        { device_name: 'Speakers', device_type: 'output', rms_level: 0.5 },
      ],
    });
    await page.clock.runFor(100);
    await page.getByText('Mic is working').waitFor();
    expect(await page.getByTestId('test-meter').count()).toBe(1);
  });

  it('never overlaps the monitoring calls: a stop waits for the start before it', async () => {
    const a = await openHome({ start_audio_level_monitoring: { hold: true } }, { userAgent: MAC_UA });
    const { page, mock } = a;
    await page.getByRole('button', { name: 'Test microphone' }).click();
    await expect.poll(() => mock.heldCount('start_audio_level_monitoring')).toBe(1);
    await page.getByRole('button', { name: 'Stop microphone test' }).click();
    await page.getByRole('button', { name: 'Test microphone' }).click();
    await a.settle();
    await page.clock.runFor(100);
    expect(await mock.heldCount('start_audio_level_monitoring')).toBe(1);
    expect(await mock.calls('stop_audio_level_monitoring')).toEqual([]);

    await mock.resolve('start_audio_level_monitoring', null);
    await expect.poll(async () => (await mock.calls('stop_audio_level_monitoring')).length).toBe(1);
    await expect.poll(() => mock.heldCount('start_audio_level_monitoring')).toBe(1);
    const order = await page.evaluate(() =>
      (window as any).__mock.calls
        .map((c: { name: string }) => c.name)
        .filter((n: string) => n.endsWith('audio_level_monitoring')),
    );
    expect(order).toEqual(['start_audio_level_monitoring', 'stop_audio_level_monitoring', 'start_audio_level_monitoring']);
  });

  it('offers no system-audio test off a Mac', async () => {
    const a = await openHome();
    await a.page.getByRole('button', { name: 'Test microphone' }).waitFor();
    expect(await a.page.getByRole('button', { name: 'Test system audio' }).count()).toBe(0);
  });
});

describe('recent notes', () => {
  // The page's clock starts at Monday 2 March 2026, 09:00:01 UTC; the time zone is UTC.
  const MEETINGS = [
    { id: 't1', title: 'Design review', created_at: '2026-03-02T08:15:00Z', duration_seconds: 30, preview: 'Decided on the palette' },
    { id: 'y1', title: 'Late call', created_at: '2026-03-01T10:00:00Z', duration_seconds: 3660, preview: null },
    { id: 'd2', title: 'Two days', created_at: '2026-02-28T10:00:00Z', duration_seconds: 600, preview: null },
    { id: 'd3', title: 'Three days', created_at: '2026-02-27T10:00:00Z', duration_seconds: null, preview: null },
    { id: 'd4', title: 'Four days', created_at: '2026-02-26T10:00:00Z', duration_seconds: 60, preview: null },
    { id: 'd5', title: 'Five days', created_at: '2026-02-25T10:00:00Z', duration_seconds: 60, preview: null },
    { id: 'd6', title: 'Six days', created_at: '2026-02-24T10:00:00Z', duration_seconds: 60, preview: null },
    { id: 'w1', title: 'Last week', created_at: '2026-02-23T08:00:00Z', duration_seconds: 60, preview: null },
  ];

  it('lists today as cards and the five newest of the week as rows', async () => {
    const a = await openHome({ api_get_meetings: { value: MEETINGS } });
    const { page } = a;
    const cards = page.getByTestId('recent-card');
    await cards.first().waitFor();
    expect(await cards.count()).toBe(1);
    expect(await cards.first().innerText()).toContain('8:15 AM · 1 min');
    expect(await cards.first().innerText()).toContain('Decided on the palette');
    const rows = page.getByTestId('recent-row');
    expect(await rows.evaluateAll((r) => r.map((e) => e.getAttribute('data-meeting-id')))).toEqual(['y1', 'd2', 'd3', 'd4', 'd5']);
    expect(await rows.first().innerText()).toContain('Sun · 1 h 01 min');
    expect(await rows.nth(2).innerText()).toMatch(/Fri$/);
    await screenshot(page, 'home-recent-notes');

    // At midnight the day turns: the morning's card moves to the week.
    await page.clock.fastForward(15 * 3600_000);
    await a.settle();
    await page.getByText('No notes today.').waitFor();
    expect(await rows.first().getAttribute('data-meeting-id')).toBe('t1');
  });

  it('says where notes will appear when there are none', async () => {
    const a = await openHome();
    await a.page.getByText('Your notes will appear here.').waitFor();
    expect(await a.page.getByText('Earlier this week').count()).toBe(0);
  });

  it('opens the menu from the keyboard, renames (blank sends nothing) and deletes with a confirmation', async () => {
    const a = await openHome({ api_get_meetings: { value: MEETINGS.slice(0, 2) } });
    const { page, mock } = a;
    const card = page.getByTestId('recent-card').first();
    await card.getByRole('button', { name: 'Design review' }).focus();
    await page.keyboard.press('Shift+F10');
    const menu = page.getByRole('menu');
    await menu.waitFor();
    expect(await menu.getByRole('menuitem').allTextContents()).toEqual(['Edit notes', 'Rename', 'Delete']);
    await menu.getByRole('menuitem', { name: 'Rename' }).click();
    const field = page.getByLabel('Session title');
    await field.fill('  ');
    await field.press('Enter');
    expect(await mock.calls('api_save_meeting_title')).toEqual([]);

    await card.click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Rename' }).click();
    await page.getByLabel('Session title').fill(' Palette review ');
    await page.getByLabel('Session title').press('Enter');
    await card.getByRole('button', { name: 'Palette review' }).waitFor();
    expect(await mock.calls('api_save_meeting_title')).toEqual([{ meetingId: 't1', title: 'Palette review' }]);

    await card.click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Delete' }).click();
    const dialog = page.getByRole('dialog', { name: 'Delete notes' });
    await dialog
      .getByText('Delete “Palette review”? The session is removed along with any transcript still in memory. This can\'t be undone.')
      .waitFor();
    await mock.set('api_get_meetings', { value: MEETINGS.slice(1, 2) });
    await dialog.getByRole('button', { name: 'Delete' }).click();
    await notice(a, 'Notes deleted');
    expect(await mock.calls('api_delete_meeting')).toEqual([{ meetingId: 't1' }]);
    await page.getByText('No notes today.').waitFor();
  });

  it('keeps the field open with the text when a rename fails', async () => {
    const a = await openHome({ api_get_meetings: { value: MEETINGS.slice(0, 1) }, api_save_meeting_title: { error: 'Meeting not found' } });
    const { page } = a;
    await page.getByTestId('recent-card').click({ button: 'right' });
    await page.getByRole('menuitem', { name: 'Rename' }).click();
    await page.getByLabel('Session title').fill('New name');
    await page.getByLabel('Session title').press('Enter');
    const toast = await notice(a, 'Couldn’t rename the session');
    await toast.getByText('Meeting not found').waitFor();
    expect(await page.getByLabel('Session title').inputValue()).toBe('New name');
  });

  it('opens a meeting from its title', async () => {
    const a = await openHome({ api_get_meetings: { value: MEETINGS.slice(0, 1) } });
    await a.page.getByRole('button', { name: 'Design review' }).click();
    await a.page.getByTestId('meeting-details-page').waitFor();
    expect(await a.page.evaluate(() => location.pathname + location.search)).toBe('/meeting-details?id=t1');
  });
});
