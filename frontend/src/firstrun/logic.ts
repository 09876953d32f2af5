// Pure rules of the first-run flow: where a saved record resumes, the record
// that progress saves write, and the combined "On-device models" figures.

export type Step = 1 | 2 | 3 | 4;
export const WELCOME: Step = 1;
export const PERMISSIONS: Step = 2;
export const NOTEBOOK: Step = 3;
export const DONE: Step = 4;

export const SPEECH_MODEL = 'parakeet-tdt-0.6b-v3-int8';
export const SPEECH_MODEL_MB = 670;
const NOTES_MODEL_MIB: Record<string, number> = { 'qwen3.5:2b': 1221, 'qwen3.5:4b': 2614, 'gemma3:1b': 1019, 'gemma3:4b': 2374 };

export function knownNotesModelSize(model: string): number {
  return NOTES_MODEL_MIB[model] ?? 0;
}

export interface OnboardingRecord {
  version: string;
  completed: boolean;
  current_step: number;
  model_status: { parakeet: string; summary: string; selected_summary_model?: string | null };
  last_updated: string;
  system_audio_skipped?: boolean;
}

/** The step a saved record resumes at, given whether the notebook is open. */
export function resumeStep(record: Partial<OnboardingRecord> | null, notebookUnlocked: boolean): Step {
  let step = typeof record?.current_step === 'number' ? record.current_step : WELCOME;
  if (record && record.version !== '2.0') {
    // Older records numbered the notebook as 3 and 4 and the end as 5.
    if (step === 3 || step === 4) step = NOTEBOOK;
    else if (step === 5) step = DONE;
  }
  let clamped = Math.min(DONE, Math.max(WELCOME, Math.trunc(step))) as Step;
  if (clamped === DONE && !notebookUnlocked) clamped = NOTEBOOK;
  else if (clamped === NOTEBOOK && notebookUnlocked) clamped = DONE;
  return clamped;
}

export type DownloadStatus = 'waiting' | 'downloading' | 'installed' | 'error';

export interface DownloadRecord {
  status: DownloadStatus;
  progress: number;
  downloadedMb: number;
  totalMb: number;
  error: string;
}

export const waiting = (totalMb: number): DownloadRecord => ({ status: 'waiting', progress: 0, downloadedMb: 0, totalMb, error: '' });
export const installed = (totalMb: number): DownloadRecord => ({ status: 'installed', progress: 100, downloadedMb: totalMb, totalMb, error: '' });

export function progressRecord(input: {
  step: Step;
  speech: DownloadRecord;
  notes: DownloadRecord;
  selectedModel: string;
  savedModel: string;
  systemAudioSkipped: boolean;
  now: Date;
}): OnboardingRecord {
  const model = input.selectedModel || input.savedModel;
  return {
    version: '2.0',
    completed: false,
    current_step: input.step,
    model_status: {
      parakeet: input.speech.status === 'installed' ? 'downloaded' : 'not_downloaded',
      summary: input.notes.status === 'installed' ? 'downloaded' : 'not_downloaded',
      ...(model ? { selected_summary_model: model } : {}),
    },
    last_updated: input.now.toISOString(),
    system_audio_skipped: input.systemAudioSkipped,
  };
}

export const SPEED_WARMUP_MS = 3_000;
export const PROGRESS_REFRESH_MS = 3_000;

export interface SpeedSample {
  time: number;
  downloaded: number;
}

/** The next speed sample of a record: kept, taken afresh, or dropped. */
export function nextSample(record: DownloadRecord, sample: SpeedSample | null, now: number): SpeedSample | null {
  if (record.status !== 'downloading') return null;
  if (!sample || record.downloadedMb < sample.downloaded || (sample.downloaded === 0 && record.downloadedMb > 0)) {
    return { time: now, downloaded: record.downloadedMb };
  }
  return sample;
}

/** MB per millisecond, once the sample is old enough. */
export function speedOf(record: DownloadRecord, sample: SpeedSample | null, now: number): number | null {
  if (record.status !== 'downloading' || !sample) return null;
  const elapsed = now - sample.time;
  if (elapsed < SPEED_WARMUP_MS) return null;
  return (record.downloadedMb - sample.downloaded) / elapsed;
}

export interface CombinedProgress {
  installed: boolean;
  failed: boolean;
  percent: number;
  totalMb: number;
  downloadedMb: number;
  minutesLeft: number | null;
}

export function combine(records: DownloadRecord[], speeds: Array<number | null>): CombinedProgress {
  const isInstalled = records.every((r) => r.status === 'installed');
  const failed = records.some((r) => r.status === 'error');
  const totalMb = records.reduce((sum, r) => sum + r.totalMb, 0);
  let percent: number;
  if (isInstalled) percent = 100;
  else if (records.every((r) => r.totalMb > 0)) percent = Math.round(records.reduce((s, r) => s + r.progress * r.totalMb, 0) / totalMb);
  else percent = Math.round(records.reduce((s, r) => s + r.progress, 0) / records.length);
  const downloadedMb = records.reduce((s, r) => s + (r.status === 'installed' ? r.totalMb : r.downloadedMb), 0);

  let minutesLeft: number | null = null;
  const downloading = records.map((r, i) => [r, speeds[i]] as const).filter(([r]) => r.status === 'downloading');
  if (downloading.length > 0 && downloading.every(([, s]) => s !== null)) {
    const speed = downloading.reduce((s, [, v]) => s + (v ?? 0), 0);
    const remaining = records.filter((r) => r.status !== 'installed').reduce((s, r) => s + Math.max(r.totalMb - r.downloadedMb, 0), 0);
    if (speed > 0) minutesLeft = Math.max(1, Math.ceil(remaining / speed / 60_000));
  }
  return { installed: isInstalled, failed, percent, totalMb, downloadedMb, minutesLeft };
}

export function formatSize(mb: number): string {
  return mb < 1024 ? `${Math.round(mb)} MB` : `${(mb / 1024).toFixed(1)} GB`;
}
