// Notes language. Contract for the meeting page and the notes runs:
// - `useMeetingNotesLanguage(meetingId)`: the page's language control: the
//   current value (code or null for "Auto"), its label, the storage hint,
//   `choose(code|null)` (saved in the background; the last choice wins) and
//   the picker's "Auto" subtitle. Show `<LanguagePicker>` from the menu with
//   `value`, `onChange={choose}`, `onClose`, `autoSubtitle`.
// - `resolveSummaryLanguage(meetingId)`: the language for a new run (the
//   meeting's choice, else the detected one, else detection); never raises.
export { NOTE_LANGUAGES, languageLabel, normalizeLanguage, type NoteLanguage } from './languages';
export { LanguagePicker, type LanguagePickerProps } from './LanguagePicker';
export { useMeetingNotesLanguage, type MeetingNotesLanguage } from './useMeetingNotesLanguage';
export { resolveSummaryLanguage } from './summaryLanguage';
