import { mkdtemp } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { screenshot } from './support/browser';
import { harnessPath, startHarness } from './support/harness';
import { placeGeneratedModels, SPEECH_MODEL } from './support/models';
import { haveProgram, sessionAudio, speech, startPulse } from './support/pulse';
import { NO_DOWNLOADS, useRealBackend } from './support/realBackend';

// A whole session against the real back end: a fresh data folder through the
// first run, then from the home page a session whose microphone is a private
// PulseAudio server's pipe fed with espeak-ng speech, transcribed by the
// protected speech worker with the Whisper engine on a generated model, ended
// to the "Session complete" card and found in the recent list.
const tools = ['pulseaudio', 'espeak-ng', 'sox', 'python3'].every(haveProgram);

describe.skipIf(!harnessPath || !tools)('a whole session on the real back end', () => {
  const real = useRealBackend();
  const { stepUntil, shown, microphoneListed } = real;

  it('records, shows words arriving, ends, and lists the meeting', { timeout: 600_000 }, async () => {
    const dir = (real.dir = await mkdtemp(join(tmpdir(), 'fennelstow-session-')));
    const data = join(dir, 'data');
    await placeGeneratedModels(dir, data, { notes: false });
    const voice = speech('the quarterly numbers look good and please send the report tomorrow', dir);

    const t0 = Date.now();
    const note = (m: string) => console.log(`[session ${((Date.now() - t0) / 1000).toFixed(1)}s] ${m}`);
    const pulse = (real.pulse = await startPulse(join(dir, 'pulse')));
    note('audio server up');
    const harness = (real.harness = await startHarness(data, pulse.env));
    // The meeting is stamped by the back end's real clock; the page must share its day.
    const app = await real.open({ harness, harnessRefuses: NO_DOWNLOADS, clockStart: Date.now() });
    const { page } = app;
    note('page open');

    // First run, as a new user walks it.
    await stepUntil(shown('welcome-step'));
    note('welcome');
    await page.clock.runFor(4_500);
    await page.getByRole('button', { name: 'Get started' }).click();
    await stepUntil(() => page.getByRole('button', { name: 'Continue' }).isEnabled());
    await screenshot(page, 'real-session-first-run');
    await page.getByRole('button', { name: 'Continue' }).click();
    await stepUntil(shown('notebook-step'));
    await page.getByLabel('Passphrase', { exact: true }).fill('correct horse battery staple');
    await page.getByLabel('Confirm passphrase').fill('correct horse battery staple');
    await page.getByRole('button', { name: 'Create notebook' }).click();
    await stepUntil(shown('done-step'));
    await page.getByRole('button', { name: 'Start your first session' }).click();
    await stepUntil(shown('home-page'));
    note('first run done');

    // The speech model here is the generated Whisper one.
    const saved = await harness.call('api_save_transcript_config', { provider: 'localWhisper', model: SPEECH_MODEL, apiKey: null });
    expect(saved.ok).toBe(true);
    await page.reload();
    await stepUntil(shown('idle-stage'));
    await screenshot(page, 'real-session-home');

    await page.getByLabel('Title').fill('Quarterly review');
    // The start records from the default microphone, once the back end knows
    // it, and checks that it delivers sound: the pipe is fed from before.
    await stepUntil(microphoneListed(), 60_000);
    const playing = pulse.play(sessionAudio(voice));
    await page.getByRole('button', { name: 'Start session' }).click();
    await stepUntil(shown('live-stage'), 120_000);
    note('session live');
    await stepUntil(async () => {
      const text = (await page.getByTestId('captured-count').textContent().catch(() => '')) ?? '';
      return /[1-9]/.test(text);
    }, 300_000);
    await screenshot(page, 'real-session-live');
    note('words arrived');
    await playing;

    await page.getByRole('button', { name: 'End session' }).click();
    await stepUntil(shown('session-complete'), 300_000);
    note('session complete');
    await screenshot(page, 'real-session-complete');

    const meetings = await harness.call('api_get_meetings', {});
    expect(JSON.parse((meetings as { value: string }).value)).toEqual([expect.objectContaining({ title: 'Quarterly review' })]);
    // The card holds the home page until the user decides; a new page load
    // starts idle, with the meeting among today's notes.
    await page.reload();
    await stepUntil(async () => (await page.getByTestId('recent-notes').getByText('Quarterly review').count()) > 0, 60_000);
    await screenshot(page, 'real-session-recent');
  });
});
