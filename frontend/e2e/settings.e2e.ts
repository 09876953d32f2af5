import { describe, expect, it } from 'vitest';
import { notice, screenshot, useRig, vaultStatus, type App, type MockAnswer, type OpenOptions } from './support/browser';

const rig = useRig();

const BASE: Record<string, MockAnswer> = {
  confidential_vault_status: { value: vaultStatus({ unlocked: true }) },
};

async function openSettings(answers: Record<string, MockAnswer> = {}, options: OpenOptions = {}) {
  const a = await rig.open({ path: '/settings', ...options, answers: { ...BASE, ...answers } });
  await a.page.getByTestId('settings-page').waitFor();
  await step(a);
  return a;
}

async function step(a: App, ms = 1) {
  for (let i = 0; i < 3; i++) {
    await a.page.clock.runFor(ms);
    await a.settle();
  }
}

const toastWith = (a: App, text: string) => a.page.locator('[data-sonner-toast]').filter({ hasText: text });

describe('settings page', () => {
  it('?tab=privacy lands on the private cloud block of Models, not on Privacy', async () => {
    const a = await openSettings({}, { path: '/settings?tab=privacy' });
    const { page } = a;
    await step(a, 20);
    const offset = await page.evaluate(() => {
      const area = document.querySelector('[data-testid="settings-scroller"]')!.getBoundingClientRect().top;
      return document.getElementById('private-cloud')!.getBoundingClientRect().top - area;
    });
    expect(Math.abs(offset - 24)).toBeLessThanOrEqual(3);
    expect(await page.getByRole('navigation', { name: 'Settings' }).getByRole('button', { name: 'Models' }).getAttribute('aria-current')).toBe('true');
    await screenshot(page, 'settings-private-cloud');
    await page.getByRole('button', { name: 'Learn more' }).click();
    const explainer = page.getByRole('dialog', { name: 'How your private cloud works' });
    // The explainer is its own chunk; React shows it on a timer turn. Loading
    // the chunk takes real time, which a busy machine stretches past the
    // poll's default second.
    await expect
      .poll(
        async () => {
          await step(a, 50);
          return explainer.count();
        },
        { timeout: 30_000 },
      )
      .toBe(1);
  });

  it('#about lands on About', async () => {
    const a = await openSettings({}, { path: '/settings#about' });
    await step(a, 20);
    const top = await a.page.evaluate(() => {
      const area = document.querySelector('[data-testid="settings-scroller"]')!;
      return document.getElementById('about')!.getBoundingClientRect().top - area.getBoundingClientRect().top;
    });
    expect(Math.abs(top - 24)).toBeLessThanOrEqual(3);
  });

  it('replaces a stored microphone that is gone by the default, stores that, and keeps it', async () => {
    const a = await openSettings({
      get_recording_preferences: {
        value: { preferred_mic_device: 'USB Mic (input)', preferred_system_device: null, use_microphone: true, capture_system_audio: true },
      },
    });
    const { page, mock } = a;
    const mic = page.getByRole('combobox', { name: 'Microphone' });
    await expect.poll(async () => (await mock.calls('set_recording_preferences')).length).toBe(1);
    const saved = (await mock.calls('set_recording_preferences'))[0] as { preferences: Record<string, unknown> };
    expect(saved.preferences.preferred_mic_device).toBeNull();
    expect(await mic.locator('option:checked').textContent()).toBe('Default microphone');
    // Plugging it back in does not bring it back.
    await mock.set('get_audio_devices', {
      value: [
        { name: 'Built-in Microphone', device_type: 'Input' },
        { name: 'USB Mic', device_type: 'Input' },
        { name: 'Built-in Output', device_type: 'Output' },
      ],
    });
    await page.clock.runFor(5_000);
    await step(a);
    expect(await mic.locator('option:checked').textContent()).toBe('Default microphone');
    expect((await mock.calls('set_recording_preferences')).length).toBe(1);
  });

  it('stores the fallback also when Home already fell back in memory', async () => {
    const a = await rig.open({
      path: '/',
      answers: {
        ...BASE,
        get_recording_preferences: {
          value: { preferred_mic_device: 'USB Mic (input)', preferred_system_device: null, use_microphone: true, capture_system_audio: true },
        },
      },
    });
    const { page, mock } = a;
    await page.getByTestId('idle-stage').waitFor();
    // Home uses the default microphone in memory and stores nothing.
    await notice(a, 'USB Mic');
    expect(await mock.calls('set_recording_preferences')).toEqual([]);
    await page.evaluate(() => {
      history.pushState(null, '', '/settings');
      dispatchEvent(new PopStateEvent('popstate'));
    });
    await page.getByTestId('settings-page').waitFor();
    await expect.poll(async () => (await mock.calls('set_recording_preferences')).length).toBe(1);
    const saved = (await mock.calls('set_recording_preferences'))[0] as { preferences: Record<string, unknown> };
    expect(saved.preferences.preferred_mic_device).toBeNull();
    // Both folders' buttons are named for what they do.
    expect(await page.getByRole('button', { name: 'Open folder', exact: true }).count()).toBe(2);
  });

  it('a failing newest device save reverts with a notice; an overtaken failure does not', async () => {
    const a = await openSettings({ set_recording_preferences: { hold: true } });
    const { page, mock } = a;
    const mic = page.getByRole('combobox', { name: 'Microphone' });
    await expect.poll(() => mic.isDisabled()).toBe(false);
    await mic.selectOption('Built-in Microphone (input)');
    await expect.poll(() => mock.heldCount('set_recording_preferences')).toBe(1);
    await mic.selectOption('');
    await mock.reject('set_recording_preferences', 'busy');
    await expect.poll(() => mock.heldCount('set_recording_preferences')).toBe(1);
    await mock.resolve('set_recording_preferences', null);
    await step(a);
    expect(await toastWith(a, "Couldn't save the device choice").count()).toBe(0);
    expect(await mic.inputValue()).toBe('');

    await mic.selectOption('Built-in Microphone (input)');
    await expect.poll(() => mock.heldCount('set_recording_preferences')).toBe(1);
    await mock.reject('set_recording_preferences', 'disk full');
    await step(a);
    await toastWith(a, "Couldn't save the device choice").getByText('disk full').waitFor();
    expect(await mic.inputValue()).toBe('');
  });

  it('hides the audio backend row with one back end listed', async () => {
    const a = await openSettings();
    await a.page.getByRole('combobox', { name: 'Microphone' }).waitFor();
    expect(await a.page.getByRole('combobox', { name: 'Audio backend' }).count()).toBe(0);
  });

  it('says what is true on Linux: this computer, its sound output and the capture path the back ends name', async () => {
    // The two back ends as the back end lists them; the identifiers are the stored ones.
    const a = await openSettings({
      get_audio_backend_info: {
        value: [
          {
            id: 'screencapturekit',
            name: 'Chosen output monitor',
            description: "PulseAudio or PipeWire - Records the monitor of the output chosen under Other people's audio",
          },
          {
            id: 'coreaudio',
            name: 'Default output monitor',
            description: 'PulseAudio or PipeWire - Records the monitor of the default output when a session starts',
          },
        ],
      },
      get_current_audio_backend: { value: 'coreaudio' },
    });
    const { page, mock } = a;
    const backend = page.getByRole('combobox', { name: 'Audio backend' });
    await backend.waitFor();
    expect(await backend.inputValue()).toBe('coreaudio');
    expect(await backend.locator('option').allTextContents()).toEqual(['Chosen output monitor', 'Default output monitor']);
    await page.getByText('PulseAudio or PipeWire - Records the monitor of the default output when a session starts').waitFor();
    for (const text of [
      'What plays through your computer during a call',
      'Your encrypted notes, stored on this computer.',
      'Always on this computer, in memory only.',
      'Notes are written on your computer. Nothing leaves it.',
    ]) {
      await page.getByText(text, { exact: true }).waitFor();
    }
    expect(await page.locator('body').innerText()).not.toMatch(/Mac\b|macOS|System Settings|⌘|Core Audio|ScreenCaptureKit/);
    await screenshot(page, 'settings-linux-texts');

    await backend.selectOption('screencapturekit');
    await expect.poll(() => mock.calls('set_audio_backend')).toEqual([{ backend: 'screencapturekit' }]);
    await page.getByText("PulseAudio or PipeWire - Records the monitor of the output chosen under Other people's audio").waitFor();
  });

  it('the notes model dialog closed with its close control restores the notes model in use', async () => {
    const a = await openSettings({
      api_get_model_config: { value: { provider: 'builtin-ai', model: 'qwen3.5:2b', whisperModel: 'large-v3', ollamaEndpoint: null } },
      nearai_list_models: { value: [{ id: 'org/big-model', displayName: 'Big Model', suggestion: { label: 'Recommended' } }] },
    });
    const { page, mock } = a;
    await page.getByText('Qwen 3.5 2B', { exact: true }).waitFor();
    await page.getByText('Big Model', { exact: true }).waitFor();
    await page.getByRole('button', { name: 'Configure private cloud model' }).click();
    const dialog = page.getByTestId('notes-model-dialog');
    await dialog.waitFor();
    await dialog.getByRole('button', { name: 'Close' }).last().click();
    await dialog.waitFor({ state: 'detached' });
    // The local model is what writes notes again: its row still names it and nothing was saved.
    await page.getByText('Qwen 3.5 2B', { exact: true }).waitFor();
    expect(await mock.calls('api_save_model_config')).toEqual([]);
    await page.getByRole('button', { name: 'Configure local model' }).click();
    await dialog.waitFor();
    await dialog.getByRole('button', { name: 'Done' }).click();
    await expect.poll(() => mock.calls('api_save_model_config')).toEqual([
      { provider: 'builtin-ai', model: 'qwen3.5:2b', whisperModel: 'large-v3', apiKey: null, ollamaEndpoint: null },
    ]);
  });

  it('a private cloud choice while the local model writes notes is only remembered as the cloud default', async () => {
    const a = await openSettings({
      api_get_model_config: { value: { provider: 'builtin-ai', model: 'qwen3.5:2b', whisperModel: 'large-v3', ollamaEndpoint: null } },
      nearai_list_models: { value: [{ id: 'org/big-model', displayName: 'Big Model', suggestion: { label: 'Recommended' } }] },
      nearai_verify_model: { value: { report: { host: 'h', skippedStages: [], advisoryIds: [] } } },
    });
    const { page, mock } = a;
    await page.getByText('Big Model', { exact: true }).waitFor();
    await page.getByRole('button', { name: 'Configure private cloud model' }).click();
    const dialog = page.getByTestId('notes-model-dialog');
    await dialog.getByRole('button', { name: 'Done' }).click();
    await dialog.waitFor({ state: 'detached' });
    expect(await page.evaluate(() => localStorage.getItem('nearaiDefaultModel'))).toBe('org/big-model');
    expect(await mock.calls('api_save_model_config')).toEqual([]);
    await page.getByText('Qwen 3.5 2B', { exact: true }).waitFor();
  });

  it('the privacy policy follows https links only, through the back end', async () => {
    const a = await openSettings();
    const { page } = a;
    await page.getByRole('button', { name: 'Privacy policy' }).click();
    const dialog = page.getByTestId('privacy-policy');
    await dialog.getByRole('heading', { name: 'Our Privacy-First Commitment' }).waitFor();
    await dialog.getByRole('heading', { name: 'On-Device Processing', level: 3 }).waitFor();
    expect(await dialog.locator('a').count()).toBe(0);
    await screenshot(page, 'settings-privacy-policy');
  });

  it('About shows an available update, marks it in the section list and installs it', async () => {
    const a = await openSettings({
      updates_status: {
        value: {
          currentVersion: '0.1.2',
          available: { version: '1.2.3', notes: 'Faster', date: '2026-02-27', size: 1_048_576, sections: [] },
          autoCheck: false,
          installing: false,
          lastChecked: null,
          blocker: null,
          blockerMeeting: null,
          installQueued: false,
          installOnQuit: false,
        },
      },
    });
    const { page, mock } = a;
    await page.getByRole('navigation', { name: 'Settings' }).getByRole('button', { name: /^About ?, Fennelstow 1\.2\.3 is available$/ }).click();
    await page.getByTestId('about-status').getByText('Beta · Version 1.2.3 is available.').waitFor();
    expect(await page.getByRole('switch', { name: 'Check for updates automatically' }).getAttribute('aria-checked')).toBe('false');
    await page.getByRole('switch', { name: 'Check for updates automatically' }).click();
    await expect.poll(() => mock.calls('updates_set_auto_check')).toEqual([{ enabled: true }]);
    await page.getByTestId('settings-page').getByRole('button', { name: 'Install and restart' }).click();
    await expect.poll(async () => (await mock.calls('updates_install')).length).toBe(1);
  });

  it('"Check for updates" that finds nothing says the current version is the latest', async () => {
    const a = await openSettings({ updates_check: { value: null } });
    const { page, mock } = a;
    await page.getByText('Fennelstow 0.1.2', { exact: true }).waitFor();
    await page.getByRole('button', { name: 'Check for updates' }).click();
    await expect.poll(async () => (await mock.calls('updates_check')).length).toBe(1);
    await step(a);
    await toastWith(a, 'You’re up to date').getByText('Fennelstow 0.1.2 is the latest version.').waitFor();
  });
});
