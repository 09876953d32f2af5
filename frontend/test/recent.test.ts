import { beforeAll, describe, expect, it } from 'vitest';
import { daysAgo, formatLength, metaLine, splitRecent, type MeetingEntry } from '@/recent/recentLogic';

beforeAll(() => {
  // Node reads TZ afresh when it changes; the rules below are about local days.
  process.env.TZ = 'Europe/Berlin';
});

const entry = (id: string, created_at: string, duration_seconds: number | null = null): MeetingEntry => ({
  id,
  title: id,
  created_at,
  duration_seconds,
});

describe('days', () => {
  const now = new Date('2026-03-04T10:00:00+01:00');

  it('counts local calendar days, not 24-hour spans', () => {
    expect(daysAgo('2026-03-04T00:05:00+01:00', now)).toBe(0);
    // 23 hours ago, but yesterday.
    expect(daysAgo('2026-03-03T11:00:00+01:00', now)).toBe(1);
    expect(daysAgo('2026-03-03T23:59:00+01:00', now)).toBe(1);
    expect(daysAgo('2026-02-25T10:00:00+01:00', now)).toBe(7);
  });

  it('rounds across a clock change', () => {
    // Berlin moves to summer time on 29 March 2026: that day has 23 hours.
    const after = new Date('2026-03-30T09:00:00+02:00');
    expect(daysAgo('2026-03-29T01:00:00+01:00', after)).toBe(1);
    expect(daysAgo('2026-03-28T12:00:00+01:00', after)).toBe(2);
  });

  it('gives no number for a missing or unreadable date', () => {
    expect(daysAgo('', now)).toBeNull();
    expect(daysAgo('not a date', now)).toBeNull();
    expect(daysAgo(null, now)).toBeNull();
  });
});

describe('length', () => {
  it.each([
    [30, '1 min'],
    [0, '1 min'],
    [89, '1 min'],
    [90, '2 min'],
    [3569, '59 min'],
    [3570, '1 h 00 min'],
    [3660, '1 h 01 min'],
    [7325, '2 h 02 min'],
  ])('%s seconds read %s', (seconds, text) => {
    expect(formatLength(seconds)).toBe(text);
  });

  it('shows only the time without a length, and joins the parts with a middle dot', () => {
    expect(formatLength(null)).toBeNull();
    expect(metaLine(entry('a', '2026-03-04T09:05:00+01:00'), 'card', 'en-US')).toBe('9:05 AM');
    expect(metaLine(entry('a', '2026-03-04T09:05:00+01:00', 3660), 'card', 'en-US')).toBe('9:05 AM · 1 h 01 min');
    expect(metaLine(entry('a', '2026-03-02T09:05:00+01:00', 30), 'row', 'en-US')).toBe('Mon · 1 min');
  });
});

describe('lists', () => {
  const now = new Date('2026-03-09T12:00:00+01:00');

  it('puts busy entries first under Today, whatever their day, and keeps five of the week', () => {
    const meetings = [
      entry('today-2', '2026-03-09T11:00:00+01:00'),
      entry('today-1', '2026-03-09T08:00:00+01:00'),
      ...[1, 2, 3, 4, 5, 6].map((d) => entry(`day-${d}`, new Date(2026, 2, 9 - d, 10).toISOString())),
      entry('day-6b', new Date(2026, 2, 3, 9).toISOString()),
      entry('last-week-busy', '2026-03-01T10:00:00+01:00'),
      entry('last-week', '2026-03-01T09:00:00+01:00'),
      entry('undated', ''),
    ];
    const { today, earlier } = splitRecent(meetings, now, (m) => m.id === 'last-week-busy');
    expect(today.map((m) => m.id)).toEqual(['last-week-busy', 'today-2', 'today-1']);
    expect(earlier.map((m) => m.id)).toEqual(['day-1', 'day-2', 'day-3', 'day-4', 'day-5']);
  });
});
