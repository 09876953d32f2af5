import { useImperativeHandle, useRef } from 'react';
import NotesEditor from './NotesEditor';
import type { NotesViewProps } from './types';

export default function NotesView({ summaryData, onSave, onDirtyChange, ref }: NotesViewProps) {
  const text = useRef(typeof summaryData?.markdown === 'string' ? summaryData.markdown : '');
  const dirty = useRef(false);
  useImperativeHandle(ref, () => ({
    async saveSummary() {
      if (!dirty.current || !onSave) return;
      await onSave({ summary_json: [], markdown: text.current });
      dirty.current = false;
      onDirtyChange?.(false);
    },
    async getMarkdown() {
      return text.current;
    },
    isDirty: () => dirty.current,
  }));
  return (
    <NotesEditor
      markdown={text.current}
      onChange={(md) => {
        text.current = md;
        if (!dirty.current) onDirtyChange?.(true);
        dirty.current = true;
      }}
    />
  );
}
