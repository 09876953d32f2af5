// An area that opens and closes by growing and shrinking over 200 ms. While
// closing it stays in the page until its animation has ended; with reduced
// motion it goes at once.
import { useEffect, useState, type ReactNode } from 'react';
import { prefersReducedMotion } from '@/lib/motion';
import { cn } from '@/lib/cn';

export function Collapse({ open, children, className }: { open: boolean; children: ReactNode; className?: string }) {
  const [closing, setClosing] = useState(false);
  const [wasOpen, setWasOpen] = useState(open);
  if (wasOpen !== open) {
    setWasOpen(open);
    setClosing(!open && !prefersReducedMotion());
  }
  // A close that never animates (the page hidden, animations off) must not stay.
  useEffect(() => {
    if (!closing) return;
    const done = () => setClosing(false);
    const timer = window.setTimeout(done, 1_000);
    return () => window.clearTimeout(timer);
  }, [closing]);
  if (!open && !closing) return null;
  return (
    <div
      className={cn('fs-collapse', className)}
      data-state={open ? 'open' : 'closed'}
      inert={!open || undefined}
      onAnimationEnd={(e) => {
        if (e.target === e.currentTarget && !open) setClosing(false);
      }}
    >
      <div className="min-h-0 overflow-hidden">{children}</div>
    </div>
  );
}
