// Rules for stored notes data: what counts as visible notes, the facts the
// pages read from it, and the small computations of the notes screens.

type Json = unknown;

const THINK_MARKER = /<\/?think(?:ing)?(?:\s+[^>]*)?>/i;
const TEXT_KEYS = ['markdown', 'text', 'content'];
const NESTED_KEYS = ['summary_json', 'children', 'content', 'blocks'];

const isObject = (v: Json): v is Record<string, Json> => typeof v === 'object' && v !== null && !Array.isArray(v);
const nonBlank = (v: Json): boolean => typeof v === 'string' && v.trim() !== '';

function hasReasoningMarker(v: Json): boolean {
  if (Array.isArray(v)) return v.some(hasReasoningMarker);
  if (!isObject(v)) return false;
  for (const key of TEXT_KEYS) {
    const text = v[key];
    if (typeof text === 'string' && THINK_MARKER.test(text)) return true;
  }
  return NESTED_KEYS.some((key) => key in v && (Array.isArray(v[key]) || isObject(v[key])) && hasReasoningMarker(v[key]));
}

function anyText(v: Json): boolean {
  if (typeof v === 'string') return v.trim() !== '';
  if (Array.isArray(v)) return v.some(anyText);
  if (isObject(v)) return ['text', 'content', 'children'].some((k) => k in v && anyText(v[k]));
  return false;
}

export function hasVisibleContent(data: Json): boolean {
  if (!isObject(data) || hasReasoningMarker(data)) return false;
  if ('markdown' in data) return nonBlank(data.markdown);
  if ('summary_json' in data) return anyText(data.summary_json);
  return Object.entries(data).some(
    ([key, section]) =>
      key !== 'MeetingName' &&
      key !== '_section_order' &&
      isObject(section) &&
      Array.isArray(section.blocks) &&
      section.blocks.some((b) => isObject(b) && nonBlank(b.content)),
  );
}

/** The data when it shows something; a text is read as JSON first. */
export function visibleContentOrNull(data: Json): Record<string, Json> | null {
  let value = data;
  if (typeof value === 'string') {
    try {
      value = JSON.parse(value);
    } catch {
      return null;
    }
  }
  return hasVisibleContent(value) ? (value as Record<string, Json>) : null;
}

export function summaryFacts(data: Json): { meetingName: string | null; normalizationFallback: boolean } {
  if (!isObject(data)) return { meetingName: null, normalizationFallback: false };
  return {
    meetingName: typeof data.MeetingName === 'string' ? data.MeetingName : null,
    normalizationFallback: data.normalization_fallback === true,
  };
}

export interface SummaryAnswer {
  status: string;
  meeting_id?: string;
  meetingName?: string | null;
  start?: string | null;
  end?: string | null;
  data?: Json;
  error?: string | null;
  provider?: string | null;
  notes_provider?: string | null;
}

export type ShownStatus = 'idle' | 'processing' | 'summarizing' | 'regenerating' | 'completed' | 'error';

export function statusFromSummary(summary: SummaryAnswer | null): ShownStatus {
  if (!summary) return 'idle';
  switch (summary.status) {
    case 'pending':
    case 'processing':
      return 'processing';
    case 'error':
    case 'failed':
      return 'error';
    case 'completed':
      return hasVisibleContent(summary.data) ? 'completed' : 'error';
    default:
      return hasVisibleContent(summary.data) ? 'completed' : 'idle';
  }
}

export const isGeneratingStatus = (s: string | null | undefined) => s === 'processing' || s === 'summarizing' || s === 'regenerating';

/** Widths in pixels of the placeholder bars of one line, from a per-line xorshift generator. */
export function barWidths(line: number, bars = 60): number[] {
  let n = Math.imul(2654435761 >>> 0, line + 1) >>> 0;
  if (n === 0) n = 1;
  const out: number[] = [];
  for (let i = 0; i < bars; i++) {
    n = (n ^ (n << 13)) >>> 0;
    n = (n ^ (n >>> 17)) >>> 0;
    n = (n ^ (n << 5)) >>> 0;
    const v = 1 + (n % 9);
    out.push(Math.max(10, 5 * v));
  }
  return out;
}

export function transcriptLength(seconds: number, words: number, locale?: string): string {
  const m = Math.round(seconds / 60);
  let length: string;
  if (m < 1) length = `${Math.max(1, Math.round(seconds))} sec`;
  else if (m < 60) length = `${m} min`;
  else {
    const h = Math.floor(m / 60);
    const r = m % 60;
    length = r === 0 ? `${h} h` : `${h} h ${r} min`;
  }
  return `${length} · ${words.toLocaleString(locale)} ${words === 1 ? 'word' : 'words'}`;
}

export function appendTemplateSentence(text: string, sentence: string): string {
  if (text.trim() === '') return sentence;
  return `${text.replace(/\s+$/, '')} ${sentence}`;
}

export function minutesOf(durationSeconds: number | null | undefined): number | null {
  if (typeof durationSeconds !== 'number' || !Number.isFinite(durationSeconds)) return null;
  return Math.max(1, Math.round(durationSeconds / 60));
}

/** The clipboard text for notes: a level-one title, the session date in italics, then the Markdown. */
export function copyText(title: string, createdAt: Date, markdown: string, locale?: string): string {
  return `# ${title}\n\n_Session date: ${createdAt.toLocaleDateString(locale)}_\n\n${markdown}`;
}

const WEEKDAYS = ['Sunday', 'Monday', 'Tuesday', 'Wednesday', 'Thursday', 'Friday', 'Saturday'];
const MONTHS = ['Jan', 'Feb', 'Mar', 'Apr', 'May', 'Jun', 'Jul', 'Aug', 'Sep', 'Oct', 'Nov', 'Dec'];

/** "Today, 9:05 · 12 min" and the like; empty when the date cannot be read. */
export function meetingDateLine(createdAt: string | null | undefined, now: Date, minutes: number | null): string {
  if (!createdAt) return '';
  const d = new Date(createdAt);
  if (Number.isNaN(d.getTime())) return '';
  const startOfDay = (x: Date) => new Date(x.getFullYear(), x.getMonth(), x.getDate()).getTime();
  const days = Math.round((startOfDay(now) - startOfDay(d)) / 86_400_000);
  let day: string;
  if (days === 0) day = 'Today';
  else if (days >= 1 && days <= 6) day = WEEKDAYS[d.getDay()];
  else day = `${MONTHS[d.getMonth()]} ${d.getDate()}${d.getFullYear() !== now.getFullYear() ? `, ${d.getFullYear()}` : ''}`;
  const time = `${d.getHours()}:${String(d.getMinutes()).padStart(2, '0')}`;
  return minutes === null ? `${day}, ${time}` : `${day}, ${time} · ${minutes} min`;
}

/** Milliseconds since the epoch of an RFC 3339 run id (nanoseconds allowed), or null. */
export function parseProcessId(processId: string): number | null {
  const trimmed = processId.replace(/(\.\d{3})\d+/, '$1');
  const t = Date.parse(trimmed);
  return Number.isNaN(t) ? null : t;
}
