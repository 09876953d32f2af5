import { describe, expect, it } from 'vitest';
import {
  dotOpacity,
  easeInOutQuart,
  easeOut,
  LOGO_END,
  slashProgress,
  tileOpacity,
  tileScale,
  viewfinderOffset,
  viewfinderOpacity,
  wordmarkOpacity,
  wordmarkRise,
} from '@/lib/logoMath';

describe('logo curves', () => {
  it('ease curves hit their ends and midpoints', () => {
    expect([easeOut(0), easeOut(0.5), easeOut(1), easeOut(2)]).toEqual([0, 0.875, 1, 1]);
    expect([easeInOutQuart(0), easeInOutQuart(0.25), easeInOutQuart(0.5), easeInOutQuart(0.75), easeInOutQuart(1)]).toEqual([
      0, 0.03125, 0.5, 0.96875, 1,
    ]);
  });

  it.each([
    // t, tile, viewfinder, slash, wordmark
    [0, 0, 0, 0, 0],
    [0.3, 0.875, 0, 0, 0],
    [0.6, 1, 0, 0, 0],
    [1.8, 1, 0.875, 0, 0],
    [2.49, 1, 1, 0.5, 0],
    [3.05, 1, 1, 1, 0.875],
    [LOGO_END, 1, 1, 1, 1],
  ])('at %ss', (t, tile, vf, slash, word) => {
    expect(tileOpacity(t)).toBeCloseTo(tile, 6);
    expect(viewfinderOpacity(t)).toBeCloseTo(vf, 6);
    expect(slashProgress(t)).toBeCloseTo(slash, 6);
    expect(wordmarkOpacity(t)).toBeCloseTo(word, 6);
  });

  it('moves the tile, brackets and wordmark into place', () => {
    expect(tileScale(0)).toBeCloseTo(0.92);
    expect(tileScale(1)).toBe(1);
    expect(viewfinderOffset(1.45)).toBe(70);
    expect(viewfinderOffset(2.15)).toBe(0);
    expect(wordmarkRise(2.75)).toBe(14);
    expect(wordmarkRise(LOGO_END)).toBe(0);
  });

  it.each([
    [0.2, 0], // not yet
    [0.37, 0], // first blink starts
    [0.41, 0.5], // half way through its fade-in
    [0.6, 1], // on
    [0.37 + 0.63, 0.5], // half way out
    [0.37 + 0.8, 0], // off for the rest of the blink
    [0.37 + 0.95 + 0.3, 1], // second blink on
    [2.2, 0], // off before it stays
    [2.31, 0.5],
    [3, 1],
    [LOGO_END, 1],
  ])('the dot at %ss is %s', (t, opacity) => {
    expect(dotOpacity(t)).toBeCloseTo(opacity, 6);
  });
});
