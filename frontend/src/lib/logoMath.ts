// The animated mark as pure functions of the time T in seconds, so the
// intro and the welcome step draw identical frames and the curve is testable.

export const LOGO_END = 4.35;

export const clamp01 = (x: number): number => (x < 0 ? 0 : x > 1 ? 1 : x);
export const easeOut = (x: number): number => 1 - (1 - clamp01(x)) ** 3;
export const easeInOutQuart = (x: number): number => {
  const v = clamp01(x);
  return v < 0.5 ? 8 * v ** 4 : 1 - (-2 * v + 2) ** 4 / 2;
};
const raisedCosine = (x: number): number => 0.5 - 0.5 * Math.cos(Math.PI * clamp01(x));
const span = (t: number, from: number, to: number): number => clamp01((t - from) / (to - from));

export function tileOpacity(t: number): number {
  return easeOut(span(t, 0, 0.6));
}

export function tileScale(t: number): number {
  return 0.92 + 0.08 * tileOpacity(t);
}

export function viewfinderOpacity(t: number): number {
  return easeOut(span(t, 1.45, 2.15));
}

/** Distance (drawing units) each bracket still sits outward along its diagonal. */
export function viewfinderOffset(t: number): number {
  return 70 * (1 - viewfinderOpacity(t));
}

const DOT_START = 0.37;
const BLINK = 0.95;
const BLINK_FADE = 0.08;
const BLINK_ON_UNTIL = 0.59;
const DOT_STAY = 2.27;

export function dotOpacity(t: number): number {
  if (t < DOT_START) return 0;
  if (t >= DOT_STAY) return raisedCosine((t - DOT_STAY) / BLINK_FADE);
  const u = (t - DOT_START) % BLINK;
  if (u < BLINK_FADE) return raisedCosine(u / BLINK_FADE);
  if (u < BLINK_ON_UNTIL) return 1;
  if (u < BLINK_ON_UNTIL + BLINK_FADE) return 1 - raisedCosine((u - BLINK_ON_UNTIL) / BLINK_FADE);
  return 0;
}

/** Share of the slash drawn from its lower-left start, 0..1. */
export function slashProgress(t: number): number {
  return easeInOutQuart(span(t, 2.35, 2.63));
}

export function wordmarkOpacity(t: number): number {
  return easeOut(span(t, 2.75, 3.35));
}

/** Points the wordmark still sits below its resting place. */
export function wordmarkRise(t: number): number {
  return 14 * (1 - wordmarkOpacity(t));
}
