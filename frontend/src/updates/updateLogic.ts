// Pure pieces of the update notices: sizes, headlines, blocker kinds and release-note sections.
import { fill } from '@/lib/text';
import { updateStrings as S } from '@/strings/updates';

export interface UpdateSection {
  heading: string | null;
  intro: boolean;
  items: string[];
}

export interface UpdateRecord {
  version: string;
  notes: string;
  date: string;
  size: number;
  sections?: UpdateSection[];
}

export type Blocker = 'session' | 'notes' | 'unsaved' | 'edits';

export interface UpdateStatus {
  currentVersion: string;
  available: UpdateRecord | null;
  autoCheck: boolean;
  installing: boolean;
  lastChecked: string | null;
  blocker: Blocker | null;
  blockerMeeting: { id: string; title: string } | null;
  installQueued: boolean;
  installOnQuit: boolean;
}

export interface CompletedUpdate {
  from: string;
  to: string;
  current: string;
  info: UpdateRecord | null;
}

export const BLOCKED_CODES = ['UPDATE_BLOCKED_SESSION', 'UPDATE_BLOCKED_NOTES', 'UPDATE_BLOCKED_UNSAVED', 'UPDATE_BLOCKED_EDITS'];
export const ALREADY_INSTALLING = 'UPDATE_ALREADY_INSTALLING';
const HEADLINE_MAX = 90;

export const isWaitingBlocker = (b: Blocker | null | undefined) => b === 'session' || b === 'notes';
export const isUnsavedBlocker = (b: Blocker | null | undefined) => b === 'unsaved' || b === 'edits';

export function sizeText(bytes: number): string {
  return fill(S.megabytes, { size: Math.round(bytes / 1_048_576) });
}

const stripBullet = (line: string) => line.replace(/^[\s•]+/, '').trim();

export function headline(notes: string | null | undefined): string | null {
  const first = stripBullet((notes ?? '').split('\n')[0] ?? '');
  if (!first) return null;
  if (first.length <= HEADLINE_MAX) return first;
  return `${first.slice(0, HEADLINE_MAX - 1).trimEnd()}…`;
}

/** The record's sections, or its plain notes as one list. */
export function releaseSections(record: UpdateRecord): UpdateSection[] {
  if (record.sections && record.sections.length > 0) return record.sections;
  const items = (record.notes ?? '').split('\n').map(stripBullet).filter(Boolean);
  return items.length ? [{ heading: null, intro: false, items }] : [];
}

export function releasedDate(date: string, locale?: string): string | null {
  const t = new Date(date);
  if (!date || Number.isNaN(t.getTime())) return null;
  return new Intl.DateTimeFormat(locale, { month: 'short', day: 'numeric', year: 'numeric' }).format(t);
}
