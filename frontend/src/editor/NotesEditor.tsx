import type { NotesEditorProps } from './types';

// Placeholder until the block editor lands: the notes as plain text.
export default function NotesEditor({ markdown, onChange, readOnly }: NotesEditorProps) {
  return (
    <textarea
      className="min-h-64 w-full resize-y bg-transparent text-sm outline-none"
      defaultValue={markdown}
      readOnly={readOnly}
      onChange={(e) => onChange?.(e.target.value)}
    />
  );
}
