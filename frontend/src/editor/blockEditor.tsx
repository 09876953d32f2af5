// The block editor, set up once for notes: links only to http(s)/mailto and
// opened in the system browser, no media fetched, Markdown read as text.
import '@blocknote/shadcn/style.css';
import './editor.css';
import type { BlockNoteEditor, PartialBlock } from '@blocknote/core';
import { useCreateBlockNote } from '@blocknote/react';
import { BlockNoteView } from '@blocknote/shadcn';
import { invoke } from '@/bridge';
import { isExternalLink, isSafeLink, neutralizeMarkdown, sanitizeBlocks } from './safeNotes';

export type NotesBlockEditor = BlockNoteEditor;

function openLink(event: MouseEvent): boolean {
  event.preventDefault();
  const anchor = (event.target as Element | null)?.closest?.('a');
  const href = anchor?.getAttribute('href');
  if (isExternalLink(href)) invoke('open_external_url', { url: href.trim() }).catch((e) => console.error('[editor] could not open the link', e));
  return true;
}

/** An editor whose initial content is a stored (sanitised) document. */
export function useNotesEditor(initialBlocks?: unknown) {
  const initial = initialBlocks === undefined ? undefined : sanitizeBlocks(initialBlocks);
  return useCreateBlockNote({
    initialContent: initial && initial.length > 0 ? (initial as unknown as PartialBlock[]) : undefined,
    links: { isValidLink: isSafeLink, onClick: openLink },
    // Nothing leaves the page from here: no uploads, no remote files.
    uploadFile: undefined,
    resolveFileUrl: async () => '',
  });
}

/** Model Markdown as blocks, with its HTML shown as text and images as links. */
export function markdownToBlocks(editor: NotesBlockEditor, markdown: string): PartialBlock[] {
  return sanitizeBlocks(editor.tryParseMarkdownToBlocks(neutralizeMarkdown(markdown))) as unknown as PartialBlock[];
}

export function blocksToMarkdown(editor: NotesBlockEditor, blocks: unknown): string {
  return editor.blocksToMarkdownLossy(sanitizeBlocks(blocks) as unknown as PartialBlock[]);
}

export function EditorSurface({ editor, readOnly, onChange }: { editor: NotesBlockEditor; readOnly?: boolean; onChange?(): void }) {
  return <BlockNoteView editor={editor} editable={!readOnly} theme="light" onChange={onChange} className="fennelstow-notes-editor" />;
}
