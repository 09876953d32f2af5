import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText } from '@/bridge';
import { sessionStore } from '@/lib/storage';
import { SESSION_KEYS, WINDOW_EVENTS } from '@/lib/storageKeys';
import { useSidebar } from '@/sidebar/SidebarProvider';
import { useConfig } from '@/state/ConfigProvider';
import { recordingService } from '@/state/recordingService';
import { isStartableStatus, useRecordingState } from '@/state/RecordingStateProvider';
import { useTranscripts } from '@/state/TranscriptProvider';
import { homeStrings as S } from '@/strings/home';
import { notify } from '@/ui/toast';
import { showParticipantNotice } from './participantNoticeToast';
import { checkModelReadiness } from './readiness';
import { useSessionControl } from './SessionControlProvider';
import { classifyStartFailure, startTitle } from './sessionLogic';
import { typedTitle } from './typedTitle';

const READINESS_NOTICE_MS = 5_000;

/**
 * Starting a session from the form, on arrival (the tray's `autoStartRecording`)
 * and from the sidebar. One start at a time: a start-in-progress mark, an
 * auto-start flag and the status (only "idle" or "error" may start).
 */
export function useSessionStart({ openModelSelector }: { openModelSelector(): void }) {
  const { status, setStatus } = useRecordingState();
  const { setMeetingTitle, clearTranscripts } = useTranscripts();
  const { selectedDevices } = useConfig();
  const { setIsMeetingActive } = useSidebar();
  const { started, setStarted } = useSessionControl();
  const [autoStarting, setAutoStarting] = useState(false);
  const inProgress = useRef(false);
  const autoRef = useRef(false);
  const latest = useRef({ status, selectedDevices, started });
  latest.current = { status, selectedDevices, started };

  const ready = useCallback(async (): Promise<boolean> => {
    const readiness = await checkModelReadiness();
    if (readiness === 'ready') return true;
    if (readiness === 'downloading') {
      notify.info(S.downloadInProgress, { description: S.downloadInProgressDescription, duration: READINESS_NOTICE_MS });
    } else {
      notify.error(S.modelNotReady, { description: S.modelNotReadyDescription, duration: READINESS_NOTICE_MS });
      openModelSelector();
    }
    setStatus('idle');
    return false;
  }, [openModelSelector, setStatus]);

  const onStarted = useCallback(() => {
    setStarted(true);
    clearTranscripts();
    setIsMeetingActive(true);
    void showParticipantNotice();
  }, [setStarted, clearTranscripts, setIsMeetingActive]);

  /** The form's start; resolves once the start has succeeded or failed. */
  const handleRecordingStart = useCallback(
    async (typed: string) => {
      if (inProgress.current || !isStartableStatus(latest.current.status)) return;
      inProgress.current = true;
      try {
        if (!(await ready())) return;
        const title = startTitle(typed, new Date());
        setMeetingTitle(title);
        setStatus('starting');
        try {
          await recordingService.startRecordingWithDevices(latest.current.selectedDevices, title);
          onStarted();
        } catch (error) {
          const text = errorText(error);
          const kind = classifyStartFailure(text);
          if (kind === 'already-running') {
            setStatus('recording');
            return;
          }
          setStatus('error');
          setStarted(false);
          if (kind === 'init-failed') return;
          if (kind === 'timed-out') notify.error(S.startTimedOut);
          notify.error(S.startFailed, { description: text });
        }
      } finally {
        inProgress.current = false;
      }
    },
    [ready, setMeetingTitle, setStatus, onStarted, setStarted],
  );

  // On arrival and from the sidebar: a failure blocks with an alert, as nothing on the page asked for it.
  const autoStart = useCallback(async () => {
    autoRef.current = true;
    setAutoStarting(true);
    inProgress.current = true;
    try {
      if (!(await ready())) return;
      const title = startTitle(typedTitle.get(), new Date());
      setStatus('starting');
      try {
        await recordingService.startRecordingWithDevices(latest.current.selectedDevices, title);
        onStarted();
        setMeetingTitle(title);
      } catch (error) {
        const text = errorText(error);
        const kind = classifyStartFailure(text);
        if (kind === 'already-running') {
          setStatus('recording');
          return;
        }
        setStatus('error');
        setStarted(false);
        if (kind !== 'init-failed') window.alert(`${S.autoStartFailed}\n\n${text}`);
      }
    } finally {
      inProgress.current = false;
      autoRef.current = false;
      setAutoStarting(false);
    }
  }, [ready, setStatus, onStarted, setMeetingTitle, setStarted]);

  useEffect(() => {
    if (sessionStore.get(SESSION_KEYS.autoStartRecording) !== 'true') return;
    if (!isStartableStatus(status)) {
      sessionStore.remove(SESSION_KEYS.autoStartRecording);
      return;
    }
    if (started || autoRef.current || inProgress.current) return;
    // Removed before starting, so a reload cannot start a second session.
    sessionStore.remove(SESSION_KEYS.autoStartRecording);
    void autoStart();
  }, [started, autoStarting, selectedDevices, status, autoStart]);

  useEffect(() => {
    const onSidebarStart = () => {
      const { started: s, status: st } = latest.current;
      if (s || autoRef.current || inProgress.current || !isStartableStatus(st)) return;
      void autoStart();
    };
    window.addEventListener(WINDOW_EVENTS.startRecordingFromSidebar, onSidebarStart);
    return () => window.removeEventListener(WINDOW_EVENTS.startRecordingFromSidebar, onSidebarStart);
  }, [autoStart]);

  return { handleRecordingStart };
}
