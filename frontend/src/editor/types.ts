// Shapes shared by the notes editor, the notes view and their owner (the
// meeting page). Notes data is model output: every field is untrusted text.

/** The stored notes JSON of a note run (only the fields the view reads). */
export interface NotesData {
  markdown?: string | null;
  summary_json?: unknown;
  MeetingName?: string | null;
  [other: string]: unknown;
}

/** What a save hands to the owner: the editor document and its Markdown (left out when the conversion gave nothing). */
export interface SavedNotes {
  summary_json: unknown[];
  markdown?: string;
}

export type NotesStatus = 'idle' | 'processing' | 'summarizing' | 'regenerating' | 'completed' | 'error' | string;

export interface NotesMeeting {
  id: string;
  title: string;
  created_at: string;
}

/** Operations the notes view offers its owner (through `ref`). */
export interface NotesViewHandle {
  /** Saves unsaved edits through `onSave`; raises when that fails. */
  saveSummary(): Promise<void>;
  /** Markdown of the notes for copying; never raises (empty text on failure). */
  getMarkdown(): Promise<string>;
  /** Whether there are unsaved edits. */
  isDirty(): boolean;
}

export interface NotesViewProps {
  summaryData: NotesData | null;
  onSave?(data: SavedNotes): Promise<void> | void;
  onSummaryChange?(data: unknown): void;
  status?: NotesStatus;
  error?: string | null;
  onRegenerateSummary?(): void;
  meeting: NotesMeeting;
  onDirtyChange?(dirty: boolean): void;
  ref?: React.Ref<NotesViewHandle>;
}

export interface NotesEditorProps {
  /** Markdown to show; read when the editor mounts (give the editor a new `key` to load other notes). */
  markdown: string;
  /** Called with the document's Markdown after every user edit. */
  onChange?(markdown: string): void;
  readOnly?: boolean;
}
