// The home page owns what happens after a session stops; the shell only needs
// a way to run it when the tray stopped the session. Until the home page
// registers its completion, a stop from the tray finds nothing to do.

export type StopCompletion = (success: boolean) => void | Promise<void>;

let completion: StopCompletion | null = null;

export function setStopCompletion(fn: StopCompletion | null): void {
  completion = fn;
}

export function runStopCompletion(success: boolean): void {
  if (!completion) return;
  Promise.resolve()
    .then(() => completion?.(success))
    .catch((error: unknown) => console.error('[shell] stop completion failed', error instanceof Error ? error.message : ''));
}
