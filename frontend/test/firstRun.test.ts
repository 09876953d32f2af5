import { describe, expect, it } from 'vitest';
import { combine, formatSize, installed, nextSample, progressRecord, resumeStep, speedOf, waiting, type DownloadRecord } from '@/firstrun/logic';
import { passphraseHint } from '@/firstrun/NotebookStep';

const downloading = (progress: number, downloadedMb: number, totalMb: number): DownloadRecord => ({
  status: 'downloading',
  progress,
  downloadedMb,
  totalMb,
  error: '',
});

describe('resuming', () => {
  it.each([
    [null, false, 1],
    [{ version: '2.0', current_step: 2 }, false, 2],
    [{ version: '1.0', current_step: 3 }, false, 3],
    [{ version: '1.0', current_step: 4 }, false, 3],
    [{ version: '1.0', current_step: 4 }, true, 4],
    [{ version: '1.0', current_step: 5 }, true, 4],
    [{ version: '1.0', current_step: 5 }, false, 3],
    [{ version: '2.0', current_step: 4 }, false, 3],
    [{ version: '2.0', current_step: 3 }, true, 4],
    [{ version: '2.0', current_step: 0 }, false, 1],
    [{ version: '2.0', current_step: 9 }, true, 4],
    [{ version: '2.0' }, false, 1],
  ])('%o with the notebook %s open resumes at %i', (record, unlocked, step) => {
    expect(resumeStep(record, unlocked)).toBe(step);
  });
});

describe('saved progress', () => {
  it('names the selected model, else the saved one, else none', () => {
    const base = { step: 2 as const, speech: installed(670), notes: waiting(1221), systemAudioSkipped: true, now: new Date('2026-03-02T09:00:00Z') };
    expect(progressRecord({ ...base, selectedModel: 'qwen3.5:4b', savedModel: 'qwen3.5:2b' })).toEqual({
      version: '2.0',
      completed: false,
      current_step: 2,
      model_status: { parakeet: 'downloaded', summary: 'not_downloaded', selected_summary_model: 'qwen3.5:4b' },
      last_updated: '2026-03-02T09:00:00.000Z',
      system_audio_skipped: true,
    });
    expect(progressRecord({ ...base, selectedModel: '', savedModel: 'qwen3.5:2b' }).model_status.selected_summary_model).toBe('qwen3.5:2b');
    expect('selected_summary_model' in progressRecord({ ...base, selectedModel: '', savedModel: '' }).model_status).toBe(false);
  });
});

describe('combined model progress', () => {
  it('weights the percentages by size when both sizes are known, else takes their mean', () => {
    expect(combine([downloading(50, 335, 670), downloading(10, 122, 1221)], [null, null]).percent).toBe(Math.round((50 * 670 + 10 * 1221) / 1891));
    expect(combine([downloading(50, 335, 670), downloading(10, 0, 0)], [null, null]).percent).toBe(30);
    expect(combine([installed(670), installed(1221)], [null, null])).toMatchObject({ installed: true, percent: 100, downloadedMb: 1891 });
    expect(combine([installed(670), { ...waiting(1221), status: 'error', error: 'x' }], [null, null]).failed).toBe(true);
  });

  it('gives minutes left only when every download has a speed', () => {
    const speech = downloading(50, 335, 670);
    const notes = downloading(10, 122, 1221);
    expect(combine([speech, notes], [0.01, null]).minutesLeft).toBeNull();
    // 335 + 1099 MB left at 0.02 MB/ms: 71,700 ms, so 2 minutes.
    expect(combine([speech, notes], [0.01, 0.01]).minutesLeft).toBe(2);
    // One installed, the other measured: its speed alone.
    expect(combine([installed(670), notes], [null, 1]).minutesLeft).toBe(1);
  });

  it('measures a speed only after three seconds, and starts over when the count falls back', () => {
    let sample = nextSample(downloading(1, 0, 670), null, 0);
    expect(sample).toEqual({ time: 0, downloaded: 0 });
    // The first bytes replace a zero sample.
    sample = nextSample(downloading(2, 10, 670), sample, 500);
    expect(sample).toEqual({ time: 500, downloaded: 10 });
    sample = nextSample(downloading(5, 40, 670), sample, 2_000);
    expect(speedOf(downloading(5, 40, 670), sample, 2_000)).toBeNull();
    expect(speedOf(downloading(9, 70, 670), sample, 3_500)).toBeCloseTo(60 / 3_000);
    expect(nextSample(downloading(1, 5, 670), sample, 4_000)).toEqual({ time: 4_000, downloaded: 5 });
    expect(nextSample(waiting(670), sample, 4_000)).toBeNull();
  });

  it.each([
    [0, '0 MB'],
    [669.6, '670 MB'],
    [1023.4, '1023 MB'],
    [1024, '1.0 GB'],
    [1891, '1.8 GB'],
  ])('%d MB reads %s', (mb, text) => {
    expect(formatSize(mb)).toBe(text);
  });
});

describe('passphrase hint', () => {
  it.each([
    [0, 'At least 8 characters. 16 or more, such as several unrelated words, is much harder to guess.'],
    [7, 'Too short: 7 of at least 8 characters.'],
    [8, 'Fair: 8 characters. 16 or more is much harder to guess if someone copies your notebook.'],
    [16, 'Strong: 16 characters.'],
  ])('%i characters', (n, text) => {
    expect(passphraseHint(n)).toBe(text);
  });
});
