import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { openApp, screenshot, startRig, vaultStatus, type App, type Rig } from './support/browser';

let rig: Rig;
let app: App | null = null;

beforeAll(async () => {
  rig = await startRig();
});
afterAll(async () => {
  await rig?.close();
});
afterEach(async () => {
  await app?.finish();
  app = null;
});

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
  await dialog.getByRole('group', { name: 'Local models' }).waitFor();
  return dialog;
}

describe('notes model settings on the meeting page', () => {
  it('downloads a built-in model to "Installed"; the selected one cannot be deleted; a cancel stays silent', async () => {
    app = await openApp(rig, { path: '/meeting-details?id=m1', answers: ANSWERS });
    await app.settle();
    const { page, mock } = app;
    const dialog = await openModelSettings(app);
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
    expect(await page.locator('[data-sonner-toast]').count()).toBe(0);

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
});
