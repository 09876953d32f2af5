// Notes jobs by meeting: what the lists show for a meeting whose notes are
// being written, and the operations on them. The starts made here ask the
// back end to write the notes; following a run to its end (polling, queueing)
// belongs to the notes screens, which grow this holder.

import { createContext, useCallback, useContext, useMemo, useState, type ReactNode } from 'react';
import { invoke } from '@/bridge';

export type NotesJobPhase = 'queued' | 'writing' | 'ready' | 'failed';

export interface NotesJob {
  meetingId: string;
  phase: NotesJobPhase;
  startedAt: string | null;
  failureSeen: boolean;
  resultSeen: boolean;
  summaryStatus: string | null;
}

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

export interface NotesJobsValue {
  jobs: Record<string, NotesJob>;
  startNotes(request: StartNotesRequest): Promise<{ ok: boolean }>;
  stop(meetingId: string): void;
  retry(meetingId: string): void;
  forget(meetingId: string): void;
}

/** Busy: queued or writing, or failed after starting with the failure unseen and the run not completed. */
export function isBusyJob(job: NotesJob | undefined): boolean {
  if (!job) return false;
  if (job.phase === 'queued' || job.phase === 'writing') return true;
  return job.phase === 'failed' && job.startedAt !== null && !job.failureSeen && job.summaryStatus !== 'completed';
}

export function canStopJob(job: NotesJob | undefined): boolean {
  return job?.phase === 'queued' || job?.phase === 'writing';
}

export function notesReady(job: NotesJob | undefined): boolean {
  return job?.phase === 'ready' && !job.resultSeen;
}

export const NotesJobsContext = createContext<NotesJobsValue | null>(null);

export function NotesJobsProvider({ children }: { children: ReactNode }) {
  const [jobs, setJobs] = useState<Record<string, NotesJob>>({});

  const forget = useCallback((meetingId: string) => {
    setJobs((all) => {
      if (!(meetingId in all)) return all;
      const { [meetingId]: _gone, ...rest } = all;
      return rest;
    });
  }, []);

  const startNotes = useCallback(async (r: StartNotesRequest) => {
    try {
      await invoke('api_process_transcript', {
        meetingId: r.meetingId,
        model: r.provider,
        modelName: r.model,
        customPrompt: r.customPrompt,
        summaryLanguage: null,
        scrubOptions: r.scrubOptions,
      });
      return { ok: true };
    } catch (error) {
      console.error('[notes] could not start the notes', error);
      return { ok: false };
    }
  }, []);

  // This holder records no running jobs yet, so there is nothing to stop or retry.
  const value = useMemo<NotesJobsValue>(
    () => ({ jobs, startNotes, stop: () => {}, retry: () => {}, forget }),
    [jobs, startNotes, forget],
  );
  return <NotesJobsContext.Provider value={value}>{children}</NotesJobsContext.Provider>;
}

export function useNotesJobs(): NotesJobsValue {
  const value = useContext(NotesJobsContext);
  if (!value) throw new Error('useNotesJobs must be used within a NotesJobsProvider');
  return value;
}
