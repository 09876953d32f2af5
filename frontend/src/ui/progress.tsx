import { cn } from '@/lib/cn';

/** A 0..1 value shown as whole percent; the label is the accessible value text. */
export function ProgressBar({
  value,
  label,
  ariaLabel,
  className,
}: {
  value: number;
  label?: string;
  ariaLabel: string;
  className?: string;
}) {
  const percent = wholePercent(value);
  return (
    <div
      role="progressbar"
      aria-label={ariaLabel}
      aria-valuemin={0}
      aria-valuemax={100}
      aria-valuenow={percent}
      aria-valuetext={label}
      className={cn('h-1 w-full overflow-hidden rounded-full bg-accent', className)}
    >
      <div className="h-full rounded-full bg-primary transition-[width] duration-300" style={{ width: `${percent}%` }} />
    </div>
  );
}

export function wholePercent(value: number): number {
  if (!Number.isFinite(value)) return 0;
  return Math.round(Math.min(1, Math.max(0, value)) * 100);
}
