import { useEffect, useRef } from 'react';
import { EditorSurface, markdownToBlocks, useNotesEditor } from './blockEditor';
import type { NotesEditorProps } from './types';

export default function NotesEditor({ markdown, onChange, readOnly }: NotesEditorProps) {
  const editor = useNotesEditor();
  const loading = useRef(true);

  useEffect(() => {
    loading.current = true;
    try {
      editor.replaceBlocks(editor.document, markdownToBlocks(editor, markdown));
    } catch (e) {
      console.error('[editor] could not read the notes', e);
    }
    loading.current = false;
    // The Markdown is read once per mount; owners re-key for other notes.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [editor]);

  return (
    <EditorSurface
      editor={editor}
      readOnly={readOnly}
      onChange={() => {
        if (loading.current || !onChange) return;
        try {
          onChange(editor.blocksToMarkdownLossy(editor.document));
        } catch (e) {
          console.error('[editor] could not convert the notes', e);
        }
      }}
    />
  );
}
