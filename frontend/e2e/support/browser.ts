import { mkdir, readFile } from 'node:fs/promises';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type Browser, type BrowserContext, type Page } from 'playwright-core';
import { afterAll, afterEach, beforeAll } from 'vitest';
import { harnessHostScript, type Harness } from './harness';
import { serveDist, type StaticServer } from './server';

const here = dirname(fileURLToPath(import.meta.url));
const frontendDir = resolve(here, '../..');

export const distDir = resolve(process.env.FENNELSTOW_FRONTEND_DIST ?? join(frontendDir, 'dist'));
export const artifactsDir = resolve(process.env.FENNELSTOW_ARTIFACTS_DIR ?? join(frontendDir, 'test-results'));

// Debian's chromium, never a downloaded build.
const CHROMIUM = process.env.FENNELSTOW_CHROMIUM ?? '/usr/bin/chromium';
const CHROMIUM_ARGS = [
  '--disable-gpu',
  '--disable-quic',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
];

export type MockAnswer =
  | { value: unknown }
  | { error: string }
  | { hold: true }
  | { sequence: Array<{ value: unknown } | { error: string } | { hold: true }> };

export interface VaultStatus {
  exists: boolean;
  legacy_plaintext_exists: boolean;
  supported: boolean;
  restarted_by_lock: boolean;
  unlocked: boolean;
}

export const vaultStatus = (over: Partial<VaultStatus> = {}): VaultStatus => ({
  exists: true,
  legacy_plaintext_exists: false,
  supported: true,
  restarted_by_lock: false,
  unlocked: false,
  ...over,
});

export interface Rig {
  browser: Browser;
  server: StaticServer;
  close(): Promise<void>;
}

/** One browser and one static server per test file. */
export async function startRig(): Promise<Rig> {
  const server = await serveDist(distDir);
  // Playwright gives every launch a fresh temporary profile of its own.
  const browser = await chromium.launch({ executablePath: CHROMIUM, headless: true, args: CHROMIUM_ARGS });
  return {
    browser,
    server,
    async close() {
      await browser.close();
      await server.close();
    },
  };
}

/** Where pages open: a browser and the server of the built pages. */
export type Pages = Pick<Rig, 'browser' | 'server'>;

export interface RigUse extends Pages {
  /** The app the running test opened last; finished after the test. */
  get app(): App | null;
  set app(app: App | null);
  /** Opens the app and makes it the running test's. */
  open(options?: OpenOptions): Promise<App>;
}

/**
 * Registers the hooks every browser test file needs: one rig for the file,
 * and the running test's app finished (its checks run) after each test.
 * `cleanup` runs after that finish, even when it throws.
 */
export function useRig(cleanup?: () => Promise<void>): RigUse {
  let rig: Rig | undefined;
  let app: App | null = null;
  beforeAll(async () => {
    rig = await startRig();
  });
  afterAll(async () => {
    await rig?.close();
  });
  afterEach(async () => {
    const current = app;
    app = null;
    try {
      await current?.finish();
    } finally {
      await cleanup?.();
    }
  });
  const started = () => {
    if (!rig) throw new Error('the rig starts in beforeAll');
    return rig;
  };
  const use: RigUse = {
    get browser() {
      return started().browser;
    },
    get server() {
      return started().server;
    },
    get app() {
      return app;
    },
    set app(next) {
      app = next;
    },
    async open(options) {
      app = await openApp(use, options);
      return app;
    },
  };
  return use;
}

export interface OpenOptions {
  /** Drive the real back end through the test harness instead of the scripted mock. */
  harness?: Harness;
  /**
   * With the harness: commands answered with this error instead of reaching
   * the back end, for what this machine cannot do (model downloads from the
   * internet).
   */
  harnessRefuses?: Record<string, string>;
  answers?: Record<string, MockAnswer>;
  /** Mark the launch intro as already played in this window session (default true). */
  introPlayed?: boolean;
  reducedMotion?: 'reduce' | 'no-preference';
  colorScheme?: 'light' | 'dark';
  /** Replace both web storages by ones that throw. */
  storageThrows?: boolean;
  localStorage?: Record<string, string>;
  path?: string;
  /** Install the paused fake clock (default true): timers and animation frames advance only when the test runs it. */
  clock?: boolean;
  /** Where the paused clock starts (default a fixed morning); the back end's own clock is real. */
  clockStart?: number;
  userAgent?: string;
}

export interface MockControl {
  calls(name: string): Promise<Array<Record<string, unknown>>>;
  set(name: string, reply: MockAnswer): Promise<void>;
  resolve(name: string, value?: unknown): Promise<void>;
  reject(name: string, error: string): Promise<void>;
  emit(name: string, payload?: unknown): Promise<void>;
  heldCount(name: string): Promise<number>;
}

export interface App {
  page: Page;
  context: BrowserContext;
  mock: MockControl;
  /** Expected dialogs are taken from here; any left at finish fail the test. */
  dialogs: string[];
  /**
   * Lets the page finish the work React defers past a paint (effects that set
   * timers or listeners), so the next clock step sees them. Timers are paused,
   * so this goes through message-channel turns, as React's scheduler does.
   */
  settle(): Promise<void>;
  /** Fails on page errors, policy violations, stray dialogs and unanswered commands; closes the context. */
  finish(): Promise<void>;
}

// A *.localhost origin is a secure context, like the window's own scheme.
const HARNESS_ORIGIN = 'http://fennelstow.localhost';

const START_TIME = Date.parse('2026-03-02T09:00:00Z');

const mockHostSource = readFile(join(here, 'mock-host.js'), 'utf8');
const mockDefaults = readFile(resolve(frontendDir, 'src/dev/hostDefaults.json'), 'utf8');

export async function openApp(rig: Pages, options: OpenOptions = {}): Promise<App> {
  const context = await rig.browser.newContext({
    viewport: { width: 960, height: 640 },
    locale: 'en-US',
    timezoneId: 'UTC',
    reducedMotion: options.reducedMotion ?? 'no-preference',
    colorScheme: options.colorScheme ?? 'light',
    userAgent: options.userAgent,
  });
  const pageErrors: string[] = [];
  const violations: string[] = [];
  const dialogs: string[] = [];

  await context.exposeBinding('__reportPolicyViolation', (_source, text: string) => {
    violations.push(text);
  });
  await context.addInitScript(() => {
    document.addEventListener('securitypolicyviolation', (e) => {
      (window as unknown as { __reportPolicyViolation(t: string): void }).__reportPolicyViolation(
        `${e.violatedDirective} ${e.blockedURI}`,
      );
    });
  });
  if (options.storageThrows) {
    await context.addInitScript(() => {
      for (const name of ['localStorage', 'sessionStorage']) {
        Object.defineProperty(window, name, {
          configurable: true,
          get() {
            throw new DOMException('storage is unavailable', 'SecurityError');
          },
        });
      }
    });
  }
  if (options.introPlayed !== false && !options.storageThrows) {
    await context.addInitScript(() => sessionStorage.setItem('fennelstow.launch-intro-played', '1'));
  }
  if (options.localStorage && !options.storageThrows) {
    await context.addInitScript((entries: Record<string, string>) => {
      for (const [k, v] of Object.entries(entries)) localStorage.setItem(k, v);
    }, options.localStorage);
  }
  let origin = rig.server.origin;
  if (options.harness) {
    const harness = options.harness;
    // Pages come from the executable's own packaged files and resolver, with its policy.
    origin = HARNESS_ORIGIN;
    await context.route(`${HARNESS_ORIGIN}/**`, async (route) => {
      const answer = await harness.asset(new URL(route.request().url()).pathname);
      if (!answer.ok) return route.fulfill({ status: 404, body: answer.error });
      const { mime, csp, body } = JSON.parse(answer.value) as { mime: string; csp: string | null; body: string };
      const headers: Record<string, string> = { 'content-type': mime };
      if (csp) headers['content-security-policy'] = csp;
      return route.fulfill({ status: 200, headers, body: Buffer.from(body, 'base64') });
    });
    const refuses = options.harnessRefuses ?? {};
    await context.exposeBinding('__fennelstowHarnessInvoke', (_source, name: string, argsJson: string) =>
      name in refuses ? { ok: false, error: refuses[name] } : harness.call(name, JSON.parse(argsJson)),
    );
    await context.addInitScript({ content: harnessHostScript });
  } else {
    await context.addInitScript({
      content: `window.__FENNELSTOW_MOCK_DEFAULTS__ = ${await mockDefaults};\nwindow.__FENNELSTOW_MOCK_CONFIG__ = ${JSON.stringify({ answers: options.answers ?? {} })};\n${await mockHostSource}`,
    });
  }
  if (options.clock !== false) {
    // Paused: page time moves only when a test runs the clock, however slow the machine.
    const start = options.clockStart ?? START_TIME;
    await context.clock.install({ time: start });
    await context.clock.pauseAt(start + 1_000);
  }

  const page = await context.newPage();
  options.harness?.attach(page);
  page.on('pageerror', (error) => pageErrors.push(error.message));
  page.on('dialog', (dialog) => {
    dialogs.push(dialog.message());
    void dialog.dismiss();
  });
  page.on('console', (message) => {
    if (message.type() === 'error' && /Content Security Policy/i.test(message.text())) violations.push(message.text());
  });

  const evalMock = <T>(fn: string, ...args: unknown[]) =>
    page.evaluate(([f, a]) => (window as any).__mock[f as string](...(a as unknown[])), [fn, args] as const) as Promise<T>;

  const mock: MockControl = {
    calls: (name) => evalMock('callsOf', name),
    set: (name, reply) => evalMock('set', name, reply),
    resolve: (name, value) => evalMock('resolve', name, value),
    reject: (name, error) => evalMock('reject', name, error),
    emit: (name, payload) => evalMock('emit', name, payload),
    heldCount: (name) => evalMock('heldCount', name),
  };

  await page.goto(origin + (options.path ?? '/'));

  return {
    page,
    context,
    mock,
    dialogs,
    async settle() {
      for (let i = 0; i < 3; i++) {
        await page.evaluate(
          () =>
            new Promise<void>((done) => {
              const channel = new MessageChannel();
              channel.port1.onmessage = () => done();
              channel.port2.postMessage(null);
            }),
        );
      }
    },
    async finish() {
      try {
        const unknown = page.isClosed() ? [] : ((await page.evaluate(() => (window as any).__mock?.unknown ?? [])) as string[]);
        const problems = [
          ...pageErrors.map((e) => `page error: ${e}`),
          ...violations.map((v) => `policy violation: ${v}`),
          ...dialogs.map((d) => `unexpected dialog: ${d}`),
          ...unknown.map((n) => `command without a mock answer: ${n}`),
        ];
        if (problems.length) throw new Error(problems.join('\n'));
      } finally {
        await context.close();
      }
    },
  };
}

/** A notice on screen; notices go up on the next timer turn. */
export async function notice(a: App, text: string) {
  await a.page.clock.runFor(1);
  const toast = a.page.locator('[data-sonner-toast]').filter({ hasText: text });
  await toast.first().waitFor();
  return toast;
}

export async function screenshot(page: Page, name: string): Promise<void> {
  await mkdir(artifactsDir, { recursive: true });
  await page.evaluate(async () => {
    await document.fonts.ready;
  });
  await page.screenshot({ path: join(artifactsDir, `${name}.png`), animations: 'disabled' });
}
