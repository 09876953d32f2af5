import { useEffect, useRef, useState } from 'react';
import { cn } from '@/lib/cn';

export const METER_BARS = 10;
export const METER_STEP_MS = 80;

export function barHeight(level: number): number {
  return 3 + 17 * Math.min(1, Math.max(0, level));
}

/** Ten bars, newest at the right; a sample every 80 ms while live. */
export function SourceMeter({ level, live, tone, label }: { level: number; live: boolean; tone: 'mic' | 'system'; label: string }) {
  const [bars, setBars] = useState<number[]>(() => Array(METER_BARS).fill(0));
  const latest = useRef(level);
  latest.current = level;

  useEffect(() => {
    if (!live) {
      setBars(Array(METER_BARS).fill(0));
      return;
    }
    const timer = setInterval(() => setBars((b) => [...b.slice(1), latest.current]), METER_STEP_MS);
    return () => clearInterval(timer);
  }, [live]);

  return (
    <div
      data-testid={`meter-${tone}`}
      data-live={live || undefined}
      aria-hidden
      title={label}
      className={cn('flex h-5 items-end gap-[2px]', !live && 'opacity-40')}
    >
      {bars.map((v, i) => (
        <span
          key={i}
          data-testid="meter-bar"
          className={cn('w-[3px] rounded-[2px]', tone === 'mic' ? 'bg-primary' : 'bg-system-audio')}
          style={{ height: `${live ? barHeight(v) : barHeight(0)}px` }}
        />
      ))}
    </div>
  );
}
