// Pulls from a local model server: progress per model, and one notice when a pull ends.
import { createContext, useCallback, useContext, useMemo, useState, type ReactNode } from 'react';
import { useBackendEvent } from '@/bridge/useBackendEvent';
import { fill } from '@/lib/text';
import { downloadStrings as S } from '@/strings/downloads';
import { notify } from '@/ui/toast';

export interface OllamaDownloads {
  progress: Record<string, number>;
  downloading: ReadonlySet<string>;
  isDownloading(name: string): boolean;
  getProgress(name: string): number | undefined;
}

const OllamaDownloadContext = createContext<OllamaDownloads | null>(null);

export function OllamaDownloadProvider({ children }: { children: ReactNode }) {
  const [progress, setProgress] = useState<Record<string, number>>({});
  const [downloading, setDownloading] = useState<ReadonlySet<string>>(new Set());
  const forget = useCallback((name: string) => {
    setProgress(({ [name]: _, ...rest }) => rest);
    setDownloading((s) => {
      const next = new Set(s);
      next.delete(name);
      return next;
    });
  }, []);

  useBackendEvent<{ modelName?: string; progress?: number }>('ollama-model-download-progress', (p) => {
    const name = p?.modelName;
    if (!name) return;
    setProgress((all) => ({ ...all, [name]: Number(p.progress ?? 0) }));
    setDownloading((s) => (s.has(name) ? s : new Set(s).add(name)));
  });
  useBackendEvent<{ modelName?: string }>('ollama-model-download-complete', (p) => {
    const name = p?.modelName;
    if (!name) return;
    notify.success(fill(S.downloaded, { label: name }), { description: S.readyToUse, duration: 4_000 });
    forget(name);
  });
  useBackendEvent<{ modelName?: string; error?: string }>('ollama-model-download-error', (p) => {
    const name = p?.modelName;
    if (!name) return;
    notify.error(fill(S.pullFailed, { name }), { description: p.error ?? '', duration: 6_000 });
    forget(name);
  });

  const value = useMemo<OllamaDownloads>(
    () => ({
      progress,
      downloading,
      isDownloading: (name) => downloading.has(name),
      getProgress: (name) => progress[name],
    }),
    [progress, downloading],
  );
  return <OllamaDownloadContext.Provider value={value}>{children}</OllamaDownloadContext.Provider>;
}

/** The tracker, or null where none is mounted (a screen shown on its own). */
export function useOptionalOllamaDownloads(): OllamaDownloads | null {
  return useContext(OllamaDownloadContext);
}

export function useOllamaDownloads(): OllamaDownloads {
  const value = useContext(OllamaDownloadContext);
  if (!value) throw new Error('useOllamaDownloads must be used within an OllamaDownloadProvider');
  return value;
}
