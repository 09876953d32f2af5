import { useEffect, useRef, useState } from 'react';
import { Check } from 'lucide-react';
import { cn } from '@/lib/cn';
import { prefersReducedMotion } from '@/lib/motion';
import { liveSessionStrings as S } from '@/strings/liveSession';
import { Button } from '@/ui/button';
import { TEST_BARS, type MicTest, type TestSource } from './useMicTestLevel';

const METER_STEP_MS = 50;
const METER_STEP_REDUCED_MS = 1_000;

export function TestButton({ test, source, disabled }: { test: MicTest; source: TestSource; disabled?: boolean }) {
  const name = source === 'mic' ? S.sourceMicrophone : S.sourceSystemAudio;
  const running = test.source === source;
  return (
    <Button
      type="button"
      variant="outline"
      size="sm"
      disabled={disabled}
      aria-label={running ? `${S.stopPrefix}${name}${S.testSuffix}` : `${S.testPrefix}${name}`}
      onClick={() => test.toggle(source)}
    >
      {running ? S.stop : S.test}
    </Button>
  );
}

/** The test's status line, or nothing. */
export function testStatus(test: MicTest, systemOffered: boolean, starting: boolean): { text: string; ok: boolean } | null {
  if (!test.source) {
    return test.didntHear && systemOffered && !starting ? { text: S.didntHear, ok: false } : null;
  }
  if (test.failed) return { text: S.testUnavailable, ok: false };
  if (test.source === 'mic') return test.heard ? { text: S.micWorking, ok: true } : { text: S.saySomething, ok: false };
  return test.heard ? { text: S.systemWorking, ok: true } : { text: S.playAudio, ok: false };
}

export function TestStatusLine({ test, systemOffered, starting }: { test: MicTest; systemOffered: boolean; starting: boolean }) {
  const status = testStatus(test, systemOffered, starting);
  if (!status) return null;
  return (
    <p
      data-testid="test-status"
      className={cn(
        'flex items-center gap-1.5 text-xs',
        status.ok ? (test.source === 'system' ? 'text-system-audio' : 'text-primary') : 'text-muted-foreground',
      )}
    >
      {status.ok && <Check className="size-3.5" aria-hidden />}
      {status.text}
    </p>
  );
}

/** 28 bars of the tested source's level, newest at the right. */
export function TestMeter({ test }: { test: MicTest }) {
  const reduced = useRef(prefersReducedMotion()).current;
  const [bars, setBars] = useState<number[]>(() => Array(TEST_BARS).fill(0));
  const level = test.source === 'system' ? test.systemLevel : test.micLevel;
  const latest = useRef(level);
  latest.current = level;
  const running = test.source !== null && !test.failed;

  useEffect(() => {
    if (!running) {
      setBars(Array(TEST_BARS).fill(0));
      return;
    }
    const timer = setInterval(
      () => setBars((b) => (reduced ? Array(TEST_BARS).fill(latest.current) : [...b.slice(1), latest.current])),
      reduced ? METER_STEP_REDUCED_MS : METER_STEP_MS,
    );
    return () => clearInterval(timer);
  }, [running, reduced]);

  if (!running) return null;
  const tone = test.source === 'system' ? 'bg-system-audio' : 'bg-primary';
  return (
    <div data-testid="test-meter" aria-hidden className="flex h-9 items-end gap-[3px]">
      {bars.map((v, i) => (
        <span
          key={i}
          className={cn('w-1 rounded-[2px]', v < 0.05 ? 'bg-muted-foreground/40' : tone)}
          style={{ height: `${4 + 32 * v}px`, opacity: 0.35 + (0.65 * i) / (TEST_BARS - 1) }}
        />
      ))}
    </div>
  );
}
