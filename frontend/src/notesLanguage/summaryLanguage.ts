// Reading and writing a meeting's chosen and detected notes language, with a
// copy on this device for meetings whose metadata cannot hold it.

import { invoke } from '@/bridge';
import { LOCAL_KEYS, detectedSummaryLanguageFallbackKey, summaryLanguageFallbackKey } from '@/lib/storageKeys';
import { notesLanguageStrings as S } from '@/strings/notesLanguage';
import { notify } from '@/ui/toast';
import { normalizeLanguage } from './languages';

export type LanguageStorage = 'metadata' | 'local_fallback';
export interface LanguageAnswer {
  language: string | null;
  storage: LanguageStorage;
}

export function readAnswer(answer: unknown): LanguageAnswer {
  if (answer && typeof answer === 'object' && 'storage' in answer) {
    const a = answer as { language?: unknown; storage?: unknown };
    return { language: normalizeLanguage(a.language), storage: a.storage === 'local_fallback' ? 'local_fallback' : 'metadata' };
  }
  return { language: normalizeLanguage(answer), storage: 'metadata' };
}

function readLocal(key: string): string | null {
  try {
    return normalizeLanguage(window.localStorage.getItem(key));
  } catch {
    return null;
  }
}

/** Stores a code, or removes the key for null; answers whether it worked. */
function writeLocal(key: string, code: string | null): boolean {
  try {
    if (code === null) window.localStorage.removeItem(key);
    else window.localStorage.setItem(key, code);
    return true;
  } catch {
    return false;
  }
}

async function load(cmd: string, key: string, meetingId: string): Promise<LanguageAnswer> {
  const answer = readAnswer(await invoke(cmd, { meetingId }));
  if (answer.storage === 'local_fallback') return { language: readLocal(key), storage: 'local_fallback' };
  writeLocal(key, null);
  return answer;
}

export const loadMeetingLanguage = (meetingId: string) =>
  load('api_get_meeting_summary_language', summaryLanguageFallbackKey(meetingId), meetingId);

export const loadDetectedLanguage = (meetingId: string) =>
  load('api_get_meeting_detected_summary_language', detectedSummaryLanguageFallbackKey(meetingId), meetingId);

export async function saveMeetingLanguage(meetingId: string, code: string | null): Promise<LanguageAnswer> {
  const requested = normalizeLanguage(code);
  const key = summaryLanguageFallbackKey(meetingId);
  const answer = readAnswer(await invoke('api_save_meeting_summary_language', { meetingId, summaryLanguage: requested }));
  if (answer.storage === 'local_fallback') {
    if (!writeLocal(key, requested)) throw S.localSaveFailed;
    return { language: requested, storage: 'local_fallback' };
  }
  writeLocal(key, null);
  return { language: answer.language ?? requested, storage: 'metadata' };
}

export async function saveDetectedLanguage(meetingId: string, code: string | null): Promise<LanguageAnswer> {
  const requested = normalizeLanguage(code);
  const key = detectedSummaryLanguageFallbackKey(meetingId);
  const answer = readAnswer(
    await invoke('api_save_meeting_detected_summary_language', { meetingId, detectedSummaryLanguage: requested }),
  );
  if (answer.storage === 'local_fallback') {
    writeLocal(key, requested);
    return { language: requested, storage: 'local_fallback' };
  }
  writeLocal(key, null);
  return { language: answer.language ?? requested, storage: 'metadata' };
}

export async function detectLanguage(meetingId: string): Promise<{ language: string | null; reason: string }> {
  const answer = await invoke<{ language?: unknown; reason?: unknown } | null>('api_detect_transcript_summary_language', { meetingId });
  const language = normalizeLanguage(answer?.language);
  const reason = typeof answer?.reason === 'string' ? answer.reason : '';
  if (language) {
    await saveDetectedLanguage(meetingId, language).catch((e) => console.error('Failed to cache detected summary language:', e));
  }
  return { language, reason };
}

/** The language of a new notes run: a code, or null for automatic. Never raises. */
export async function resolveSummaryLanguage(meetingId: string): Promise<string | null> {
  try {
    const chosen = await loadMeetingLanguage(meetingId);
    if (chosen.language) return chosen.language;
  } catch (e) {
    console.error('[notes language] could not load the chosen language', e);
    notify.warning(S.loadRunFailed, { description: S.loadRunFailedDescription });
  }
  try {
    const detected = await loadDetectedLanguage(meetingId);
    if (detected.language) return detected.language;
  } catch (e) {
    console.error('[notes language] could not load the detected language', e);
  }
  try {
    const { language, reason } = await detectLanguage(meetingId);
    if (reason === 'tie') notify.warning(S.tie, { description: S.tieDescription });
    return language;
  } catch (e) {
    console.error('[notes language] detection failed', e);
    return null;
  }
}

const MAX_RECENTS = 5;

export function readRecents(): string[] {
  let parsed: unknown;
  try {
    parsed = JSON.parse(window.localStorage.getItem(LOCAL_KEYS.summaryLanguageRecents) ?? '[]');
  } catch {
    return [];
  }
  if (!Array.isArray(parsed)) return [];
  const out: string[] = [];
  for (const entry of parsed) {
    const code = typeof entry === 'string' ? normalizeLanguage(entry) : null;
    if (code && !out.includes(code)) out.push(code);
    if (out.length === MAX_RECENTS) break;
  }
  return out;
}

export function addRecent(code: string): string[] {
  const normal = normalizeLanguage(code);
  if (!normal) return readRecents();
  const next = [normal, ...readRecents().filter((c) => c !== normal)].slice(0, MAX_RECENTS);
  try {
    window.localStorage.setItem(LOCAL_KEYS.summaryLanguageRecents, JSON.stringify(next));
  } catch {
    /* recents are a convenience */
  }
  return next;
}
