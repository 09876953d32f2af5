// How the home page sorts recent meetings into "Today" and "Earlier this week"
// and what each entry's meta line says.
import { fill } from '@/lib/text';
import { recentNotesStrings as S } from '@/strings/recentNotes';

export interface MeetingEntry {
  id: string;
  title: string;
  created_at: string;
  duration_seconds?: number | null;
  preview?: string | null;
}

const DAY_MS = 86_400_000;

function localMidnight(d: Date): number {
  return new Date(d.getFullYear(), d.getMonth(), d.getDate()).getTime();
}

/** Local calendar days between the entry's creation and now; null for a missing or unreadable date. */
export function daysAgo(createdAt: string | null | undefined, now: Date): number | null {
  if (!createdAt) return null;
  const t = new Date(createdAt);
  if (Number.isNaN(t.getTime())) return null;
  // Rounded: a day with a clock change is 23 or 25 hours long.
  return Math.round((localMidnight(now) - localMidnight(t)) / DAY_MS);
}

export function formatLength(durationSeconds: number | null | undefined): string | null {
  if (typeof durationSeconds !== 'number' || !Number.isFinite(durationSeconds)) return null;
  const minutes = Math.max(1, Math.round(durationSeconds / 60));
  if (minutes < 60) return fill(S.minutes, { minutes });
  return fill(S.hoursMinutes, { hours: Math.floor(minutes / 60), minutes: String(minutes % 60).padStart(2, '0') });
}

export function formatTime(createdAt: string, locale?: string): string | null {
  const t = new Date(createdAt);
  if (Number.isNaN(t.getTime())) return null;
  return new Intl.DateTimeFormat(locale, { hour: 'numeric', minute: '2-digit' }).format(t);
}

export function formatWeekday(createdAt: string, locale?: string): string | null {
  const t = new Date(createdAt);
  if (Number.isNaN(t.getTime())) return null;
  return new Intl.DateTimeFormat(locale, { weekday: 'short' }).format(t);
}

export function metaLine(entry: MeetingEntry, kind: 'card' | 'row', locale?: string): string {
  const when = kind === 'card' ? formatTime(entry.created_at, locale) : formatWeekday(entry.created_at, locale);
  return [when, formatLength(entry.duration_seconds)].filter((p): p is string => !!p).join(S.metaSeparator);
}

export const EARLIER_LIMIT = 5;

/** Busy entries lead "Today" whatever their day; the rest go by calendar day. */
export function splitRecent<T extends MeetingEntry>(meetings: T[], now: Date, isBusy: (m: T) => boolean) {
  const busy: T[] = [];
  const today: T[] = [];
  const earlier: T[] = [];
  for (const m of meetings) {
    if (isBusy(m)) {
      busy.push(m);
      continue;
    }
    const days = daysAgo(m.created_at, now);
    if (days === 0) today.push(m);
    else if (days !== null && days >= 1 && days <= 6) earlier.push(m);
  }
  return { today: [...busy, ...today], earlier: earlier.slice(0, EARLIER_LIMIT) };
}
