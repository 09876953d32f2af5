// Editing of notes in the older section shape: each section a title and a
// list of plain-text blocks. Every edit hands the whole new notes object to
// the owner; the owner decides when it is stored. Block text is shown in
// text areas only, so model output stays text.

import { useCallback, useEffect, useLayoutEffect, useMemo, useRef, useState, type KeyboardEvent, type MouseEvent } from 'react';
import { notesEditorStrings as S } from '@/strings/notesEditor';
import { newBlockId, toSections, type Section, type SectionBlock } from './notesFormat';

type Sections = Array<[string, Section]>;
type BlockType = SectionBlock['type'];

export interface SectionEditorProps {
  data: unknown;
  status: string;
  error: string | null;
  onChange?(data: Record<string, unknown>): void;
}

const MENU_W = 160;
const MENU_H = 80;
const MENU_MARGIN = 10;

/** The non-section keys the stored object carries beside its sections. */
function extrasOf(data: unknown): Record<string, unknown> {
  if (!data || typeof data !== 'object' || Array.isArray(data)) return {};
  const out: Record<string, unknown> = {};
  for (const key of ['MeetingName', '_section_order']) {
    if (key in (data as Record<string, unknown>)) out[key] = (data as Record<string, unknown>)[key];
  }
  return out;
}

export function sectionsToData(sections: Sections, extras: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = { ...extras };
  for (const [key, s] of sections) out[key] = { title: s.title, blocks: s.blocks.map((b) => ({ ...b })) };
  if (Array.isArray(extras._section_order)) out._section_order = [...extras._section_order].filter((k) => sections.some(([key]) => key === k));
  return out;
}

/** Block-type menu entries matching a query by label, case-insensitively. */
export function menuEntries(query: string) {
  const q = query.trim().toLowerCase();
  return S.blockTypes.filter((t) => t.label.toLowerCase().includes(q));
}

interface Place {
  section: number;
  block: number;
}

function flatIds(sections: Sections): string[] {
  return sections.flatMap(([, s]) => s.blocks.map((b) => b.id));
}

function findBlock(sections: Sections, id: string): Place | null {
  for (let i = 0; i < sections.length; i++) {
    const j = sections[i][1].blocks.findIndex((b) => b.id === id);
    if (j >= 0) return { section: i, block: j };
  }
  return null;
}

function withBlocks(sections: Sections, index: number, blocks: SectionBlock[]): Sections {
  return sections.map((entry, i) => (i === index ? [entry[0], { ...entry[1], blocks }] : entry));
}

export default function SectionEditor({ data, status, error, onChange }: SectionEditorProps) {
  const [current, setCurrent] = useState<unknown>(data);
  const sections = useMemo(() => toSections(current, S.defaultSections), [current]);
  // The states the editor was given, for undo and redo.
  const history = useRef<unknown[]>([data]);
  const position = useRef(0);
  const emitted = useRef<unknown>(data);

  useEffect(() => {
    if (data === emitted.current) return;
    emitted.current = data;
    if (history.current[position.current] === data) return;
    history.current = [...history.current.slice(0, position.current + 1), data];
    position.current = history.current.length - 1;
    setCurrent(data);
  }, [data]);

  const areas = useRef(new Map<string, HTMLTextAreaElement>());
  const pendingFocus = useRef<{ id: string; at: number } | null>(null);
  const [editingTitle, setEditingTitle] = useState<string | null>(null);
  const [menu, setMenu] = useState<{ id: string; slash: number; index: number } | null>(null);
  const [selected, setSelected] = useState<string[]>([]);
  const anchor = useRef<string | null>(null);
  const dragFrom = useRef<string | null>(null);
  const [context, setContext] = useState<{ x: number; y: number } | null>(null);
  const copyArea = useRef<HTMLTextAreaElement>(null);

  const commit = useCallback(
    (next: Sections, focus?: { id: string; at: number }) => {
      const value = sectionsToData(next, extrasOf(current));
      history.current = [...history.current.slice(0, position.current + 1), value];
      position.current = history.current.length - 1;
      emitted.current = value;
      if (focus) pendingFocus.current = focus;
      setCurrent(value);
      onChange?.(value);
    },
    [current, onChange],
  );

  const step = (by: 1 | -1) => {
    const to = position.current + by;
    if (to < 0 || to >= history.current.length) return;
    position.current = to;
    const value = history.current[to];
    emitted.current = value;
    setCurrent(value);
    onChange?.(value as Record<string, unknown>);
  };

  useLayoutEffect(() => {
    const want = pendingFocus.current;
    if (!want) return;
    const el = areas.current.get(want.id);
    if (!el) return;
    pendingFocus.current = null;
    el.focus();
    el.setSelectionRange(want.at, want.at);
  });

  useEffect(() => {
    if (!context) return;
    const close = () => setContext(null);
    window.addEventListener('click', close);
    return () => window.removeEventListener('click', close);
  }, [context]);

  useEffect(() => {
    const up = () => (dragFrom.current = null);
    window.addEventListener('mouseup', up);
    return () => window.removeEventListener('mouseup', up);
  }, []);

  const grow = (el: HTMLTextAreaElement | null) => {
    if (!el) return;
    el.style.height = 'auto';
    el.style.height = `${el.scrollHeight}px`;
  };

  const setBlock = (id: string, patch: Partial<SectionBlock>, focus?: { id: string; at: number }) => {
    const at = findBlock(sections, id);
    if (!at) return;
    const blocks = sections[at.section][1].blocks.map((b) => (b.id === id ? { ...b, ...patch } : b));
    commit(withBlocks(sections, at.section, blocks), focus);
  };

  const removeBlocks = (ids: string[]) => {
    const gone = new Set(ids);
    commit(sections.map(([key, s]) => [key, { ...s, blocks: s.blocks.filter((b) => !gone.has(b.id)) }]));
    setSelected([]);
  };

  const selectedText = () =>
    flatIds(sections)
      .filter((id) => selected.includes(id))
      .map((id) => {
        const at = findBlock(sections, id)!;
        return sections[at.section][1].blocks[at.block].content;
      })
      .filter((t) => t !== '')
      .join('\n');

  const pickType = (id: string, type: BlockType) => {
    setMenu(null);
    setBlock(id, { type, content: '' }, { id, at: 0 });
  };

  const onInput = (block: SectionBlock, value: string, caret: number) => {
    setBlock(block.id, { content: value });
    if (menu?.id === block.id) {
      if (value.lastIndexOf('/') !== menu.slash) setMenu(null);
    } else if (value.endsWith('/') && caret === value.length && value.length === block.content.length + 1) {
      setMenu({ id: block.id, slash: value.length - 1, index: 0 });
    }
  };

  const onBlockKey = (e: KeyboardEvent<HTMLTextAreaElement>, block: SectionBlock) => {
    const el = e.currentTarget;
    const mod = e.metaKey || e.ctrlKey;
    if (mod && e.key.toLowerCase() === 'z') {
      e.preventDefault();
      step(e.shiftKey ? 1 : -1);
      return;
    }
    if (selected.length > 1) {
      if (e.key === 'Delete' || e.key === 'Backspace') {
        e.preventDefault();
        removeBlocks(selected);
        return;
      }
      if (mod && e.key.toLowerCase() === 'c' && copyArea.current) {
        // The system copy takes whatever is selected when the key lands.
        copyArea.current.value = selectedText();
        copyArea.current.select();
        return;
      }
    }
    if (menu?.id === block.id) {
      const entries = menuEntries(block.content.slice(menu.slash + 1));
      if (e.key === 'ArrowDown' || e.key === 'ArrowUp') {
        e.preventDefault();
        const n = Math.max(entries.length, 1);
        setMenu({ ...menu, index: (menu.index + (e.key === 'ArrowDown' ? 1 : n - 1)) % n });
        return;
      }
      if (e.key === 'Enter') {
        e.preventDefault();
        const entry = entries[menu.index] ?? entries[0];
        if (entry) pickType(block.id, entry.type);
        return;
      }
      if (e.key === 'Escape') {
        e.preventDefault();
        setMenu(null);
        setBlock(block.id, { content: block.content.slice(0, menu.slash) }, { id: block.id, at: menu.slash });
        return;
      }
    }
    const at = findBlock(sections, block.id);
    if (!at) return;
    const list = sections[at.section][1].blocks;
    const start = el.selectionStart;
    const end = el.selectionEnd;
    if (e.key === 'Enter' && !e.shiftKey && !e.nativeEvent.isComposing) {
      e.preventDefault();
      const fresh: SectionBlock = {
        id: newBlockId(sections[at.section][0]),
        type: block.type === 'bullet' ? 'bullet' : 'text',
        content: block.content.slice(end),
        color: block.color,
      };
      const blocks = [...list];
      blocks.splice(at.block, 1, { ...block, content: block.content.slice(0, start) }, fresh);
      commit(withBlocks(sections, at.section, blocks), { id: fresh.id, at: 0 });
      return;
    }
    if (e.key === 'Backspace' && start === 0 && end === 0) {
      e.preventDefault();
      const blocks = [...list];
      const prev = at.block > 0 ? blocks[at.block - 1] : null;
      blocks.splice(at.block, 1);
      if (prev) {
        blocks[at.block - 1] = { ...prev, content: prev.content + block.content };
        commit(withBlocks(sections, at.section, blocks), { id: prev.id, at: prev.content.length });
      } else {
        commit(withBlocks(sections, at.section, blocks));
      }
      return;
    }
    const ids = flatIds(sections);
    const i = ids.indexOf(block.id);
    if (e.key === 'ArrowUp' && start === 0 && end === 0 && i > 0) {
      e.preventDefault();
      areas.current.get(ids[i - 1])?.focus();
    } else if (e.key === 'ArrowDown' && start === block.content.length && i < ids.length - 1) {
      e.preventDefault();
      const next = areas.current.get(ids[i + 1]);
      next?.focus();
      next?.setSelectionRange(0, 0);
    }
  };

  const press = (e: MouseEvent, id: string) => {
    if (e.button !== 0) return;
    const ids = flatIds(sections);
    if (e.shiftKey && anchor.current && ids.includes(anchor.current)) {
      const [a, b] = [ids.indexOf(anchor.current), ids.indexOf(id)].sort((x, y) => x - y);
      setSelected(ids.slice(a, b + 1));
    } else {
      setSelected([id]);
      anchor.current = id;
    }
    dragFrom.current = id;
  };

  const drag = (id: string) => {
    if (!dragFrom.current || dragFrom.current === id) return;
    const ids = flatIds(sections);
    const [a, b] = [ids.indexOf(dragFrom.current), ids.indexOf(id)].sort((x, y) => x - y);
    setSelected(ids.slice(a, b + 1));
  };

  const openContext = (e: MouseEvent, id: string) => {
    e.preventDefault();
    if (!selected.includes(id)) setSelected([id]);
    const x = Math.min(Math.max(MENU_MARGIN, e.clientX), window.innerWidth - MENU_W - MENU_MARGIN);
    const y = Math.min(Math.max(MENU_MARGIN, e.clientY), window.innerHeight - MENU_H - MENU_MARGIN);
    setContext({ x, y });
  };

  const copySelected = async () => {
    const text = selectedText();
    try {
      await navigator.clipboard.writeText(text);
    } catch {
      if (copyArea.current) {
        copyArea.current.value = text;
        copyArea.current.select();
        document.execCommand('copy');
      }
    }
  };

  if (error) {
    return (
      <div role="alert" className="space-y-1 py-6">
        <p className="font-medium">{S.errorTitle}</p>
        <p className="text-sm">{error}</p>
        <p className="text-sm text-muted-foreground">{S.errorHint}</p>
      </div>
    );
  }
  const hasContent = sections.some(([, s]) => s.blocks.some((b) => b.content.trim() !== ''));
  if (!hasContent && status === 'completed') {
    return (
      <div className="py-6 text-sm">
        <p>{S.empty}</p>
        <p className="text-muted-foreground">{S.emptyHint}</p>
      </div>
    );
  }
  const count = selected.length > 1 ? `${selected.length} ${S.blocksWord}` : S.blockWord;
  return (
    <div data-notes-format="sections" className="space-y-4">
      {sections.map(([key, s], si) =>
        s.blocks.length === 0 ? null : (
          <section key={key} data-section={key} className="group/section space-y-1">
            <div className="flex items-center gap-2">
              {editingTitle === key ? (
                <textarea
                  aria-label={S.sectionTitle}
                  autoFocus
                  rows={1}
                  className="w-full resize-none bg-transparent text-lg font-semibold outline-none"
                  value={s.title}
                  onChange={(e) => commit(sections.map((entry, i) => (i === si ? [entry[0], { ...entry[1], title: e.target.value }] : entry)))}
                  onKeyDown={(e) => {
                    if (e.key === 'Enter' && !e.shiftKey) {
                      e.preventDefault();
                      setEditingTitle(null);
                    }
                  }}
                  onBlur={() => setEditingTitle(null)}
                />
              ) : (
                <h2 className="cursor-text text-lg font-semibold" onClick={() => setEditingTitle(key)}>
                  {s.title}
                </h2>
              )}
              <button type="button" className="text-xs text-muted-foreground hover:text-foreground" aria-label={S.editSectionTitle} onClick={() => setEditingTitle(key)}>
                {S.edit}
              </button>
              <button
                type="button"
                className="text-xs text-muted-foreground hover:text-destructive"
                aria-label={S.deleteSection}
                onClick={() => commit(sections.filter((_, i) => i !== si))}
              >
                {S.delete}
              </button>
            </div>
            {s.blocks.map((b) => {
              const look = b.type === 'heading1' ? 'text-xl font-semibold' : b.type === 'heading2' ? 'text-lg font-medium' : 'text-sm';
              const open = menu?.id === b.id;
              const entries = open ? menuEntries(b.content.slice(menu.slash + 1)) : [];
              return (
                <div
                  key={b.id}
                  data-block={b.id}
                  data-selected={selected.includes(b.id) && selected.length > 1 ? 'true' : undefined}
                  className="relative flex items-start gap-2 rounded data-[selected]:bg-accent"
                  onMouseDown={(e) => press(e, b.id)}
                  onMouseEnter={() => drag(b.id)}
                  onContextMenu={(e) => openContext(e, b.id)}
                >
                  {b.type === 'bullet' && (
                    <span aria-hidden className="pt-0.5 text-sm">
                      •
                    </span>
                  )}
                  <textarea
                    ref={(el) => {
                      if (el) {
                        areas.current.set(b.id, el);
                        grow(el);
                      } else areas.current.delete(b.id);
                    }}
                    rows={1}
                    aria-label={S.blockLabel}
                    data-type={b.type}
                    placeholder={S.blockPlaceholder}
                    className={`w-full resize-none overflow-hidden bg-transparent outline-none ${look} ${b.color === 'gray' ? 'text-muted-foreground' : ''}`}
                    value={b.content}
                    onChange={(e) => onInput(b, e.target.value, e.target.selectionStart)}
                    onKeyDown={(e) => onBlockKey(e, b)}
                  />
                  {open && (
                    <div role="listbox" aria-label={S.blockTypeMenu} className="absolute left-0 top-full z-20 w-64 rounded-md border bg-popover p-1 shadow-md">
                      {entries.map((entry, i) => (
                        <button
                          key={entry.type}
                          type="button"
                          role="option"
                          aria-selected={i === menu.index}
                          className="flex w-full flex-col items-start rounded px-2 py-1 text-left text-sm aria-selected:bg-accent"
                          onMouseDown={(e) => e.preventDefault()}
                          onClick={() => pickType(b.id, entry.type)}
                        >
                          <span>{entry.label}</span>
                          <span className="text-xs text-muted-foreground">{entry.hint}</span>
                        </button>
                      ))}
                    </div>
                  )}
                </div>
              );
            })}
          </section>
        ),
      )}
      {context && (
        <div role="menu" className="fixed z-30 w-40 rounded-md border bg-popover p-1 text-sm shadow-md" style={{ left: context.x, top: context.y }}>
          <button type="button" role="menuitem" className="block w-full rounded px-2 py-1 text-left hover:bg-accent" onClick={() => void copySelected()}>
            {S.copy} {count}
          </button>
          <button type="button" role="menuitem" className="block w-full rounded px-2 py-1 text-left hover:bg-accent" onClick={() => removeBlocks(selected)}>
            {S.deleteWord} {count}
          </button>
        </div>
      )}
      <textarea ref={copyArea} aria-hidden tabIndex={-1} readOnly className="pointer-events-none fixed -left-[9999px] size-px opacity-0" />
    </div>
  );
}
