import { useEffect, useRef, useState } from 'react';
import { AnimatedLogo } from '@/ui/animated-logo';
import { LOGO_END } from '@/lib/logoMath';
import { prefersReducedMotion } from '@/lib/motion';
import { sessionStore } from '@/lib/storage';
import { SESSION_KEYS } from '@/lib/storageKeys';

const MODIFIER_KEYS = new Set(['Shift', 'Meta', 'Control', 'Alt', 'AltGraph', 'CapsLock', 'Fn']);
const CONSUMED_KEYS = new Set(['Enter', 'Escape', ' ', 'Spacebar']);

export const FADE_DELAY_AFTER_SKIP_MS = 150;
export const FADE_MS = 200;
export const REDUCED_MOTION_HOLD_MS = 600;

/** Whether a key press passes the intro over. */
export function skipsIntro(e: Pick<KeyboardEvent, 'key' | 'metaKey' | 'ctrlKey' | 'altKey'>): boolean {
  return !MODIFIER_KEYS.has(e.key) && !e.metaKey && !e.ctrlKey && !e.altKey;
}

function logoSize(): number {
  return Math.min(window.innerHeight * 0.47, window.innerWidth * 0.42, 420);
}

type Phase = 'playing' | 'fading' | 'gone';

/** Plays once per window session, on top of whatever the shell shows. */
export function LaunchIntro() {
  const [show] = useState(() => sessionStore.get(SESSION_KEYS.launchIntroPlayed) !== '1');
  const [reduced] = useState(prefersReducedMotion);
  const [t, setT] = useState(() => (reduced ? LOGO_END : 0));
  const [skipped, setSkipped] = useState(false);
  const [phase, setPhase] = useState<Phase>('playing');
  const [size, setSize] = useState(logoSize);
  const frame = useRef(0);
  const timers = useRef<Array<ReturnType<typeof setTimeout>>>([]);
  const fadeStarted = useRef(false);
  const skippedRef = useRef(false);

  const later = (fn: () => void, ms: number) => {
    timers.current.push(setTimeout(fn, ms));
  };

  // Timers are set where the decision is made, so one clock step leads to the next.
  const startFade = () => {
    if (fadeStarted.current) return;
    fadeStarted.current = true;
    setPhase('fading');
    later(() => setPhase('gone'), FADE_MS);
  };

  useEffect(() => {
    if (show) sessionStore.set(SESSION_KEYS.launchIntroPlayed, '1');
    return () => {
      for (const timer of timers.current) clearTimeout(timer);
      timers.current = [];
      fadeStarted.current = false;
    };
  }, [show]);

  useEffect(() => {
    const onResize = () => setSize(logoSize());
    window.addEventListener('resize', onResize);
    return () => window.removeEventListener('resize', onResize);
  }, []);

  // The clock, one animation frame at a time; with reduced motion the finished logo stands for a moment.
  useEffect(() => {
    if (!show) return;
    if (reduced) {
      const timer = setTimeout(() => setPhase('gone'), REDUCED_MOTION_HOLD_MS);
      return () => clearTimeout(timer);
    }
    const start = performance.now();
    const tick = () => {
      const next = Math.min(LOGO_END, (performance.now() - start) / 1000);
      setT(next);
      if (next < LOGO_END) frame.current = requestAnimationFrame(tick);
      else startFade();
    };
    frame.current = requestAnimationFrame(tick);
    return () => cancelAnimationFrame(frame.current);
  }, [show, reduced]);

  const skip = () => {
    if (reduced || skippedRef.current || fadeStarted.current) return;
    skippedRef.current = true;
    cancelAnimationFrame(frame.current);
    setSkipped(true);
    setT(LOGO_END);
    later(startFade, FADE_DELAY_AFTER_SKIP_MS);
  };

  const listening = show && phase === 'playing';
  useEffect(() => {
    if (!listening) return;
    const onKey = (e: KeyboardEvent) => {
      if (!skipsIntro(e)) return;
      if (CONSUMED_KEYS.has(e.key)) {
        e.preventDefault();
        e.stopImmediatePropagation();
      }
      skip();
    };
    // Capture on the window: the intro sees keys before anything on the page.
    window.addEventListener('keydown', onKey, true);
    return () => window.removeEventListener('keydown', onKey, true);
    // skip reads only refs and values fixed at mount.
  }, [listening]);

  if (!show || phase === 'gone') return null;
  const done = t >= LOGO_END;
  return (
    <div
      data-testid="launch-intro"
      data-phase={phase}
      data-skipped={skipped || undefined}
      data-done={done || undefined}
      onPointerDown={phase === 'playing' ? skip : undefined}
      className="fixed inset-0 z-[100] flex items-center justify-center bg-background transition-opacity ease-out"
      style={{
        opacity: phase === 'fading' ? 0 : 1,
        pointerEvents: phase === 'fading' ? 'none' : 'auto',
        transitionDuration: `${FADE_MS}ms`,
      }}
    >
      <AnimatedLogo t={t} size={size} beta />
    </div>
  );
}
