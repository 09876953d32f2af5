// One persistent notice per model download, with cancel and retry. Late
// progress events after a cancel or an end are silenced for a while so that
// they cannot bring a finished download's notice back.

import { Download } from 'lucide-react';
import { errorText, invoke } from '@/bridge';
import { useBackendEvent } from '@/bridge/useBackendEvent';
import { WINDOW_EVENTS } from '@/lib/storageKeys';
import { fill } from '@/lib/text';
import { downloadStrings as S } from '@/strings/downloads';
import { notify } from '@/ui/toast';
import {
  classifyDownloadError,
  modelLabel,
  notesModelTotal,
  PARAKEET_DEFAULT_TOTAL_MB,
  sizeText,
  unitOf,
  WHISPER_SIZES_MB,
  type DownloadKind,
} from './models';

export const CANCELLING_QUIET_MS = 15_000;
export const SETTLED_QUIET_MS = 2_000;

const COMMANDS: Record<DownloadKind, { cancel: string; retry: string }> = {
  parakeet: { cancel: 'parakeet_cancel_download', retry: 'parakeet_download_model' },
  whisper: { cancel: 'whisper_cancel_download', retry: 'whisper_download_model' },
  summary: { cancel: 'builtin_ai_cancel_download', retry: 'builtin_ai_download_model' },
};

const settle = new Map<string, { phase: 'cancelling' | 'settled'; at: number }>();

export const noticeId = (model: string) => `download-${model}`;

function quiet(model: string): boolean {
  const entry = settle.get(model);
  if (!entry) return false;
  const limit = entry.phase === 'cancelling' ? CANCELLING_QUIET_MS : SETTLED_QUIET_MS;
  if (Date.now() - entry.at < limit) return true;
  settle.delete(model);
  return false;
}

const mark = (model: string, phase: 'cancelling' | 'settled') => settle.set(model, { phase, at: Date.now() });

export const downloadNotices = {
  cancelling(kind: DownloadKind, model: string) {
    mark(model, 'cancelling');
    notify.info(fill(S.cancelling, { label: modelLabel(kind, model) }), { id: noticeId(model), duration: 10_000 });
  },
  cancelFailed(kind: DownloadKind, model: string, error: unknown) {
    settle.delete(model);
    notify.error(fill(S.cancelFailed, { label: modelLabel(kind, model) }), {
      id: noticeId(model),
      description: errorText(error),
      duration: 6_000,
    });
  },
  cancelled(kind: DownloadKind, model: string) {
    mark(model, 'settled');
    notify.info(fill(S.cancelled, { label: modelLabel(kind, model) }), { id: noticeId(model) });
  },
  downloaded(kind: DownloadKind, model: string) {
    mark(model, 'settled');
    notify.success(fill(S.downloaded, { label: modelLabel(kind, model) }), { id: noticeId(model), description: S.readyToUse });
  },
  failed(kind: DownloadKind, model: string, error: string) {
    mark(model, 'settled');
    notify.error(fill(S.failed, { label: modelLabel(kind, model) }), {
      id: noticeId(model),
      description: classifyDownloadError(error),
      duration: 10_000,
      action: {
        label: S.retry,
        onClick: () => {
          settle.delete(model);
          invoke(COMMANDS[kind].retry, { modelName: model }).catch((e) => {
            const text = errorText(e);
            if (!text.startsWith('CANCELLED:')) downloadNotices.failed(kind, model, text);
          });
        },
      },
    });
  },
  progress(kind: DownloadKind, model: string, fraction: number, done?: number, total?: number) {
    if (quiet(model)) return;
    const unit = unitOf(kind);
    const label =
      typeof total === 'number' && total > 0
        ? `${sizeText(done ?? 0, unit)}${S.of}${sizeText(total, unit)}`
        : `${Math.round(100 * fraction)}%`;
    const title = fill(S.downloading, { label: modelLabel(kind, model) });
    notify.sticky.info(title, {
      id: noticeId(model),
      progress: { value: fraction, label, ariaLabel: title },
      icon: <Download className="size-4" aria-hidden />,
      action: { label: S.cancel, onClick: () => void cancelDownload(kind, model) },
    });
  },
};

async function cancelDownload(kind: DownloadKind, model: string) {
  downloadNotices.cancelling(kind, model);
  if (kind === 'whisper') window.dispatchEvent(new CustomEvent(WINDOW_EVENTS.whisperDownloadCancelRequested, { detail: model }));
  try {
    const answer = await invoke<unknown>(COMMANDS[kind].cancel, { modelName: model });
    if (kind === 'whisper' && answer === 'cancelled') downloadNotices.cancelled(kind, model);
  } catch (error) {
    downloadNotices.cancelFailed(kind, model, error);
  }
}

interface SpeechProgress {
  modelName?: string;
  progress?: number;
  downloaded_mb?: number;
  total_mb?: number;
  status?: string;
}
interface NamedError {
  modelName?: string;
  error?: string;
}
interface NotesProgress {
  model?: string;
  progress?: number;
  downloaded_mb?: number;
  total_mb?: number;
  status?: string;
  error?: string | null;
}

const fraction = (p: number | undefined) => (typeof p === 'number' && Number.isFinite(p) ? p / 100 : 0);

/** The download listeners; mounted once in the application. */
export function DownloadNotices() {
  useBackendEvent<SpeechProgress>('parakeet-model-download-progress', (p) => {
    const model = p?.modelName;
    if (!model) return;
    if (p.status === 'cancelled') downloadNotices.cancelled('parakeet', model);
    else if (p.status === 'completed') downloadNotices.downloaded('parakeet', model);
    else downloadNotices.progress('parakeet', model, fraction(p.progress), p.downloaded_mb ?? 0, p.total_mb ?? PARAKEET_DEFAULT_TOTAL_MB);
  });
  useBackendEvent<NamedError>('parakeet-model-download-complete', (p) => p?.modelName && downloadNotices.downloaded('parakeet', p.modelName));
  useBackendEvent<NamedError>('parakeet-model-download-error', (p) => p?.modelName && downloadNotices.failed('parakeet', p.modelName, p.error ?? ''));

  useBackendEvent<SpeechProgress>('model-download-progress', (p) => {
    const model = p?.modelName;
    if (!model) return;
    const f = fraction(p.progress);
    const total = Object.hasOwn(WHISPER_SIZES_MB, model) ? WHISPER_SIZES_MB[model] : 0;
    downloadNotices.progress('whisper', model, f, f * total, total);
  });
  useBackendEvent<NamedError>('model-download-complete', (p) => p?.modelName && downloadNotices.downloaded('whisper', p.modelName));
  useBackendEvent<NamedError>('model-download-error', (p) => p?.modelName && downloadNotices.failed('whisper', p.modelName, p.error ?? ''));

  useBackendEvent<NotesProgress>('builtin-ai-download-progress', (p) => {
    const model = p?.model;
    if (!model) return;
    if (p.status === 'completed') downloadNotices.downloaded('summary', model);
    else if (p.status === 'cancelled') downloadNotices.cancelled('summary', model);
    else if (p.status === 'error') downloadNotices.failed('summary', model, p.error || S.downloadFailed);
    else downloadNotices.progress('summary', model, fraction(p.progress), p.downloaded_mb ?? 0, notesModelTotal(model, p.total_mb));
  });
  return null;
}
