// Controls of the notes providers that can no longer be chosen but may still
// be stored: the keyed online providers and the local model server. They stay
// until the user picks this device or the private cloud.
import { useEffect, useMemo, useRef, useState } from 'react';
import { errorText, invoke } from '@/bridge';
import { useOptionalOllamaDownloads } from '@/downloads/OllamaDownloadProvider';
import type { ModelConfig } from '@/state/types';
import { fill, notesModelStrings as S } from '@/strings/notesModel';
import { notify } from '@/ui/toast';
import { ApiKeyField } from './ApiKeyField';
import { rememberedPick } from './logic';

type Setter = (next: ModelConfig | ((c: ModelConfig) => ModelConfig)) => void;

export const KEYED_PROVIDERS = ['claude', 'groq', 'openai', 'openrouter'] as const;
export type KeyedProvider = (typeof KEYED_PROVIDERS)[number];

const LIST_COMMAND: Record<KeyedProvider, string> = {
  claude: 'get_anthropic_models',
  groq: 'get_groq_models',
  openai: 'get_openai_models',
  openrouter: 'get_openrouter_models',
};

export const FALLBACK_MODELS: Record<KeyedProvider, readonly string[]> = {
  claude: ['claude-sonnet-4-5-20250929', 'claude-haiku-4-5-20251001', 'claude-opus-4-5-20251101', 'claude-3-5-sonnet-latest'],
  groq: ['llama-3.3-70b-versatile', 'llama-3.1-70b-versatile', 'mixtral-8x7b-32768', 'gemma2-9b-it'],
  openai: ['gpt-4o', 'gpt-4o-mini', 'gpt-4-turbo', 'gpt-4', 'gpt-3.5-turbo', 'o1', 'o1-mini', 'o3', 'o3-mini'],
  openrouter: [],
};

function idsOf(answer: unknown): string[] {
  if (!Array.isArray(answer)) return [];
  return answer
    .map((m) => (typeof m === 'string' ? m : m && typeof m === 'object' ? ((m as { id?: unknown; name?: unknown }).id ?? (m as { name?: unknown }).name) : null))
    .filter((id): id is string => typeof id === 'string' && id !== '');
}

/** The model ids offered for a keyed provider: the listed ones, else the built-in fallback. */
export function useProviderModels(provider: KeyedProvider, apiKey: string | null) {
  const [listed, setListed] = useState<string[]>([]);
  const [loading, setLoading] = useState(false);
  const key = (apiKey ?? '').trim();
  const once = provider === 'openrouter';
  useEffect(() => {
    if (!once && !key) {
      setListed([]);
      return;
    }
    let current = true;
    setLoading(true);
    invoke<unknown>(LIST_COMMAND[provider], once ? {} : { apiKey: key })
      .then(
        (answer) => current && setListed(idsOf(answer)),
        (e) => {
          console.error(`[notes model] could not list the ${provider} models`, e);
          if (current) setListed([]);
        },
      )
      .finally(() => current && setLoading(false));
    return () => {
      current = false;
    };
  }, [provider, once ? '' : key, once]);
  return { models: listed.length > 0 ? listed : [...FALLBACK_MODELS[provider]], loading };
}

export function ProviderModelBox({ models, loading, value, onChange }: { models: string[]; loading: boolean; value: string; onChange(model: string): void }) {
  const [open, setOpen] = useState(false);
  const [query, setQuery] = useState('');
  const shown = models.filter((m) => m.toLowerCase().includes(query.trim().toLowerCase()));
  return (
    <div className="relative text-sm">
      <button type="button" aria-haspopup="listbox" aria-expanded={open} className="w-full rounded-md border px-2 py-1 text-left" onClick={() => setOpen((o) => !o)}>
        {value || S.selectModel}
      </button>
      {open && (
        <div className="absolute z-20 mt-1 w-full rounded-md border bg-popover p-1 shadow-md">
          <input autoFocus className="w-full rounded border px-2 py-1" placeholder={S.searchModels} value={query} onChange={(e) => setQuery(e.target.value)} />
          <div role="listbox" aria-label={S.selectModel} className="max-h-60 overflow-y-auto">
            {loading ? (
              <p className="px-2 py-1 text-muted-foreground">{S.loadingModels}</p>
            ) : shown.length === 0 ? (
              <p className="px-2 py-1 text-muted-foreground">{S.noModelsFound}</p>
            ) : (
              shown.map((m) => (
                <button
                  key={m}
                  type="button"
                  role="option"
                  aria-selected={m === value}
                  className="block w-full rounded px-2 py-1 text-left aria-selected:bg-accent"
                  onClick={() => {
                    onChange(m);
                    setOpen(false);
                    setQuery('');
                  }}
                >
                  {m}
                </button>
              ))
            )}
          </div>
        </div>
      )}
    </div>
  );
}


export function KeyedProviderFields({ config, setConfig, savedKey }: { config: ModelConfig; setConfig: Setter; savedKey: string | null }) {
  const provider = config.provider as KeyedProvider;
  const { models, loading } = useProviderModels(provider, config.apiKey ?? null);
  // A list without the configured model takes the one last chosen for the provider.
  useEffect(() => {
    setConfig((c) => {
      const pick = c.provider === provider ? rememberedPick(provider, c.model, models) : null;
      return pick ? { ...c, model: pick } : c;
    });
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [provider, models.join('\n')]);
  return (
    <div className="space-y-3" data-testid="provider-fields">
      <ApiKeyField label={S.apiKey} placeholder={S.apiKeyPlaceholder} value={config.apiKey ?? null} savedKey={savedKey} onChange={(apiKey) => setConfig((c) => ({ ...c, apiKey }))} />
      <ProviderModelBox models={models} loading={loading} value={config.model} onChange={(model) => setConfig((c) => ({ ...c, model }))} />
    </div>
  );
}
// ---- The local model server --------------------------------------------------

const NOT_INSTALLED_HINTS = [
  'cannot connect',
  'connection refused',
  'cli not found',
  'not in path',
  'ollama cli not found',
  'not found or not in path',
  'please check if the server is running',
  'please check if the ollama server is running',
  'econnrefused',
];
export const isNotInstalled = (text: string) => NOT_INSTALLED_HINTS.some((h) => text.toLowerCase().includes(h));

export type EndpointMark = 'none' | 'valid' | 'invalid';
export function endpointMark(text: string): EndpointMark {
  const t = text.trim();
  if (t === '') return 'none';
  try {
    const url = new URL(t);
    return url.protocol === 'http:' || url.protocol === 'https:' ? 'valid' : 'invalid';
  } catch {
    return 'invalid';
  }
}

const CHECK_AFTER_MS = 500;
const RECOMMENDED = 'gemma3:1b';
const DOWNLOAD_PAGE = 'https://ollama.com/download';
const NOT_INSTALLED_TOAST_MS = 7000;

interface ServerModel {
  name: string;
  size?: string | number;
}

function sizeText(size: ServerModel['size']): string {
  if (typeof size === 'string') return size;
  if (typeof size !== 'number' || !Number.isFinite(size)) return '';
  const gb = size / 1024 ** 3;
  return gb >= 1 ? `${gb.toFixed(1)} GB` : `${Math.round(size / 1024 ** 2)} MB`;
}

const openDownloadPage = () =>
  invoke('open_external_url', { url: DOWNLOAD_PAGE }).catch((e) => console.error('[notes model] could not open the download page', e));

/**
 * The local model server: its address, its models and a recommended download.
 * `onPendingChange` tells the owner that an edited address has not been fetched
 * yet (saving waits for that).
 */
export function OllamaSettings({ config, setConfig, onPendingChange }: { config: ModelConfig; setConfig: Setter; onPendingChange(pending: boolean): void }) {
  const endpoint = config.ollamaEndpoint ?? '';
  const [open, setOpen] = useState(endpoint !== '');
  const [mark, setMark] = useState<EndpointMark>(endpointMark(endpoint));
  const [fetchedFor, setFetchedFor] = useState<string | null>(null);
  const [models, setModels] = useState<ServerModel[]>([]);
  const [fetching, setFetching] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const [notInstalled, setNotInstalled] = useState(false);
  const [pulling, setPulling] = useState(false);
  const [query, setQuery] = useState('');
  const cache = useRef(new Map<string, ServerModel[]>());
  const alive = useRef(true);
  useEffect(
    () => () => {
      alive.current = false;
    },
    [],
  );

  useEffect(() => {
    const timer = window.setTimeout(() => setMark(endpointMark(endpoint)), CHECK_AFTER_MS);
    return () => window.clearTimeout(timer);
  }, [endpoint]);

  const trimmed = endpoint.trim();
  const edited = fetchedFor !== null && fetchedFor !== trimmed;
  useEffect(() => onPendingChange(edited), [edited, onPendingChange]);

  const fetchModels = async (force = false) => {
    if (trimmed !== '' && endpointMark(trimmed) !== 'valid') {
      setNotInstalled(false);
      setError(S.invalidEndpoint);
      return;
    }
    const cached = cache.current.get(trimmed);
    if (cached && !force) {
      setModels(cached);
      setFetchedFor(trimmed);
      setError(null);
      setNotInstalled(false);
      return;
    }
    setFetching(true);
    setError(null);
    try {
      const answer = await invoke<ServerModel[]>('get_ollama_models', { endpoint: trimmed || null });
      if (!alive.current) return;
      const list = Array.isArray(answer) ? answer.filter((m) => m && typeof m.name === 'string') : [];
      cache.current.set(trimmed, list);
      setModels(list);
      setConfig((c) => {
        const pick = c.provider === 'ollama' ? rememberedPick('ollama', c.model, list.map((m) => m.name)) : null;
        return pick ? { ...c, model: pick } : c;
      });
      setNotInstalled(false);
    } catch (e) {
      if (!alive.current) return;
      const text = errorText(e);
      setModels([]);
      setNotInstalled(isNotInstalled(text));
      setError(text);
    } finally {
      if (alive.current) {
        setFetchedFor(trimmed);
        setFetching(false);
      }
    }
  };

  // The stored address is listed once at opening.
  useEffect(() => {
    void fetchModels();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // Pulls are tracked app-wide: their progress shows on the cards, and a finished one lists the server again.
  const pulls = useOptionalOllamaDownloads();
  const pullingNow = pulls ? [...pulls.downloading] : [];
  const pulledBefore = useRef<string[]>([]);
  useEffect(() => {
    const ended = pulledBefore.current.some((name) => !pullingNow.includes(name));
    pulledBefore.current = pullingNow;
    if (ended && fetchedFor !== null) void fetchModels(true);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [pullingNow.join('\n')]);
  const percentOf = (name: string) => Math.round(pulls?.getProgress(name) ?? 0);

  const pull = async () => {
    if (pulling || pulls?.isDownloading(RECOMMENDED)) {
      notify.info(`${RECOMMENDED}${S.alreadyDownloading}`, { description: fill(S.pullProgress, { percent: percentOf(RECOMMENDED) }) });
      return;
    }
    setPulling(true);
    try {
      await invoke('pull_ollama_model', { modelName: RECOMMENDED, endpoint: trimmed || null });
      await fetchModels(true);
    } catch (e) {
      const text = errorText(e);
      if (isNotInstalled(text)) {
        notify.error(S.ollamaNotInstalledTitle, {
          description: S.ollamaNotInstalledText,
          action: { label: S.download, onClick: () => void openDownloadPage() },
          duration: NOT_INSTALLED_TOAST_MS,
        });
      } else notify.error(S.pullFailed, { description: text });
    } finally {
      if (alive.current) setPulling(false);
    }
  };

  const shown = useMemo(() => {
    const q = query.trim().toLowerCase();
    if (!q) return models;
    return models.filter((m) => m.name.toLowerCase().includes(q) || sizeText(m.size).toLowerCase().includes(q) || (q === 'loaded' && m.name === config.model));
  }, [models, query, config.model]);

  return (
    <div className="space-y-3 text-sm" data-testid="ollama-settings">
      <button type="button" className="font-medium" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
        {S.customEndpoint}
      </button>
      {open && (
        <div className="space-y-1">
          <p className="text-xs text-muted-foreground">{S.customEndpointHint}</p>
          <div className="flex items-center gap-2">
            <input
              aria-label={S.customEndpoint}
              className="w-full rounded-md border px-2 py-1"
              value={endpoint}
              data-mark={mark}
              aria-invalid={mark === 'invalid'}
              onChange={(e) => setConfig((c) => ({ ...c, ollamaEndpoint: e.target.value }))}
            />
            {mark !== 'none' && <span aria-label={mark === 'valid' ? S.endpointValid : S.endpointInvalid}>{mark === 'valid' ? '✓' : '✗'}</span>}
          </div>
        </div>
      )}
      <button type="button" className="rounded-md border px-3 py-1 disabled:opacity-50" disabled={fetching} onClick={() => void fetchModels(true)}>
        {fetching ? S.fetching : S.fetchModels}
      </button>
      {edited && <p role="status">{S.endpointChanged}</p>}
      {notInstalled ? (
        <div role="alert" className="space-y-2">
          <p>{S.ollamaMissing}</p>
          <button type="button" className="rounded-md border px-3 py-1" onClick={() => void openDownloadPage()}>
            {S.downloadOllama}
          </button>
          <p className="text-xs text-muted-foreground">{S.afterInstall}</p>
        </div>
      ) : (
        error && (
          <p role="alert" className="text-destructive">
            {error}
          </p>
        )
      )}
      {!notInstalled && fetchedFor !== null && !edited && (
        <div className="space-y-2">
          <p className="font-medium">{S.availableOllama}</p>
          <p className="text-xs text-muted-foreground">
            {S.using} {trimmed || S.defaultEndpoint}
          </p>
          {models.length === 0 ? (
            !error && (
              <div role="alert" className="space-y-2">
                <p>{S.noOllamaModels}</p>
                <button type="button" className="rounded-md border px-3 py-1" onClick={() => void pull()}>
                  {pulling ? fill(S.downloadingRecommended, { name: RECOMMENDED }) : S.downloadRecommended}
                </button>
                {pulls?.isDownloading(RECOMMENDED) && <PullProgress percent={percentOf(RECOMMENDED)} />}
              </div>
            )
          ) : (
            <>
              <input className="w-full rounded-md border px-2 py-1" aria-label={S.searchModels} placeholder={S.searchModels} value={query} onChange={(e) => setQuery(e.target.value)} />
              <div role="radiogroup" aria-label={S.availableOllama} className="grid gap-2">
                {shown.map((m) => (
                  <button
                    key={m.name}
                    type="button"
                    role="radio"
                    aria-checked={m.name === config.model}
                    aria-label={fill(S.ollamaCard, { name: m.name, size: sizeText(m.size) || '?' })}
                    className="rounded-md border p-2 text-left aria-checked:border-primary"
                    onClick={() => setConfig((c) => ({ ...c, model: m.name }))}
                  >
                    <span className="font-medium">{m.name}</span> <span className="text-xs text-muted-foreground">{sizeText(m.size)}</span>
                    {pulls?.isDownloading(m.name) && <PullProgress percent={percentOf(m.name)} />}
                  </button>
                ))}
              </div>
            </>
          )}
        </div>
      )}
    </div>
  );
}

function PullProgress({ percent }: { percent: number }) {
  return (
    <span className="mt-1 flex items-center gap-2 text-xs text-muted-foreground" data-testid="pull-progress">
      <span>{S.pullDownloading}</span>
      <span className="h-1 flex-1 overflow-hidden rounded-full bg-muted">
        <span className="block h-full bg-primary" style={{ width: `${percent}%` }} />
      </span>
      <span>{fill(S.pullPercent, { percent })}</span>
    </span>
  );
}
