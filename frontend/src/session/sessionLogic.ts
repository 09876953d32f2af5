// Pure rules of the home page and the live view: titles, clock, greeting,
// level mapping and how start failures are read.
import { homeStrings as S, TRANSCRIPTION_LANGUAGES } from '@/strings/home';

export const TITLE_MAX = 200;
export const START_TIMEOUT_TEXT = 'Recording start timed out';
export const INIT_FAILED_CODE = 'TRANSCRIPTION_RUNTIME_INITIALIZATION_FAILED';
export const ALREADY_IN_PROGRESS = 'already in progress';

const two = (n: number) => String(n).padStart(2, '0');

/** "Meeting DD_MM_YY_HH_MM_SS" in local time. */
export function defaultTitle(now: Date): string {
  const parts = [now.getDate(), now.getMonth() + 1, now.getFullYear() % 100, now.getHours(), now.getMinutes(), now.getSeconds()];
  return S.defaultTitlePrefix + parts.map(two).join('_');
}

/** Cuts by code points so a title never ends in half a character. */
export function clampTitle(text: string): string {
  const trimmed = text.trim();
  return Array.from(trimmed).slice(0, TITLE_MAX).join('');
}

/** The title a start uses: the typed one, or the default when nothing was typed. */
export function startTitle(typed: string, now: Date): string {
  return clampTitle(typed) || defaultTitle(now);
}

/** 09:05, or 1:02:03 from an hour on. */
export function formatClock(activeDuration: number | null | undefined): string {
  const t = Math.max(0, Math.floor(activeDuration ?? 0));
  const hours = Math.floor(t / 3600);
  const minutes = two(Math.floor((t % 3600) / 60));
  const seconds = two(t % 60);
  return hours > 0 ? `${hours}:${minutes}:${seconds}` : `${minutes}:${seconds}`;
}

export function greeting(now: Date): string {
  const h = now.getHours();
  if (h < 12) return S.goodMorning;
  if (h < 18) return S.goodAfternoon;
  return S.goodEvening;
}

/** The live meter's scale: the bottom tenth is treated as silence. */
export function liveLevel(v: unknown): number {
  const n = typeof v === 'number' && Number.isFinite(v) ? v : 0;
  return Math.max(0, (n - 0.1) / 0.9);
}

/** An RMS amplitude as 0..1 over a 50 dB window. */
export function rmsToLevel(rms: unknown): number {
  const n = typeof rms === 'number' && Number.isFinite(rms) ? rms : 0;
  const db = 20 * Math.log10(Math.max(n, 1e-9));
  return Math.min(1, Math.max(0, (db + 50) / 50));
}

export function languageName(code: string): string | undefined {
  return TRANSCRIPTION_LANGUAGES.find(([c]) => c === code)?.[1];
}

/** The short label of the form and the live view. */
export function shortLanguageLabel(code: string): string {
  if (code === 'auto') return S.autoDetectLabel;
  if (code === 'auto-translate') return S.translateLabel;
  return languageName(code) ?? code;
}

export type StartFailure = 'already-running' | 'init-failed' | 'timed-out' | 'other';

export function classifyStartFailure(text: string): StartFailure {
  if (text.includes(ALREADY_IN_PROGRESS)) return 'already-running';
  if (text === INIT_FAILED_CODE) return 'init-failed';
  if (text.includes(START_TIMEOUT_TEXT)) return 'timed-out';
  return 'other';
}

/** Whether a model list entry's status says it is downloading ("Downloading" or {"Downloading": …}). */
export function isDownloadingStatus(status: unknown): boolean {
  if (status === 'Downloading') return true;
  return typeof status === 'object' && status !== null && 'Downloading' in status;
}

const INPUT_SUFFIX = / \(input\)$/;
const OUTPUT_SUFFIX = / \(output\)$/;
/** A stored device value without its " (input)" / " (output)" suffix. */
export function displayDeviceName(value: string): string {
  return value.replace(INPUT_SUFFIX, '').replace(OUTPUT_SUFFIX, '');
}
