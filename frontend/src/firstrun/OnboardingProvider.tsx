// The first-run flow's state: the step, the permissions, the notebook and the
// two background model downloads. Progress is saved after every change so
// that a flow interrupted by quitting resumes where it was left.

import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { errorText, invoke } from '@/bridge';
import { useBackendEvent } from '@/bridge/useBackendEvent';
import {
  DONE,
  NOTEBOOK,
  PERMISSIONS,
  SPEECH_MODEL,
  SPEECH_MODEL_MB,
  WELCOME,
  installed,
  knownNotesModelSize,
  progressRecord,
  resumeStep,
  waiting,
  type DownloadRecord,
  type OnboardingRecord,
  type Step,
} from './logic';

export type PermissionStatus = 'not_determined' | 'checking' | 'authorized' | 'denied';
export type PermissionKind = 'microphone' | 'systemAudio';
export type DownloadKind = 'transcription' | 'notes';

interface VaultStatus {
  unlocked?: boolean;
}

export interface OnboardingValue {
  ready: boolean;
  step: Step;
  notebookUnlocked: boolean;
  permissions: Record<PermissionKind, PermissionStatus>;
  systemAudioSkipped: boolean;
  selectedModel: string;
  downloads: Record<DownloadKind, DownloadRecord>;
  statusChecked: boolean;
  completing: boolean;
  goNext(): void;
  goPrevious(): void;
  setPermission(kind: PermissionKind, status: PermissionStatus): void;
  setSystemAudioSkipped(skipped: boolean): void;
  retryDownload(kind: DownloadKind): void;
  setNotebookUnlocked(unlocked: boolean): void;
  completeOnboarding(): Promise<void>;
}

const OnboardingContext = createContext<OnboardingValue | null>(null);

interface ProgressPayload {
  modelName?: string;
  model?: string;
  status?: string;
  progress?: number;
  downloaded_mb?: number;
  total_mb?: number;
  error?: string;
}

function onProgress(r: DownloadRecord, p: ProgressPayload): DownloadRecord {
  const totalMb = p.total_mb ? p.total_mb : r.totalMb;
  return {
    ...r,
    status: 'downloading',
    progress: typeof p.progress === 'number' ? p.progress : r.progress,
    downloadedMb: typeof p.downloaded_mb === 'number' ? p.downloaded_mb : r.downloadedMb,
    totalMb,
    error: '',
  };
}

export function OnboardingProvider({ children }: { children: ReactNode }) {
  const [ready, setReady] = useState(false);
  const [step, setStep] = useState<Step>(WELCOME);
  const [notebookUnlocked, setNotebookUnlocked] = useState(false);
  const [permissions, setPermissions] = useState<Record<PermissionKind, PermissionStatus>>({
    microphone: 'not_determined',
    systemAudio: 'not_determined',
  });
  const [systemAudioSkipped, setSystemAudioSkipped] = useState(false);
  const [selectedModel, setSelectedModel] = useState('');
  const [savedModel, setSavedModel] = useState('');
  const [speech, setSpeech] = useState<DownloadRecord>(waiting(SPEECH_MODEL_MB));
  const [notes, setNotes] = useState<DownloadRecord>(waiting(0));
  const [statusChecked, setStatusChecked] = useState(false);
  const [completing, setCompleting] = useState(false);
  const alive = useRef(true);
  const selectedRef = useRef('');
  selectedRef.current = selectedModel;
  const savedRef = useRef('');
  savedRef.current = savedModel;

  const checkNotesModel = useCallback(async (saved: string) => {
    try {
      const recommended = await invoke<string>('builtin_ai_get_recommended_model');
      const candidate = saved || recommended;
      const isReady = await invoke<boolean>('builtin_ai_is_model_ready', { modelName: candidate, refresh: true });
      if (!alive.current) return;
      const selected = saved || recommended || '';
      const downloaded = selected !== '' && isReady === true;
      setSelectedModel(selected);
      setNotes((r) => {
        const total = r.totalMb || knownNotesModelSize(selected);
        if (downloaded) return installed(total);
        return { ...r, status: r.status === 'error' ? 'waiting' : r.status, error: '', totalMb: total };
      });
    } catch (e) {
      if (alive.current) setNotes((r) => ({ ...r, status: 'error', error: errorText(e) }));
    }
  }, []);

  useEffect(() => {
    alive.current = true;
    (async () => {
      const [record, vault] = await Promise.allSettled([
        invoke<Partial<OnboardingRecord> | null>('get_onboarding_status'),
        invoke<VaultStatus>('confidential_vault_status'),
      ]);
      if (!alive.current) return;
      const saved = record.status === 'fulfilled' ? (record.value ?? null) : null;
      const unlocked = vault.status === 'fulfilled' && vault.value?.unlocked === true;
      const savedNotesModel = saved?.model_status?.selected_summary_model ?? '';
      setStep(resumeStep(saved, unlocked));
      setNotebookUnlocked(unlocked);
      setSystemAudioSkipped(saved?.system_audio_skipped === true);
      setSavedModel(savedNotesModel);
      setReady(true);

      await checkNotesModel(savedNotesModel);
      try {
        await invoke('parakeet_init');
        const present = await invoke<boolean>('parakeet_has_available_models');
        if (alive.current && present === true) setSpeech((r) => installed(r.totalMb));
      } catch (e) {
        console.warn('[first run] could not check the speech model', errorText(e));
      }
      if (alive.current) setStatusChecked(true);
    })();
    return () => {
      alive.current = false;
    };
  }, [checkNotesModel]);

  const startDownload = useCallback((kind: DownloadKind, command: string, args: Record<string, unknown>) => {
    const set = kind === 'transcription' ? setSpeech : setNotes;
    set((r) => ({ ...r, status: 'downloading', error: '' }));
    invoke(command, args).catch((e) => {
      const text = errorText(e);
      if (text.includes('already in progress')) return;
      if (alive.current) set((r) => ({ ...r, status: 'error', error: text }));
    });
  }, []);

  // Downloads run in the background from the moment the user leaves the welcome,
  // and start again whenever a record falls back to waiting.
  useEffect(() => {
    if (!ready || !statusChecked || step === WELCOME) return;
    if (speech.status === 'waiting') startDownload('transcription', 'parakeet_download_model', { modelName: SPEECH_MODEL });
    if (notes.status === 'waiting' && selectedModel) startDownload('notes', 'builtin_ai_download_model', { modelName: selectedModel });
  }, [ready, statusChecked, step, speech.status, notes.status, selectedModel, startDownload]);

  useBackendEvent<ProgressPayload>('parakeet-model-download-progress', (p) => {
    if (p?.modelName !== SPEECH_MODEL) return;
    setSpeech((r) => {
      const totalMb = p.total_mb ? p.total_mb : r.totalMb;
      if (p.status === 'cancelled') return { ...waiting(r.totalMb) };
      if (p.status === 'completed') return installed(totalMb);
      return onProgress(r, p);
    });
  });
  useBackendEvent<ProgressPayload>('parakeet-model-download-complete', (p) => {
    if (p?.modelName === SPEECH_MODEL) setSpeech((r) => installed(r.totalMb));
  });
  useBackendEvent<ProgressPayload>('parakeet-model-download-error', (p) => {
    if (p?.modelName === SPEECH_MODEL) setSpeech((r) => ({ ...r, status: 'error', error: p.error ?? '' }));
  });
  useBackendEvent<ProgressPayload>('builtin-ai-download-progress', (p) => {
    if (!p || !selectedRef.current || p.model !== selectedRef.current) return;
    setNotes((r) => {
      const totalMb = p.total_mb ? p.total_mb : r.totalMb;
      if (p.status === 'completed' || (typeof p.progress === 'number' && p.progress >= 100)) return installed(totalMb);
      if (p.status === 'error') return { ...r, totalMb, status: 'error', error: p.error ?? '' };
      if (p.status === 'cancelled') return { ...waiting(totalMb) };
      return onProgress(r, p);
    });
  });

  // Every change of what the flow would resume with is saved; a failure only logs.
  const speechInstalled = speech.status === 'installed';
  const notesInstalled = notes.status === 'installed';
  const latest = useRef({ speech, notes });
  latest.current = { speech, notes };
  useEffect(() => {
    if (!ready || !statusChecked || completing) return;
    const status = progressRecord({
      step,
      speech: latest.current.speech,
      notes: latest.current.notes,
      selectedModel,
      savedModel: savedRef.current,
      systemAudioSkipped,
      now: new Date(),
    });
    invoke('save_onboarding_status_cmd', { status }).catch((e) => console.warn('[first run] could not save progress', errorText(e)));
  }, [ready, statusChecked, completing, step, speechInstalled, notesInstalled, selectedModel, systemAudioSkipped]);

  const goNext = useCallback(() => {
    setStep((s) => {
      if (s === PERMISSIONS && notebookUnlocked) return DONE;
      return Math.min(DONE, s + 1) as Step;
    });
  }, [notebookUnlocked]);
  const goPrevious = useCallback(() => setStep((s) => Math.max(WELCOME, s - 1) as Step), []);

  const setPermission = useCallback((kind: PermissionKind, status: PermissionStatus) => {
    setPermissions((p) => ({ ...p, [kind]: status }));
  }, []);

  const retryDownload = useCallback(
    (kind: DownloadKind) => {
      if (kind === 'transcription') {
        startDownload('transcription', 'parakeet_retry_download', { modelName: SPEECH_MODEL });
      } else if (selectedRef.current) {
        startDownload('notes', 'builtin_ai_download_model', { modelName: selectedRef.current });
      } else {
        void checkNotesModel(savedRef.current);
      }
    },
    [startDownload, checkNotesModel],
  );

  const completeOnboarding = useCallback(async () => {
    setCompleting(true);
    try {
      const model = selectedRef.current || savedRef.current || (await invoke<string>('builtin_ai_get_recommended_model'));
      await invoke('complete_onboarding', { model });
    } catch (e) {
      if (alive.current) setCompleting(false);
      throw e;
    }
  }, []);

  const value = useMemo<OnboardingValue>(
    () => ({
      ready,
      step,
      notebookUnlocked,
      permissions,
      systemAudioSkipped,
      selectedModel,
      downloads: { transcription: speech, notes },
      statusChecked,
      completing,
      goNext,
      goPrevious,
      setPermission,
      setSystemAudioSkipped,
      retryDownload,
      setNotebookUnlocked,
      completeOnboarding,
    }),
    [ready, step, notebookUnlocked, permissions, systemAudioSkipped, selectedModel, speech, notes, statusChecked, completing, goNext, goPrevious, setPermission, retryDownload, completeOnboarding],
  );

  return <OnboardingContext.Provider value={value}>{children}</OnboardingContext.Provider>;
}

export function useOnboarding(): OnboardingValue {
  const value = useContext(OnboardingContext);
  if (!value) throw new Error('useOnboarding must be used within an OnboardingProvider');
  return value;
}

export { NOTEBOOK };
