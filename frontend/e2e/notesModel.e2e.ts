import { describe, expect, it } from 'vitest';
import { screenshot, useRig, vaultStatus, type App } from './support/browser';

const rig = useRig();

const models = (b: string) => [
  { name: 'qwen3.5:2b', display_name: 'Qwen 2B', description: 'Quick', context_size: 32768, size_mb: 1800, status: { type: 'available' } },
  { name: 'qwen3.5:4b', display_name: 'Qwen 4B', description: 'Richer', context_size: 32768, size_mb: 3000, status: { type: b } },
];

const ANSWERS = {
  confidential_vault_status: { value: vaultStatus({ unlocked: true }) },
  api_get_meetings: { value: [{ id: 'm1', title: 'Team sync', created_at: '2026-03-02T08:30:00Z', duration_seconds: 720 }] },
  api_get_meeting_metadata: { value: { id: 'm1', title: 'Team sync', created_at: '2026-03-02T08:30:00Z', updated_at: '2026-03-02T08:30:00Z', folder_path: null } },
  api_get_summary: { value: { status: 'idle', meeting_id: 'm1', start: null, end: null, data: null, error: null } },
  confidential_has_transcript: { value: true },
  confidential_transcript_summary: { value: { stats: { last_audio_end_time: 720, word_count: 1534 } } },
  api_get_meeting_summary_language: { value: { language: null, storage: 'metadata' } },
  api_get_model_config: { value: { provider: 'builtin-ai', model: 'qwen3.5:2b', whisperModel: 'large-v3', ollamaEndpoint: null } },
  builtin_ai_list_models: { value: models('not_downloaded') },
  builtin_ai_download_model: { hold: true as const },
  get_recording_state: {
    value: { is_recording: false, is_paused: false, is_active: false, recording_duration: null, active_duration: null, microphone: null },
  },
};

async function openModelSettings(a: App) {
  const { page } = a;
  await expect
    .poll(async () => {
      await page.clock.runFor(500);
      return page.getByTestId('meeting-title').count();
    })
    .toBe(1);
  await page.getByRole('button', { name: 'More actions' }).click();
  await page.getByRole('menuitem', { name: 'Model settings' }).click();
  await page.clock.runFor(1);
  const dialog = page.getByRole('dialog');
  await dialog.getByRole('radiogroup', { name: 'Where notes are made' }).waitFor();
  return dialog;
}

/** A part in its own chunk: React shows it on a timer turn, and timers are paused. */
async function shownAfterChunk(page: App['page'], locator: ReturnType<App['page']['locator']>) {
  await expect
    .poll(async () => {
      await page.clock.runFor(300);
      return locator.count();
    })
    .toBe(1);
}

/** The local models sit behind the local option's "Advanced" once a model is chosen. */
async function openLocalModels(dialog: ReturnType<App['page']['getByRole']>) {
  await dialog.getByRole('button', { name: 'Advanced' }).click();
  await dialog.getByRole('group', { name: 'Local models' }).waitFor();
}

const CLOUD_MODELS = [{ id: 'cloud-large', displayName: 'Cloud Large', contextLength: 131072, inputPrice: null, outputPrice: null, suggestion: { label: 'Recommended', reason: 'Best notes' } }];
const REPORT = {
  host: 'cloud.example',
  tcbStatus: 'OutOfDate',
  advisoryIds: ['INTEL-SA-00001'],
  tlsKeySha256: 'ab'.repeat(32),
  signingAddress: '0x1234',
  composeHash: 'cd'.repeat(32),
  gpuCount: 8,
  deployActions: null,
  modelSource: null,
  skippedStages: ['deploy', 'weights'],
};

describe('notes model settings on the meeting page', () => {
  it('downloads a built-in model to "Installed"; the selected one cannot be deleted; a cancel raises no failure', async () => {
    const app = await rig.open({ path: '/meeting-details?id=m1', answers: ANSWERS });
    await app.settle();
    const { page, mock } = app;
    const dialog = await openModelSettings(app);
    await openLocalModels(dialog);
    const selected = dialog.locator('[data-model="Qwen 2B"]');
    const other = dialog.locator('[data-model="Qwen 4B"]');
    await selected.getByText('Installed').waitFor();
    await selected.hover();
    expect(await selected.getByRole('button', { name: /Delete/ }).count()).toBe(0);

    // A download the user cancels ends quietly.
    await other.getByRole('button', { name: 'Download' }).click();
    await expect.poll(() => mock.heldCount('builtin_ai_download_model')).toBe(1);
    await mock.emit('builtin-ai-download-progress', { model: 'qwen3.5:4b', progress: 40, status: 'downloading', downloaded_mb: 1200, total_mb: 3000, speed_mbps: 5 });
    await other.getByText('Downloading · 1.2\u00a0GB of 2.9\u00a0GB').waitFor();
    await mock.reject('builtin_ai_download_model', 'CANCELLED: Download cancelled by user');
    await mock.emit('builtin-ai-download-progress', { model: 'qwen3.5:4b', progress: 40, status: 'cancelled', downloaded_mb: 0, total_mb: 3000, speed_mbps: 0 });
    await page.clock.runFor(1);
    await app.settle();
    await other.getByRole('button', { name: 'Download' }).waitFor();
    // No failure: the only notice left is the download notices' own "cancelled".
    await expect
      .poll(() => page.locator('[data-sonner-toast]').allTextContents())
      .toEqual([expect.stringContaining('qwen3.5:4b download cancelled')]);

    // Then one that finishes.
    await other.getByRole('button', { name: 'Download' }).click();
    await expect.poll(() => mock.heldCount('builtin_ai_download_model')).toBe(1);
    await mock.emit('builtin-ai-download-progress', { model: 'qwen3.5:4b', progress: 90, status: 'downloading', downloaded_mb: 2700, total_mb: 3000, speed_mbps: 5 });
    await mock.set('builtin_ai_list_models', { value: models('available') });
    await mock.emit('builtin-ai-download-progress', { model: 'qwen3.5:4b', progress: 100, status: 'completed', downloaded_mb: 3000, total_mb: 3000, speed_mbps: 5 });
    await mock.resolve('builtin_ai_download_model', null);
    // The badge gives way to the delete button under the pointer or focus.
    await dialog.getByRole('heading').first().hover().catch(() => page.mouse.move(1, 1));
    await page.evaluate(() => (document.activeElement as HTMLElement | null)?.blur());
    await other.getByText('Installed').waitFor();
    await other.hover();
    await other.getByRole('button', { name: 'Delete Qwen 4B' }).waitFor();
    await screenshot(page, 'notes-model-settings');
    expect(await mock.calls('builtin_ai_download_model')).toEqual([{ modelName: 'qwen3.5:4b' }, { modelName: 'qwen3.5:4b' }]);
  });

  it('shows what the back end can report of the private cloud: a clear failure today, stages and a report once verified', async () => {
    const app = await rig.open({
      path: '/meeting-details?id=m1',
      answers: { ...ANSWERS, nearai_list_models: { value: CLOUD_MODELS }, nearai_verify_model: { error: 'nearai_verify_model is not available yet' } },
    });
    await app.settle();
    const { page, mock } = app;
    const dialog = await openModelSettings(app);
    await dialog.getByRole('radio', { name: 'Private cloud' }).click();
    const row = dialog.getByTestId('verification-status');
    const line = row.locator('p').first();
    await expect.poll(() => line.textContent()).toBe('Not verified yet · checking…');
    await page.clock.runFor(700);
    await expect.poll(() => line.textContent()).toBe('Not verified · nothing will be sent');
    await row.getByRole('button', { name: 'Advanced' }).click();
    const connect = row.locator('[data-stage="connect"]');
    expect(await connect.getAttribute('data-status')).toBe('failed');
    await connect.getByText('nearai_verify_model is not available yet').waitFor();
    await connect.getByText('Failed').waitFor();
    expect(await row.locator('[data-stage="gpu"]').getAttribute('data-status')).toBe('skipped');
    expect(await mock.calls('nearai_verify_model')).toEqual([{ model: 'cloud-large' }]);

    // A back end that verifies: progress moves the stages, a report finishes them.
    await mock.set('nearai_verify_model', { hold: true });
    await row.getByRole('button', { name: 'Recheck' }).click();
    await expect.poll(() => mock.heldCount('nearai_verify_model')).toBe(1);
    await mock.emit('nearai-verification-progress', { model: 'other-model', stage: 'gpu' });
    await mock.emit('nearai-verification-progress', { model: 'cloud-large', stage: 'binding' });
    await expect.poll(() => row.locator('[data-stage="binding"]').getAttribute('data-status')).toBe('running');
    expect(await row.locator('[data-stage="hardware"]').getAttribute('data-status')).toBe('passed');
    await row.getByRole('button', { name: 'Checking…' }).waitFor();
    await mock.resolve('nearai_verify_model', { report: REPORT });
    await expect.poll(() => line.textContent()).toBe('Verified Secure · checked just now');
    expect(await row.locator('[data-stage="deploy"]').getAttribute('data-status')).toBe('skipped');
    await row.getByText("Intel lists 1 security fix this host hasn't applied yet.").waitFor();

    await row.getByRole('button', { name: 'Technical report' }).click();
    const report = page.getByRole('dialog', { name: 'Trusted Execution Environment (TEE) Report' });
    await shownAfterChunk(page, report.getByText('TEE verified'));
    await report.locator('[data-stage="connect"]').getByText('cloud.example').waitFor();
    await report.locator('[data-stage="gpu"]').getByText('8 GPUs').waitFor();
    await report.locator('[data-stage="deploy"]').getByText('Not applicable to this host').waitFor();
    await report.getByText('Technical details').click();
    await report.getByText('OutOfDate (INTEL-SA-00001)').waitFor();
    await screenshot(page, 'private-cloud-report');
  });

  it('takes the private cloud key in the model settings, stores it with the model, and keeps a stored one masked', async () => {
    const cloud = { ...ANSWERS, nearai_list_models: { value: CLOUD_MODELS }, nearai_verify_model: { value: { report: REPORT } } };
    let app = await rig.open({ path: '/meeting-details?id=m1', answers: cloud });
    await app.settle();
    let dialog = await openModelSettings(app);
    await dialog.getByRole('radio', { name: 'Private cloud' }).click();
    let key = dialog.getByRole('textbox', { name: 'API Key' });
    await key.waitFor();
    expect(await key.getAttribute('type')).toBe('password');
    await key.fill('nk-typed-0001');
    await dialog.getByRole('button', { name: 'Show API key' }).click();
    expect(await key.getAttribute('type')).toBe('text');
    await dialog.getByRole('button', { name: 'Save' }).click();
    await expect.poll(() => app.mock.calls('api_save_model_config')).toEqual([
      { provider: 'nearai', model: 'cloud-large', whisperModel: 'large-v3', apiKey: 'nk-typed-0001', ollamaEndpoint: null },
    ]);
    await app.finish();
    rig.app = null;

    const secret = 'nk-stored-do-not-show-0002';
    app = await rig.open({ path: '/meeting-details?id=m1', answers: { ...cloud, api_get_api_key: { value: secret } } });
    await app.settle();
    const { page } = app;
    dialog = await openModelSettings(app);
    await dialog.getByRole('radio', { name: 'Private cloud' }).click();
    key = dialog.getByRole('textbox', { name: 'API Key' });
    await expect.poll(() => key.inputValue()).toBe('••••••••••••');
    expect(await key.getAttribute('readonly')).not.toBeNull();
    expect(await dialog.getByRole('button', { name: 'Show API key' }).isDisabled()).toBe(true);
    expect(await page.content()).not.toContain(secret);
    // Unlocking starts from an empty field, never from the stored key.
    await dialog.getByRole('button', { name: 'Unlock to edit' }).click();
    expect(await key.inputValue()).toBe('');
    await dialog.getByRole('button', { name: 'Lock to prevent editing' }).click();
    expect(await page.content()).not.toContain(secret);
  });

  it('keeps a saved provider key out of the page and shows the back end refusing another provider', async () => {
    const secret = 'sk-live-do-not-show-0001';
    const app = await rig.open({
      path: '/meeting-details?id=m1',
      answers: {
        ...ANSWERS,
        api_get_model_config: { value: { provider: 'openai', model: 'gpt-4o', whisperModel: 'large-v3', apiKey: null, ollamaEndpoint: null } },
        api_get_api_key: { value: secret },
        get_openai_models: { error: 'get_openai_models is not available yet' },
        api_save_model_config: {
          error: 'This build only uses a local notes model or a verified private cloud enclave. Other model servers are disabled.',
        },
      },
    });
    await app.settle();
    const { page, mock } = app;
    const dialog = await openModelSettings(app);
    const key = dialog.getByRole('textbox', { name: 'API Key' });
    await shownAfterChunk(page, key);
    await expect.poll(() => key.inputValue()).toBe('••••••••••••');
    expect(await page.content()).not.toContain(secret);
    const values = await page.evaluate(() => Array.from(document.querySelectorAll('input')).map((i) => i.value));
    expect(values).not.toContain(secret);
    await dialog.getByRole('button', { name: 'Save' }).click();
    await page.clock.runFor(1);
    const failed = page.locator('[data-sonner-toast]').filter({ hasText: 'Failed to save model settings' });
    await failed.getByText('Other model servers are disabled.', { exact: false }).waitFor();
    expect((await mock.calls('api_save_model_config'))[0]).toMatchObject({ provider: 'openai', model: 'gpt-4o', apiKey: secret });
  });
});
