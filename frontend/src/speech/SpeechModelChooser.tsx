// The engine and model the speech worker uses: download, cancel, delete, choose.

import { useCallback, useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { errorText, invoke, listen } from '@/bridge';
import { useBackendEvent } from '@/bridge/useBackendEvent';
import { downloadNotices } from '@/downloads/downloadNotices';
import { parakeetInfo, quantizationBadge, isQuantized, whisperDisplayName } from '@/downloads/models';
import { cn } from '@/lib/cn';
import { localStore } from '@/lib/storage';
import { LOCAL_KEYS, WINDOW_EVENTS } from '@/lib/storageKeys';
import { fill } from '@/lib/text';
import { ModelRow } from '@/notesModel/ModelRow';
import type { RowStatus } from '@/notesModel/logic';
import type { TranscriptModelConfig } from '@/state/types';
import { speechModelStrings as S } from '@/strings/speechModel';
import { notify } from '@/ui/toast';

export type SpeechEngine = 'parakeet' | 'localWhisper';

export interface SpeechModelEntry {
  name: string;
  size_mb?: number;
  speed?: string;
  accuracy?: string;
  quantization?: string;
  description?: string;
  status: unknown;
}

export const PROGRESS_SHOW_MS = 300;
export const WATCH_MS = 1_000;
const WHISPER_FEATURED = ['small', 'medium-q5_0', 'large-v3-q5_0', 'large-v3-turbo', 'large-v3'];
const WHISPER_RECOMMENDED = 'large-v3-turbo';

/** The back end's status (a string or a one-key object) as a row status. */
export function rowStatus(status: unknown): RowStatus {
  if (status === 'Available') return { kind: 'Available' };
  if (status && typeof status === 'object') {
    const s = status as Record<string, any>;
    if ('Downloading' in s) return { kind: 'Downloading', progress: Number(s.Downloading?.progress ?? s.Downloading ?? 0) || 0 };
    if ('Error' in s) return { kind: 'Error', text: String(s.Error) };
    if ('Corrupted' in s) return { kind: 'Corrupted', ...(s.Corrupted ?? {}) };
  }
  return { kind: 'Missing' };
}

export function speechModelName(engine: SpeechEngine, name: string): string {
  return engine === 'localWhisper' ? whisperDisplayName(name) : (parakeetInfo(name)?.friendly ?? name);
}

function readDownloading(): string[] {
  try {
    const list = JSON.parse(localStore.get(LOCAL_KEYS.downloadingModels) ?? '[]');
    return Array.isArray(list) ? list.filter((n): n is string => typeof n === 'string') : [];
  } catch {
    return [];
  }
}
const writeDownloading = (names: string[]) => localStore.set(LOCAL_KEYS.downloadingModels, JSON.stringify(names));

interface ChooserProps {
  config: TranscriptModelConfig;
  setConfig(config: TranscriptModelConfig): void;
  onChosen?(): void;
}

const ENGINES: Array<{ id: SpeechEngine; label: string; description: string }> = [
  { id: 'parakeet', label: S.parakeet, description: S.parakeetDescription },
  { id: 'localWhisper', label: S.whisper, description: S.whisperDescription },
];

export function SpeechModelChooser({ config, setConfig, onChosen }: ChooserProps) {
  const configured: SpeechEngine = config.provider === 'localWhisper' ? 'localWhisper' : 'parakeet';
  const [engine, setEngine] = useState<SpeechEngine>(configured);
  useEffect(() => setEngine(configured), [configured]);

  const choose = useCallback(
    (provider: SpeechEngine, model: string, toast: boolean) => {
      setConfig({ provider, model, apiKey: null });
      onChosen?.();
      invoke('api_save_transcript_config', { provider, model, apiKey: null }).catch((e) =>
        console.warn('[speech] could not save the speech model', errorText(e)),
      );
      if (toast) notify.success(fill(S.switchedTo, { name: speechModelName(provider, model) }), { duration: 3_000 });
    },
    [setConfig, onChosen],
  );
  const forget = useCallback(
    (provider: SpeechEngine) => {
      if (config.provider === provider) {
        setConfig({ provider, model: '', apiKey: null });
        onChosen?.();
      }
    },
    [config.provider, setConfig, onChosen],
  );

  const onKey = (e: KeyboardEvent) => {
    if (e.key !== 'ArrowRight' && e.key !== 'ArrowLeft' && e.key !== 'ArrowDown' && e.key !== 'ArrowUp') return;
    e.preventDefault();
    const i = ENGINES.findIndex((o) => o.id === engine);
    const step = e.key === 'ArrowRight' || e.key === 'ArrowDown' ? 1 : -1;
    const next = ENGINES[(i + step + ENGINES.length) % ENGINES.length];
    setEngine(next.id);
    document.getElementById(`speech-engine-${next.id}`)?.focus();
  };

  const selected = ENGINES.find((o) => o.id === engine)!;
  const chosenModel = config.provider === engine ? config.model : null;
  return (
    <div data-testid="speech-model-chooser" className="space-y-3">
      <div role="radiogroup" aria-label={S.engine} onKeyDown={onKey} className="inline-flex rounded-lg bg-muted p-1">
        {ENGINES.map((o) => (
          <button
            key={o.id}
            id={`speech-engine-${o.id}`}
            type="button"
            role="radio"
            aria-checked={engine === o.id}
            tabIndex={engine === o.id ? 0 : -1}
            onClick={() => setEngine(o.id)}
            className={cn('rounded-md px-3 py-1 text-sm font-medium', engine === o.id ? 'bg-background shadow-sm' : 'text-muted-foreground')}
          >
            {o.label}
          </button>
        ))}
      </div>
      <p className="text-sm text-muted-foreground">{selected.description}</p>
      {engine === 'localWhisper' ? (
        <WhisperList chosen={chosenModel} onChoose={(m, toast) => choose('localWhisper', m, toast)} onForget={() => forget('localWhisper')} />
      ) : (
        <ParakeetList chosen={chosenModel} onChoose={(m, toast) => choose('parakeet', m, toast)} onForget={() => forget('parakeet')} />
      )}
    </div>
  );
}

interface ListProps {
  chosen: string | null;
  onChoose(model: string, toast: boolean): void;
  onForget(): void;
}

/** Shows a model's percentage at most every 300 ms unless it moved 5 points. */
function useProgressGate() {
  const shown = useRef(new Map<string, { at: number; value: number }>());
  return useCallback((model: string, value: number) => {
    const last = shown.current.get(model);
    const now = Date.now();
    if (last && now - last.at <= PROGRESS_SHOW_MS && Math.abs(value - last.value) < 5) return false;
    shown.current.set(model, { at: now, value });
    return true;
  }, []);
}

function Placeholder() {
  return (
    <div aria-busy="true" className="space-y-2">
      {[0, 1, 2].map((i) => (
        <div key={i} className="h-12 animate-pulse rounded-md bg-muted" />
      ))}
    </div>
  );
}

function LoadError({ text }: { text: string }) {
  return (
    <div role="alert" className="rounded-md border border-destructive/40 p-3 text-sm">
      <p className="font-medium">{S.couldNotLoad}</p>
      <p className="text-muted-foreground">{text}</p>
    </div>
  );
}

function loadFailed(e: unknown, setError: (t: string) => void) {
  const text = e === undefined || e === null ? '' : errorText(e);
  setError(text || S.loadFailed);
  notify.error(S.loadFailedToast, { description: text || S.unknownError, duration: 5_000 });
}

function useDelete(kind: 'whisper' | 'parakeet', relist: () => Promise<void>, chosen: string | null, onForget: () => void) {
  return async (name: string, label: string) => {
    try {
      await invoke(kind === 'whisper' ? 'whisper_delete_corrupted_model' : 'parakeet_delete_corrupted_model', { modelName: name });
      await relist();
      notify.success(fill(S.deleted, { name: label }), { description: S.deletedDescription, duration: 3_000 });
      if (chosen === name) onForget();
    } catch (e) {
      notify.error(fill(S.deleteFailed, { name: label }), { description: errorText(e) || S.deleteFailedDefault, duration: 4_000 });
    }
  };
}

function WhisperList({ chosen, onChoose, onForget }: ListProps) {
  const [models, setModels] = useState<SpeechModelEntry[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [statuses, setStatuses] = useState<Record<string, RowStatus>>({});
  const [downloading, setDownloading] = useState<string[]>(readDownloading);
  const [cancelling, setCancelling] = useState<Set<string>>(new Set());
  const [more, setMore] = useState(false);
  const gate = useProgressGate();
  // A model under watch maps to its next re-list timer (null while a re-list is in flight).
  const watches = useRef(new Map<string, ReturnType<typeof setTimeout> | null>());
  const alive = useRef(true);

  const setDl = useCallback((update: (names: string[]) => string[]) => {
    setDownloading((names) => {
      const next = update(names);
      writeDownloading(next);
      return next;
    });
  }, []);
  const endWatch = (name: string) => {
    clearTimeout(watches.current.get(name) ?? undefined);
    watches.current.delete(name);
    setCancelling((s) => {
      const n = new Set(s);
      n.delete(name);
      return n;
    });
  };

  const relist = useCallback(async () => {
    const list = await invoke<SpeechModelEntry[]>('whisper_get_available_models');
    if (alive.current) setModels(Array.isArray(list) ? list : []);
  }, []);

  useEffect(() => {
    alive.current = true;
    (async () => {
      try {
        await invoke('whisper_init');
        const list = await invoke<SpeechModelEntry[]>('whisper_get_available_models');
        if (!alive.current) return;
        const entries = Array.isArray(list) ? list : [];
        const stored = readDownloading();
        const keep: string[] = [];
        const shown: Record<string, RowStatus> = {};
        for (const name of stored) {
          const entry = entries.find((m) => m.name === name);
          const st = rowStatus(entry?.status);
          if (st.kind === 'Available') continue;
          if (st.kind === 'Corrupted' || st.kind === 'Missing') continue;
          keep.push(name);
          shown[name] = { kind: 'Downloading', progress: 0 };
        }
        setDl(() => keep);
        setStatuses(shown);
        setModels(entries);
      } catch (e) {
        if (alive.current) loadFailed(e, setError);
      }
    })();
    const timers = watches.current;
    return () => {
      alive.current = false;
      for (const t of timers.values()) clearTimeout(t ?? undefined);
      timers.clear();
    };
  }, [setDl]);

  const watch = useCallback(
    (name: string) => {
      clearTimeout(watches.current.get(name) ?? undefined);
      setCancelling((s) => new Set(s).add(name));
      const tick = async () => {
        try {
          const list = await invoke<SpeechModelEntry[]>('whisper_get_available_models');
          if (!alive.current || !watches.current.has(name)) return;
          const entry = (list ?? []).find((m) => m.name === name);
          const st = rowStatus(entry?.status);
          if (entry && st.kind !== 'Downloading') {
            endWatch(name);
            setDl((names) => names.filter((n) => n !== name));
            setStatuses(({ [name]: _, ...rest }) => rest);
            setModels(list);
            if (st.kind === 'Available') downloadNotices.downloaded('whisper', name);
            else downloadNotices.cancelled('whisper', name);
            return;
          }
        } catch (e) {
          console.warn('[speech] re-list failed', errorText(e));
        }
        if (alive.current && watches.current.has(name)) watches.current.set(name, setTimeout(tick, WATCH_MS));
      };
      watches.current.set(name, null);
      void tick();
    },
    [setDl],
  );

  useEffect(() => {
    const onCancel = (e: Event) => {
      const name = (e as CustomEvent<string>).detail;
      if (typeof name === 'string') watch(name);
    };
    window.addEventListener(WINDOW_EVENTS.whisperDownloadCancelRequested, onCancel);
    return () => window.removeEventListener(WINDOW_EVENTS.whisperDownloadCancelRequested, onCancel);
  }, [watch]);

  useBackendEvent<{ modelName?: string; progress?: number }>('model-download-progress', (p) => {
    if (!p?.modelName) return;
    const value = Number(p.progress ?? 0);
    if (!gate(p.modelName, value)) return;
    setStatuses((s) => ({ ...s, [p.modelName!]: { kind: 'Downloading', progress: value } }));
  });
  useBackendEvent<{ modelName?: string }>('model-download-complete', (p) => {
    const name = p?.modelName;
    if (!name) return;
    setStatuses((s) => ({ ...s, [name]: { kind: 'Available' } }));
    setDl((names) => names.filter((n) => n !== name));
    endWatch(name);
    onChoose(name, false);
  });
  useBackendEvent<{ modelName?: string; error?: string }>('model-download-error', (p) => {
    const name = p?.modelName;
    if (!name) return;
    setStatuses((s) => ({ ...s, [name]: { kind: 'Error', text: p.error ?? S.downloadFailed } }));
    setDl((names) => names.filter((n) => n !== name));
    endWatch(name);
  });

  const download = async (name: string) => {
    if (downloading.includes(name)) return;
    endWatch(name);
    setDl((names) => [...names, name]);
    setStatuses((s) => ({ ...s, [name]: { kind: 'Downloading', progress: 0 } }));
    try {
      await invoke('whisper_download_model', { modelName: name });
    } catch (e) {
      setDl((names) => names.filter((n) => n !== name));
      setStatuses((s) => ({ ...s, [name]: { kind: 'Error', text: errorText(e) || S.downloadFailed } }));
    }
  };
  const cancel = async (name: string) => {
    downloadNotices.cancelling('whisper', name);
    try {
      const answer = await invoke<unknown>('whisper_cancel_download', { modelName: name });
      if (answer === 'cancelled') downloadNotices.cancelled('whisper', name);
      watch(name);
    } catch (e) {
      downloadNotices.cancelFailed('whisper', name, e);
    }
  };
  const remove = useDelete('whisper', relist, chosen, onForget);

  if (error) return <LoadError text={error} />;
  if (!models) return <Placeholder />;

  const featured = models.filter((m) => WHISPER_FEATURED.includes(m.name)).sort((a, b) => WHISPER_FEATURED.indexOf(a.name) - WHISPER_FEATURED.indexOf(b.name));
  const chosenExtra = models.find((m) => m.name === chosen && !WHISPER_FEATURED.includes(m.name));
  if (chosenExtra) featured.push(chosenExtra);
  const others = models.filter((m) => !featured.includes(m));

  const row = (m: SpeechModelEntry) => {
    const status = statuses[m.name] ?? rowStatus(m.status);
    const desc = [m.speed === 'Medium' ? S.mediumSpeed : m.speed, m.accuracy ? fill(S.accuracy, { accuracy: m.accuracy }) : null].filter(Boolean).join(S.separator);
    const badge = isQuantized(m.name) ? quantizationBadge(m.name) : null;
    const label = whisperDisplayName(m.name);
    return (
      <ModelRow
        key={m.name}
        name={label}
        description={desc}
        sizeMb={m.size_mb}
        status={status}
        selected={m.name === chosen}
        cancelling={cancelling.has(m.name)}
        badges={<Badges recommended={m.name === WHISPER_RECOMMENDED} extra={badge?.label} />}
        onSelect={() => onChoose(m.name, true)}
        onDownload={() => void download(m.name)}
        onCancel={() => void cancel(m.name)}
        onDelete={() => void remove(m.name, label)}
      />
    );
  };

  return (
    <div className="space-y-3">
      <section aria-label={S.whisperModels}>
        <h3 className="mb-1 text-xs font-semibold uppercase text-muted-foreground">{S.whisperModels}</h3>
        <div className="divide-y rounded-md border">{featured.map(row)}</div>
      </section>
      {others.length > 0 && (
        <section aria-label={S.moreWhisperModels}>
          <button type="button" aria-expanded={more} className="text-xs font-medium text-primary" onClick={() => setMore((v) => !v)}>
            {more ? S.showFewer : fill(S.showMore, { count: others.length })}
          </button>
          {more && (
            <>
              <h3 className="mb-1 mt-2 text-xs font-semibold uppercase text-muted-foreground">{S.moreWhisperModels}</h3>
              <div className="divide-y rounded-md border">{others.map(row)}</div>
            </>
          )}
        </section>
      )}
    </div>
  );
}

function Badges({ recommended, extra }: { recommended?: boolean; extra?: string }) {
  return (
    <>
      {recommended && <span className="rounded-full bg-accent px-2 py-0.5 text-xs font-medium text-primary">{S.recommended}</span>}
      {extra && <span className="rounded-full bg-muted px-2 py-0.5 text-xs font-medium">{extra}</span>}
    </>
  );
}

const PARAKEET_EVENTS = ['parakeet-model-download-progress', 'parakeet-model-download-complete', 'parakeet-model-download-error'] as const;

function ParakeetList({ chosen, onChoose, onForget }: ListProps) {
  const [models, setModels] = useState<SpeechModelEntry[] | null>(null);
  const [error, setError] = useState<string | null>(null);
  const [statuses, setStatuses] = useState<Record<string, RowStatus>>({});
  const [cancelling, setCancelling] = useState<Set<string>>(new Set());
  const gate = useProgressGate();
  const latest = useRef({ onChoose });
  latest.current.onChoose = onChoose;

  const unmark = (name: string) =>
    setCancelling((s) => {
      const n = new Set(s);
      n.delete(name);
      return n;
    });

  const relist = useCallback(async () => {
    const list = await invoke<SpeechModelEntry[]>('parakeet_get_available_models');
    setModels(Array.isArray(list) ? list : []);
  }, []);

  useEffect(() => {
    let alive = true;
    const offs: Array<() => void> = [];
    const handlers: Record<(typeof PARAKEET_EVENTS)[number], (p: any) => void> = {
      'parakeet-model-download-progress': (p) => {
        const name = p?.modelName;
        if (!name) return;
        if (p.status === 'cancelled') {
          setStatuses((s) => ({ ...s, [name]: { kind: 'Missing' } }));
          unmark(name);
        } else if (p.status === 'completed') {
          setStatuses((s) => ({ ...s, [name]: { kind: 'Available' } }));
        } else {
          const value = Number(p.progress ?? 0);
          if (gate(name, value)) setStatuses((s) => ({ ...s, [name]: { kind: 'Downloading', progress: value } }));
        }
      },
      'parakeet-model-download-complete': (p) => {
        const name = p?.modelName;
        if (!name) return;
        setStatuses((s) => ({ ...s, [name]: { kind: 'Available' } }));
        unmark(name);
        latest.current.onChoose(name, false);
      },
      'parakeet-model-download-error': (p) => {
        const name = p?.modelName;
        if (!name) return;
        setStatuses((s) => ({ ...s, [name]: { kind: 'Error', text: p.error ?? S.downloadFailed } }));
        unmark(name);
      },
    };
    (async () => {
      try {
        for (const name of PARAKEET_EVENTS) {
          const off = await listen(name, (p) => alive && handlers[name](p));
          if (!alive) off();
          else offs.push(off);
        }
      } catch (e) {
        offs.splice(0).forEach((off) => off());
        if (alive) setError(errorText(e) || S.listenFailed);
        return;
      }
      try {
        await invoke('parakeet_init');
        const list = await invoke<SpeechModelEntry[]>('parakeet_get_available_models');
        if (alive) setModels(Array.isArray(list) ? list : []);
      } catch (e) {
        if (alive) loadFailed(e, setError);
      }
    })();
    return () => {
      alive = false;
      offs.forEach((off) => off());
    };
  }, [gate]);

  const download = async (name: string) => {
    const st = statuses[name];
    if (st?.kind === 'Downloading' || cancelling.has(name)) return;
    setStatuses((s) => ({ ...s, [name]: { kind: 'Downloading', progress: 0 } }));
    try {
      await invoke('parakeet_download_model', { modelName: name });
    } catch (e) {
      setStatuses((s) => ({ ...s, [name]: { kind: 'Error', text: errorText(e) || S.downloadFailed } }));
    }
  };
  const cancel = async (name: string) => {
    setCancelling((s) => new Set(s).add(name));
    downloadNotices.cancelling('parakeet', name);
    try {
      await invoke('parakeet_cancel_download', { modelName: name });
    } catch (e) {
      unmark(name);
      downloadNotices.cancelFailed('parakeet', name, e);
    }
  };
  const remove = useDelete('parakeet', relist, chosen, onForget);

  if (error) return <LoadError text={error} />;
  if (!models) return <Placeholder />;
  const sorted = [...models].sort((a, b) => Number(!!parakeetInfo(b.name)?.recommended) - Number(!!parakeetInfo(a.name)?.recommended));
  return (
    <section aria-label={S.parakeetModels}>
      <h3 className="mb-1 text-xs font-semibold uppercase text-muted-foreground">{S.parakeetModels}</h3>
      <div className="divide-y rounded-md border">
        {sorted.map((m) => {
          const info = parakeetInfo(m.name);
          const label = info?.friendly ?? m.name;
          return (
            <ModelRow
              key={m.name}
              name={label}
              description={(info?.tagline ?? m.description ?? '').replaceAll(' • ', S.separator)}
              sizeMb={m.size_mb ?? info?.sizeMb}
              status={statuses[m.name] ?? rowStatus(m.status)}
              selected={m.name === chosen}
              cancelling={cancelling.has(m.name)}
              badges={<Badges recommended={info?.recommended} extra={m.quantization === 'Int8' ? S.int8 : S.fullPrecision} />}
              onSelect={() => onChoose(m.name, true)}
              onDownload={() => void download(m.name)}
              onCancel={() => void cancel(m.name)}
              onDelete={() => void remove(m.name, label)}
            />
          );
        })}
      </div>
    </section>
  );
}

