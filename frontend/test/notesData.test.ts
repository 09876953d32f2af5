import { describe, expect, it } from 'vitest';
import {
  appendTemplateSentence,
  barWidths,
  copyText,
  hasVisibleContent,
  meetingDateLine,
  parseProcessId,
  statusFromSummary,
  summaryFacts,
  transcriptLength,
  visibleContentOrNull,
} from '@/notes/summaryData';

describe('visible notes content', () => {
  it.each([
    ['markdown text', { markdown: '# Notes\n- one' }, true],
    ['blank markdown', { markdown: '  \n' }, false],
    ['markdown wins over a filled document', { markdown: '', summary_json: [{ content: [{ text: 'x' }] }] }, false],
    ['think marker only', { markdown: '<think>hidden</think>' }, false],
    ['think marker with attributes', { markdown: 'Notes <thinking reason="x">' }, false],
    ['marker deep in the document', { summary_json: [{ children: [{ content: [{ text: '</think>' }] }] }], markdown: 'ok' }, false],
    ['document text', { summary_json: [{ type: 'p', content: [{ text: ' hi ' }] }] }, true],
    ['empty document', { summary_json: [{ content: [{ text: ' ' }] }] }, false],
    ['section shape', { MeetingName: 'A', Notes: { title: 'N', blocks: [{ content: 'point' }] } }, true],
    ['section shape without content', { MeetingName: 'A', _section_order: ['x'], Notes: { blocks: [{ content: ' ' }] } }, false],
    ['not an object', ['markdown'], false],
    ['null', null, false],
  ])('%s', (_name, data, visible) => {
    expect(hasVisibleContent(data)).toBe(visible);
  });

  it('reads a text as JSON first and refuses what does not parse', () => {
    expect(visibleContentOrNull('{"markdown":"x"}')).toEqual({ markdown: 'x' });
    expect(visibleContentOrNull('{not json')).toBeNull();
    expect(visibleContentOrNull('{"markdown":""}')).toBeNull();
  });

  it('reads the meeting name and the normalisation fallback', () => {
    expect(summaryFacts({ MeetingName: 'Sync', normalization_fallback: true })).toEqual({ meetingName: 'Sync', normalizationFallback: true });
    expect(summaryFacts('text')).toEqual({ meetingName: null, normalizationFallback: false });
  });
});

describe('status from a stored summary', () => {
  it.each([
    [null, 'idle'],
    [{ status: 'pending' }, 'processing'],
    [{ status: 'failed' }, 'error'],
    [{ status: 'completed', data: { markdown: 'x' } }, 'completed'],
    [{ status: 'completed', data: { markdown: '<think>' } }, 'error'],
    [{ status: 'idle' }, 'idle'],
  ])('%j gives %s', (summary, status) => {
    expect(statusFromSummary(summary as never)).toBe(status);
  });
});

describe('placeholder bars', () => {
  it('are seeded per line, between 10 and 45 pixels, and the same every time', () => {
    const first = barWidths(0);
    expect(first).toHaveLength(60);
    expect(first.every((w) => w >= 10 && w <= 45 && w % 5 === 0)).toBe(true);
    expect(barWidths(0)).toEqual(first);
    expect(barWidths(1)).not.toEqual(first);
  });

  it('follow the 32-bit xorshift from the golden-ratio seed', () => {
    // Line 0: seed 2654435761; the first step by hand.
    let n = 2654435761 >>> 0;
    n = (n ^ (n << 13)) >>> 0;
    n = (n ^ (n >>> 17)) >>> 0;
    n = (n ^ (n << 5)) >>> 0;
    expect(barWidths(0)[0]).toBe(Math.max(10, 5 * (1 + (n % 9))));
  });
});

describe('transcript length', () => {
  it.each([
    [20, 1, '20 sec · 1 word'],
    [59, 1200, '1 min · 1,200 words'],
    [3700, 2, '1 h 2 min · 2 words'],
    [3600, 0, '1 h · 0 words'],
    [0.2, 0, '1 sec · 0 words'],
  ])('%s s and %s words', (s, w, text) => {
    expect(transcriptLength(s, w, 'en-US')).toBe(text);
  });
});

describe('template sentences', () => {
  it.each([
    ['', 'Be more detailed.'],
    ['   ', 'Be more detailed.'],
    ['Keep it short.  \n', 'Keep it short. Be more detailed.'],
  ])('%j', (text, result) => {
    expect(appendTemplateSentence(text, 'Be more detailed.')).toBe(result);
  });
});

describe('meeting page texts', () => {
  it('copies the title as a heading, the date in italics, then the notes', () => {
    const text = copyText('Sync', new Date(2026, 2, 2, 9, 0), '- a', 'en-US');
    expect(text.split('\n')).toEqual(['# Sync', '', '_Session date: 3/2/2026_', '', '- a']);
  });

  it('names the day relative to now', () => {
    const now = new Date(2026, 2, 9, 12, 0);
    expect(meetingDateLine(new Date(2026, 2, 9, 9, 5).toISOString(), now, 12)).toBe('Today, 9:05 · 12 min');
    expect(meetingDateLine(new Date(2026, 2, 7, 14, 30).toISOString(), now, null)).toBe('Saturday, 14:30');
    expect(meetingDateLine(new Date(2026, 1, 1, 8, 0).toISOString(), now, 1)).toBe('Feb 1, 8:00 · 1 min');
    expect(meetingDateLine(new Date(2025, 11, 24, 8, 0).toISOString(), now, 3)).toBe('Dec 24, 2025, 8:00 · 3 min');
    expect(meetingDateLine('not a date', now, 3)).toBe('');
  });

  it('reads run ids with nanoseconds', () => {
    expect(parseProcessId('2026-03-02T09:00:05.123456789Z')).toBe(Date.parse('2026-03-02T09:00:05.123Z'));
    expect(parseProcessId('nonsense')).toBeNull();
  });
});
