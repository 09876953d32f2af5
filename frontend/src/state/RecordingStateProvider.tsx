// Session status holder. Contract: mirrors the back end's session (one read
// at mount, the recording-* events, and a 500 ms poll of get_recording_state
// while a session records) and carries the front end's own session status
// (`SessionStatus`), moved by the home page's session control through
// `setStatus` / `setCompletedMeetingId`. It also raises the microphone
// recovery notices on every page. Read it with `useRecordingState()`.

import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { Mic } from 'lucide-react';
import { useBackendEvent } from '@/bridge/useBackendEvent';
import { sessionStateStrings as t } from '@/strings/sessionState';
import { notify } from '@/ui/toast';
import { recordingService, type BackendRecordingState, type MicDevicePayload, type MicSwapFailedPayload } from './recordingService';

export type SessionStatus = 'idle' | 'starting' | 'recording' | 'stopping' | 'processing' | 'saving' | 'completed' | 'error';

/** A new session may begin only from these. */
export function isStartableStatus(status: SessionStatus): boolean {
  return status === 'idle' || status === 'error';
}

export const RECORDING_POLL_MS = 500;

export interface RecordingState {
  isRecording: boolean;
  isPaused: boolean;
  isActive: boolean;
  recordingDuration: number | null;
  activeDuration: number | null;
  status: SessionStatus;
  completedMeetingId: string | null;
}

export interface RecordingStateValue extends RecordingState {
  isStopping: boolean;
  isProcessing: boolean;
  isSaving: boolean;
  isStartingRecording: boolean;
  setStatus(status: SessionStatus): void;
  setCompletedMeetingId(id: string | null): void;
}

export const INITIAL_RECORDING_STATE: RecordingState = {
  isRecording: false,
  isPaused: false,
  isActive: false,
  recordingDuration: null,
  activeDuration: null,
  status: 'idle',
  completedMeetingId: null,
};

/** The five fields a back-end read copies; the status is the front end's own. */
export function fromBackend(state: RecordingState, r: BackendRecordingState): RecordingState {
  return {
    ...state,
    isRecording: r.is_recording === true,
    isPaused: r.is_paused === true,
    isActive: r.is_active === true,
    recordingDuration: r.recording_duration ?? null,
    activeDuration: r.active_duration ?? null,
  };
}

export function onStarting(status: SessionStatus): SessionStatus {
  return status === 'recording' ? status : 'starting';
}

export function onStopped(status: SessionStatus): SessionStatus {
  return status === 'stopping' || status === 'processing' || status === 'saving' ? status : 'stopping';
}

const RecordingStateContext = createContext<RecordingStateValue | null>(null);

export function RecordingStateProvider({ children }: { children: ReactNode }) {
  const [state, setState] = useState<RecordingState>(INITIAL_RECORDING_STATE);
  const poll = useRef<ReturnType<typeof setInterval> | null>(null);
  const alive = useRef(true);
  const recordingNow = useRef(false);
  recordingNow.current = state.isRecording;

  const read = useCallback(async () => {
    try {
      const r = await recordingService.getRecordingState();
      if (alive.current && r) setState((s) => fromBackend(s, r));
      return r;
    } catch (error) {
      console.error('[recording] could not read the session state', error);
      return null;
    }
  }, []);

  const stopPolling = useCallback(() => {
    if (poll.current !== null) clearInterval(poll.current);
    poll.current = null;
  }, []);

  const startPolling = useCallback(() => {
    stopPolling();
    poll.current = setInterval(() => void read(), RECORDING_POLL_MS);
  }, [read, stopPolling]);

  useEffect(() => {
    alive.current = true;
    // After a reload during a session the clock must keep moving, so a live
    // session found at mount is polled as if it had just started.
    void read().then((r) => {
      if (alive.current && r?.is_recording && poll.current === null) startPolling();
    });
    return () => {
      alive.current = false;
      stopPolling();
    };
  }, [read, startPolling, stopPolling]);

  useBackendEvent('recording-started', () => {
    setState((s) => ({ ...s, isRecording: true, isPaused: false, isActive: true, status: 'recording' }));
    startPolling();
  });
  useBackendEvent('recording-starting', () => {
    setState((s) => ({ ...s, status: onStarting(s.status) }));
  });
  useBackendEvent('recording-stopped', () => {
    stopPolling();
    setState((s) => ({
      ...s,
      status: onStopped(s.status),
      isRecording: false,
      isPaused: false,
      isActive: false,
      recordingDuration: null,
      activeDuration: null,
    }));
  });
  useBackendEvent('recording-paused', () => setState((s) => ({ ...s, isPaused: true, isActive: false })));
  useBackendEvent('recording-resumed', () => setState((s) => ({ ...s, isPaused: false, isActive: true })));

  useBackendEvent<MicDevicePayload>('mic-device-switched', (p) => {
    notify.info(t.micSwitched(p?.device_name ?? ''), { description: t.micSwitchedDetail, duration: 6_000, icon: <Mic className="size-4" aria-hidden /> });
  });
  useBackendEvent<MicSwapFailedPayload>('mic-swap-failed', (p) => {
    if (!recordingNow.current) return;
    notify.error(t.micSwapFailed(p?.device_name ?? '', p?.error ?? ''), { duration: 8_000 });
  });
  useBackendEvent('mic-unavailable', () => {
    notify.error(t.micUnavailable, { duration: 8_000 });
  });
  useBackendEvent<MicDevicePayload>('mic-recovery-exhausted', (p) => {
    if (!recordingNow.current) return;
    notify.error(t.micRecoveryExhausted(p?.device_name ?? ''), { duration: 10_000 });
  });

  const setStatus = useCallback((status: SessionStatus) => setState((s) => ({ ...s, status })), []);
  const setCompletedMeetingId = useCallback((id: string | null) => setState((s) => ({ ...s, completedMeetingId: id })), []);

  const value = useMemo<RecordingStateValue>(
    () => ({
      ...state,
      isStopping: state.status === 'stopping',
      isProcessing: state.status === 'processing',
      isSaving: state.status === 'saving',
      isStartingRecording: state.status === 'starting',
      setStatus,
      setCompletedMeetingId,
    }),
    [state, setStatus, setCompletedMeetingId],
  );

  return <RecordingStateContext.Provider value={value}>{children}</RecordingStateContext.Provider>;
}

export function useRecordingState(): RecordingStateValue {
  const value = useContext(RecordingStateContext);
  if (!value) throw new Error('useRecordingState must be used within a RecordingStateProvider');
  return value;
}
