// Pure rules of the notes model choice.

import { LOCAL_KEYS } from '@/lib/storageKeys';
import { fill, notesModelStrings as S } from '@/strings/notesModel';

export interface BuiltinModel {
  name: string;
  display_name?: string | null;
  description?: string | null;
  context_size?: number | null;
  size_mb?: number | null;
  status?: { type?: string; progress?: number; file_size?: number; expected_min_size?: number } | null;
}

export interface CloudModel {
  id: string;
  displayName?: string | null;
  contextLength?: number | null;
  inputPrice?: number | null;
  outputPrice?: number | null;
  suggestion?: { label?: string; reason?: string } | null;
}

export type RowStatus =
  | { kind: 'Available' }
  | { kind: 'Missing' }
  | { kind: 'Downloading'; progress: number }
  | { kind: 'Corrupted'; file_size?: number; expected_min_size?: number }
  | { kind: 'Error'; text: string };

export function readProviderModelMap(): Record<string, string> {
  try {
    const parsed: unknown = JSON.parse(window.localStorage.getItem(LOCAL_KEYS.providerModelMap) ?? '{}');
    if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) {
      return Object.fromEntries(Object.entries(parsed).filter(([, v]) => typeof v === 'string')) as Record<string, string>;
    }
  } catch {
    /* a damaged map reads as empty */
  }
  return {};
}

export function rememberProviderModel(provider: string, model: string) {
  if (!provider || !model) return;
  try {
    window.localStorage.setItem(LOCAL_KEYS.providerModelMap, JSON.stringify({ ...readProviderModelMap(), [provider]: model }));
  } catch {
    /* best effort */
  }
}

/**
 * When a provider's list no longer holds the configured model, the model
 * last chosen for that provider, if the list holds it; else none.
 */
export function rememberedPick(provider: string, current: string, list: readonly string[]): string | null {
  if (list.length === 0 || list.includes(current)) return null;
  const remembered = readProviderModelMap()[provider];
  return remembered && list.includes(remembered) ? remembered : null;
}

export function readNearaiDefault(): string | null {
  try {
    return window.localStorage.getItem(LOCAL_KEYS.nearaiDefaultModel);
  } catch {
    return null;
  }
}

export function writeNearaiDefault(model: string) {
  try {
    window.localStorage.setItem(LOCAL_KEYS.nearaiDefaultModel, model);
  } catch {
    /* ignored */
  }
}

export const recommendedModel = (models: CloudModel[]) => models.find((m) => m.suggestion?.label === S.recommended);

/** The stored default when listed, else the recommended model, else the first, else "". */
export function defaultCloudPick(models: CloudModel[], stored: string | null = readNearaiDefault()): string {
  if (stored && models.some((m) => m.id === stored)) return stored;
  return recommendedModel(models)?.id ?? models[0]?.id ?? '';
}

export function contextSize(length: number): string {
  return length >= 1_000_000 ? `${Math.round(length / 1048576)}M` : `${Math.round(length / 1024)}K`;
}

export function cloudModelDetails(m: CloudModel): string {
  const parts: string[] = [];
  if (typeof m.contextLength === 'number') parts.push(fill(S.context, { size: contextSize(m.contextLength) }));
  if (typeof m.inputPrice === 'number' && typeof m.outputPrice === 'number') {
    parts.push(fill(S.prices, { input: m.inputPrice.toFixed(2), output: m.outputPrice.toFixed(2) }));
  }
  return parts.join(S.separator);
}

/** "1.5 GB" from 1,024 MB up, else whole MB; a non-breaking space before the unit. */
export function formatSize(mb: number): string {
  return mb >= 1024 ? `${(mb / 1024).toFixed(1)}\u00a0GB` : `${Math.round(mb)}\u00a0MB`;
}

export function builtinRowStatus(m: BuiltinModel, marked: boolean, eventProgress: number | undefined, failed: boolean): RowStatus {
  const type = failed ? 'error' : m.status?.type;
  if (marked || type === 'downloading') return { kind: 'Downloading', progress: eventProgress ?? m.status?.progress ?? 0 };
  if (type === 'available') return { kind: 'Available' };
  if (type === 'corrupted') return { kind: 'Corrupted', file_size: m.status?.file_size, expected_min_size: m.status?.expected_min_size };
  if (type === 'error') return { kind: 'Error', text: S.notFinished };
  return { kind: 'Missing' };
}

export function builtinDescription(m: BuiltinModel, locale?: string): string {
  const parts: string[] = [];
  if (m.description) parts.push(m.description);
  if (typeof m.context_size === 'number') parts.push(fill(S.tokenContext, { count: m.context_size.toLocaleString(locale) }));
  return parts.join(S.separator);
}

/** Failed-download notice description from the error text. */
export function downloadFailureText(error: string): string {
  const e = error.toLowerCase();
  if (['network', 'connection', 'timeout', 'failed to start download'].some((w) => e.includes(w))) return S.networkError;
  if (e.includes('status:') || e.includes('http')) return S.serverError;
  if (['disk', 'write', 'file'].some((w) => e.includes(w))) return S.storageError;
  if (e.includes('invalid') || e.includes('validation')) return S.validationError;
  return error;
}
