import { useState } from 'react';
import { useNavigate } from 'react-router';
import { cn } from '@/lib/cn';
import { fill } from '@/lib/text';
import { isActiveJob, isBusyJob, useNotesJobs, type NotesJob } from '@/notes/NotesJobsProvider';
import { sidebarStrings as S } from '@/strings/sidebar';
import { Popover, PopoverContent, PopoverTrigger } from '@/ui/popover';
import { Tooltip, TooltipContent, TooltipTrigger } from '@/ui/tooltip';
import { useSidebar } from './SidebarProvider';

/** "2 notes being written, 1 couldn’t be written" */
export function jobsSummary(writing: number, failed: number): string {
  const parts: string[] = [];
  if (writing > 0) parts.push(`${writing} ${writing === 1 ? S.note : S.notesPlural}${S.beingWritten}`);
  if (failed > 0) parts.push(`${failed}${S.couldNotBeWritten}`);
  return parts.join(', ');
}

/** The rail's ring for notes being written elsewhere, with a list to stop or retry them. */
export function NotesJobsIndicator() {
  const { jobs, stopNotes, retryNotes } = useNotesJobs();
  const { meetings, setCurrentMeeting } = useSidebar();
  const navigate = useNavigate();
  const [open, setOpen] = useState(false);
  const shown = Object.values(jobs).filter((job) => isBusyJob(job));
  if (shown.length === 0) return null;
  const writing = shown.filter((job) => isActiveJob(job)).length;
  const failed = shown.length - writing;
  const summary = jobsSummary(writing, failed);
  const titleOf = (job: NotesJob) => meetings.find((m) => m.id === job.meetingId)?.title || S.untitled;

  return (
    <Popover open={open} onOpenChange={setOpen}>
      <Tooltip>
        <TooltipTrigger asChild>
          <PopoverTrigger asChild>
            <button
              type="button"
              data-testid="notes-jobs-indicator"
              aria-label={fill(S.notesAria, { summary })}
              className="relative inline-flex size-10 items-center justify-center rounded-lg hover:bg-accent"
            >
              <svg viewBox="0 0 20 20" className={cn('size-5', writing > 0 && 'animate-spin [animation-duration:2.4s]')} aria-hidden>
                <circle cx="10" cy="10" r="8" fill="none" strokeWidth="2.5" className="stroke-muted" />
                {writing > 0 && (
                  <circle cx="10" cy="10" r="8" fill="none" strokeWidth="2.5" strokeLinecap="round" className="stroke-primary" strokeDasharray={`${0.28 * 2 * Math.PI * 8} ${2 * Math.PI * 8}`} />
                )}
              </svg>
              {failed > 0 && <span className="absolute right-1.5 top-1.5 size-2 rounded-full bg-destructive" aria-hidden />}
            </button>
          </PopoverTrigger>
        </TooltipTrigger>
        <TooltipContent side="right">{summary}</TooltipContent>
      </Tooltip>
      <PopoverContent side="right" className="w-72 space-y-2 text-sm">
        <p className="font-semibold">{S.notesTitle}</p>
        <ul className="space-y-2">
          {shown.map((job) => {
            const active = isActiveJob(job);
            return (
              <li key={job.meetingId} className="flex items-center gap-2">
                <div className="min-w-0 flex-1">
                  <button
                    type="button"
                    className="block max-w-full truncate font-medium hover:underline"
                    onClick={() => {
                      setOpen(false);
                      setCurrentMeeting({ id: job.meetingId, title: titleOf(job) });
                      navigate(`/meeting-details?id=${encodeURIComponent(job.meetingId)}`);
                    }}
                  >
                    {titleOf(job)}
                  </button>
                  <span className={cn('text-xs', active ? 'text-muted-foreground' : 'text-destructive')}>
                    {job.phase === 'queued' ? S.queued : active ? S.writing : S.failed}
                  </span>
                </div>
                <button
                  type="button"
                  className="text-xs font-semibold text-primary hover:underline"
                  onClick={() => {
                    if (active) stopNotes(job.meetingId);
                    else {
                      setOpen(false);
                      retryNotes(job.meetingId);
                    }
                  }}
                >
                  {active ? S.stop : S.retry}
                </button>
              </li>
            );
          })}
        </ul>
      </PopoverContent>
    </Popover>
  );
}
