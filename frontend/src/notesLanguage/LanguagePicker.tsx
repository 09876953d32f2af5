// The small "Pick notes language" dialog. It positions itself where its
// parent puts it (render it inside a relatively positioned box); it closes on
// a press outside or Escape through `onClose`; choosing calls `onChange` with
// the code, or null for "Auto" (it does not close by itself).
export interface LanguagePickerProps {
  value: string | null;
  onChange(code: string | null): void;
  onClose(): void;
  autoSubtitle: string;
}

export function LanguagePicker(_props: LanguagePickerProps) {
  return null;
}
