import { spawn, type ChildProcessWithoutNullStreams } from 'node:child_process';
import { createWriteStream } from 'node:fs';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { createInterface } from 'node:readline';
import type { Page } from 'playwright-core';

// The real back end for browser tests: the test-only harness executable
// builds the application on the headless shell and speaks JSON lines on its
// standard streams:
//   → {"id":1,"cmd":"name","args":{...}}
//   ← {"id":1,"ok":true,"result":...} | {"id":1,"ok":false,"error":"text"}
//   ← {"event":"name","payload":...}
//   → {"id":2,"asset":"/settings"}  ← {"id":2,"ok":true,"result":{"mime":...,"csp":...,"body":"<base64>"}}
//   ← {"page_script":"window.location.assign('/')","window":"main"}
// Its path comes from FENNELSTOW_HARNESS; without it the real-back-end flows skip.

export const harnessPath = process.env.FENNELSTOW_HARNESS ?? '';
const LOG_TAIL_LINES = 150;

type Envelope = { ok: true; value: string } | { ok: false; error: string };

export interface Harness {
  dataDir: string;
  call(name: string, args: unknown): Promise<Envelope>;
  /** A packaged file as the window shell serves it: {mime, csp, body (base64)} as JSON text. */
  asset(path: string): Promise<Envelope>;
  /** The last lines the back end logged. */
  logTail(): string;
  /** Sends every back-end event into the page, in order. */
  attach(page: Page): void;
  close(): Promise<void>;
}

/**
 * Starts the harness on `dataDir` (kept), or on a fresh folder removed at
 * close; `args` go after the data folder (for example --test-config FILE).
 */
export async function startHarness(
  existingDataDir?: string,
  env: Record<string, string> = {},
  args: string[] = [],
): Promise<Harness> {
  const dataDir = existingDataDir ?? (await mkdtemp(join(tmpdir(), 'fennelstow-harness-')));
  const child: ChildProcessWithoutNullStreams = spawn(harnessPath, ['--data-dir', dataDir, ...args], {
    stdio: ['pipe', 'pipe', 'pipe'],
    env: { ...process.env, ...env },
  });
  const pending = new Map<number, (e: Envelope) => void>();
  const pages: Page[] = [];
  let nextId = 1;
  let queue = Promise.resolve();

  // FENNELSTOW_HARNESS_LOG keeps the back end's whole log; the last lines are always kept.
  if (process.env.FENNELSTOW_HARNESS_LOG) child.stderr.pipe(createWriteStream(process.env.FENNELSTOW_HARNESS_LOG, { flags: 'a' }));
  const tail: string[] = [];
  createInterface({ input: child.stderr }).on('line', (line) => {
    tail.push(line);
    if (tail.length > LOG_TAIL_LINES) tail.shift();
  });
  createInterface({ input: child.stdout }).on('line', (line) => {
    let message: { id?: number; ok?: boolean; result?: unknown; error?: string; event?: string; payload?: unknown };
    try {
      message = JSON.parse(line);
    } catch {
      return;
    }
    const pageScript = (message as { page_script?: unknown }).page_script;
    if (typeof pageScript === 'string') {
      queue = queue.then(async () => {
        for (const page of pages) if (!page.isClosed()) await page.evaluate(pageScript).catch(() => {});
      });
      return;
    }
    if (typeof message.event === 'string') {
      const { event, payload } = message;
      queue = queue.then(async () => {
        for (const page of pages) {
          if (!page.isClosed())
            await page.evaluate(([n, p]) => window.__fennelstowDeliver?.(n as string, p), [event, payload] as const).catch(() => {});
        }
      });
      return;
    }
    const settle = message.id === undefined ? undefined : pending.get(message.id);
    if (!settle) return;
    pending.delete(message.id!);
    settle(
      message.ok
        ? { ok: true, value: JSON.stringify(message.result === undefined ? null : message.result) }
        : { ok: false, error: String(message.error ?? '') },
    );
  });

  let gone = false;
  const exited = new Promise<void>((done) => {
    child.on('exit', () => done());
    child.on('error', () => done()); // could not start at all
  });
  exited.then(() => {
    gone = true;
    for (const settle of pending.values()) settle({ ok: false, error: 'harness exited' });
    pending.clear();
  });

  const send = (request: Record<string, unknown>) => {
    if (gone) return Promise.resolve<Envelope>({ ok: false, error: 'harness exited' });
    const id = nextId++;
    return new Promise<Envelope>((settle) => {
      pending.set(id, settle);
      child.stdin.write(`${JSON.stringify({ id, ...request })}\n`);
    });
  };

  return {
    dataDir,
    call: (name, args) => send({ cmd: name, args: args ?? {} }),
    asset: (path) => send({ asset: path }),
    logTail: () => tail.join('\n'),
    attach(page) {
      pages.push(page);
    },
    async close() {
      if (!gone) child.stdin.end();
      const timer = setTimeout(() => child.kill('SIGKILL'), 10_000);
      await exited;
      clearTimeout(timer);
      if (!existingDataDir) await rm(dataDir, { recursive: true, force: true });
    },
  };
}

/** The page side of the host contract, mapped onto the harness through a Playwright binding. */
export const harnessHostScript = `
window.__FENNELSTOW__ = Object.freeze({
  invoke: (name, argsJson) =>
    window.__fennelstowHarnessInvoke(name, argsJson).then((r) => {
      if (r.ok) return r.value;
      throw r.error;
    }),
});`;
