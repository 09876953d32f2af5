import { mkdtemp } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { screenshot } from './support/browser';
import { harnessPath, startHarness } from './support/harness';
import { NOTES_MODEL, placeGeneratedModels, SPEECH_MODEL } from './support/models';
import { haveProgram, speech, startPulse } from './support/pulse';
import { NO_DOWNLOADS, useRealBackend } from './support/realBackend';

// Notes on the real back end: a session recorded through a private PulseAudio
// server (espeak-ng speech, the Whisper engine on a generated model), then
// notes written by the real llama-helper sidecar on a generated tiny model,
// edited and saved on the meeting page, and found again after the back end
// restarts on the same data folder.
const tools = ['pulseaudio', 'espeak-ng', 'sox', 'python3'].every(haveProgram);
const PASSPHRASE = 'correct horse battery staple';

describe.skipIf(!harnessPath || !tools)('notes on the real back end', () => {
  const real = useRealBackend();
  const { stepUntil, shown } = real;

  async function unlock() {
    const { page } = real.app!;
    await stepUntil(async () => (await page.getByLabel('Notebook passphrase').count()) > 0);
    await page.getByLabel('Notebook passphrase').fill(PASSPHRASE);
    await page.getByRole('button', { name: 'Unlock' }).click();
    await stepUntil(shown('home-page'));
  }

  async function openMeeting(id: string) {
    const { page } = real.app!;
    await page.evaluate((p) => {
      history.pushState(null, '', p);
      dispatchEvent(new PopStateEvent('popstate'));
    }, `/meeting-details?id=${encodeURIComponent(id)}`);
    await stepUntil(shown('meeting-page'));
  }

  it('writes notes with the built-in model, takes an edit, saves, and finds it after a restart', { timeout: 900_000 }, async () => {
    const dir = (real.dir = await mkdtemp(join(tmpdir(), 'fennelstow-notes-')));
    const data = join(dir, 'data');
    await placeGeneratedModels(dir, data, { notes: true });
    const voice = speech('the team agreed to ship the release on friday and sam owns the launch plan', dir);

    // A notebook and the first run, set up through the back end's own commands.
    const setup = await startHarness(data);
    expect((await setup.call('confidential_unlock_vault', { passphrase: PASSPHRASE })).ok).toBe(true);
    expect((await setup.call('complete_onboarding', { model: NOTES_MODEL })).ok).toBe(true);
    expect((await setup.call('api_save_transcript_config', { provider: 'localWhisper', model: SPEECH_MODEL, apiKey: null })).ok).toBe(true);
    const config = await setup.call('api_save_model_config', { provider: 'builtin-ai', model: NOTES_MODEL, whisperModel: SPEECH_MODEL, apiKey: null, ollamaEndpoint: null });
    expect(config.ok).toBe(true);
    await setup.close();

    const pulse = (real.pulse = await startPulse(join(dir, 'pulse')));
    let harness = (real.harness = await startHarness(data, pulse.env));
    let app = await real.open({ harness, harnessRefuses: NO_DOWNLOADS, clockStart: Date.now() });
    let page = app.page;
    await unlock();
    await stepUntil(shown('idle-stage'));

    // The session, on the pipe microphone once the back end knows it.
    await real.recordSession('Launch sync', voice);

    const listed = await harness.call('api_get_meetings', {});
    const meetings = JSON.parse((listed as { value: string }).value) as Array<{ id: string; title: string }>;
    expect(meetings).toEqual([expect.objectContaining({ title: 'Launch sync' })]);
    const meetingId = meetings[0].id;

    await openMeeting(meetingId);
    await stepUntil(shown('notes-empty'));
    await screenshot(page, 'real-notes-before-generation');

    await page.getByTestId('notes-empty').getByRole('button', { name: 'Generate notes' }).click();
    const dialog = page.getByRole('dialog');
    await stepUntil(async () => dialog.getByRole('button', { name: 'Generate notes' }).isEnabled().catch(() => false));
    await dialog.getByRole('button', { name: 'Generate notes' }).click();
    // The sidecar writes on its own time; polls run on the page's clock.
    const notes = page.locator('[data-notes-format]');
    await stepUntil(async () => (await notes.count()) > 0 || (await page.getByTestId('notes-empty').count()) > 0 && (await page.getByRole('alert').count()) > 0, 600_000);
    expect(await notes.count()).toBe(1);
    await stepUntil(async () => (await page.locator('[data-notes-format][data-ready="true"]').count()) > 0);
    await screenshot(page, 'real-notes-after-generation');

    // An edit at the end of the notes, then Save: stored, and the transcript cleared.
    await page.locator('[data-notes-format] [contenteditable="true"]').first().click();
    await page.keyboard.press('Control+End');
    await page.keyboard.press('Enter');
    await page.keyboard.type('Checked by the release owner');
    await stepUntil(async () => (await page.getByRole('button', { name: 'Save edits' }).count()) > 0);
    await page.getByRole('button', { name: 'Save', exact: true }).last().click();
    await stepUntil(async () => (await page.getByTestId('meeting-badge').getByText('Saved · Memory cleared').count()) > 0);
    const held = await harness.call('confidential_has_transcript', { meetingId });
    expect(held).toEqual({ ok: true, value: 'false' });

    // The back end restarts on the same folder: the edited notes are there.
    await app.finish();
    real.app = null;
    await harness.close();
    harness = real.harness = await startHarness(data, pulse.env);
    app = await real.open({ harness, harnessRefuses: NO_DOWNLOADS, clockStart: Date.now() });
    page = app.page;
    await unlock();
    await openMeeting(meetingId);
    await stepUntil(async () => (await page.locator('[data-notes-format]').getByText('Checked by the release owner').count()) > 0);
    await screenshot(page, 'real-notes-after-restart');
    const stored = await harness.call('api_get_summary', { meetingId });
    expect(stored.ok).toBe(true);
    expect((stored as { value: string }).value).toContain('Checked by the release owner');
  });
});
