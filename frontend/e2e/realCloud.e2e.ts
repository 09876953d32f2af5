import { spawn, type ChildProcessWithoutNullStreams } from 'node:child_process';
import { mkdtemp } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import { afterEach, describe, expect, it } from 'vitest';
import { screenshot } from './support/browser';
import { harnessPath, startHarness } from './support/harness';
import { NOTES_MODEL, placeGeneratedModels, SPEECH_MODEL } from './support/models';
import { haveProgram, speech, startPulse } from './support/pulse';
import { NO_DOWNLOADS, useRealBackend } from './support/realBackend';

// Notes on the private cloud from the window's own screens against the real
// back end: a session recorded through a private PulseAudio server, then the
// generation panel on the Session complete card pointed at a private cloud of
// the test's own (the fake TEE host with a test Intel PKI and PCS, named in
// the harness's --test-config). Without a stored key the panel says so and
// nothing starts; the key typed in its model view reaches the host.
const cloudHostPath = process.env.FENNELSTOW_CLOUD_TEST_HOST ?? '';
const tools = ['pulseaudio', 'espeak-ng', 'sox', 'python3'].every(haveProgram);
const PASSPHRASE = 'correct horse battery staple';
const KEY = 'nk-typed-in-the-panel-0004';

interface CloudHost {
  /** Stops the host; the path and Authorization header of each request it received. */
  close(): Promise<Array<{ path: string; authorization: string }>>;
}

async function startCloudHost(config: string): Promise<CloudHost> {
  const child: ChildProcessWithoutNullStreams = spawn(cloudHostPath, [config], { stdio: ['pipe', 'pipe', 'pipe'] });
  const lines = createInterface({ input: child.stdout });
  const received: string[] = [];
  const waiting: Array<(line: string | null) => void> = [];
  let ended = false;
  lines.on('line', (line) => {
    const waiter = waiting.shift();
    if (waiter) waiter(line);
    else received.push(line);
  });
  // After its output has been read to the end.
  child.on('close', () => {
    ended = true;
    for (const waiter of waiting.splice(0)) waiter(null);
  });
  child.stderr.resume();
  const next = () =>
    new Promise<string>((resolve, reject) => {
      const gone = () => reject(new Error('the cloud test host ended'));
      if (received.length > 0) resolve(received.shift()!);
      else if (ended) gone();
      else waiting.push((line) => (line === null ? gone() : resolve(line)));
    });
  expect(await next()).toBe('ready');
  return {
    async close() {
      child.stdin.end();
      return JSON.parse(await next());
    },
  };
}

describe.skipIf(!harnessPath || !cloudHostPath || !tools)('notes on the private cloud from the window', () => {
  const real = useRealBackend();
  const { stepUntil, shown } = real;
  let cloud: CloudHost | null = null;
  afterEach(async () => {
    await cloud?.close();
    cloud = null;
  });

  it('says a missing key before a run, and a key typed in the panel writes the notes', { timeout: 900_000 }, async () => {
    const dir = (real.dir = await mkdtemp(join(tmpdir(), 'fennelstow-cloud-')));
    const data = join(dir, 'data');
    const config = join(dir, 'test-config.json');
    cloud = await startCloudHost(config);
    await placeGeneratedModels(dir, data, { notes: false });
    const voice = speech('the team agreed to ship the release on friday and sam owns the launch plan', dir);

    // A notebook whose default notes model is the built-in one, and no private cloud key.
    const setup = await startHarness(data);
    expect((await setup.call('confidential_unlock_vault', { passphrase: PASSPHRASE })).ok).toBe(true);
    expect((await setup.call('complete_onboarding', { model: NOTES_MODEL })).ok).toBe(true);
    expect((await setup.call('api_save_transcript_config', { provider: 'localWhisper', model: SPEECH_MODEL, apiKey: null })).ok).toBe(true);
    expect(
      (await setup.call('api_save_model_config', { provider: 'builtin-ai', model: NOTES_MODEL, whisperModel: SPEECH_MODEL, apiKey: null, ollamaEndpoint: null })).ok,
    ).toBe(true);
    await setup.close();

    const pulse = (real.pulse = await startPulse(join(dir, 'pulse')));
    const harness = (real.harness = await startHarness(data, pulse.env, ['--test-config', config]));
    const app = await real.open({ harness, harnessRefuses: NO_DOWNLOADS, clockStart: Date.now() });
    const { page } = app;
    await stepUntil(async () => (await page.getByLabel('Notebook passphrase').count()) > 0);
    await page.getByLabel('Notebook passphrase').fill(PASSPHRASE);
    await page.getByRole('button', { name: 'Unlock' }).click();
    await stepUntil(shown('idle-stage'));

    await real.recordSession('Launch sync', voice);
    const listed = await harness.call('api_get_meetings', {});
    const [meeting] = JSON.parse((listed as { value: string }).value) as Array<{ id: string }>;

    // The private cloud is verified, but without a key the panel says so and nothing starts.
    const panel = page.getByTestId('session-complete');
    const confirm = panel.getByRole('button', { name: 'Generate notes' });
    await panel.getByRole('radio', { name: /Private cloud/ }).click();
    await stepUntil(async () => (await panel.getByRole('button', { name: 'Private cloud: Verified. Details' }).count()) > 0, 120_000);
    const missing = panel.getByTestId('cloud-key-missing');
    await missing.getByText('The private cloud needs an API key before it can write notes.').waitFor();
    expect(await confirm.isDisabled()).toBe(true);
    // With the notice the panel is taller than the card at this size: the
    // card scrolls, and its buttons stay inside it.
    await confirm.scrollIntoViewIfNeeded();
    const card = await panel.boundingBox();
    const row = await confirm.boundingBox();
    expect(card && row && row.y >= card.y && row.y + row.height <= card.y + card.height).toBe(true);
    await screenshot(page, 'real-cloud-key-missing');
    const idle = await harness.call('api_get_summary', { meetingId: meeting.id });
    expect(JSON.parse((idle as { value: string }).value).status).toBe('idle');

    // The key, typed in the panel's model view, is stored; the default model stays the built-in one.
    await missing.getByRole('button', { name: 'Add API key' }).click();
    const key = panel.getByRole('textbox', { name: 'API Key' });
    await key.waitFor();
    await page.keyboard.type(KEY);
    await stepUntil(async () => panel.getByRole('button', { name: 'Done' }).isEnabled());
    await panel.getByRole('button', { name: 'Done' }).click();
    await stepUntil(async () => (await missing.count()) === 0 && (await confirm.count()) > 0);
    const stored = await harness.call('api_get_model_config', {});
    expect(JSON.parse((stored as { value: string }).value)).toMatchObject({ provider: 'builtin-ai', model: NOTES_MODEL });
    expect(await page.content()).not.toContain(KEY);
    await stepUntil(async () => confirm.isEnabled(), 120_000);
    await screenshot(page, 'real-cloud-ready');
    await confirm.click();

    // The run goes through the host and its notes are saved.
    let summary: { status?: string; data?: { markdown?: string }; notes_provider?: string } = {};
    await stepUntil(async () => {
      const answer = await harness.call('api_get_summary', { meetingId: meeting.id });
      summary = answer.ok ? JSON.parse(answer.value) : {};
      return summary.status !== undefined && !['idle', 'pending', 'processing'].includes(summary.status);
    }, 300_000);
    expect(summary).toMatchObject({ status: 'completed', notes_provider: 'nearai', data: { markdown: 'notes' } });
    const requests = await cloud.close();
    cloud = null;
    const chats = requests.filter((r) => r.path === '/v1/chat/completions');
    expect(chats).toHaveLength(1);
    expect(chats[0].authorization).toBe(`Bearer ${KEY}`);
  });
});
