// Labels and sizes of the on-device models, shared by the download notices and the speech model chooser.
import { fill } from '@/lib/text';
import { downloadStrings as S } from '@/strings/downloads';

export type DownloadKind = 'parakeet' | 'whisper' | 'summary';

export interface ParakeetInfo {
  name: string;
  friendly: string;
  tagline: string;
  recommended: boolean;
  sizeMb: number;
}

export const PARAKEET_MODELS: ParakeetInfo[] = [
  { name: 'parakeet-tdt-0.6b-v3-int8', friendly: 'Lightning', tagline: 'Real time • Best for speed, great accuracy', recommended: true, sizeMb: 670 },
  { name: 'parakeet-tdt-0.6b-v2-int8', friendly: 'Compact', tagline: 'Real time • Smaller size', recommended: false, sizeMb: 661 },
];
export const PARAKEET_DEFAULT_TOTAL_MB = 670;

export const WHISPER_SIZES_MB: Record<string, number> = {
  'large-v3': 2951,
  'large-v3-turbo': 1549,
  medium: 1463,
  small: 466,
  base: 142,
  tiny: 39,
  'tiny-q5_1': 31,
  'base-q5_1': 57,
  'small-q5_1': 181,
  'medium-q5_0': 514,
  'large-v3-turbo-q5_0': 547,
  'large-v3-q5_0': 1031,
};

const WHISPER_NAMES: Record<string, string> = {
  small: 'Small',
  'medium-q5_0': 'Medium',
  'large-v3-q5_0': 'Large V3 Compressed',
  'large-v3-turbo': 'Large V3 Turbo',
  'large-v3': 'Large V3',
};

export const NOTES_MODEL_SIZES_MIB: Record<string, number> = {
  'qwen3.5:2b': 1221,
  'qwen3.5:4b': 2614,
  'gemma3:1b': 1019,
  'gemma3:4b': 2374,
};

export const parakeetInfo = (name: string) => PARAKEET_MODELS.find((m) => m.name === name);

export function whisperDisplayName(name: string): string {
  return Object.hasOwn(WHISPER_NAMES, name) ? WHISPER_NAMES[name] : fill(S.whisperName, { name });
}

export const isQuantized = (name: string) => name.includes('-q');

export function quantizationBadge(name: string): { label: string; tone: 'green' | 'orange' | 'blue' } {
  if (name.includes('-q5_1')) return { label: 'Balanced+', tone: 'green' };
  if (name.includes('-q5_0')) return { label: 'Balanced', tone: 'green' };
  if (name.includes('-q4_0')) return { label: 'Fast', tone: 'orange' };
  return { label: 'Full Precision', tone: 'blue' };
}

export function modelLabel(kind: DownloadKind, name: string): string {
  if (kind === 'parakeet') return parakeetInfo(name)?.friendly ?? name;
  if (kind === 'whisper') return whisperDisplayName(name);
  return name;
}

export const unitOf = (kind: DownloadKind): 'MB' | 'MiB' => (kind === 'summary' ? 'MiB' : 'MB');

export function sizeText(amount: number, unit: 'MB' | 'MiB'): string {
  if (amount >= 1024) return `${(amount / 1024).toFixed(1)} ${unit === 'MB' ? 'GB' : 'GiB'}`;
  return `${Math.round(amount)} ${unit}`;
}

export function notesModelTotal(name: string, reported: number | null | undefined): number {
  if (typeof reported === 'number' && reported > 0) return reported;
  return Object.hasOwn(NOTES_MODEL_SIZES_MIB, name) ? NOTES_MODEL_SIZES_MIB[name] : 0;
}

// The notes-model settings classify download failures the same way.
export { downloadFailureText as classifyDownloadError } from '@/notesModel/logic';
