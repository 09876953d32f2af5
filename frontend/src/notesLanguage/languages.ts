// The note languages and the pure helpers around them.

export interface NoteLanguage {
  code: string;
  label: string;
}

export const NOTE_LANGUAGES: readonly NoteLanguage[] = [
  { code: 'en', label: 'English' },
  { code: 'zh', label: 'Chinese' },
  { code: 'zh-tw', label: 'Traditional Chinese' },
  { code: 'de', label: 'German' },
  { code: 'es', label: 'Spanish' },
  { code: 'ru', label: 'Russian' },
  { code: 'ko', label: 'Korean' },
  { code: 'fr', label: 'French' },
  { code: 'ja', label: 'Japanese' },
  { code: 'pt', label: 'Portuguese' },
  { code: 'it', label: 'Italian' },
  { code: 'nl', label: 'Dutch' },
  { code: 'pl', label: 'Polish' },
  { code: 'ar', label: 'Arabic' },
  { code: 'hi', label: 'Hindi' },
  { code: 'ta', label: 'Tamil' },
  { code: 'tr', label: 'Turkish' },
  { code: 'vi', label: 'Vietnamese' },
  { code: 'th', label: 'Thai' },
  { code: 'id', label: 'Indonesian' },
  { code: 'sv', label: 'Swedish' },
  { code: 'cs', label: 'Czech' },
  { code: 'da', label: 'Danish' },
  { code: 'fi', label: 'Finnish' },
  { code: 'el', label: 'Greek' },
  { code: 'he', label: 'Hebrew' },
  { code: 'hu', label: 'Hungarian' },
  { code: 'no', label: 'Norwegian' },
  { code: 'ro', label: 'Romanian' },
  { code: 'uk', label: 'Ukrainian' },
];

const BY_CODE = new Map(NOTE_LANGUAGES.map((l) => [l.code, l.label]));

/** A listed code, or null ("Auto"). "pt-BR" gives "pt", "zh_TW" gives "zh-tw". */
export function normalizeLanguage(code: unknown): string | null {
  if (typeof code !== 'string') return null;
  const lowered = code.trim().toLowerCase().replaceAll('_', '-');
  if (BY_CODE.has(lowered)) return lowered;
  const head = lowered.split('-')[0];
  return BY_CODE.has(head) ? head : null;
}

export function languageLabel(code: string): string {
  return BY_CODE.get(code) ?? code;
}
