// The one module that talks to the back end. The host contract is described
// in ./README.md; pages import invoke/listen/emit from here and nothing else.

export interface FennelstowHost {
  /** Resolves with the command's result as JSON text; rejects with the error text. */
  invoke(name: string, argsJson: string): Promise<string>;
}

type Handler = (payload: unknown) => void;

declare global {
  interface Window {
    __FENNELSTOW__?: FennelstowHost;
    __fennelstowDeliver?: (name: string, payload: unknown) => void;
  }
}

const handlers = new Map<string, Set<Handler>>();

function deliver(name: string, payload: unknown): void {
  const set = handlers.get(name);
  if (!set) return;
  // A copy: a handler may unsubscribe itself or others while we iterate.
  for (const handler of [...set]) {
    try {
      handler(payload);
    } catch (error) {
      // The payload may carry private text; only the event name is logged.
      console.error(`[bridge] handler for "${name}" failed`, error instanceof Error ? error.message : '');
    }
  }
}

if (typeof window !== 'undefined') window.__fennelstowDeliver = deliver;

/** The text that notices show and that callers compare, whatever the rejection was. */
export function errorText(error: unknown): string {
  if (typeof error === 'string') return error;
  if (error instanceof Error) return error.message;
  try {
    const json = JSON.stringify(error);
    return json === undefined ? String(error) : json;
  } catch {
    return String(error);
  }
}

export const BACKEND_UNAVAILABLE = 'Back end unavailable';

/**
 * Calls a back-end command. `args` keys are passed through untouched (camelCase
 * at the top level, nested records in their own style); `undefined` members
 * vanish, so the back end reads them as absent. Rejects with the error text.
 */
export async function invoke<T = unknown>(name: string, args?: Record<string, unknown>): Promise<T> {
  const host = typeof window === 'undefined' ? undefined : window.__FENNELSTOW__;
  if (!host) throw BACKEND_UNAVAILABLE;
  let raw: string;
  try {
    raw = await host.invoke(name, JSON.stringify(args ?? {}));
  } catch (error) {
    throw errorText(error);
  }
  try {
    return (raw === undefined || raw === '' ? null : JSON.parse(raw)) as T;
  } catch (error) {
    throw errorText(error);
  }
}

/**
 * Subscribes to a back-end (or in-page emitted) event. The handler gets the
 * payload itself. The returned function unsubscribes; calling it more than
 * once is harmless.
 */
export async function listen<T = unknown>(name: string, handler: (payload: T) => void): Promise<() => void> {
  let set = handlers.get(name);
  if (!set) {
    set = new Set();
    handlers.set(name, set);
  }
  const fn = handler as Handler;
  set.add(fn);
  return () => {
    const current = handlers.get(name);
    if (!current) return;
    current.delete(fn);
    if (current.size === 0) handlers.delete(name);
  };
}

/** Events the front end sends to itself (never seen by the back end). */
export function emit(name: string, payload: unknown): void {
  deliver(name, payload);
}

/** Number of live handlers for an event; for tests and diagnostics. */
export function listenerCount(name: string): number {
  return handlers.get(name)?.size ?? 0;
}

export type Platform = 'macos' | 'windows' | 'linux' | 'unknown';

function platformFromUserAgent(): Platform {
  const ua = typeof navigator === 'undefined' ? '' : navigator.userAgent;
  if (/Mac OS X|Macintosh/.test(ua)) return 'macos';
  if (/Windows/.test(ua)) return 'windows';
  if (/Linux|X11/.test(ua)) return 'linux';
  return 'unknown';
}

const PREFERENCES_STORE = 'preferences.json';
const RECORDING_NOTIFICATION_KEY = 'show_recording_notification';

/** The few window-shell operations the pages use besides commands. */
export const shell = {
  isFocused: (): Promise<boolean> =>
    invoke<boolean>('plugin:window|is_focused').catch(() => document.hasFocus()),
  getShowRecordingNotification: (): Promise<boolean | null> =>
    invoke<boolean | null>('plugin:store|get', { path: PREFERENCES_STORE, key: RECORDING_NOTIFICATION_KEY }),
  setShowRecordingNotification: (value: boolean): Promise<void> =>
    invoke<void>('plugin:store|set', { path: PREFERENCES_STORE, key: RECORDING_NOTIFICATION_KEY, value }),
  platform: (): Promise<Platform> =>
    invoke<Platform>('plugin:os|platform').catch(() => platformFromUserAgent()),
};
