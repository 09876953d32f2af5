import type { NotesData } from './types';

export type NotesFormat = 'document' | 'markdown' | 'sections';

/** Which editor shows the notes; first match wins. */
export function notesFormat(data: NotesData | null | undefined): NotesFormat {
  if (!data || typeof data !== 'object') return 'sections';
  if (Array.isArray(data.summary_json)) return 'document';
  if (typeof data.markdown === 'string' && data.markdown.trim() !== '') return 'markdown';
  return 'sections';
}

export interface SectionBlock {
  id: string;
  type: 'text' | 'bullet' | 'heading1' | 'heading2';
  content: string;
  color: 'default' | 'gray';
}
export interface Section {
  title: string;
  blocks: SectionBlock[];
}

export const newBlockId = (key: string) => `${key}-${Date.now()}-${Math.random().toString(36).slice(2, 11).padEnd(9, '0')}`;

const BLOCK_TYPES = new Set(['text', 'bullet', 'heading1', 'heading2']);
// Keys stored beside the sections, never shown as one.
const NOT_SECTIONS = new Set(['MeetingName', '_section_order', 'markdown', 'summary_json', 'normalization_fallback']);

/** The older section shape, made safe to show: every value is text. */
export function toSections(data: unknown, defaults: readonly (readonly [string, string])[]): Array<[string, Section]> {
  if (!data || typeof data !== 'object' || Array.isArray(data)) return defaults.map(([key, title]) => [key, { title, blocks: [] }]);
  const out: Array<[string, Section]> = [];
  for (const [key, value] of Object.entries(data as Record<string, unknown>)) {
    const v = value && typeof value === 'object' && !Array.isArray(value) ? (value as Record<string, unknown>) : null;
    const title = typeof v?.title === 'string' ? v.title : key;
    if (v && Array.isArray(v.blocks)) {
      const blocks = v.blocks
        .filter((b): b is Record<string, unknown> => !!b && typeof b === 'object')
        .map((b) => ({
          id: typeof b.id === 'string' && b.id.includes(key) ? b.id : newBlockId(key),
          type: (BLOCK_TYPES.has(b.type as string) ? b.type : 'text') as SectionBlock['type'],
          content: typeof b.content === 'string' ? b.content : '',
          color: (b.color === 'gray' ? 'gray' : 'default') as SectionBlock['color'],
        }));
      out.push([key, { title, blocks }]);
    } else if (!NOT_SECTIONS.has(key)) {
      out.push([key, { title, blocks: [] }]);
    }
  }
  return out;
}
