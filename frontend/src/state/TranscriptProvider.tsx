// Live session record. Contract: `sessionStats` (counts only, never text)
// from "session-progress", `processing` from "speech-processing", and the
// running session's `meetingTitle`; re-read from the back end whenever a
// session is found recording (also after a reload). Must sit inside
// `RecordingStateProvider`. Read it with `useTranscripts()`.

import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { invoke } from '@/bridge';
import { useBackendEvent } from '@/bridge/useBackendEvent';
import { sessionStateStrings } from '@/strings/sessionState';
import { recordingService } from './recordingService';
import { useRecordingState } from './RecordingStateProvider';
import { EMPTY_SESSION_STATS, type SessionStats } from './types';

export interface TranscriptValue {
  sessionStats: SessionStats;
  processing: boolean;
  meetingTitle: string;
  setMeetingTitle(title: string): void;
  clearTranscripts(): void;
}

const TranscriptContext = createContext<TranscriptValue | null>(null);

export function TranscriptProvider({ children }: { children: ReactNode }) {
  const { isRecording } = useRecordingState();
  const [sessionStats, setSessionStats] = useState<SessionStats>(EMPTY_SESSION_STATS);
  const [processing, setProcessing] = useState(false);
  const [meetingTitle, setMeetingTitle] = useState<string>(sessionStateStrings.initialMeetingTitle);
  const recordingNow = useRef(isRecording);
  recordingNow.current = isRecording;

  useBackendEvent<SessionStats>('session-progress', (stats) => {
    if (stats) setSessionStats(stats);
  });
  useBackendEvent<boolean>('speech-processing', (busy) => setProcessing(busy === true));
  useBackendEvent('recording-started', () => {
    recordingService.getRecordingMeetingName().then(
      (name) => {
        if (name) setMeetingTitle(name);
      },
      (error) => console.warn('[transcript] could not read the session title', error),
    );
  });

  useEffect(() => {
    if (!isRecording) return;
    let current = true;
    Promise.all([invoke<SessionStats>('confidential_get_session_stats'), recordingService.getRecordingMeetingName()]).then(
      ([stats, name]) => {
        // A session that ended meanwhile must not get its numbers back.
        if (!current || !recordingNow.current) return;
        if (stats) setSessionStats(stats);
        if (name) setMeetingTitle(name);
      },
      (error) => console.warn('[transcript] could not read the running session', error),
    );
    return () => {
      current = false;
    };
  }, [isRecording]);

  const clearTranscripts = useCallback(() => {
    setSessionStats(EMPTY_SESSION_STATS);
    setProcessing(false);
  }, []);

  const value = useMemo<TranscriptValue>(
    () => ({ sessionStats, processing, meetingTitle, setMeetingTitle, clearTranscripts }),
    [sessionStats, processing, meetingTitle, clearTranscripts],
  );
  return <TranscriptContext.Provider value={value}>{children}</TranscriptContext.Provider>;
}

export function useTranscripts(): TranscriptValue {
  const value = useContext(TranscriptContext);
  if (!value) throw new Error('useTranscripts must be used within a TranscriptProvider');
  return value;
}
