// The whole product in the real desktop window: the application's test build
// `fennelstow-window-automation` (GTK and WebKitGTK, the one build that lets a
// WebDriver session in) under Xvfb, driven through WebKitWebDriver over plain
// WebDriver HTTP. First run, a notebook, a session whose microphone is a
// private PulseAudio pipe fed with espeak-ng speech (Whisper on a generated
// model), notes from the llama-helper sidecar on a generated tiny model,
// settings, lock, unlock, and the notes still there. A screenshot of the
// window after each step goes to $FENNELSTOW_ARTIFACTS_DIR/webkit-walk/.
//
//   npm exec -- vitest run --config vitest.window.config.ts   (FENNELSTOW_APP: the fennelstow-window-automation binary)
import { spawn, type ChildProcess } from 'node:child_process';
import { createWriteStream, realpathSync } from 'node:fs';
import { mkdir, mkdtemp, readdir, readFile, readlink, rm, writeFile } from 'node:fs/promises';
import { createServer } from 'node:net';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, it } from 'vitest';
import { NOTES_MODEL, placeGeneratedModels, SPEECH_MODEL } from '../support/models';
import { haveProgram, PIPE_MICROPHONE, sessionAudio, speech, startPulse, type PulseServer } from '../support/pulse';

const here = dirname(fileURLToPath(import.meta.url));
const frontendDir = resolve(here, '../..');
const APP = process.env.FENNELSTOW_APP ?? '';
const SHOTS = join(resolve(process.env.FENNELSTOW_ARTIFACTS_DIR ?? join(frontendDir, 'test-results')), 'webkit-walk');
const PASSPHRASE = 'correct horse battery staple';
// The application's folder name under the data home.
const APP_ID = 'com.fennelstow.app';
const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

const t0 = Date.now();
const note = (m: string) => console.log(`[walk ${((Date.now() - t0) / 1000).toFixed(1)}s] ${m}`);
const sleep = (ms: number) => new Promise((r) => setTimeout(r, ms));

/** Asks `check` every `every` ms until it says yes; a check that throws says no. */
async function until(what: string, check: () => Promise<boolean>, timeout = 60_000, every = 200): Promise<void> {
  const deadline = Date.now() + timeout;
  for (;;) {
    if (await check().catch(() => false)) return;
    if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
    await sleep(every);
  }
}

// --- Processes ------------------------------------------------------------------

async function freePort(): Promise<number> {
  return new Promise((done, fail) => {
    const server = createServer();
    server.once('error', fail);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address() as { port: number };
      server.close(() => done(port));
    });
  });
}

// Xvfb picks a free display itself and writes its number to the given descriptor.
async function startXvfb(): Promise<{ display: string; child: ChildProcess }> {
  const child = spawn('Xvfb', ['-displayfd', '3', '-screen', '0', '1440x960x24', '-nolisten', 'tcp'], {
    stdio: ['ignore', 'ignore', 'ignore', 'pipe'],
  });
  await new Promise<void>((r) => child.once('spawn', () => r()));
  const display = await new Promise<string>((done, fail) => {
    let text = '';
    const timer = setTimeout(() => fail(new Error('Xvfb gave no display')), 30_000);
    child.stdio[3]!.on('data', (chunk: Buffer) => {
      text += chunk.toString();
      if (text.includes('\n')) {
        clearTimeout(timer);
        done(`:${text.trim()}`);
      }
    });
    child.once('exit', () => fail(new Error('Xvfb ended')));
  });
  return { display, child };
}

// --- WebDriver ------------------------------------------------------------------

class WebDriverError extends Error {
  readonly code: string;
  constructor(code: string, message: string) {
    super(`${code}: ${message}`);
    this.code = code;
  }
}

class Session {
  private readonly base: string;
  private readonly id: string;

  constructor(base: string, id: string) {
    this.base = base;
    this.id = id;
  }

  static async create(base: string, capabilities: object): Promise<Session> {
    const value = await request<{ sessionId: string }>(base, 'POST', '/session', { capabilities: { alwaysMatch: capabilities } });
    return new Session(base, value.sessionId);
  }

  private call<T>(method: string, path: string, body?: object): Promise<T> {
    return request<T>(this.base, method, `/session/${this.id}${path}`, body);
  }

  /** Runs a function body in the page; arguments[] as in WebDriver. */
  run<T>(script: string, ...args: unknown[]): Promise<T> {
    return this.call<T>('POST', '/execute/sync', { script, args });
  }

  /** Runs an async function body; it returns a promise, whose result comes back. */
  runAsync<T>(script: string, ...args: unknown[]): Promise<T> {
    const wrapped = `const done = arguments[arguments.length - 1];
      Promise.resolve((async (...args) => { ${script} })(...Array.prototype.slice.call(arguments, 0, -1)))
        .then((value) => done({ value }), (error) => done({ error: String(error && error.message ? error.message : error) }));`;
    return this.call<{ value?: T; error?: string }>('POST', '/execute/async', { script: wrapped, args }).then((answer) => {
      if (answer.error !== undefined) throw new Error(answer.error);
      return answer.value as T;
    });
  }

  /** A command of the application through the window's own bridge. */
  async invoke<T>(name: string, args: object = {}): Promise<T> {
    const text = await this.runAsync<string>('return window.__FENNELSTOW__.invoke(args[0], args[1]);', name, JSON.stringify(args));
    return JSON.parse(text) as T;
  }

  async find(xpath: string): Promise<string | null> {
    const found = await this.call<Array<Record<string, string>>>('POST', '/elements', { using: 'xpath', value: xpath });
    return found.length > 0 ? found[0][ELEMENT] : null;
  }

  /** Clicks where a person would: once the element has stopped moving (a
   * dialog still opening moves its buttons, and a click at the old place
   * hits nothing) and nothing covers its centre. */
  async click(xpath: string): Promise<void> {
    if (!(await this.find(xpath))) throw new Error(`nothing to click at ${xpath}`);
    let element = '';
    const atRest = async () => {
      element = (await this.find(xpath)) ?? '';
      return element !== '' && (await this.runAsync<boolean>(
        `const ENDING_ANIMATIONS = ${ENDING_ANIMATIONS};
        const el = args[0];
        el.scrollIntoView({ block: 'nearest', inline: 'nearest' });
        const frame = () => new Promise((r) => requestAnimationFrame(() => r()));
        const box = () => { const b = el.getBoundingClientRect(); return [b.x, b.y, b.width, b.height].join(); };
        await Promise.all(ENDING_ANIMATIONS().filter((a) => a.effect?.target?.contains?.(el)).map((a) => a.finished.catch(() => {})));
        const before = box();
        await frame();
        await frame();
        if (!el.isConnected || box() !== before) return false;
        const b = el.getBoundingClientRect();
        const top = document.elementFromPoint(b.x + b.width / 2, b.y + b.height / 2);
        return top !== null && (el === top || el.contains(top));`,
        { [ELEMENT]: element },
      ));
    };
    await until(`${xpath} to come to rest uncovered`, atRest, 30_000, 100);
    await this.call('POST', `/element/${element}/click`, {});
  }

  async type(xpath: string, text: string): Promise<void> {
    const element = await this.find(xpath);
    if (!element) throw new Error(`nothing to type into at ${xpath}`);
    await this.call('POST', `/element/${element}/clear`, {});
    await this.call('POST', `/element/${element}/value`, { text });
  }

  /** Waits as a person's eye would before reading the window: for its fonts
   * and for every animation that ends (a dialog fades and moves in, and its
   * content may start moving as its frame stops). */
  async settle(): Promise<void> {
    await this.runAsync<boolean>(
      `const ENDING_ANIMATIONS = ${ENDING_ANIMATIONS};
      await document.fonts.ready;
      for (let round = 0; round < 20; round += 1) {
        const ending = ENDING_ANIMATIONS();
        if (ending.length === 0) break;
        await Promise.all(ending.map((a) => a.finished.catch(() => {})));
      }
      await new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r)));
      return true;`,
    );
  }

  async screenshot(file: string): Promise<void> {
    const png = await this.call<string>('GET', '/screenshot');
    await writeFile(file, Buffer.from(png, 'base64'));
  }

  /** Ends the session; one whose application has gone may never answer. */
  close(): Promise<unknown> {
    return request(this.base, 'DELETE', `/session/${this.id}`, undefined, 10_000);
  }
}

async function request<T>(base: string, method: string, path: string, body?: object, timeout = 120_000): Promise<T> {
  const response = await fetch(`${base}${path}`, {
    method,
    headers: body ? { 'content-type': 'application/json' } : {},
    body: body ? JSON.stringify(body) : undefined,
    signal: AbortSignal.timeout(timeout),
  });
  const answer = (await response.json()) as { value: T & { error?: string; message?: string } };
  if (!response.ok) throw new WebDriverError(answer.value?.error ?? String(response.status), answer.value?.message ?? '');
  return answer.value;
}

/** The page's animations still running that will end (as page script): an
 * endless one never finishes, so a wait for it would never return. */
const ENDING_ANIMATIONS = `() => document.getAnimations().filter((a) => a.playState === 'running' && a.effect?.getComputedTiming().iterations !== Infinity)`;

// --- Locators (XPath) -----------------------------------------------------------

const quote = (text: string) => (text.includes("'") ? `concat('${text.split("'").join(`', "'", '`)}')` : `'${text}'`);
const byTestId = (id: string) => `//*[@data-testid=${quote(id)}]`;
const button = (name: string, within = '') => `${within}//button[normalize-space(.)=${quote(name)} or @aria-label=${quote(name)}]`;
const field = (label: string) =>
  `(//input|//textarea)[@aria-label=${quote(label)} or @id=//label[normalize-space(.)=${quote(label)}]/@for]`;

// --- The walk -------------------------------------------------------------------

interface Window {
  session: Session;
  /** Whether the application this window's driver started now runs as a
   * new image without the automation switch (it drops the switch at start). */
  restartedPlain(): Promise<boolean>;
  close(): Promise<void>;
}

async function walk(open: () => Promise<Window>, pulse: PulseServer, voice: Buffer): Promise<void> {
  let window = await open();
  let session = window.session;
  let shot = 0;
  const capture = async (name: string) => {
    shot += 1;
    const file = join(SHOTS, `${String(shot).padStart(2, '0')}-${name}.png`);
    await session.settle();
    await session.screenshot(file);
    note(`screenshot ${file}`);
  };
  const present = (xpath: string) => async () => (await session.find(xpath)) !== null;
  const enabled = (xpath: string) => async () => {
    const element = await session.find(xpath);
    return element !== null && (await session.run<boolean>('return !arguments[0].disabled;', { [ELEMENT]: element }));
  };
  const text = (xpath: string) =>
    session.run<string>(
      'const n = document.evaluate(arguments[0], document, null, XPathResult.FIRST_ORDERED_NODE_TYPE, null).singleNodeValue; return n ? n.textContent : "";',
      xpath,
    );
  const shown = (line: string) => present(`//*[normalize-space(.)=${quote(line)}]`);
  // The window names nothing this system lacks.
  const namesNoMac = async (where: string) => {
    const page = await session.run<string>('return document.body.innerText;');
    const found = /Mac\b|macOS|System Settings|⌘|Core Audio|ScreenCaptureKit/.exec(page);
    if (found) throw new Error(`${where} names "${found[0]}": ${page}`);
  };

  // First run, as a new user walks it.
  await until('the welcome', present(byTestId('welcome-step')), 120_000);
  await until('"Get started"', enabled(button('Get started')), 30_000);
  await capture('first-run-welcome');
  await session.click(button('Get started'));
  await until('"Continue"', enabled(button('Continue')), 60_000);
  // The sound server grants the microphone without a prompt, and the page says so.
  await until('the granted microphone', shown('Your voice. The sound server allows it without a prompt.'));
  await until('the system-audio line', shown('Other people on the call, from your sound output’s monitor'));
  await namesNoMac('the permissions step');
  await capture('first-run-permissions');
  await session.click(button('Continue'));

  await until('the notebook step', present(byTestId('notebook-step')));
  await session.type(field('Passphrase'), PASSPHRASE);
  await session.type(field('Confirm passphrase'), PASSPHRASE);
  await capture('create-notebook');
  await session.click(button('Create notebook'));
  await until('the last first-run step', present(byTestId('done-step')), 120_000);
  await capture('notebook-created');
  await session.click(button('Start your first session'));
  await until('the home page', present(byTestId('home-page')));
  note('first run done');

  // The engines are the generated ones: Whisper for speech, the built-in model for notes.
  await session.invoke('api_save_transcript_config', { provider: 'localWhisper', model: SPEECH_MODEL, apiKey: null });
  await session.invoke('api_save_model_config', { provider: 'builtin-ai', model: NOTES_MODEL, whisperModel: SPEECH_MODEL, apiKey: null, ollamaEndpoint: null });
  await session.run('location.reload();');
  await until('the idle home page', present(byTestId('idle-stage')), 60_000);
  await until('the shortcut hint', shown('Ctrl+Shift+R'));
  await namesNoMac('the home page');
  await capture('home');

  // A session. The pipe microphone is what the back end records from; it must know it first.
  await until('the microphone', async () => JSON.stringify(await session.invoke<unknown>('get_audio_devices')).includes(PIPE_MICROPHONE), 60_000);
  await session.type(field('Title'), 'Launch sync');
  const playing = pulse.play(sessionAudio(voice));
  await session.click(button('Start session'));
  await until('the live session', present(byTestId('live-stage')), 120_000);
  await until('words in the transcript', async () => /[1-9]/.test(await text(byTestId('captured-count'))), 300_000);
  await capture('session-live');
  await playing;
  await session.click(button('End session'));
  await until('the end of the session', present(byTestId('session-complete')), 300_000);
  await capture('session-complete');

  const meetings = await session.invoke<Array<{ id: string; title: string }>>('api_get_meetings');
  const meeting = meetings.find((m) => m.title === 'Launch sync');
  if (!meeting) throw new Error(`the meeting is not listed: ${JSON.stringify(meetings)}`);
  const openMeeting = () =>
    session.run('history.pushState(null, "", arguments[0]); dispatchEvent(new PopStateEvent("popstate"));', `/meeting-details?id=${encodeURIComponent(meeting.id)}`);

  // Notes from the built-in model.
  await openMeeting();
  await until('the meeting page', present(byTestId('meeting-page')));
  await until('the empty notes', present(byTestId('notes-empty')), 60_000);
  await session.click(button('Generate notes', byTestId('notes-empty')));
  const dialog = "//*[@role='dialog']";
  await until('the notes dialog', enabled(button('Generate notes', dialog)), 60_000);
  await capture('notes-dialog');
  await session.click(button('Generate notes', dialog));
  const ready = "//*[@data-notes-format and @data-ready='true']";
  await until('the written notes', present(ready), 600_000);
  await until('the notes stored', async () => {
    const stored = await session.invoke<unknown>('api_get_summary', { meetingId: meeting.id });
    return JSON.stringify(stored ?? '').length > 40;
  }, 120_000);
  const written = (await text(ready)).trim();
  if (written.length === 0) throw new Error('the notes are empty');
  await capture('notes-written');

  // Settings, then lock from the rail.
  await session.click(`//*[@data-testid='rail']${button('Settings')}`);
  await until('the settings page', present(byTestId('settings-page')));
  await until('the sound output line', shown('What plays through your computer during a call'));
  // The back end lists both capture paths, by what they record here.
  await until('the audio backend', shown('PulseAudio or PipeWire - Records the monitor of the default output when a session starts'));
  await namesNoMac('the settings page');
  await capture('settings');
  await session.click(button('Lock Fennelstow'));
  // Locking restarts the application in place (the same process, a new
  // image): the page under automation goes with it, and the restarted
  // application is no longer driven. It is ended and started again under a
  // new WebDriver session, which finds the notebook locked.
  await until('the window to go with the lock', async () => {
    try {
      await session.run('return 1;');
      return false;
    } catch {
      return true;
    }
  }, 60_000);
  await until('the application to restart without automation', () => window.restartedPlain(), 30_000);
  note('the application restarted itself after locking, without automation');
  await window.close();
  window = await open();
  session = window.session;
  await until('the lock screen', present(byTestId('lock-screen')), 120_000);
  await until('"Unlock"', enabled(button('Unlock')), 60_000);
  await capture('locked');
  if (!(await session.find(field('Notebook passphrase')))) await session.click(button('Unlock'));
  await until('the passphrase field', present(field('Notebook passphrase')), 30_000);
  await session.type(field('Notebook passphrase'), PASSPHRASE);
  await capture('unlocking');
  await session.click("//form//button[@type='submit']");
  await until('the home page after unlocking', present(byTestId('home-page')), 120_000);
  await capture('unlocked');

  await openMeeting();
  await until('the notes after unlocking', async () => (await text(ready)).trim() === written, 120_000);
  await capture('notes-after-unlock');
}

async function main(): Promise<void> {
  const missing = ['Xvfb', 'WebKitWebDriver', 'pulseaudio', 'espeak-ng', 'sox', 'python3'].filter((p) => !haveProgram(p));
  if (missing.length > 0) throw new Error(`missing programs: ${missing.join(', ')}`);

  await rm(SHOTS, { recursive: true, force: true });
  await mkdir(SHOTS, { recursive: true });
  const dir = await mkdtemp(join(tmpdir(), 'fennelstow-window-'));
  const stops: Array<() => Promise<void>> = [];
  let xvfb: ChildProcess | null = null;
  let current: Window | null = null;
  let pulse: PulseServer | null = null;
  const driverLog = join(dir, 'driver.log');
  try {
    // A home of its own: the data, settings and page storage all land in it.
    const home = join(dir, 'home');
    const data = join(home, '.local', 'share', APP_ID);
    await placeGeneratedModels(dir, data, { notes: true });
    const voice = speech('the team agreed to ship the release on friday and sam owns the launch plan', dir);

    const x = await startXvfb();
    xvfb = x.child;
    note(`display ${x.display}`);
    pulse = await startPulse(join(dir, 'pulse'));
    note('audio server up');

    // WebKitWebDriver starts the application with its own environment.
    const env: Record<string, string> = {
      PATH: process.env.PATH ?? '/usr/bin:/bin',
      LANG: 'C.UTF-8',
      HOME: home,
      XDG_DATA_HOME: join(home, '.local', 'share'),
      XDG_CONFIG_HOME: join(home, '.config'),
      XDG_CACHE_HOME: join(home, '.cache'),
      DISPLAY: x.display,
      ...pulse.env,
      // The one switch that lets a WebDriver session take the window (read
      // only by the test build; the shipped binary ignores it).
      FENNELSTOW_WEBDRIVER_AUTOMATION: '1',
      NO_AT_BRIDGE: '1',
    };
    const log = createWriteStream(driverLog);
    const open = async (): Promise<Window> => {
      const port = await freePort();
      // A process group of its own: it holds the application the driver starts.
      const driver = spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
      driver.stdout!.pipe(log, { end: false });
      driver.stderr!.pipe(log, { end: false });
      const group = driver.pid!;
      let mine: Session | null = null;
      const stop = async () => {
        await mine?.close().catch(() => {});
        try {
          process.kill(-group, 'SIGKILL');
        } catch {
          // already gone
        }
        await new Promise<void>((r) => (driver.exitCode !== null || driver.signalCode !== null ? r() : driver.once('exit', () => r())));
      };
      stops.push(stop);
      const base = `http://127.0.0.1:${port}`;
      await until('WebKitWebDriver to answer', async () => (await request<{ ready: boolean }>(base, 'GET', '/status')).ready, 30_000, 100);
      const session = (mine = await Session.create(base, { 'webkitgtk:browserOptions': { binary: APP, args: [] } }));
      note('window under automation');
      current = {
        session,
        restartedPlain: async () => {
          for (const pid of await appProcesses(group)) {
            const environ = await readFile(`/proc/${pid}/environ`, 'utf8').catch(() => null);
            if (environ !== null && !environ.split('\0').includes('FENNELSTOW_WEBDRIVER_AUTOMATION=1')) return true;
          }
          return false;
        },
        close: stop,
      };
      return current;
    };
    try {
      await walk(open, pulse, voice);
    } catch (error) {
      await (current as Window | null)?.session.screenshot(join(SHOTS, 'failure.png')).catch(() => {});
      throw error;
    }
    note('walk complete');
  } catch (error) {
    const text = await readFile(driverLog, 'utf8').catch(() => '');
    console.error(`--- WebKitWebDriver and application output (last 150 lines) ---\n${text.split('\n').slice(-150).join('\n')}`);
    throw error;
  } finally {
    for (const stop of stops.reverse()) await stop();
    xvfb?.kill('SIGKILL');
    await pulse?.close();
    await rm(dir, { recursive: true, force: true }).catch(() => {});
  }
}

/** The application's processes in a process group. */
async function appProcesses(group: number): Promise<number[]> {
  const found: number[] = [];
  for (const entry of await readdir('/proc').catch(() => [] as string[])) {
    if (!/^\d+$/.test(entry)) continue;
    const stat = await readFile(`/proc/${entry}/stat`, 'utf8').catch(() => '');
    // pgrp is the third field after the parenthesised command name.
    const fields = stat.slice(stat.lastIndexOf(')') + 2).split(' ');
    if (Number(fields[2]) !== group) continue;
    const exe = await readlink(`/proc/${entry}/exe`).catch(() => '');
    if (exe === realpathSync(APP)) found.push(Number(entry));
  }
  return found;
}

describe.skipIf(!APP)('the real window', () => {
  it('walks first run, a session, notes, settings, lock and unlock', { timeout: 1_500_000 }, main);
});
