// Entry to the notes editor for the meeting page. Contract:
// - `NotesEditor` ({markdown, onChange, readOnly}): a block editor over
//   Markdown. `NotesView` (see ./types `NotesViewProps`, `NotesViewHandle`
//   through `ref`): the whole notes view with format detection, unsaved-edit
//   tracking, save and copy.
// - Both are loaded lazily: importing this module pulls no editor code; the
//   editor's chunk (and its stylesheet) loads when one of them first renders.
//   Render them inside <Suspense>. Only the meeting page may import this.
// - Notes are model output and are shown as text: no raw HTML, no links other
//   than http(s)/mailto (opened through `open_external_url`), no remote images.
import { lazy } from 'react';

export type { NotesData, NotesEditorProps, NotesMeeting, NotesStatus, NotesViewHandle, NotesViewProps, SavedNotes } from './types';

export const NotesEditor = lazy(() => import('./NotesEditor'));
export const NotesView = lazy(() => import('./NotesView'));
