import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText, invoke } from '@/bridge';
import { useBackendEvent } from '@/bridge/useBackendEvent';
import { useNotesJobs } from '@/notes/NotesJobsProvider';
import { RecentNotes } from '@/recent/RecentNotes';
import { LanguageDialog, ModelSelectorDialog } from '@/session/HomeDialogs';
import { IdleStage } from '@/session/IdleStage';
import { LiveStage, type LiveControls } from '@/session/LiveStage';
import type { PermissionCheck } from '@/session/PermissionBanner';
import { SessionCompleteCard } from '@/session/SessionCompleteCard';
import { useSessionControl } from '@/session/SessionControlProvider';
import { greeting } from '@/session/sessionLogic';
import { useSessionStart } from '@/session/useSessionStart';
import { useSidebar } from '@/sidebar/SidebarProvider';
import { useConfig } from '@/state/ConfigProvider';
import { useRecordingState } from '@/state/RecordingStateProvider';
import type { AudioDevice } from '@/state/types';
import { homeStrings as S } from '@/strings/home';
import { notify } from '@/ui/toast';

export const HEADER_CLOCK_MS = 60_000;
const MODEL_READY_MS = 1_500;

const LIVE_STATUSES = new Set(['stopping', 'processing', 'saving', 'completed']);

/** "/": start a session, run it, end it; the recent notes beside the form. */
export function HomePage() {
  const recording = useRecordingState();
  const { isRecording, isPaused, status, completedMeetingId } = recording;
  const { transcriptModelConfig } = useConfig();
  const { refetchMeetings } = useSidebar();
  const { jobs } = useNotesJobs();
  const { started, handleRecordingStop, releaseSession } = useSessionControl();
  const [now, setNow] = useState(() => new Date());
  const [languageOpen, setLanguageOpen] = useState(false);
  const [modelSelectorOpen, setModelSelectorOpen] = useState(false);
  const [permissions, setPermissions] = useState<PermissionCheck>({
    hasMicrophone: true,
    hasSystemAudio: true,
    isChecking: true,
    checked: false,
    error: null,
  });
  const [pauseInFlight, setPauseInFlight] = useState(false);
  const [resumeInFlight, setResumeInFlight] = useState(false);
  const [stopInFlight, setStopInFlight] = useState(false);
  const flights = useRef({ pause: false, resume: false, stop: false });
  const latest = useRef(recording);
  latest.current = recording;

  const openModelSelector = useCallback(() => setModelSelectorOpen(true), []);
  const { handleRecordingStart } = useSessionStart({ openModelSelector });

  useEffect(() => {
    const timer = setInterval(() => setNow(new Date()), HEADER_CLOCK_MS);
    return () => clearInterval(timer);
  }, []);

  const checkPermissions = useCallback(async () => {
    setPermissions((p) => ({ ...p, isChecking: true }));
    try {
      const devices = (await invoke<AudioDevice[] | null>('get_audio_devices')) ?? [];
      setPermissions({
        hasMicrophone: devices.some((d) => d.device_type === 'Input'),
        hasSystemAudio: devices.some((d) => d.device_type === 'Output'),
        isChecking: false,
        checked: true,
        error: null,
      });
    } catch (error) {
      setPermissions({
        hasMicrophone: false,
        hasSystemAudio: false,
        isChecking: false,
        checked: true,
        error: errorText(error) || S.permissionCheckFailed,
      });
    }
  }, []);

  // At mount: the meetings list, the permission check, and whether an ended session still awaits the user.
  useEffect(() => {
    void refetchMeetings();
    void checkPermissions();
    const id = latest.current.completedMeetingId;
    if (!id) return;
    if (jobs[id]) {
      releaseSession();
      return;
    }
    invoke<boolean>('confidential_has_transcript', { meetingId: id }).then(
      (has) => {
        if (has === false && latest.current.completedMeetingId === id) releaseSession();
      },
      (error) => console.warn('[home] could not check the ended session', error),
    );
    // Once per visit of the page.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const closeTimer = useRef<ReturnType<typeof setTimeout> | null>(null);
  useEffect(() => () => {
    if (closeTimer.current) clearTimeout(closeTimer.current);
  }, []);
  useBackendEvent<{ modelName?: string }>('model-download-complete', (p) => {
    if (transcriptModelConfig.provider !== 'localWhisper' || p?.modelName !== transcriptModelConfig.model) return;
    notify.success(S.modelReady, { duration: MODEL_READY_MS });
    if (closeTimer.current) clearTimeout(closeTimer.current);
    closeTimer.current = setTimeout(() => setModelSelectorOpen(false), MODEL_READY_MS);
  });

  const onPause = async () => {
    const r = latest.current;
    if (!r.isRecording || r.isPaused || flights.current.pause) return;
    flights.current.pause = true;
    setPauseInFlight(true);
    try {
      await invoke('pause_recording');
    } catch (error) {
      notify.error(S.pauseFailed, { description: errorText(error) });
    } finally {
      flights.current.pause = false;
      setPauseInFlight(false);
    }
  };

  const onResume = async () => {
    const r = latest.current;
    if (!r.isRecording || !r.isPaused || flights.current.resume) return;
    flights.current.resume = true;
    setResumeInFlight(true);
    try {
      await invoke('resume_recording');
    } catch (error) {
      notify.error(S.resumeFailed, { description: errorText(error) });
    } finally {
      flights.current.resume = false;
      setResumeInFlight(false);
    }
  };

  const onEnd = async () => {
    const r = latest.current;
    if (!r.isRecording || r.status === 'starting' || flights.current.stop) return;
    flights.current.stop = true;
    setStopInFlight(true);
    r.setStatus('stopping');
    let stopped = true;
    try {
      await invoke('stop_recording', { args: { save_path: '' } });
    } catch {
      stopped = false;
    }
    try {
      await handleRecordingStop(stopped);
    } finally {
      flights.current.stop = false;
      setStopInFlight(false);
    }
  };

  const controls: LiveControls = {
    onPause: () => void onPause(),
    onResume: () => void onResume(),
    onEnd: () => void onEnd(),
    pauseInFlight,
    resumeInFlight,
    stopInFlight,
  };

  const live = isRecording || started || LIVE_STATUSES.has(status);
  const showCard = completedMeetingId !== null && status === 'completed';
  const date = new Intl.DateTimeFormat(undefined, { weekday: 'long', month: 'long', day: 'numeric' }).format(now);

  return (
    <div data-testid="home-page" data-mode={live ? 'live' : 'idle'} data-paused={isPaused || undefined} className="flex h-full flex-col gap-6 overflow-hidden py-8 pr-8">
      <header>
        <p className="text-sm text-muted-foreground" data-testid="home-date">
          {date}
        </p>
        <h1 className="font-serif text-4xl" data-testid="home-greeting">
          {greeting(now)}
        </h1>
      </header>
      <div className="min-h-0 flex-1">
        {live ? (
          <LiveStage controls={controls} completeCard={showCard ? <SessionCompleteCard meetingId={completedMeetingId} /> : null} />
        ) : (
          <div className="grid h-full min-h-0 grid-cols-[minmax(0,1fr)_minmax(0,1fr)] gap-10">
            <div className="min-h-0 overflow-y-auto pr-1">
              <IdleStage
                onStart={handleRecordingStart}
                permissions={permissions}
                onRecheck={() => void checkPermissions()}
                onOpenLanguage={() => setLanguageOpen(true)}
              />
            </div>
            <div className="min-h-0 overflow-y-auto">
              <RecentNotes now={now} />
            </div>
          </div>
        )}
      </div>
      <LanguageDialog open={languageOpen} onOpenChange={setLanguageOpen} />
      <ModelSelectorDialog open={modelSelectorOpen} onOpenChange={setModelSelectorOpen} />
    </div>
  );
}
