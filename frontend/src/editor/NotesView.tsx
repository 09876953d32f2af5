// The notes of a meeting: an editor document or Markdown in the block editor,
// the older section shape as plain text. Opening notes never marks them
// edited; edits made while a save runs stay unsaved. The owner shows what a
// save stored; that is this view's own content and is not loaded again, or
// what was typed during the save, and the caret, would be lost.

import { useCallback, useEffect, useImperativeHandle, useMemo, useRef, useState } from 'react';
import type { Block } from '@blocknote/core';
import { EditorSurface, blocksToMarkdown, markdownToBlocks, useNotesEditor, type NotesBlockEditor } from './blockEditor';
import { notesFormat } from './notesFormat';
import SectionEditor from './SectionEditor';
import type { NotesViewProps } from './types';

const SETTLE_MS = 100;
let loads = 0;

function DocumentEditor({ blocks, onChange }: { blocks: unknown; onChange(editor: NotesBlockEditor): void }) {
  const editor = useNotesEditor(blocks);
  return <EditorSurface editor={editor} onChange={() => onChange(editor)} />;
}

export default function NotesView({ summaryData, onSave, onSummaryChange, status = 'idle', error = null, onDirtyChange, ref }: NotesViewProps) {
  // The document handed to the last save; notes carrying it are the editor's own.
  const savedDocument = useRef<unknown>(null);
  const [loaded, setLoaded] = useState(summaryData);
  if (loaded !== summaryData && !(savedDocument.current !== null && summaryData?.summary_json === savedDocument.current)) {
    setLoaded(summaryData);
  }
  const format = notesFormat(loaded);
  // Each new notes object is a fresh document for the editor.
  const generation = useMemo(() => ++loads, [loaded]);
  const converter = useNotesEditor();
  const [ready, setReady] = useState(false);
  const [dirty, setDirtyState] = useState(false);
  const dirtyRef = useRef(false);
  const edits = useRef(0);
  const current = useRef<Block[] | null>(null);
  const readyRef = useRef(false);

  const setDirty = useCallback(
    (flag: boolean) => {
      if (dirtyRef.current === flag) return;
      dirtyRef.current = flag;
      setDirtyState(flag);
      onDirtyChange?.(flag);
    },
    [onDirtyChange],
  );

  useEffect(() => {
    readyRef.current = false;
    setReady(false);
    current.current = null;
    if (format === 'markdown') {
      try {
        converter.replaceBlocks(converter.document, markdownToBlocks(converter, String(loaded?.markdown ?? '')));
      } catch (e) {
        console.error('[notes] could not read the Markdown', e);
      }
    }
    const timer = window.setTimeout(() => {
      readyRef.current = true;
      setReady(true);
    }, SETTLE_MS);
    return () => window.clearTimeout(timer);
  }, [loaded, format, converter]);

  const changed = useCallback(
    (editor: NotesBlockEditor) => {
      if (!readyRef.current) return;
      edits.current += 1;
      current.current = editor.document;
      setDirty(true);
    },
    [setDirty],
  );

  useImperativeHandle(
    ref,
    () => ({
      async saveSummary() {
        if (!onSave || !dirtyRef.current) return;
        const seen = edits.current;
        const blocks = current.current ?? [];
        let markdown = '';
        try {
          markdown = blocksToMarkdown(converter, blocks);
        } catch (e) {
          console.error('[notes] could not convert the notes', e);
        }
        savedDocument.current = blocks;
        try {
          await onSave(markdown ? { summary_json: blocks, markdown } : { summary_json: blocks });
        } catch (e) {
          console.error('[notes] save failed', e);
          throw e;
        }
        if (edits.current === seen) setDirty(false);
      },
      async getMarkdown() {
        try {
          const fallback = typeof summaryData?.markdown === 'string' ? summaryData.markdown : '';
          if (format === 'markdown') {
            try {
              return converter.blocksToMarkdownLossy(converter.document);
            } catch {
              return fallback;
            }
          }
          if (format === 'document') {
            const blocks = current.current ?? (summaryData?.summary_json as unknown[]);
            if (Array.isArray(blocks) && blocks.length > 0) {
              try {
                return blocksToMarkdown(converter, blocks);
              } catch {
                return fallback;
              }
            }
            return fallback;
          }
          return '';
        } catch {
          return '';
        }
      },
      isDirty: () => dirtyRef.current,
    }),
    [onSave, converter, format, summaryData, setDirty],
  );

  if (format === 'document') {
    return (
      <div data-notes-format="document" data-ready={ready} data-dirty={dirty}>
        <DocumentEditor key={generation} blocks={loaded?.summary_json} onChange={changed} />
      </div>
    );
  }
  if (format === 'markdown') {
    return (
      <div data-notes-format="markdown" data-ready={ready} data-dirty={dirty}>
        <EditorSurface editor={converter} onChange={() => changed(converter)} />
      </div>
    );
  }
  return <SectionEditor data={loaded} status={status} error={error} onChange={onSummaryChange} />;
}
