import { useEffect, useState } from 'react';
import { FileText } from 'lucide-react';
import { Dialog as DialogPrimitive } from 'radix-ui';
import { useNavigate } from 'react-router';
import { sidebarStrings as S } from '@/strings/sidebar';
import { useSidebar } from './SidebarProvider';

export const SEARCH_DEBOUNCE_MS = 150;
const RECENT_LIMIT = 8;

interface Item {
  id: string;
  title: string;
  detail: string;
}

/** The search palette: results for the typed query, or the latest meetings without one. */
export function SearchDialog({ open, onOpenChange }: { open: boolean; onOpenChange(open: boolean): void }) {
  const { meetings, searchResults, isSearching, searchTranscripts, setCurrentMeeting } = useSidebar();
  const navigate = useNavigate();
  const [input, setInput] = useState('');
  const [active, setActive] = useState(0);
  const query = input.trim();

  useEffect(() => {
    if (!query) {
      void searchTranscripts('');
      return;
    }
    const timer = setTimeout(() => void searchTranscripts(query), SEARCH_DEBOUNCE_MS);
    return () => clearTimeout(timer);
  }, [query, searchTranscripts]);

  const close = (next: boolean) => {
    if (!next) {
      setInput('');
      void searchTranscripts('');
    }
    onOpenChange(next);
  };

  // Matched text and previews come from saved notes: shown as text only.
  const items: Item[] = query
    ? searchResults.map((r) => ({ id: r.id, title: r.title, detail: r.matchContext === r.title ? '' : r.matchContext ?? '' }))
    : meetings.slice(0, RECENT_LIMIT).map((m) => ({ id: m.id, title: m.title, detail: m.preview ?? '' }));

  useEffect(() => setActive(0), [query, items.length]);

  const choose = (item: Item) => {
    close(false);
    setCurrentMeeting({ id: item.id, title: item.title });
    navigate(`/meeting-details?id=${encodeURIComponent(item.id)}`);
  };

  const empty = isSearching ? S.searching : query ? S.noMatches : S.emptyNotes;

  return (
    <DialogPrimitive.Root open={open} onOpenChange={close}>
      <DialogPrimitive.Portal>
        <DialogPrimitive.Overlay className="fs-dialog-overlay fixed inset-0 z-50 bg-black/50" />
        <DialogPrimitive.Content
          data-testid="search-dialog"
          aria-describedby={undefined}
          className="fs-dialog-content fixed left-1/2 top-[20%] z-50 w-full max-w-lg -translate-x-1/2 overflow-hidden rounded-xl border bg-background shadow-lg"
        >
          <DialogPrimitive.Title className="sr-only">{S.search}</DialogPrimitive.Title>
          <input
            role="combobox"
            aria-expanded
            aria-controls="search-list"
            aria-label={S.searchPlaceholder}
            placeholder={S.searchPlaceholder}
            value={input}
            onChange={(e) => setInput(e.target.value)}
            onKeyDown={(e) => {
              if (e.key === 'ArrowDown') {
                e.preventDefault();
                setActive((i) => Math.min(items.length - 1, i + 1));
              } else if (e.key === 'ArrowUp') {
                e.preventDefault();
                setActive((i) => Math.max(0, i - 1));
              } else if (e.key === 'Enter' && items[active]) {
                e.preventDefault();
                choose(items[active]);
              }
            }}
            className="h-12 w-full border-b bg-transparent px-4 text-sm outline-none placeholder:text-muted-foreground"
          />
          <div id="search-list" role="listbox" aria-label={query ? S.results : S.recentNotes} className="max-h-80 overflow-y-auto p-2">
            {items.length === 0 ? (
              <p className="py-6 text-center text-sm text-muted-foreground">{empty}</p>
            ) : (
              <>
                <p className="px-2 py-1.5 text-xs font-medium text-muted-foreground">{query ? S.results : S.recentNotes}</p>
                {items.map((item, i) => (
                  <div
                    key={item.id}
                    role="option"
                    aria-selected={i === active}
                    data-testid="search-item"
                    onPointerMove={() => setActive(i)}
                    onClick={() => choose(item)}
                    className="flex cursor-pointer items-center gap-3 rounded-md px-2 py-2 aria-selected:bg-accent"
                  >
                    <FileText className="size-4 shrink-0 text-muted-foreground" aria-hidden />
                    <div className="min-w-0 flex-1">
                      <p className="truncate text-sm">{item.title}</p>
                      {item.detail && <p className="truncate text-xs text-muted-foreground">{item.detail}</p>}
                    </div>
                  </div>
                ))}
              </>
            )}
          </div>
        </DialogPrimitive.Content>
      </DialogPrimitive.Portal>
    </DialogPrimitive.Root>
  );
}
