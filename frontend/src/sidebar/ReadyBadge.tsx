import { sidebarStrings as S } from '@/strings/sidebar';

/** "Ready": a run's notes have arrived and were not looked at yet. One look wherever a note is listed. */
export function ReadyBadge() {
  return (
    <span data-testid="ready-badge" className="inline-flex shrink-0 items-center gap-1 rounded-full bg-accent px-2 py-0.5 text-xs font-semibold text-primary">
      <span className="size-1.5 rounded-full bg-primary" aria-hidden />
      {S.ready}
    </span>
  );
}
