import { Mark } from '@/ui/mark';

/** The 64-point column at the left edge; navigation and the lock button sit here. */
export function Rail() {
  return (
    <nav
      data-testid="rail"
      className="fixed inset-y-0 left-0 z-30 flex w-16 flex-col items-center gap-2 border-r bg-muted/40 py-4"
    >
      <Mark className="size-9" />
    </nav>
  );
}
