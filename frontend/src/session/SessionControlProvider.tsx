// What happens after a session stops, wherever it was stopped from (the home
// page's End session, the tray, a discarded session): finalise the meeting
// record and hand it to the Session complete card, or say why not. It also
// holds the home page's started flag, so a stop from the tray clears it too.

import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useLocation, useNavigate } from 'react-router';
import { errorText, invoke } from '@/bridge';
import { useBackendEvent } from '@/bridge/useBackendEvent';
import { setStopCompletion } from '@/shell/stopCompletion';
import { useSidebar } from '@/sidebar/SidebarProvider';
import { useRecordingState } from '@/state/RecordingStateProvider';
import { useTranscripts } from '@/state/TranscriptProvider';
import { homeStrings as S } from '@/strings/home';
import { notify } from '@/ui/toast';

export interface StopOptions {
  sessionDiscarded?: boolean;
}

export type HandleRecordingStop = (success?: boolean, options?: StopOptions) => Promise<void>;

declare global {
  interface Window {
    handleRecordingStop?: HandleRecordingStop;
  }
}

interface FinalizeResult {
  meeting_id?: string | null;
  stats?: { segment_count?: number } | null;
}

export interface SessionControlValue {
  /** Set between a start command's success and the back end's "recording-started"; cleared when the completion begins. */
  started: boolean;
  setStarted(on: boolean): void;
  handleRecordingStop: HandleRecordingStop;
  /** The finished session is dealt with (notes started or discarded): back to the form. */
  releaseSession(): void;
}

const NOTICE_FINALISE = 'session-finalise-failed';
const NOTICE_STOP = 'session-stop-failed';
const DISCARDED_MS = 10_000;

const SessionControlContext = createContext<SessionControlValue | null>(null);

export function SessionControlProvider({ children }: { children: ReactNode }) {
  const { status, setStatus, setCompletedMeetingId } = useRecordingState();
  const { meetingTitle, clearTranscripts } = useTranscripts();
  const { refetchMeetings, setCurrentMeeting, setIsMeetingActive } = useSidebar();
  const navigate = useNavigate();
  const location = useLocation();
  const [started, setStarted] = useState(false);

  const pendingTitle = useRef<string | null>(null);
  const stoppedHandled = useRef<Promise<void>>(Promise.resolve());
  const running = useRef(false);
  /** The last completion left the status "error"; cleared by the next completion or start. */
  const endedInError = useRef(false);
  const latest = useRef({ meetingTitle, status, pathname: location.pathname });
  latest.current = { meetingTitle, status, pathname: location.pathname };

  useBackendEvent<{ meeting_name?: string | null }>('recording-stopped', (p) => {
    // The back end stops a session it discarded after the page has already
    // dealt with it; that late stop must not leave the page "stopping" with
    // nothing left to finish it.
    stoppedHandled.current = Promise.resolve().then(() => {
      if (p?.meeting_name) pendingTitle.current = p.meeting_name;
      if (endedInError.current && !running.current) setStatus('error');
    });
  });

  const completionRef = useRef<HandleRecordingStop>(async () => {});

  const finalise = useCallback(async () => {
    setStatus('saving');
    try {
      const title = pendingTitle.current || latest.current.meetingTitle || S.fallbackTitle;
      const result = await invoke<FinalizeResult | null>('confidential_finalize_session', { meetingTitle: title });
      if (result?.stats?.segment_count === 0) {
        notify.warning(S.noSpeech, { description: S.noSpeechDescription });
        pendingTitle.current = null;
        clearTranscripts();
        setStatus('idle');
        setIsMeetingActive(false);
        return;
      }
      const id = result?.meeting_id;
      if (!id) throw S.noSessionId;
      const fallback = pendingTitle.current || latest.current.meetingTitle || S.fallbackTitle;
      pendingTitle.current = null;
      void refetchMeetings();
      let fetched: string | null = null;
      try {
        fetched = (await invoke<{ title?: string } | null>('api_get_meeting', { meetingId: id }))?.title ?? null;
      } catch (error) {
        console.warn('[session] could not read the new meeting', error);
      }
      setCurrentMeeting({ id, title: fetched || fallback });
      setCompletedMeetingId(id);
      setStatus('completed');
      const path = latest.current.pathname;
      if (path !== '/' && path !== '/index.html') navigate('/');
    } catch (error) {
      setStatus('error');
      endedInError.current = true;
      notify.sticky.error(S.finaliseFailed, {
        id: NOTICE_FINALISE,
        description: S.finaliseFailedDescription,
        action: {
          label: S.retry,
          onClick: () => {
            notify.dismiss(NOTICE_FINALISE);
            void completionRef.current(true);
          },
        },
      });
      console.error('[session] finalising failed', errorText(error));
    }
  }, [setStatus, clearTranscripts, setIsMeetingActive, refetchMeetings, setCurrentMeeting, setCompletedMeetingId, navigate]);

  const handleRecordingStop = useCallback<HandleRecordingStop>(
    async (success = true, options = {}) => {
      await stoppedHandled.current;
      if (running.current) return;
      running.current = true;
      endedInError.current = false;
      try {
        setStatus('stopping');
        setStarted(false);
        setStatus('processing');
        if (success) {
          await finalise();
          return;
        }
        setStatus('error');
        endedInError.current = true;
        if (options.sessionDiscarded) {
          notify.error(S.sessionDiscarded, { description: S.sessionDiscardedProtected, duration: DISCARDED_MS });
          pendingTitle.current = null;
          clearTranscripts();
        } else {
          notify.sticky.error(S.stopFailed, {
            id: NOTICE_STOP,
            description: S.stopFailedDescription,
            action: {
              label: S.retry,
              onClick: () => {
                notify.dismiss(NOTICE_STOP);
                invoke('stop_recording', { args: { save_path: '' } }).then(
                  () => void completionRef.current(true),
                  () => void completionRef.current(false),
                );
              },
            },
          });
        }
        setIsMeetingActive(false);
      } catch (error) {
        console.error('[session] stop completion failed', errorText(error));
        setStatus('error');
        endedInError.current = true;
      } finally {
        running.current = false;
      }
    },
    [finalise, setStatus, clearTranscripts, setIsMeetingActive],
  );
  completionRef.current = handleRecordingStop;

  useEffect(() => {
    const run: HandleRecordingStop = (success, options) => completionRef.current(success, options);
    window.handleRecordingStop = run;
    setStopCompletion((success) => run(success));
    return () => {
      if (window.handleRecordingStop === run) delete window.handleRecordingStop;
      setStopCompletion(null);
    };
  }, []);

  useEffect(() => {
    if (status === 'starting' || status === 'recording') endedInError.current = false;
  }, [status]);

  const releaseSession = useCallback(() => {
    setCompletedMeetingId(null);
    if (latest.current.status === 'completed') {
      clearTranscripts();
      setStatus('idle');
    }
  }, [setCompletedMeetingId, clearTranscripts, setStatus]);

  const value = useMemo<SessionControlValue>(
    () => ({ started, setStarted, handleRecordingStop, releaseSession }),
    [started, handleRecordingStop, releaseSession],
  );
  return <SessionControlContext.Provider value={value}>{children}</SessionControlContext.Provider>;
}

export function useSessionControl(): SessionControlValue {
  const value = useContext(SessionControlContext);
  if (!value) throw new Error('useSessionControl must be used within a SessionControlProvider');
  return value;
}
