import { describe, expect, it } from 'vitest';
import { useRig, vaultStatus, type App } from './support/browser';

const rig = useRig();

const ANSWERS = {
  confidential_vault_status: { value: vaultStatus({ unlocked: true }) },
  api_get_meetings: { value: [{ id: 'm1', title: 'Team sync', created_at: '2026-03-02T08:30:00Z', duration_seconds: 720 }] },
  api_get_meeting_metadata: { value: { id: 'm1', title: 'Team sync', created_at: '2026-03-02T08:30:00Z', updated_at: '2026-03-02T08:30:00Z', folder_path: null } },
  api_get_summary: { value: { status: 'idle', meeting_id: 'm1', start: null, end: null, data: null, error: null } },
  confidential_has_transcript: { value: true },
  api_get_meeting_summary_language: { value: { language: null, storage: 'metadata' } },
  api_save_meeting_summary_language: { hold: true as const },
  confidential_transcript_summary: { value: { stats: { last_audio_end_time: 720, word_count: 1534 } } },
  builtin_ai_list_models: { value: [{ name: 'qwen3.5:2b', status: { type: 'available' } }] },
  get_recording_state: {
    value: { is_recording: false, is_paused: false, is_active: false, recording_duration: null, active_duration: null, microphone: null },
  },
};

async function openPicker(a: App) {
  const { page } = a;
  await page.getByRole('button', { name: 'More actions' }).click();
  await page.getByRole('menuitem', { name: /Language/ }).click();
  await a.page.clock.runFor(1);
  const picker = page.getByRole('dialog', { name: 'Pick notes language' });
  await picker.waitFor();
  return picker;
}

async function choose(a: App, label: RegExp) {
  let picker = a.page.getByRole('dialog', { name: 'Pick notes language' });
  if ((await picker.count()) === 0) picker = await openPicker(a);
  await picker.getByRole('button', { name: label }).click();
  await a.settle();
}

describe('notes language on the meeting page', () => {
  it('three quick choices send two saves, the first and the last, and show the last', async () => {
    const app = await rig.open({ path: '/meeting-details?id=m1', answers: ANSWERS });
    await app.settle();
    const { page, mock } = app;
    // The meeting page is its own chunk; React shows it on a timer turn.
    await expect
      .poll(async () => {
        await page.clock.runFor(500);
        return page.getByTestId('meeting-title').count();
      })
      .toBe(1);
    await page.getByTestId('meeting-title').getByText('Team sync').waitFor();
    const picker = await openPicker(app);
    expect(await picker.getByRole('button', { name: /^Auto/ }).getAttribute('aria-pressed')).toBe('true');

    await choose(app, /German \(de\)/);
    // Choosing closes the picker.
    await picker.waitFor({ state: 'detached' });
    await expect.poll(() => mock.heldCount('api_save_meeting_summary_language')).toBe(1);
    await mock.set('api_save_meeting_summary_language', { value: { language: 'ja', storage: 'metadata' } });
    await choose(app, /French \(fr\)/);
    await choose(app, /Japanese \(ja\)/);
    await mock.resolve('api_save_meeting_summary_language', { language: 'de', storage: 'metadata' });
    await app.settle();
    await expect.poll(async () => (await mock.calls('api_save_meeting_summary_language')).map((c) => c.summaryLanguage)).toEqual(['de', 'ja']);

    expect(await page.getByRole('dialog', { name: 'Pick notes language' }).count()).toBe(0);
    await page.getByRole('button', { name: 'More actions' }).click();
    await page.getByRole('menuitem', { name: /Language · Japanese/ }).waitFor();
    await page.keyboard.press('Escape');
    expect(JSON.parse((await page.evaluate(() => localStorage.getItem('summaryLanguageRecents'))) ?? '[]')).toEqual(['ja']);
  });
});
