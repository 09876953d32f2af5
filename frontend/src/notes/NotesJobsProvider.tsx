// Note runs by meeting: checks and starts them, follows each by polling until
// it ends, keeps at most one run on this device going (others queue), and
// tells the user and the core how they stand. Runs emit no events, so polling
// is the only way this side learns of progress.

import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type ReactNode } from 'react';
import { useNavigate } from 'react-router';
import { errorText, invoke, shell } from '@/bridge';
import { useSidebar } from '@/sidebar/SidebarProvider';
import { useRecordingState } from '@/state/RecordingStateProvider';
import { notesJobsStrings as S, runFailedText } from '@/strings/notesJobs';
import { notify } from '@/ui/toast';
import { resolveSummaryLanguage } from '@/notesLanguage';
import { minutesOf, parseProcessId, summaryFacts, visibleContentOrNull, type SummaryAnswer } from './summaryData';

export type NotesJobPhase = 'queued' | 'writing' | 'ready' | 'failed' | 'stopped';
export type NotesSummaryStatus = 'processing' | 'regenerating' | 'completed' | 'error' | 'idle';

export interface ScrubOptions {
  emails: boolean;
  phones: boolean;
  urls: boolean;
  numbers: boolean;
  names: boolean;
}

export interface StartNotesRequest {
  meetingId: string;
  isRegeneration: boolean;
  customPrompt: string;
  scrubOptions: ScrubOptions;
  provider: string;
  model: string;
}

export interface NotesJob {
  meetingId: string;
  phase: NotesJobPhase;
  summaryStatus: NotesSummaryStatus;
  error: string | null;
  isRegeneration: boolean;
  destination: 'local' | 'cloud';
  processId: string | null;
  startedAt: number | null;
  failureSeen: boolean;
  readySeen: boolean;
  request: StartNotesRequest | null;
  result: SummaryAnswer | null;
  resultVersion: number;
}

export interface StartOutcome {
  ok: boolean;
  openModelSettings: boolean;
  error?: string;
}

export interface NotesJobsValue {
  jobs: Record<string, NotesJob>;
  starting: ReadonlySet<string>;
  startNotes(request: StartNotesRequest): Promise<StartOutcome>;
  stopNotes(meetingId: string): void;
  retryNotes(meetingId: string): void;
  forgetJob(meetingId: string): void;
  adoptRun(meetingId: string, processId: string, isRegeneration: boolean, provider: string | null | undefined): void;
  setOpenMeetingId(meetingId: string | null): void;
}

export const POLL_MS = 2_000;
export const RUN_LIMIT_MS = 3_600_000;
const MAX_POLL_FAILURES = 3;
const READY_TOAST_MS = 8_000;

export const isActiveJob = (job: NotesJob | undefined): boolean => job?.phase === 'queued' || job?.phase === 'writing';

/** Needs attention: active, or failed after starting with the failure unseen and no notes kept. */
export function isBusyJob(job: NotesJob | undefined): boolean {
  if (!job) return false;
  if (isActiveJob(job)) return true;
  return job.phase === 'failed' && job.startedAt !== null && !job.failureSeen && job.summaryStatus !== 'completed';
}

export const canStopJob = isActiveJob;

/** Ready and unseen. */
export function notesReady(job: NotesJob | undefined): boolean {
  return job?.phase === 'ready' && !job.readySeen;
}

const destinationOf = (provider: string | null | undefined): 'local' | 'cloud' => (provider === 'nearai' ? 'cloud' : 'local');

interface PollRecord {
  timer: ReturnType<typeof setInterval> | null;
  inFlight: boolean;
  stopRequested: boolean;
  pollFailures: number;
}

export const NotesJobsContext = createContext<NotesJobsValue | null>(null);

export function NotesJobsProvider({ children }: { children: ReactNode }) {
  const navigate = useNavigate();
  const sidebar = useSidebar();
  const recording = useRecordingState();
  const [jobs, setJobsState] = useState<Record<string, NotesJob>>({});
  const [starting, setStarting] = useState<ReadonlySet<string>>(new Set());
  const jobsRef = useRef(jobs);
  const startingRef = useRef(new Set<string>());
  const polls = useRef(new Map<string, PollRecord>());
  const openMeeting = useRef<string | null>(null);
  const openToasts = useRef(new Set<string>());
  const sidebarRef = useRef(sidebar);
  sidebarRef.current = sidebar;
  const sessionActive =
    recording.isRecording || recording.isStartingRecording || recording.isStopping || recording.isProcessing || recording.isSaving;
  const sessionActiveRef = useRef(sessionActive);
  sessionActiveRef.current = sessionActive;

  const commit = useCallback((next: Record<string, NotesJob>) => {
    jobsRef.current = next;
    setJobsState(next);
  }, []);
  const update = useCallback(
    (meetingId: string, change: (job: NotesJob) => NotesJob) => {
      const job = jobsRef.current[meetingId];
      if (job) commit({ ...jobsRef.current, [meetingId]: change(job) });
    },
    [commit],
  );
  const remove = useCallback(
    (meetingId: string) => {
      if (!(meetingId in jobsRef.current)) return;
      const { [meetingId]: _gone, ...rest } = jobsRef.current;
      commit(rest);
    },
    [commit],
  );
  const setStartingFor = (meetingId: string, on: boolean) => {
    const next = new Set(startingRef.current);
    if (on) next.add(meetingId);
    else next.delete(meetingId);
    startingRef.current = next;
    setStarting(next);
  };

  const stopPolling = useCallback((meetingId: string) => {
    const record = polls.current.get(meetingId);
    if (record?.timer) clearInterval(record.timer);
    polls.current.delete(meetingId);
  }, []);

  // Functions below call one another across awaits; the ref keeps the latest set.
  const ops = useRef({} as {
    advanceQueue(): void;
    write(meetingId: string): Promise<void>;
    startPolling(meetingId: string): void;
    fail(meetingId: string, text: string, answer?: SummaryAnswer | null): void;
    markStopped(meetingId: string, answer?: SummaryAnswer | null): void;
    handleAnswer(meetingId: string, answer: SummaryAnswer): void;
    retryNotes(meetingId: string): void;
  });

  const titleOf = (meetingId: string, answer?: SummaryAnswer | null) => {
    const facts = summaryFacts(answer?.data);
    const listed = sidebarRef.current.meetings.find((m) => m.id === meetingId);
    return facts.meetingName || answer?.meetingName || listed?.title || S.untitled;
  };

  const readSummary = async (meetingId: string): Promise<SummaryAnswer | null> => {
    try {
      return await invoke<SummaryAnswer>('api_get_summary', { meetingId });
    } catch {
      return null;
    }
  };

  const withResult = (job: NotesJob, answer: SummaryAnswer | null | undefined): NotesJob =>
    answer ? { ...job, result: answer, resultVersion: job.resultVersion + 1 } : job;

  ops.current.advanceQueue = () => {
    const all = Object.values(jobsRef.current);
    if (all.some((j) => j.destination === 'local' && j.phase === 'writing')) return;
    const next = all.find((j) => j.destination === 'local' && j.phase === 'queued');
    if (next) void ops.current.write(next.meetingId);
  };

  ops.current.fail = (meetingId, text, answer) => {
    stopPolling(meetingId);
    const job = jobsRef.current[meetingId];
    if (!job) return;
    const kept = job.isRegeneration ? visibleContentOrNull(answer?.data) ?? visibleContentOrNull(job.result?.data) : null;
    update(meetingId, (j) =>
      withResult(
        {
          ...j,
          phase: 'failed',
          summaryStatus: kept ? 'completed' : 'error',
          error: text,
          failureSeen: openMeeting.current === meetingId,
        },
        answer,
      ),
    );
    notify.error(S.failedToast(titleOf(meetingId, answer ?? job.result)), {
      description: kept ? `${text}${S.previousKept}` : text,
      action: { label: S.retry, onClick: () => ops.current.retryNotes(meetingId) },
    });
    ops.current.advanceQueue();
  };

  ops.current.markStopped = (meetingId, answer) => {
    stopPolling(meetingId);
    const kept = visibleContentOrNull(answer?.data);
    update(meetingId, (j) => withResult({ ...j, phase: 'stopped', summaryStatus: kept ? 'completed' : 'idle', error: null }, answer));
    ops.current.advanceQueue();
  };

  const announce = async (meetingId: string, answer: SummaryAnswer) => {
    const title = titleOf(meetingId, answer);
    const listed = sidebarRef.current.meetings.find((m) => m.id === meetingId);
    const minutes = minutesOf(listed?.duration_seconds ?? null);
    if (openMeeting.current !== meetingId) {
      const id = `notes-ready-${meetingId}`;
      const withOpen = !sessionActiveRef.current;
      notify.success(S.ready, {
        id,
        description: minutes === null ? title : `${title} · ${minutes} min`,
        duration: READY_TOAST_MS,
        action: withOpen
          ? {
              label: S.open,
              onClick: () => {
                notify.dismiss(id);
                navigate(`/meeting-details?id=${encodeURIComponent(meetingId)}`);
              },
            }
          : undefined,
        onGone: (gone) => openToasts.current.delete(String(gone)),
      });
      if (withOpen) openToasts.current.add(id);
      else openToasts.current.delete(id);
    }
    try {
      if (!(await shell.isFocused())) {
        await invoke('show_notification', {
          notification: {
            id: null,
            title: S.ready,
            body: S.readyBody,
            notification_type: 'TranscriptionComplete',
            priority: 'Normal',
            timeout: 'Default',
            icon: null,
            sound: false,
            actions: [],
          },
        });
      }
    } catch (error) {
      console.error('Could not show notes-ready notification:', error);
    }
  };

  ops.current.handleAnswer = (meetingId, answer) => {
    const job = jobsRef.current[meetingId];
    if (!job || !polls.current.has(meetingId)) return;
    if (answer.status === 'idle' && !answer.start) {
      stopPolling(meetingId);
      remove(meetingId);
      ops.current.advanceQueue();
      return;
    }
    if ((answer.start ?? null) !== job.processId) return;
    switch (answer.status) {
      case 'cancelled':
        ops.current.markStopped(meetingId, answer);
        return;
      case 'error':
      case 'failed':
        ops.current.fail(meetingId, answer.error || runFailedText(job.isRegeneration), answer);
        return;
      case 'completed': {
        if (!visibleContentOrNull(answer.data)) {
          ops.current.fail(meetingId, S.noVisible, answer);
          return;
        }
        stopPolling(meetingId);
        update(meetingId, (j) =>
          withResult({ ...j, phase: 'ready', summaryStatus: 'completed', error: null, readySeen: openMeeting.current === meetingId }, answer),
        );
        if (summaryFacts(answer.data).normalizationFallback) {
          notify.warning(S.fallbackToast, { description: S.fallbackDescription });
        }
        void sidebarRef.current.refetchMeetings();
        void announce(meetingId, answer);
        ops.current.advanceQueue();
        return;
      }
      default:
        return;
    }
  };

  const stopWithFailure = async (meetingId: string, record: PollRecord, text: string) => {
    const processId = jobsRef.current[meetingId]?.processId;
    if (processId) {
      try {
        await invoke('api_cancel_summary', { meetingId, processId });
      } catch {
        // The run may have ended on its own; its last answer follows.
      }
      if (polls.current.get(meetingId) !== record) return;
    }
    const answer = await readSummary(meetingId);
    if (polls.current.get(meetingId) !== record) return;
    ops.current.fail(meetingId, text, answer);
  };

  ops.current.startPolling = (meetingId) => {
    const old = polls.current.get(meetingId);
    if (old?.timer) clearInterval(old.timer);
    const record: PollRecord = old ?? { timer: null, inFlight: false, stopRequested: false, pollFailures: 0 };
    const tick = async () => {
      if (record.inFlight || polls.current.get(meetingId) !== record) return;
      const job = jobsRef.current[meetingId];
      if (!job) return;
      record.inFlight = true;
      try {
        if (job.startedAt !== null && job.processId && Date.now() - job.startedAt > RUN_LIMIT_MS) {
          await stopWithFailure(meetingId, record, S.tooLong);
          return;
        }
        let answer: SummaryAnswer;
        try {
          answer = await invoke<SummaryAnswer>('api_get_summary', { meetingId });
        } catch (error) {
          if (polls.current.get(meetingId) !== record) return;
          record.pollFailures += 1;
          if (record.pollFailures >= MAX_POLL_FAILURES) await stopWithFailure(meetingId, record, errorText(error) || S.pollFallback);
          return;
        }
        if (polls.current.get(meetingId) !== record) return;
        record.pollFailures = 0;
        ops.current.handleAnswer(meetingId, answer);
      } finally {
        record.inFlight = false;
      }
    };
    record.timer = setInterval(() => void tick(), POLL_MS);
    polls.current.set(meetingId, record);
  };

  ops.current.write = async (meetingId) => {
    const job = jobsRef.current[meetingId];
    const request = job?.request;
    if (!job || !request) return;
    let record = polls.current.get(meetingId);
    if (!record) {
      record = { timer: null, inFlight: false, stopRequested: false, pollFailures: 0 };
      polls.current.set(meetingId, record);
    }
    record.stopRequested = false;
    update(meetingId, (j) => ({
      ...j,
      phase: 'writing',
      summaryStatus: j.isRegeneration ? 'regenerating' : 'processing',
      error: null,
      processId: null,
      startedAt: Date.now(),
      failureSeen: false,
    }));
    const summaryLanguage = await resolveSummaryLanguage(meetingId);
    if (record.stopRequested || jobsRef.current[meetingId]?.phase !== 'writing') {
      ops.current.markStopped(meetingId);
      return;
    }
    let processId: string;
    try {
      const answer = await invoke<{ process_id: string }>('api_process_transcript', {
        meetingId,
        model: request.provider,
        modelName: request.model,
        customPrompt: request.customPrompt,
        summaryLanguage,
        scrubOptions: request.scrubOptions,
      });
      processId = answer.process_id;
    } catch (error) {
      const text = errorText(error) || S.startFallback;
      if (text === 'reduced-scrub-declined' || text === 'summary-start-pending') {
        stopPolling(meetingId);
        remove(meetingId);
        showRefusal(text);
        ops.current.advanceQueue();
        return;
      }
      ops.current.fail(meetingId, text);
      return;
    }
    if (record.stopRequested || !jobsRef.current[meetingId]) {
      try {
        await invoke('api_cancel_summary', { meetingId, processId });
      } catch {
        // Its last status is read next either way.
      }
      const answer = await readSummary(meetingId);
      if (jobsRef.current[meetingId]) ops.current.markStopped(meetingId, answer);
      else stopPolling(meetingId);
      return;
    }
    update(meetingId, (j) => ({ ...j, processId }));
    ops.current.startPolling(meetingId);
  };

  const showRefusal = (text: string) => {
    if (text === 'reduced-scrub-declined') notify.info(S.notGenerated, { description: S.notGeneratedDescription });
    else notify.info(S.alreadyStarting, { description: S.alreadyStartingDescription });
  };

  const startNotes = useCallback(
    async (r: StartNotesRequest): Promise<StartOutcome> => {
      const { meetingId } = r;
      if (startingRef.current.has(meetingId) || isActiveJob(jobsRef.current[meetingId])) {
        notify.info(S.alreadyWriting);
        return { ok: false, openModelSettings: false };
      }
      setStartingFor(meetingId, true);
      try {
        const refuse = (text: string, openModelSettings: boolean): StartOutcome => {
          notify.error(text);
          return { ok: false, openModelSettings, error: text };
        };
        try {
          if (!(await invoke<boolean>('confidential_has_transcript', { meetingId }))) return refuse(S.transcriptGone, false);
        } catch (error) {
          console.error('Failed to check transcript availability:', error);
        }
        if (r.provider === 'builtin-ai') {
          if (!r.model) return refuse(S.noLocalModel, true);
          try {
            if (!(await invoke<boolean>('builtin_ai_is_model_ready', { modelName: r.model, refresh: true }))) {
              return refuse(S.localNotReady, true);
            }
          } catch (error) {
            console.error('Failed to validate summary model:', error);
            return refuse(S.validateFailed, true);
          }
        }
        try {
          await invoke('api_confirm_notes_scrub', {
            meetingId,
            model: r.provider,
            modelName: r.model,
            scrubOptions: r.scrubOptions,
          });
        } catch (error) {
          const text = errorText(error) || S.confirmFallback;
          if (text === 'reduced-scrub-declined' || text === 'summary-start-pending') {
            showRefusal(text);
            return { ok: false, openModelSettings: false };
          }
          notify.error(text);
          return { ok: false, openModelSettings: false, error: text };
        }
        const previous = jobsRef.current[meetingId];
        const job: NotesJob = {
          meetingId,
          phase: 'queued',
          summaryStatus: r.isRegeneration ? 'regenerating' : 'processing',
          error: null,
          isRegeneration: r.isRegeneration,
          destination: destinationOf(r.provider),
          processId: null,
          startedAt: null,
          failureSeen: false,
          readySeen: false,
          request: r,
          result: previous?.result ?? null,
          resultVersion: previous?.resultVersion ?? 0,
        };
        // A new start goes to the end of the queue's insertion order.
        const { [meetingId]: _old, ...rest } = jobsRef.current;
        commit({ ...rest, [meetingId]: job });
        const localWriting = Object.values(jobsRef.current).some(
          (j) => j.meetingId !== meetingId && j.destination === 'local' && j.phase === 'writing',
        );
        if (job.destination === 'cloud' || !localWriting) void ops.current.write(meetingId);
        return { ok: true, openModelSettings: false };
      } finally {
        setStartingFor(meetingId, false);
      }
    },
    [commit],
  );

  const stopNotes = useCallback(
    (meetingId: string) => {
      const job = jobsRef.current[meetingId];
      if (!isActiveJob(job)) return;
      const stoppedToast = () => notify.info(S.stopped, { description: S.stoppedDescription });
      if (job.phase === 'queued') {
        ops.current.markStopped(meetingId);
        stoppedToast();
        return;
      }
      const record = polls.current.get(meetingId);
      if (record) record.stopRequested = true;
      const processId = job.processId;
      if (!processId) return;
      void (async () => {
        try {
          const answer = await invoke<{ cancelled: boolean }>('api_cancel_summary', { meetingId, processId });
          if (jobsRef.current[meetingId]?.processId !== processId) return;
          if (answer?.cancelled) {
            const summary = await readSummary(meetingId);
            ops.current.markStopped(meetingId, summary);
            stoppedToast();
          } else {
            notify.info(S.finishing, { description: S.finishingDescription });
          }
        } catch {
          notify.error(S.stopFailed, { description: S.stopFailedDescription });
        }
      })();
    },
    [],
  );

  const retryNotes = useCallback(
    (meetingId: string) => {
      const listed = sidebarRef.current.meetings.find((m) => m.id === meetingId);
      sidebarRef.current.setCurrentMeeting({ id: meetingId, title: listed?.title ?? '' });
      navigate(`/meeting-details?id=${encodeURIComponent(meetingId)}&generate=1`);
    },
    [navigate],
  );
  ops.current.retryNotes = retryNotes;

  const forgetJob = useCallback(
    (meetingId: string) => {
      stopPolling(meetingId);
      remove(meetingId);
      ops.current.advanceQueue();
    },
    [stopPolling, remove],
  );

  const adoptRun = useCallback(
    (meetingId: string, processId: string, isRegeneration: boolean, provider: string | null | undefined) => {
      const current = jobsRef.current[meetingId];
      if (current?.processId === processId || isActiveJob(current)) return;
      commit({
        ...jobsRef.current,
        [meetingId]: {
          meetingId,
          phase: 'writing',
          summaryStatus: isRegeneration ? 'regenerating' : 'processing',
          error: null,
          isRegeneration,
          destination: destinationOf(provider),
          processId,
          startedAt: parseProcessId(processId) ?? Date.now(),
          failureSeen: false,
          readySeen: false,
          request: null,
          result: current?.result ?? null,
          resultVersion: current?.resultVersion ?? 0,
        },
      });
      ops.current.startPolling(meetingId);
    },
    [commit],
  );

  const setOpenMeetingId = useCallback(
    (meetingId: string | null) => {
      openMeeting.current = meetingId;
      if (!meetingId) return;
      const job = jobsRef.current[meetingId];
      if (job?.phase === 'failed' && !job.failureSeen) update(meetingId, (j) => ({ ...j, failureSeen: true }));
      if (job?.phase === 'ready' && !job.readySeen) update(meetingId, (j) => ({ ...j, readySeen: true }));
    },
    [update],
  );

  // A session starting takes the screen: the "Open" offers go.
  useEffect(() => {
    if (!sessionActive) return;
    for (const id of openToasts.current) notify.dismiss(id);
    openToasts.current.clear();
  }, [sessionActive]);

  // The core counts queued meetings as unfinished work when the user quits.
  const queuedText = Object.values(jobs)
    .filter((j) => j.phase === 'queued' || (j.phase === 'writing' && !j.processId))
    .map((j) => j.meetingId)
    .join('\n');
  const firstReport = useRef(true);
  useEffect(() => {
    const meetingIds = queuedText === '' ? [] : queuedText.split('\n');
    void (async () => {
      try {
        const dropped = await invoke<string[]>('notes_set_queued_jobs', { meetingIds });
        if (!firstReport.current) return;
        firstReport.current = false;
        if (Array.isArray(dropped) && dropped.length > 0) {
          notify.info(dropped.length === 1 ? S.queuedCancelledOne : S.queuedCancelledMany(dropped.length), {
            description: S.queuedCancelledDescription,
          });
        }
      } catch (error) {
        console.error('Could not share queued notes with the core:', error);
      }
    })();
  }, [queuedText]);

  useEffect(() => {
    const all = polls.current;
    return () => {
      for (const record of all.values()) if (record.timer) clearInterval(record.timer);
      all.clear();
    };
  }, []);

  const value = useMemo<NotesJobsValue>(
    () => ({ jobs, starting, startNotes, stopNotes, retryNotes, forgetJob, adoptRun, setOpenMeetingId }),
    [jobs, starting, startNotes, stopNotes, retryNotes, forgetJob, adoptRun, setOpenMeetingId],
  );
  return <NotesJobsContext.Provider value={value}>{children}</NotesJobsContext.Provider>;
}

export function useNotesJobs(): NotesJobsValue {
  const value = useContext(NotesJobsContext);
  if (!value) throw new Error('useNotesJobs must be used within a NotesJobsProvider');
  return value;
}

export function useNotesJob(meetingId: string | null | undefined): NotesJob | undefined {
  const { jobs } = useNotesJobs();
  return meetingId ? jobs[meetingId] : undefined;
}
