import { describe, expect, it } from 'vitest';
import { classifyDownloadError, modelLabel, notesModelTotal, quantizationBadge, sizeText, whisperDisplayName } from '@/downloads/models';
import { jobsSummary } from '@/sidebar/NotesJobsIndicator';
import { dateLabel, lengthLabel } from '@/sidebar/notesList';
import { engineModelName } from '@/settings/TranscriptionRow';
import { headline, releaseSections, sizeText as updateSize } from '@/updates/updateLogic';

describe('download tables', () => {
  it.each([
    [1300, 'MiB', '1.3 GiB'],
    [1549, 'MB', '1.5 GB'],
    [1023.6, 'MB', '1024 MB'],
    [670, 'MB', '670 MB'],
  ] as const)('%d %s reads %s', (amount, unit, text) => {
    expect(sizeText(amount, unit)).toBe(text);
  });

  it.each([
    ['download failed: status: 503', 'Server error. The download is temporarily unavailable.'],
    ['could not write file', 'Storage error. Check available disk space.'],
    ['connection reset', 'Network error. Check your internet connection.'],
    ['checksum invalid', 'File validation failed. Retry the download.'],
    ['something odd', 'something odd'],
  ])('%j is described as %j', (error, text) => {
    expect(classifyDownloadError(error)).toBe(text);
  });

  it('names and badges', () => {
    expect(whisperDisplayName('large-v3-q5_0')).toBe('Large V3 Compressed');
    expect(whisperDisplayName('tiny')).toBe('Whisper tiny');
    expect(whisperDisplayName('constructor')).toBe('Whisper constructor');
    expect(quantizationBadge('large-v3-turbo-q5_0').label).toBe('Balanced');
    expect(quantizationBadge('small-q5_1').label).toBe('Balanced+');
    expect(quantizationBadge('base-q4_0').label).toBe('Fast');
    expect(modelLabel('parakeet', 'parakeet-tdt-0.6b-v2-int8')).toBe('Compact');
    expect(modelLabel('parakeet', 'other')).toBe('other');
    expect(notesModelTotal('gemma3:1b', 0)).toBe(1019);
    expect(notesModelTotal('unknown', null)).toBe(0);
    expect(notesModelTotal('gemma3:1b', 900)).toBe(900);
  });
});

describe('update texts', () => {
  it('cuts a headline over 90 characters to 89 and an ellipsis', () => {
    const ninety = 'a'.repeat(90);
    expect(headline(`• ${ninety}\nmore`)).toBe(ninety);
    expect(headline('b'.repeat(91))).toBe(`${'b'.repeat(89)}…`);
    expect(headline('')).toBeNull();
  });

  it('rounds sizes to whole megabytes and lists plain notes as one section', () => {
    expect(updateSize(52_428_800)).toBe('50 MB');
    expect(updateSize(1_572_864)).toBe('2 MB');
    expect(releaseSections({ version: '1', notes: '• One\n• Two\n', date: '', size: 0 })).toEqual([{ heading: null, intro: false, items: ['One', 'Two'] }]);
  });
});

describe('sidebar texts', () => {
  it('summarises note jobs', () => {
    expect(jobsSummary(1, 0)).toBe('1 note being written');
    expect(jobsSummary(2, 1)).toBe('2 notes being written, 1 couldn’t be written');
    expect(jobsSummary(0, 2)).toBe('2 couldn’t be written');
  });

  it('labels dates by local calendar days', () => {
    const now = new Date(2026, 2, 2, 9, 0);
    expect(dateLabel(new Date(2026, 2, 2, 0, 5).toISOString(), now, 'en-US')).toBe('Today');
    expect(dateLabel(new Date(2026, 2, 1, 23, 0).toISOString(), now, 'en-US')).toBe('Sunday');
    expect(dateLabel(new Date(2026, 1, 23, 12, 0).toISOString(), now, 'en-US')).toBe('Feb 23');
    expect(dateLabel(new Date(2025, 11, 30, 12, 0).toISOString(), now, 'en-US')).toBe('Dec 30, 2025');
    expect(dateLabel('nope', now)).toBe('');
    expect(lengthLabel(20)).toBe('1 min');
    expect(lengthLabel(89)).toBe('1 min');
    expect(lengthLabel(90)).toBe('2 min');
  });

  it('names the speech engine model', () => {
    expect(engineModelName('parakeet', 'parakeet-tdt-0.6b-v3-int8')).toBe('Parakeet v3 (Int8)');
    expect(engineModelName('parakeet', 'parakeet-tdt-0.6b-v2-fp32')).toBe('Parakeet v2 (FP32)');
    expect(engineModelName('localWhisper', 'large-v3')).toBe('Whisper large-v3');
  });
});
