// The small "Pick notes language" dialog. It positions itself where its
// parent puts it (render it inside a relatively positioned box); it closes on
// a press outside or Escape through `onClose`; choosing calls `onChange` with
// the code, or null for "Auto" (the caller closes it).

import { useEffect, useRef, useState, useSyncExternalStore } from 'react';
import { LOCAL_KEYS } from '@/lib/storageKeys';
import { notesLanguageStrings as S } from '@/strings/notesLanguage';
import { NOTE_LANGUAGES, languageLabel, type NoteLanguage } from './languages';
import { readRecents } from './summaryLanguage';

export interface LanguagePickerProps {
  value: string | null;
  onChange(code: string | null): void;
  onClose(): void;
  autoSubtitle: string;
}

let recentsSnapshot: string[] = [];
function recentsKey() {
  const next = readRecents();
  if (next.join(',') !== recentsSnapshot.join(',')) recentsSnapshot = next;
  return recentsSnapshot;
}
function subscribeRecents(changed: () => void) {
  const onStorage = (e: StorageEvent) => {
    if (e.key === null || e.key === LOCAL_KEYS.summaryLanguageRecents) changed();
  };
  window.addEventListener('storage', onStorage);
  return () => window.removeEventListener('storage', onStorage);
}

/** The recents, read again when another window changes them. */
export function useRecentLanguages(): string[] {
  return useSyncExternalStore(subscribeRecents, recentsKey, () => []);
}

const matches = (l: NoteLanguage, q: string) => !q || l.code.includes(q) || l.label.toLowerCase().includes(q);

export function LanguagePicker({ value, onChange, onClose, autoSubtitle }: LanguagePickerProps) {
  const [query, setQuery] = useState('');
  const box = useRef<HTMLDivElement>(null);
  const input = useRef<HTMLInputElement>(null);
  const recents = useRecentLanguages();

  useEffect(() => {
    input.current?.focus();
    const onPress = (e: PointerEvent) => {
      if (box.current && !box.current.contains(e.target as Node)) onClose();
    };
    const onKey = (e: KeyboardEvent) => {
      if (e.key === 'Escape') onClose();
    };
    document.addEventListener('pointerdown', onPress);
    document.addEventListener('keydown', onKey);
    return () => {
      document.removeEventListener('pointerdown', onPress);
      document.removeEventListener('keydown', onKey);
    };
  }, [onClose]);

  const q = query.trim().toLowerCase();
  const recent = recents.map((code) => ({ code, label: languageLabel(code) })).filter((l) => matches(l, q));
  const showAuto = !q || 'auto'.includes(q);
  const other = NOTE_LANGUAGES.filter((l) => !recents.includes(l.code) && matches(l, q));

  const item = (l: NoteLanguage) => (
    <button
      key={l.code}
      type="button"
      aria-pressed={value === l.code}
      onClick={() => onChange(l.code)}
      className="flex w-full items-center justify-between rounded-md px-2 py-1.5 text-left text-sm hover:bg-muted"
    >
      <span>
        {l.label} ({l.code})
      </span>
      {value === l.code && <span aria-hidden="true">{S.check}</span>}
    </button>
  );

  return (
    <div ref={box} role="dialog" aria-label={S.pickerName} className="z-50 w-72 rounded-lg border bg-popover p-2 text-popover-foreground shadow-lg">
      <input
        ref={input}
        type="search"
        value={query}
        onChange={(e) => setQuery(e.target.value)}
        placeholder={S.search}
        aria-label={S.search}
        className="mb-2 w-full rounded-md border px-2 py-1 text-sm outline-none"
      />
      <div className="max-h-72 overflow-y-auto">
        {recent.length > 0 && (
          <section aria-label={S.recent}>
            <h3 className="px-2 py-1 text-xs text-muted-foreground">{S.recent}</h3>
            {recent.map(item)}
          </section>
        )}
        {showAuto && (
          <button
            type="button"
            aria-pressed={value === null}
            onClick={() => onChange(null)}
            className="flex w-full items-center justify-between rounded-md px-2 py-1.5 text-left text-sm hover:bg-muted"
          >
            <span className="flex flex-col">
              <span>{S.auto}</span>
              <span className="text-xs text-muted-foreground">{autoSubtitle}</span>
            </span>
            {value === null && <span aria-hidden="true">{S.check}</span>}
          </button>
        )}
        {other.length > 0 && (
          <section aria-label={S.other}>
            <h3 className="px-2 py-1 text-xs text-muted-foreground">{S.other}</h3>
            {other.map(item)}
          </section>
        )}
        {recent.length === 0 && !showAuto && other.length === 0 && <p className="px-2 py-1.5 text-sm text-muted-foreground">{S.noMatches}</p>}
      </div>
    </div>
  );
}
