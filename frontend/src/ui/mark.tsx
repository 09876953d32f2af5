import { cn } from '@/lib/cn';

/** Corner brackets of the viewfinder, each drawn from the end of one arm round to the other. */
export const BRACKETS = [
  { d: 'M112 170V124a12 12 0 0 1 12-12h46', dx: -1, dy: -1 },
  { d: 'M330 112h46a12 12 0 0 1 12 12v46', dx: 1, dy: -1 },
  { d: 'M388 330v46a12 12 0 0 1-12 12h-46', dx: 1, dy: 1 },
  { d: 'M170 388h-46a12 12 0 0 1-12-12v-46', dx: -1, dy: 1 },
] as const;

/** The still mark: a recording that is not kept. */
export function Mark({ className, title }: { className?: string; title?: string }) {
  return (
    <svg
      viewBox="0 0 500 500"
      className={cn('block', className)}
      role={title ? 'img' : undefined}
      aria-label={title}
      aria-hidden={title ? undefined : true}
    >
      <rect x="50" y="50" width="400" height="400" rx="94" fill="var(--mark-tile)" stroke="var(--mark-outline)" strokeWidth="2" />
      <g fill="none" stroke="var(--mark-navy)" strokeWidth="20" strokeLinecap="round" strokeLinejoin="round">
        {BRACKETS.map((b) => (
          <path key={b.d} d={b.d} />
        ))}
      </g>
      <circle cx="250" cy="250" r="72" fill="var(--mark-dot)" />
      <path d="M188 312L312 188" stroke="var(--mark-navy)" strokeWidth="26" strokeLinecap="round" />
    </svg>
  );
}
