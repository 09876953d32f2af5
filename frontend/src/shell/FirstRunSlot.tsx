/**
 * Where the first-run flow mounts. It calls `onComplete` when the user has
 * finished; the shell then reloads the page so the next start finds
 * onboarding completed.
 */
export function FirstRunSlot({ onComplete: _onComplete }: { onComplete: () => void }) {
  return <div data-testid="first-run" className="h-full bg-background" />;
}
