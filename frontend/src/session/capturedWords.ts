// The captured-words panel shows placeholder blocks, never words: each new
// segment adds one line whose block widths come from a generator seeded by
// the segment count, so a line looks the same however often it is drawn.

export const MAX_BLOCKS = 120;
export const PX_PER_UNIT = 7;

export interface SessionStatsLike {
  segment_count: number;
  word_count: number;
}

export interface WordsLine {
  id: number;
  widths: number[];
  breakAfter: boolean;
  animate: boolean;
  stagger: number;
}

/** (2,654,435,761 × n) mod 2^32, exact for any 32-bit n. */
export function segmentHash(segmentCount: number): number {
  return Math.imul(2654435761 | 0, segmentCount | 0) >>> 0;
}

/** Block widths in pixels for n words of the line made by this segment. */
export function blockWidths(segmentCount: number, n: number): number[] {
  let state = segmentHash(segmentCount) || 1;
  const out: number[] = [];
  for (let i = 0; i < n; i++) {
    state = (state ^ (state << 13)) >>> 0;
    state = (state ^ (state >>> 17)) >>> 0;
    state = (state ^ (state << 5)) >>> 0;
    const length = Math.max(2, 1 + (state % 9));
    out.push(length * PX_PER_UNIT);
  }
  return out;
}

export function breaksAfter(segmentCount: number): boolean {
  return segmentHash(segmentCount) % 100 < 38;
}

export function staggerMs(n: number): number {
  return Math.min(140, 2000 / Math.max(1, n - 1));
}

export type StatsStep =
  | { kind: 'reset'; count: number }
  | { kind: 'jump'; count: number }
  | { kind: 'line'; line: WordsLine; from: number; to: number };

/** What one new statistics record does to the panel. */
export function stepFor(prev: SessionStatsLike, next: SessionStatsLike, reducedMotion: boolean): StatsStep {
  if (next.segment_count < prev.segment_count) return { kind: 'reset', count: next.word_count };
  const reloaded = prev.segment_count === 0 && next.segment_count > 1;
  if (next.segment_count === prev.segment_count || next.word_count <= prev.word_count || reloaded) {
    return { kind: 'jump', count: next.word_count };
  }
  const n = Math.min(next.word_count - prev.word_count, MAX_BLOCKS);
  const stagger = staggerMs(n);
  return {
    kind: 'line',
    from: prev.word_count,
    to: next.word_count,
    line: {
      id: next.segment_count,
      widths: blockWidths(next.segment_count, n),
      breakAfter: breaksAfter(next.segment_count),
      animate: !reducedMotion,
      stagger,
    },
  };
}

/** Appends a line and drops the oldest ones while more than 120 blocks are held. */
export function appendLine(lines: WordsLine[], line: WordsLine): WordsLine[] {
  const out = [...lines, line];
  let total = out.reduce((sum, l) => sum + l.widths.length, 0);
  while (out.length > 1 && total > MAX_BLOCKS) {
    total -= out[0].widths.length;
    out.shift();
  }
  return out;
}

/** Opacity of a line by age, 0 being the newest. */
export function lineOpacity(age: number): number {
  if (age === 0) return 0.72;
  if (age === 1) return 0.5;
  if (age <= 3) return 0.32;
  return 0.2;
}

/** "<count> word(s)" in the local number format. */
export function wordsLabel(count: number, locale?: string): string {
  return `${count.toLocaleString(locale)}${count === 1 ? ' word' : ' words'}`;
}
