import { useEffect, useLayoutEffect, useRef, useState } from 'react';
import { Lock } from 'lucide-react';
import { cn } from '@/lib/cn';
import { fill } from '@/lib/text';
import { prefersReducedMotion } from '@/lib/motion';
import { liveSessionStrings as S } from '@/strings/liveSession';
import './session.css';
import { appendLine, lineOpacity, stepFor, wordsLabel, type SessionStatsLike, type WordsLine } from './capturedWords';

export const ANNOUNCE_EVERY_MS = 10_000;
const INDICATOR_MIN_ON_MS = 400;
const INDICATOR_MIN_DELAY_MS = 80;

interface Props {
  stats: SessionStatsLike;
  processing: boolean;
  paused: boolean;
  finishing: boolean;
}

/** How much speech was caught, as placeholder blocks and a count; never the words. */
export function CapturedWordsPanel({ stats, processing, paused, finishing }: Props) {
  const reduced = useRef(prefersReducedMotion()).current;
  const [lines, setLines] = useState<WordsLine[]>([]);
  const [shown, setShown] = useState(stats.word_count);
  const [announced, setAnnounced] = useState(stats.word_count);
  const [indicator, setIndicator] = useState(false);
  const prev = useRef<SessionStatsLike>(stats);
  const countTimers = useRef<Array<ReturnType<typeof setTimeout>>>([]);
  const onSince = useRef(0);
  const lineEndsAt = useRef(0);
  const offTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  const indicatorRef = useRef(indicator);
  indicatorRef.current = indicator;
  const shownRef = useRef(shown);
  shownRef.current = shown;
  const scroller = useRef<HTMLDivElement>(null);
  const [overflowing, setOverflowing] = useState(false);

  const dropCountTimers = () => {
    for (const t of countTimers.current) clearTimeout(t);
    countTimers.current = [];
  };

  const turnOn = () => {
    if (offTimer.current) clearTimeout(offTimer.current);
    offTimer.current = null;
    onSince.current = Date.now();
    setIndicator(true);
  };

  // The first record is taken as it is (a reload mid-session shows the count without lines).
  useEffect(() => {
    const step = stepFor(prev.current, stats, reduced);
    prev.current = stats;
    if (step.kind === 'reset') {
      dropCountTimers();
      setLines([]);
      setShown(step.count);
      return;
    }
    if (step.kind === 'jump') {
      dropCountTimers();
      setShown(step.count);
      return;
    }
    dropCountTimers();
    const { line, from, to } = step;
    setLines((all) => appendLine(all, line));
    const n = line.widths.length;
    lineEndsAt.current = Date.now() + (reduced ? 0 : (n - 1) * line.stagger);
    if (!indicatorRef.current) turnOn();
    if (reduced) {
      setShown(to);
    } else {
      for (let i = 0; i < n; i++) {
        const value = i === n - 1 ? to : from + i + 1;
        countTimers.current.push(setTimeout(() => setShown(value), i * line.stagger));
      }
    }
    // Only the segment count and word count move the panel.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [stats.segment_count, stats.word_count]);

  useEffect(() => {
    if (processing) {
      turnOn();
      return;
    }
    if (!indicatorRef.current) return;
    const now = Date.now();
    const wait = Math.max(INDICATOR_MIN_DELAY_MS, onSince.current + INDICATOR_MIN_ON_MS - now, lineEndsAt.current - now);
    offTimer.current = setTimeout(() => {
      offTimer.current = null;
      setIndicator(false);
    }, wait);
    return () => {
      if (offTimer.current) clearTimeout(offTimer.current);
      offTimer.current = null;
    };
  }, [processing, indicator]);

  useEffect(() => {
    const timer = setInterval(() => setAnnounced(shownRef.current), ANNOUNCE_EVERY_MS);
    return () => {
      clearInterval(timer);
      dropCountTimers();
    };
  }, []);

  useLayoutEffect(() => {
    const el = scroller.current;
    if (!el) return;
    el.scrollTop = el.scrollHeight;
    setOverflowing(el.scrollHeight > el.clientHeight);
  }, [lines]);

  const header = finishing ? S.finishing : paused ? S.paused : indicator ? S.transcribing : S.listening;
  const dashes = finishing || (!paused && indicator);

  return (
    <section data-testid="captured-panel" aria-label={S.captured} className="flex h-full min-h-0 flex-col rounded-[14px] border bg-card p-4">
      <div className="flex items-center justify-between">
        <h2 className="text-sm font-semibold">{S.captured}</h2>
        <div className="flex items-center gap-2 text-xs text-muted-foreground" data-testid="captured-status">
          <StatusIcon dashes={dashes} paused={paused} />
          <span>{header}</span>
        </div>
      </div>
      <div className="mt-1 flex items-center gap-1.5 text-xs text-muted-foreground">
        <Lock className="size-3" aria-hidden />
        <span>
          {S.inMemoryOnly} — {S.neverWritten}
        </span>
      </div>
      <div
        ref={scroller}
        data-testid="captured-lines"
        className="mt-3 min-h-0 flex-1 overflow-hidden"
        style={overflowing ? { maskImage: 'linear-gradient(to bottom, transparent, black 34%)' } : undefined}
      >
        {lines.map((line, index) => {
          const age = lines.length - 1 - index;
          const newest = age === 0;
          return (
            <div key={line.id} data-testid="captured-line" style={{ opacity: lineOpacity(age) }}>
              <div className="flex flex-wrap gap-1.5 py-1">
                {line.widths.map((w, i) => (
                  <span
                    key={i}
                    data-testid="captured-block"
                    className={cn('h-2.5 rounded-[3px] bg-primary', newest && line.animate && 'fs-block-in')}
                    style={{ width: `${w}px`, animationDelay: newest && line.animate ? `${i * line.stagger}ms` : undefined }}
                  />
                ))}
              </div>
              {line.breakAfter && !newest && <div className="my-1 h-px bg-border" />}
            </div>
          );
        })}
      </div>
      <div className="mt-3 flex items-center justify-between text-xs text-muted-foreground">
        <div className="flex items-center gap-2">
          <span className="flex gap-0.5" aria-hidden>
            <span className="size-1.5 rounded-[2px] bg-primary/70" />
            <span className="size-1.5 rounded-[2px] bg-primary/50" />
            <span className="size-1.5 rounded-[2px] bg-primary/30" />
          </span>
          <span data-testid="captured-count">{fill(S.capturedCount, { count: wordsLabel(shown) })}</span>
          <span>— {S.neverShown}</span>
        </div>
        <span>{S.clearsOnQuit}</span>
      </div>
      <div className="sr-only" aria-live="polite">
        {announced > 0 ? fill(S.capturedCount, { count: wordsLabel(announced) }) : ''}
      </div>
    </section>
  );
}

function StatusIcon({ dashes, paused }: { dashes: boolean; paused: boolean }) {
  if (dashes) {
    return (
      <span className="flex gap-0.5" aria-hidden>
        {[0, 1, 2].map((i) => (
          <span key={i} className="h-0.5 w-1.5 rounded bg-current motion-safe:animate-pulse" style={{ animationDelay: `${i * 150}ms` }} />
        ))}
      </span>
    );
  }
  return (
    <span className="flex h-3 items-end gap-0.5" aria-hidden>
      {[0, 1, 2, 3].map((i) => (
        <span
          key={i}
          className={cn('w-0.5 rounded bg-current', !paused && 'motion-safe:animate-pulse')}
          style={{ height: paused ? '35%' : `${50 + ((i * 37) % 50)}%`, animationDelay: `${i * 120}ms` }}
        />
      ))}
    </span>
  );
}
