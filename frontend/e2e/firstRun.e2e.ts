import { describe, expect, it } from 'vitest';
import { screenshot, useRig, vaultStatus, type MockAnswer } from './support/browser';

const rig = useRig();

const FRESH = { exists: false, unlocked: false };
const record = (version: string, step: number, extra: Record<string, unknown> = {}) => ({
  version,
  completed: false,
  current_step: step,
  model_status: { parakeet: 'not_downloaded', summary: 'not_downloaded' },
  last_updated: '2026-03-01T09:00:00+00:00',
  ...extra,
});

async function open(answers: Record<string, MockAnswer>) {
  const app = await rig.open({ answers, introPlayed: false });
  await app.page.getByTestId('first-run').waitFor();
  return app;
}

describe('first run', () => {
  it.each([
    { name: 'no saved progress', saved: null, vault: FRESH, shows: 'welcome-step' },
    { name: 'an older record at its notebook step', saved: record('1.0', 4), vault: FRESH, shows: 'notebook-step' },
    { name: 'an older record at its notebook step, notebook open', saved: record('1.0', 4), vault: { exists: true, unlocked: true }, shows: 'done-step' },
    { name: 'an older record at its end', saved: record('1.0', 5), vault: { exists: true, unlocked: true }, shows: 'done-step' },
    { name: 'a record at done with the notebook locked', saved: record('2.0', 4), vault: FRESH, shows: 'notebook-step' },
    { name: 'a record at the notebook step, notebook open', saved: record('2.0', 3), vault: { exists: true, unlocked: true }, shows: 'done-step' },
    { name: 'a record at the permissions step', saved: record('2.0', 2), vault: FRESH, shows: 'permissions-step' },
    { name: 'a failing progress read', saved: { error: 'Failed to access store: denied' }, vault: FRESH, shows: 'welcome-step' },
  ])('resumes $name at $shows', async ({ saved, vault, shows }) => {
    const { page, mock } = await open({
      get_onboarding_status: saved && 'error' in saved ? (saved as MockAnswer) : { value: saved },
      confidential_vault_status: { value: vaultStatus(vault) },
    });
    await page.getByTestId(shows).waitFor();
    // Past the welcome the downloads start at once; at it, nothing is fetched yet.
    await expect.poll(async () => (await mock.calls('parakeet_has_available_models')).length).toBe(1);
    if (shows === 'welcome-step') expect(await mock.calls('builtin_ai_download_model')).toEqual([]);
  });

  it('walks from the welcome to the application', async () => {
    const { page, mock, context, settle } = await open({
      get_onboarding_status: { value: null },
      confidential_vault_status: { value: vaultStatus(FRESH) },
      check_microphone_permission_command: { value: 'not_determined' },
      request_microphone_permission: { hold: true },
      trigger_system_audio_permission_command: { value: false },
      builtin_ai_is_model_ready: { value: false },
      parakeet_has_available_models: { value: false },
      parakeet_download_model: { hold: true },
      builtin_ai_download_model: { hold: true },
      complete_onboarding: { hold: true },
    });

    // Welcome: the animation plays, then the line and the button appear.
    await page.getByTestId('welcome-step').waitFor();
    await settle();
    await page.clock.runFor(4_500);
    await page.getByText("The private notetaking app that doesn't keep receipts.").waitFor();
    await screenshot(page, 'first-run-welcome');
    await page.getByRole('button', { name: 'Get started' }).click();

    // Leaving the welcome starts both downloads in the background.
    await page.getByTestId('permissions-step').waitFor();
    await expect.poll(() => mock.calls('parakeet_download_model')).toEqual([{ modelName: 'parakeet-tdt-0.6b-v3-int8' }]);
    await expect.poll(() => mock.calls('builtin_ai_download_model')).toEqual([{ modelName: 'qwen3.5:2b' }]);
    const cont = page.getByRole('button', { name: 'Continue' });
    expect(await cont.isDisabled()).toBe(true);

    // The sound server is slow to answer: after 10 s the row says so, and clears on the answer.
    await page.getByRole('button', { name: 'Allow microphone' }).click();
    await expect.poll(() => mock.heldCount('request_microphone_permission')).toBe(1);
    await settle();
    await page.clock.runFor(9_900);
    expect(await page.getByText('Waiting for the sound server to answer.').count()).toBe(0);
    await page.clock.runFor(200);
    await page.getByText('Waiting for the sound server to answer.').waitFor();
    await mock.resolve('request_microphone_permission', 'authorized');
    await page.getByText('Allowed').waitFor();
    await page.getByText('Your voice. The sound server allows it without a prompt.').waitFor();
    expect(await page.getByText('Waiting for the sound server to answer.').count()).toBe(0);

    // System audio refused: the row offers the sound settings; Continue records the skip.
    await page.getByRole('button', { name: 'Allow system audio' }).click();
    await page.getByRole('button', { name: 'Open Sound Settings to check system audio' }).click();
    await expect.poll(() => mock.calls('open_system_settings')).toEqual([{ preferencePane: 'Privacy_ScreenCapture' }]);
    await page.getByText('Other people on the call, from your sound output’s monitor').waitFor();
    // The models card reports both downloads while the user sets up.
    await mock.emit('parakeet-model-download-progress', {
      modelName: 'parakeet-tdt-0.6b-v3-int8',
      status: 'downloading',
      progress: 50,
      downloaded_mb: 335,
      total_mb: 670,
    });
    await page.getByTestId('models-line').filter({ hasText: 'Downloading while you set up. Sends nothing from your meetings.' }).waitFor();
    await screenshot(page, 'first-run-permissions');
    await cont.click();

    await page.getByTestId('notebook-step').waitFor();
    await expect
      .poll(async () => (await mock.calls('save_onboarding_status_cmd')).map((c) => c.status).at(-1))
      .toMatchObject({ version: '2.0', completed: false, current_step: 3, system_audio_skipped: true });

    // Notebook: refused under eight code points and on a mismatch.
    const create = page.getByRole('button', { name: 'Create notebook' });
    await page.getByLabel('Passphrase', { exact: true }).fill('abcdefg');
    await page.getByLabel('Confirm passphrase').fill('abcdefg');
    await page.getByText('Too short: 7 of at least 8 characters.').waitFor();
    expect(await create.isDisabled()).toBe(true);
    await page.getByLabel('Passphrase', { exact: true }).fill('correct horse battery');
    await page.getByText("The passphrases don't match.").waitFor();
    expect(await create.isDisabled()).toBe(true);
    await page.getByLabel('Confirm passphrase').fill('correct horse battery');
    await page.getByText('Strong: 21 characters.').waitFor();
    await screenshot(page, 'first-run-notebook');
    await create.click();

    await page.getByTestId('done-step').waitFor();
    expect(await mock.calls('confidential_unlock_vault')).toEqual([{ passphrase: 'correct horse battery' }]);
    await mock.emit('parakeet-model-download-complete', { modelName: 'parakeet-tdt-0.6b-v3-int8' });
    await mock.emit('builtin-ai-download-progress', { model: 'qwen3.5:2b', status: 'completed', progress: 100, total_mb: 1221 });
    await page.getByText('Local models ready').waitFor();
    await screenshot(page, 'first-run-done');

    // The next start finds onboarding completed and the notebook open.
    await context.addInitScript(() => {
      if (sessionStorage.getItem('test.onboarded') !== '1') return;
      const mock = (window as unknown as { __mock: { set(n: string, r: unknown): void } }).__mock;
      mock.set('get_onboarding_status', { value: { version: '2.0', completed: true, current_step: 4 } });
      mock.set('confidential_vault_status', {
        value: { exists: true, legacy_plaintext_exists: false, supported: true, restarted_by_lock: false, unlocked: true },
      });
    });
    await page.evaluate(() => sessionStorage.setItem('test.onboarded', '1'));
    await page.getByRole('button', { name: 'Start your first session' }).click();
    await expect.poll(() => mock.heldCount('complete_onboarding')).toBe(1);
    expect(await mock.calls('complete_onboarding')).toEqual([{ model: 'qwen3.5:2b' }]);
    await mock.resolve('complete_onboarding', null);

    await page.getByTestId('home-page').waitFor();
    expect(await page.getByTestId('first-run').count()).toBe(0);
    // No launch intro after the first run, in this window session.
    expect(await page.evaluate(() => sessionStorage.getItem('fennelstow.launch-intro-played'))).toBe('1');
    expect(await page.getByRole('img', { name: 'Fennelstow' }).count()).toBe(0);
  });

  it('keeps the flow going when finishing fails, and says so', async () => {
    const { page, mock } = await open({
      get_onboarding_status: { value: record('2.0', 4) },
      confidential_vault_status: { value: vaultStatus({ exists: true, unlocked: true }) },
      complete_onboarding: { error: 'Failed to save completed onboarding status: disk full' },
    });
    await page.getByTestId('done-step').waitFor();
    await page.getByRole('button', { name: 'Start your first session' }).click();
    await expect.poll(async () => (await mock.calls('complete_onboarding')).length).toBe(1);
    await page.clock.runFor(1);
    await page.getByRole('alert').filter({ hasText: 'Could not finish setup' }).waitFor();
    await page.getByText('Failed to save completed onboarding status: disk full').waitFor();
    expect(await page.getByRole('button', { name: 'Start your first session' }).isEnabled()).toBe(true);
    expect(await mock.calls('complete_onboarding')).toHaveLength(1);
  });

  it('turns a denied microphone to allowed when the window comes back into focus', async () => {
    const { page, mock } = await open({
      get_onboarding_status: { value: record('2.0', 2) },
      confidential_vault_status: { value: vaultStatus(FRESH) },
      check_microphone_permission_command: { value: 'denied' },
    });
    await page.getByRole('button', { name: 'Open Sound Settings to check microphone' }).click();
    await expect.poll(() => mock.calls('open_system_settings')).toEqual([{ preferencePane: 'Privacy_Microphone' }]);
    await mock.set('check_microphone_permission_command', { value: 'authorized' });
    await page.evaluate(() => window.dispatchEvent(new Event('focus')));
    await page.getByText('Allowed').waitFor();
    expect(await page.getByRole('button', { name: 'Continue' }).isEnabled()).toBe(true);
  });

  it('says the sound server allows the microphone when it answers so on entry, naming nothing of macOS', async () => {
    // The back end's default answers on Linux: granted without a prompt, system audio recordable.
    const { page, mock } = await open({
      get_onboarding_status: { value: record('2.0', 2) },
      confidential_vault_status: { value: vaultStatus(FRESH) },
    });
    const step = page.getByTestId('permissions-step');
    await step.getByText('Your voice. The sound server allows it without a prompt.').waitFor();
    expect(await mock.calls('request_microphone_permission')).toEqual([]);
    await page.getByRole('button', { name: 'Allow system audio' }).click();
    await expect.poll(() => step.getByText('Allowed', { exact: true }).count()).toBe(2);
    await step.getByText('Other people on the call, from your sound output’s monitor').waitFor();
    expect(await page.locator('body').innerText()).not.toMatch(/Mac\b|macOS|System Settings|⌘|Core Audio/);
    await screenshot(page, 'first-run-permissions-granted');
  });

  it('starts a cancelled speech download again, and shows a stopped one with a retry', async () => {
    const { page, mock } = await open({
      get_onboarding_status: { value: record('2.0', 3) },
      confidential_vault_status: { value: vaultStatus(FRESH) },
      parakeet_has_available_models: { value: false },
      parakeet_download_model: { hold: true },
      parakeet_retry_download: { hold: true },
    });
    await page.getByTestId('notebook-step').waitFor();
    await expect.poll(() => mock.heldCount('parakeet_download_model')).toBe(1);
    await mock.emit('parakeet-model-download-progress', { modelName: 'parakeet-tdt-0.6b-v3-int8', status: 'cancelled', progress: 0 });
    await expect.poll(() => mock.heldCount('parakeet_download_model')).toBe(2);

    await mock.emit('parakeet-model-download-error', { modelName: 'parakeet-tdt-0.6b-v3-int8', error: 'network down' });
    await page.getByText('Download stopped', { exact: true }).waitFor();
    await page.getByRole('status').filter({ hasText: 'Model download stopped.' }).waitFor({ state: 'attached' });
    await page.getByRole('button', { name: 'Retry model download' }).click();
    await expect.poll(() => mock.calls('parakeet_retry_download')).toEqual([{ modelName: 'parakeet-tdt-0.6b-v3-int8' }]);
    expect(await page.evaluate(() => document.activeElement?.getAttribute('data-testid'))).toBe('models-card');
  });
});
