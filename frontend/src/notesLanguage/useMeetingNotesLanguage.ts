export interface MeetingNotesLanguage {
  /** Code, or null for "Auto". */
  value: string | null;
  /** The language's label, or "Auto". */
  label: string;
  storage: 'metadata' | 'local_fallback';
  /** "Saved on this device" when the choice lives on this device, else null. */
  hint: string | null;
  /** The subtitle of "Auto" in the picker. */
  autoSubtitle: string;
  choose(code: string | null): void;
}

export function useMeetingNotesLanguage(_meetingId: string | null): MeetingNotesLanguage {
  return { value: null, label: 'Auto', storage: 'metadata', hint: null, autoSubtitle: 'Uses dominant transcript language', choose: () => {} };
}
