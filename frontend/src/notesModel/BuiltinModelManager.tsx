// The built-in notes models: list, download with progress, cancel, delete.
import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText, invoke } from '@/bridge';
import { downloadNotices } from '@/downloads/downloadNotices';
import { useBackendEvent } from '@/bridge/useBackendEvent';
import { cn } from '@/lib/cn';
import { fill, notesModelStrings as S } from '@/strings/notesModel';
import { notify } from '@/ui/toast';
import { builtinDescription, builtinRowStatus, rememberedPick, type BuiltinModel } from './logic';
import { ModelRow } from './ModelRow';

interface Progress {
  model: string;
  progress?: number;
  status?: string;
}

export function BuiltinModelManager({ selected, onSelect, layout = 'inline' }: { selected: string; onSelect(model: string): void; layout?: 'inline' | 'dialog' }) {
  const [models, setModels] = useState<BuiltinModel[] | null>(null);
  const [marked, setMarked] = useState<Set<string>>(new Set());
  const [cancelling, setCancelling] = useState<Set<string>>(new Set());
  const [progress, setProgress] = useState<Record<string, number>>({});
  const [failed, setFailed] = useState<Set<string>>(new Set());
  const alive = useRef(true);
  const selectedRef = useRef(selected);
  selectedRef.current = selected;

  const list = useCallback(async () => {
    try {
      const answer = await invoke<BuiltinModel[]>('builtin_ai_list_models');
      if (!alive.current) return;
      const next = Array.isArray(answer) ? answer : [];
      setModels(next);
      // A list without the chosen model takes the one last chosen here, else the first available when none is chosen.
      const remembered = rememberedPick('builtin-ai', selectedRef.current, next.map((m) => m.name));
      if (remembered) onSelect(remembered);
      else if (next.length > 0 && !selectedRef.current) {
        const first = next.find((m) => m.status?.type === 'available');
        if (first) onSelect(first.name);
      }
    } catch (e) {
      console.error('[notes model] could not list the built-in models', e);
      if (alive.current) {
        setModels((m) => m ?? []);
        notify.error(S.loadModelsFailed);
      }
    }
  }, [onSelect]);

  useEffect(() => {
    alive.current = true;
    void list();
    return () => {
      alive.current = false;
    };
  }, [list]);

  const without = (set: Set<string>, name: string) => {
    const next = new Set(set);
    next.delete(name);
    return next;
  };

  useBackendEvent<Progress>('builtin-ai-download-progress', (p) => {
    if (!p?.model) return;
    const name = p.model;
    if (typeof p.progress === 'number') setProgress((all) => ({ ...all, [name]: p.progress as number }));
    if (p.status === 'downloading') {
      setMarked((s) => new Set(s).add(name));
      setFailed((s) => without(s, name));
    } else if (p.status === 'completed' || p.status === 'cancelled') {
      setMarked((s) => without(s, name));
      setCancelling((s) => without(s, name));
      setProgress(({ [name]: _, ...rest }) => rest);
      void list();
    } else if (p.status === 'error') {
      setMarked((s) => without(s, name));
      setCancelling((s) => without(s, name));
      setProgress(({ [name]: _, ...rest }) => rest);
      setFailed((s) => new Set(s).add(name));
    }
  });

  const download = async (name: string) => {
    setMarked((s) => new Set(s).add(name));
    setFailed((s) => without(s, name));
    try {
      await invoke('builtin_ai_download_model', { modelName: name });
    } catch (e) {
      const text = errorText(e);
      if (text.startsWith('CANCELLED:')) return;
      downloadNotices.failed('summary', name, text);
      if (!alive.current) return;
      setMarked((s) => without(s, name));
      void list();
    }
  };

  const cancel = async (name: string) => {
    setCancelling((s) => new Set(s).add(name));
    downloadNotices.cancelling('summary', name);
    try {
      await invoke('builtin_ai_cancel_download', { modelName: name });
      if (alive.current) setMarked((s) => without(s, name));
    } catch (e) {
      downloadNotices.cancelFailed('summary', name, e);
      if (alive.current) setCancelling((s) => without(s, name));
    }
  };

  const remove = async (name: string) => {
    try {
      await invoke('builtin_ai_delete_model', { modelName: name });
      notify.success(fill(S.deleted, { name }));
      void list();
    } catch (e) {
      console.error('[notes model] delete failed', e);
      notify.error(fill(S.deleteFailed, { name }));
    }
  };

  if (models === null && marked.size === 0) {
    return (
      <div aria-hidden="true" className="space-y-2">
        <div className="h-12 animate-pulse rounded-lg bg-muted" />
        <div className="h-12 animate-pulse rounded-lg bg-muted" />
      </div>
    );
  }
  if (!models || models.length === 0) return <p className="text-sm text-muted-foreground">{S.noLocalModels}</p>;

  const ordered = [...models.filter((m) => m.status?.type === 'available'), ...models.filter((m) => m.status?.type !== 'available')];
  return (
    <div role="group" aria-label={S.localModels} className={cn('divide-y rounded-lg ring-1 ring-border', layout === 'dialog' && 'max-h-[50vh] overflow-y-auto')}>
      {ordered.map((m) => {
        const isSelected = m.name === selected;
        return (
          <ModelRow
            key={m.name}
            name={m.display_name || m.name}
            description={builtinDescription(m)}
            sizeMb={m.size_mb}
            status={builtinRowStatus(m, marked.has(m.name), progress[m.name], failed.has(m.name))}
            selected={isSelected}
            deletable={!isSelected}
            cancelling={cancelling.has(m.name)}
            onSelect={() => onSelect(m.name)}
            onDownload={() => void download(m.name)}
            onCancel={() => void cancel(m.name)}
            onDelete={() => void remove(m.name)}
          />
        );
      })}
    </div>
  );
}
