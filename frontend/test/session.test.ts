import { describe, expect, it } from 'vitest';
import {
  appendLine,
  blockWidths,
  breaksAfter,
  lineOpacity,
  segmentHash,
  staggerMs,
  stepFor,
  wordsLabel,
  type WordsLine,
} from '@/session/capturedWords';
import {
  clampTitle,
  classifyStartFailure,
  defaultTitle,
  displayDeviceName,
  formatClock,
  greeting,
  isDownloadingStatus,
  liveLevel,
  rmsToLevel,
  shortLanguageLabel,
  startTitle,
} from '@/session/sessionLogic';
import { TRANSCRIPTION_LANGUAGES } from '@/strings/home';

describe('session titles', () => {
  it('names an untitled session after the local date and time, every field two digits', () => {
    expect(defaultTitle(new Date(2026, 2, 5, 9, 7, 2))).toBe('Meeting 05_03_26_09_07_02');
    expect(defaultTitle(new Date(2031, 11, 31, 23, 59, 59))).toBe('Meeting 31_12_31_23_59_59');
  });

  it('trims the typed title and cuts it to 200 characters, never inside a character', () => {
    expect(clampTitle('  Standup  ')).toBe('Standup');
    expect(clampTitle('x'.repeat(300))).toBe('x'.repeat(200));
    const emoji = '😀'.repeat(250);
    expect(Array.from(clampTitle(emoji))).toHaveLength(200);
    expect(clampTitle(emoji).endsWith('😀')).toBe(true);
  });

  it('falls back to the default title for an empty or blank title', () => {
    const now = new Date(2026, 0, 2, 3, 4, 5);
    expect(startTitle('', now)).toBe('Meeting 02_01_26_03_04_05');
    expect(startTitle('   ', now)).toBe('Meeting 02_01_26_03_04_05');
    expect(startTitle(' Planning ', now)).toBe('Planning');
  });
});

describe('session clock', () => {
  it.each([
    [null, '00:00'],
    [0, '00:00'],
    [-4, '00:00'],
    [65, '01:05'],
    [545.9, '09:05'],
    [3599, '59:59'],
    [3600, '1:00:00'],
    [3723, '1:02:03'],
    [3725, '1:02:05'],
    [36000, '10:00:00'],
  ])('%s seconds read %s', (seconds, text) => {
    expect(formatClock(seconds)).toBe(text);
  });
});

describe('greeting', () => {
  it.each([
    [0, 'Good morning'],
    [11, 'Good morning'],
    [12, 'Good afternoon'],
    [17, 'Good afternoon'],
    [18, 'Good evening'],
    [23, 'Good evening'],
  ])('at %s:30 says %s', (hour, text) => {
    expect(greeting(new Date(2026, 2, 2, hour, 30))).toBe(text);
  });
});

describe('levels', () => {
  it('treats the bottom tenth of the live level as silence and scales the rest to 0..1', () => {
    expect(liveLevel(0)).toBe(0);
    expect(liveLevel(0.1)).toBe(0);
    expect(liveLevel(0.55)).toBeCloseTo(0.5);
    expect(liveLevel(1)).toBeCloseTo(1);
    expect(liveLevel(undefined)).toBe(0);
    expect(liveLevel(Number.NaN)).toBe(0);
  });

  it('maps an RMS amplitude onto a 50 dB window', () => {
    expect(rmsToLevel(1)).toBe(1);
    expect(rmsToLevel(10 ** (-25 / 20))).toBeCloseTo(0.5);
    expect(rmsToLevel(10 ** (-50 / 20))).toBeCloseTo(0);
    expect(rmsToLevel(0)).toBe(0);
    expect(rmsToLevel(-1)).toBe(0);
    expect(rmsToLevel(4)).toBe(1);
  });
});

describe('start failures', () => {
  it.each([
    ['Recording already in progress', 'already-running'],
    ['TRANSCRIPTION_RUNTIME_INITIALIZATION_FAILED', 'init-failed'],
    ['Failed to start recording: TRANSCRIPTION_RUNTIME_INITIALIZATION_FAILED', 'other'],
    ['Recording start timed out after 120s', 'timed-out'],
    ['Unlock your notebook before recording.', 'other'],
  ] as const)('%s is %s', (text, kind) => {
    expect(classifyStartFailure(text)).toBe(kind);
  });

  it('recognises a downloading model in either status form', () => {
    expect(isDownloadingStatus('Downloading')).toBe(true);
    expect(isDownloadingStatus({ Downloading: { progress: 5 } })).toBe(true);
    expect(isDownloadingStatus('Available')).toBe(false);
    expect(isDownloadingStatus({ Error: 'disk full' })).toBe(false);
    expect(isDownloadingStatus(null)).toBe(false);
  });
});

describe('languages', () => {
  it('lists 101 languages, the two automatic ones first, codes unique', () => {
    expect(TRANSCRIPTION_LANGUAGES).toHaveLength(101);
    expect(TRANSCRIPTION_LANGUAGES.slice(0, 3).map(([c]) => c)).toEqual(['auto', 'auto-translate', 'en']);
    expect(new Set(TRANSCRIPTION_LANGUAGES.map(([c]) => c)).size).toBe(101);
    expect(TRANSCRIPTION_LANGUAGES.at(-1)).toEqual(['su', 'Sundanese']);
  });

  it.each([
    ['auto', 'Auto-detect language'],
    ['auto-translate', 'Translate to English'],
    ['de', 'German'],
    ['haw', 'Hawaiian'],
    ['xx', 'xx'],
  ])('%s is labelled %s', (code, label) => {
    expect(shortLanguageLabel(code)).toBe(label);
  });

  it('strips the device suffix for display', () => {
    expect(displayDeviceName('USB Mic (input)')).toBe('USB Mic');
    expect(displayDeviceName('Speakers (output)')).toBe('Speakers');
    expect(displayDeviceName('Mic (input) two')).toBe('Mic (input) two');
  });
});

describe('captured words', () => {
  it('hashes the segment count exactly modulo 2^32, also where doubles would round', () => {
    expect(segmentHash(0)).toBe(0);
    expect(segmentHash(1)).toBe(2654435761);
    expect(segmentHash(2)).toBe((2654435761 * 2) % 2 ** 32);
    // 2654435761 × 123456789 is far above 2^53.
    expect(segmentHash(123456789)).toBe(Number((2654435761n * 123456789n) % 2n ** 32n));
  });

  it('draws the same widths for the same segment, 14..63 px in steps of 7', () => {
    const a = blockWidths(7, 50);
    expect(blockWidths(7, 50)).toEqual(a);
    expect(a.every((w) => w % 7 === 0 && w >= 14 && w <= 63)).toBe(true);
    expect(blockWidths(8, 50)).not.toEqual(a);
    // Segment 0 seeds with 1 rather than a generator stuck at zero.
    expect(new Set(blockWidths(0, 20)).size).toBeGreaterThan(1);
  });

  it('matches a reference xorshift for a fixed seed', () => {
    let state = 2654435761;
    const expected: number[] = [];
    for (let i = 0; i < 5; i++) {
      state = Number((BigInt(state) ^ (BigInt(state) << 13n)) & 0xffffffffn);
      state = Number((BigInt(state) ^ (BigInt(state) >> 17n)) & 0xffffffffn);
      state = Number((BigInt(state) ^ (BigInt(state) << 5n)) & 0xffffffffn);
      expected.push(Math.max(2, 1 + (state % 9)) * 7);
    }
    expect(blockWidths(1, 5)).toEqual(expected);
  });

  it('breaks after a line when the hash mod 100 is below 38', () => {
    for (const n of [1, 2, 3, 10, 99]) expect(breaksAfter(n)).toBe(segmentHash(n) % 100 < 38);
  });

  it('staggers at most 140 ms, spreading long lines over 2 s', () => {
    expect(staggerMs(1)).toBe(140);
    expect(staggerMs(5)).toBe(140);
    expect(staggerMs(120)).toBeCloseTo(2000 / 119);
  });

  const stats = (segment_count: number, word_count: number) => ({ segment_count, word_count });

  it.each([
    { name: 'a new segment adds a line', prev: stats(1, 5), next: stats(2, 12), kind: 'line' },
    { name: 'a new session resets', prev: stats(4, 40), next: stats(1, 3), kind: 'reset' },
    { name: 'the same segment jumps', prev: stats(2, 10), next: stats(2, 14), kind: 'jump' },
    { name: 'no more words jumps', prev: stats(2, 10), next: stats(3, 10), kind: 'jump' },
    { name: 'a reload mid-session jumps', prev: stats(0, 0), next: stats(9, 400), kind: 'jump' },
    { name: 'the first segment adds a line', prev: stats(0, 0), next: stats(1, 6), kind: 'line' },
  ])('$name', ({ prev, next, kind }) => {
    expect(stepFor(prev, next, false).kind).toBe(kind);
  });

  it('adds 120 blocks for 500 new words and counts to the exact total', () => {
    const step = stepFor(stats(1, 5), stats(2, 505), false);
    if (step.kind !== 'line') throw new Error('expected a line');
    expect(step.line.widths).toHaveLength(120);
    expect(step.from).toBe(5);
    expect(step.to).toBe(505);
    expect(step.line.animate).toBe(true);
    expect(stepFor(stats(1, 5), stats(2, 9), true)).toMatchObject({ line: { animate: false } });
  });

  it('keeps at most 120 blocks, dropping the oldest lines but never the last one', () => {
    const line = (id: number, n: number): WordsLine => ({ id, widths: Array(n).fill(14), breakAfter: false, animate: false, stagger: 0 });
    let lines: WordsLine[] = [];
    for (let i = 1; i <= 5; i++) lines = appendLine(lines, line(i, 30));
    expect(lines.map((l) => l.id)).toEqual([2, 3, 4, 5]);
    lines = appendLine(lines, line(6, 120));
    expect(lines.map((l) => l.id)).toEqual([6]);
  });

  it('fades lines by age and labels the count', () => {
    expect([0, 1, 2, 3, 4, 9].map(lineOpacity)).toEqual([0.72, 0.5, 0.32, 0.32, 0.2, 0.2]);
    expect(wordsLabel(1, 'en-US')).toBe('1 word');
    expect(wordsLabel(0, 'en-US')).toBe('0 words');
    expect(wordsLabel(1505, 'en-US')).toBe('1,505 words');
  });
});
