import { ArrowRight } from 'lucide-react';
import { useEffect, useRef, useState } from 'react';
import { clamp01 } from '@/lib/logoMath';
import { prefersReducedMotion } from '@/lib/motion';
import { firstRunStrings as S } from '@/strings/firstRun';
import { AnimatedLogo } from '@/ui/animated-logo';
import { Button } from '@/ui/button';
import { useOnboarding } from './OnboardingProvider';

export const GLIDE_FROM = 3.45;
export const GLIDE_TO = 4.3;
export const TEXT_FROM = 4.05;
const END = 4.35;

// The animation plays once per page; coming back to the welcome shows it finished.
let playedInThisPage = false;

const cubicInOut = (x: number) => (x < 0.5 ? 4 * x ** 3 : 1 - (-2 * x + 2) ** 3 / 2);

function logoSize() {
  return Math.min(window.innerHeight * 0.36, 180);
}

function isControl(target: EventTarget | null): boolean {
  return target instanceof Element && target.closest('button, a, input, textarea, select, [role="dialog"], [contenteditable="true"]') !== null;
}

export function WelcomeStep() {
  const { goNext } = useOnboarding();
  const [start] = useState(() => (playedInThisPage || prefersReducedMotion() ? END : 0));
  const [t, setT] = useState(start);
  const [size] = useState(logoSize);
  const textBlock = useRef<HTMLDivElement>(null);
  const [textHeight, setTextHeight] = useState(0);
  const skipTo = useRef<number | null>(null);

  useEffect(() => {
    playedInThisPage = true;
    if (start >= END) return;
    const began = performance.now();
    let frame = 0;
    const tick = () => {
      const elapsed = (performance.now() - began) / 1000;
      const next = Math.min(END, Math.max(elapsed, skipTo.current ?? 0));
      setT(next);
      if (next < END) frame = requestAnimationFrame(tick);
    };
    frame = requestAnimationFrame(tick);
    return () => cancelAnimationFrame(frame);
  }, [start]);

  useEffect(() => {
    if (textBlock.current) setTextHeight(textBlock.current.offsetHeight);
  }, []);

  const ended = t >= TEXT_FROM;
  const skip = () => {
    skipTo.current = END;
    setT(END);
  };

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (e.key !== 'Enter' || e.isComposing) return;
      if (!ended) {
        e.preventDefault();
        skip();
        return;
      }
      if (isControl(e.target) || isControl(document.activeElement)) return;
      e.preventDefault();
      goNext();
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [ended, goNext]);

  // Drawn at the window's centre first, then gliding up to make room for the text.
  const glide = cubicInOut(clamp01((t - GLIDE_FROM) / (GLIDE_TO - GLIDE_FROM)));
  const offset = (1 - glide) * (textHeight / 2);
  const textOpacity = clamp01((t - TEXT_FROM) / (GLIDE_TO - TEXT_FROM));

  return (
    <div
      data-testid="welcome-step"
      className={t >= GLIDE_TO ? 'flex h-full flex-col items-center justify-center overflow-y-auto bg-background' : 'flex h-full flex-col items-center justify-center overflow-hidden bg-background'}
      onPointerDown={() => {
        if (!ended) skip();
      }}
    >
      <div style={{ transform: `translateY(${offset}px)` }}>
        <AnimatedLogo t={t} size={size} beta />
      </div>
      <div ref={textBlock} className="mt-8 flex flex-col items-center gap-6" style={{ opacity: textOpacity, visibility: ended ? 'visible' : 'hidden' }}>
        <p className="text-[17px] text-muted-foreground">{S.welcomeLine}</p>
        <Button size="lg" onClick={goNext} disabled={!ended}>
          {S.getStarted}
          <ArrowRight aria-hidden />
        </Button>
      </div>
    </div>
  );
}
