import { rm } from 'node:fs/promises';
import { beforeEach, expect } from 'vitest';
import { useRig, type App, type OpenOptions, type RigUse } from './browser';
import type { Harness } from './harness';
import { PIPE_MICROPHONE, sessionAudio, type PulseServer } from './pulse';

// What the browser tests against the real back end share: the rig, and the
// test's harness, audio server and temporary folder, all gone after each test.

// Model downloads would reach the internet; here they fail as a cut connection would.
export const NO_DOWNLOADS = {
  parakeet_download_model: 'Download failed: no network in tests',
  parakeet_retry_download: 'Download failed: no network in tests',
  builtin_ai_download_model: 'Download failed: no network in tests',
};

export interface RealRig extends RigUse {
  /** Closed after the test, once its app has finished. */
  harness: Harness | null;
  pulse: PulseServer | null;
  /** Removed, with all in it, after the test. */
  dir: string;
  /** Steps the page's clock until the check holds: the back end answers on its own time. */
  stepUntil(check: () => Promise<boolean>, timeout?: number): Promise<void>;
  /** A check for stepUntil: the element with this test id is on the page. */
  shown(testId: string): () => Promise<boolean>;
  /** A check for stepUntil: the back end lists the pipe microphone, so a start with the defaults records from it. */
  microphoneListed(): () => Promise<boolean>;
  /** From the idle form: a session titled `title` with `voice` played into the pipe microphone, recorded until it is complete. */
  recordSession(title: string, voice: Buffer): Promise<void>;
}

export function useRealBackend(): RealRig {
  let harness: Harness | null = null;
  let pulse: PulseServer | null = null;
  let dir = '';
  // The back end's last log lines, kept past its close for a failed test.
  let log = '';
  beforeEach(({ onTestFailed }) => {
    log = '';
    onTestFailed(() => {
      if (log) console.error(`--- the back end's last log lines ---\n${log}`);
    });
  });
  const rig = useRig(async () => {
    if (harness) log = harness.logTail();
    await harness?.close();
    harness = null;
    await pulse?.close();
    pulse = null;
    if (dir) await rm(dir, { recursive: true, force: true });
    dir = '';
  });
  const page = () => {
    if (!rig.app) throw new Error('no app is open');
    return rig.app.page;
  };
  return {
    get browser() {
      return rig.browser;
    },
    get server() {
      return rig.server;
    },
    get app() {
      return rig.app;
    },
    set app(next: App | null) {
      rig.app = next;
    },
    open: (options?: OpenOptions) => rig.open(options),
    get harness() {
      return harness;
    },
    set harness(next) {
      harness = next;
    },
    get pulse() {
      return pulse;
    },
    set pulse(next) {
      pulse = next;
    },
    get dir() {
      return dir;
    },
    set dir(next) {
      dir = next;
    },
    async stepUntil(check, timeout = 60_000) {
      await expect
        .poll(
          async () => {
            await page().clock.runFor(100);
            return check();
          },
          { timeout, interval: 100 },
        )
        .toBe(true);
    },
    shown: (testId) => async () => (await page().getByTestId(testId).count()) > 0,
    microphoneListed: () => async () => {
      const listed = await harness?.call('get_audio_devices', {});
      return listed?.ok === true && listed.value.includes(PIPE_MICROPHONE);
    },
    async recordSession(title, voice) {
      if (!pulse) throw new Error('no audio server is running');
      await page().getByLabel('Title').fill(title);
      await this.stepUntil(this.microphoneListed(), 60_000);
      const playing = pulse.play(sessionAudio(voice));
      await page().getByRole('button', { name: 'Start session' }).click();
      await this.stepUntil(this.shown('live-stage'), 120_000);
      await this.stepUntil(
        async () => /[1-9]/.test((await page().getByTestId('captured-count').textContent().catch(() => '')) ?? ''),
        300_000,
      );
      await playing;
      await page().getByRole('button', { name: 'End session' }).click();
      await this.stepUntil(this.shown('session-complete'), 300_000);
    },
  };
}
