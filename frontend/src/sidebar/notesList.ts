// The "All notes" rows' date label and length.
import { fill } from '@/lib/text';
import { daysAgo } from '@/recent/recentLogic';
import { sidebarStrings as S } from '@/strings/sidebar';

/** "Today", the weekday for the last six days, else the short date (with the year when not this year). */
export function dateLabel(createdAt: string | null | undefined, now: Date, locale?: string): string {
  const days = daysAgo(createdAt, now);
  if (days === null || !createdAt) return '';
  const date = new Date(createdAt);
  if (days === 0) return S.today;
  if (days >= 1 && days <= 6) return new Intl.DateTimeFormat(locale, { weekday: 'long' }).format(date);
  const withYear = date.getFullYear() !== now.getFullYear();
  return new Intl.DateTimeFormat(locale, withYear ? { month: 'short', day: 'numeric', year: 'numeric' } : { month: 'short', day: 'numeric' }).format(date);
}

export function lengthLabel(durationSeconds: number | null | undefined): string | null {
  if (typeof durationSeconds !== 'number' || !Number.isFinite(durationSeconds)) return null;
  return fill(S.minutes, { minutes: Math.max(1, Math.round(durationSeconds / 60)) });
}

export function rowMeta(createdAt: string | null | undefined, durationSeconds: number | null | undefined, now: Date, locale?: string): string {
  const length = lengthLabel(durationSeconds);
  const date = dateLabel(createdAt, now, locale);
  return length ? `${date}${S.metaSeparator}${length}` : date;
}
