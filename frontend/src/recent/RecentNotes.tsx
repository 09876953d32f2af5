import { useRef, useState, type KeyboardEvent as ReactKeyboardEvent } from 'react';
import { ContextMenu } from 'radix-ui';
import { Link, useNavigate } from 'react-router';
import { invoke, errorText } from '@/bridge';
import { cn } from '@/lib/cn';
import { fill } from '@/lib/text';
import { canStopJob, isBusyJob, notesReady, useNotesJobs, type NotesJob } from '@/notes/NotesJobsProvider';
import { InlineTitleField } from '@/session/InlineTitleField';
import { useSidebar } from '@/sidebar/SidebarProvider';
import { recentNotesStrings as S } from '@/strings/recentNotes';
import { Button } from '@/ui/button';
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from '@/ui/dialog';
import { Tooltip, TooltipContent, TooltipTrigger } from '@/ui/tooltip';
import { notify } from '@/ui/toast';
import { metaLine, splitRecent, type MeetingEntry } from './recentLogic';
import { ReadyBadge } from '@/sidebar/ReadyBadge';

type Kind = 'card' | 'row';

/** "Today" as cards and "Earlier this week" as rows, beside the new-session form. */
export function RecentNotes({ now }: { now: Date }) {
  const { meetings } = useSidebar();
  const { jobs } = useNotesJobs();
  const [toDelete, setToDelete] = useState<MeetingEntry | null>(null);
  const { today, earlier } = splitRecent(meetings, now, (m) => isBusyJob(jobs[m.id]));

  return (
    <div data-testid="recent-notes" className="flex min-h-0 flex-col gap-6">
      <section aria-labelledby="recent-today" className="flex flex-col gap-3">
        <div className="flex items-baseline justify-between">
          <h2 id="recent-today" className="text-sm font-semibold text-muted-foreground">
            {S.today}
          </h2>
          <Link to="/notes" className="text-xs font-semibold text-primary hover:underline">
            {S.allNotes}
          </Link>
        </div>
        {today.length === 0 ? (
          <p className="text-sm text-muted-foreground">{meetings.length > 0 ? S.noNotesToday : S.notesWillAppear}</p>
        ) : (
          <ul className="flex flex-col gap-2" data-testid="today-list">
            {today.map((m) => (
              <RecentEntry key={m.id} meeting={m} kind="card" job={jobs[m.id]} onDelete={setToDelete} />
            ))}
          </ul>
        )}
      </section>
      {earlier.length > 0 && (
        <section aria-labelledby="recent-earlier" className="flex flex-col gap-2">
          <h2 id="recent-earlier" className="text-sm font-semibold text-muted-foreground">
            {S.earlierThisWeek}
          </h2>
          <ul className="flex flex-col" data-testid="earlier-list">
            {earlier.map((m) => (
              <RecentEntry key={m.id} meeting={m} kind="row" job={jobs[m.id]} onDelete={setToDelete} />
            ))}
          </ul>
        </section>
      )}
      <DeleteDialog meeting={toDelete} onClose={() => setToDelete(null)} />
    </div>
  );
}

function ProgressRing({ writing }: { writing: boolean }) {
  return (
    <svg viewBox="0 0 20 20" className="size-4 shrink-0" aria-hidden data-testid="progress-ring">
      <circle cx="10" cy="10" r="8" fill="none" stroke="currentColor" strokeOpacity={0.2} strokeWidth={2.5} />
      {writing && (
        <circle
          cx="10"
          cy="10"
          r="8"
          fill="none"
          stroke="currentColor"
          strokeWidth={2.5}
          strokeLinecap="round"
          strokeDasharray={`${0.28 * 2 * Math.PI * 8} ${2 * Math.PI * 8}`}
          className="origin-center motion-safe:animate-[spin_2.4s_linear_infinite]"
        />
      )}
    </svg>
  );
}

function busyLabel(job: NotesJob): string {
  if (job.phase === 'queued') return S.queued;
  if (job.phase === 'writing') return S.writing;
  return S.failed;
}

interface EntryProps {
  meeting: MeetingEntry;
  kind: Kind;
  job: NotesJob | undefined;
  onDelete(meeting: MeetingEntry): void;
}

function RecentEntry({ meeting, kind, job, onDelete }: EntryProps) {
  const navigate = useNavigate();
  const { setCurrentMeeting, currentMeeting, setMeetings } = useSidebar();
  const notesJobs = useNotesJobs();
  const [renaming, setRenaming] = useState(false);
  const entryRef = useRef<HTMLLIElement>(null);
  const keepFocusAway = useRef(false);
  const busy = isBusyJob(job);

  const open = (edit: boolean) => {
    setCurrentMeeting({ id: meeting.id, title: meeting.title });
    navigate(`/meeting-details?id=${encodeURIComponent(meeting.id)}${edit ? '&edit=1' : ''}`);
  };

  const saveTitle = async (title: string): Promise<boolean> => {
    try {
      await invoke('api_save_meeting_title', { meetingId: meeting.id, title });
      setMeetings((all) => all.map((m) => (m.id === meeting.id ? { ...m, title } : m)));
      if (currentMeeting.id === meeting.id) setCurrentMeeting({ id: meeting.id, title });
      return true;
    } catch (error) {
      notify.error(S.renameFailed, { description: errorText(error) });
      return false;
    }
  };

  // Shift-F10 and the context-menu key open the menu at the entry's lower left corner.
  const onKeyDown = (e: ReactKeyboardEvent<HTMLElement>) => {
    if (renaming) return;
    if ((e.shiftKey && e.key === 'F10') || e.key === 'ContextMenu') {
      e.preventDefault();
      const box = entryRef.current?.getBoundingClientRect();
      if (!box) return;
      entryRef.current!.dispatchEvent(
        new MouseEvent('contextmenu', { bubbles: true, cancelable: true, clientX: box.left + 12, clientY: box.bottom - 12 }),
      );
    }
  };

  const meta = metaLine(meeting, kind);
  const title = renaming ? (
    <InlineTitleField initial={meeting.title} label={S.titleField} onSave={saveTitle} onClose={() => setRenaming(false)} />
  ) : (
    <button
      type="button"
      onClick={() => open(false)}
      className="min-w-0 truncate text-left text-sm font-semibold hover:underline focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring"
    >
      {meeting.title}
    </button>
  );

  const body = busy ? (
    <div className="flex min-w-0 items-start gap-2.5">
      <span className="mt-0.5 text-primary">
        <ProgressRing writing={job?.phase === 'writing'} />
      </span>
      <div className="flex min-w-0 flex-col gap-0.5">
        {title}
        <div className="text-xs text-muted-foreground">
          {busyLabel(job!)}
          {job!.phase === 'failed' && (
            <>
              {S.metaSeparator}
              <button type="button" className="font-semibold text-primary hover:underline" onClick={() => notesJobs.retryNotes(meeting.id)}>
                {S.retry}
              </button>
            </>
          )}
        </div>
      </div>
    </div>
  ) : kind === 'card' ? (
    <div className="flex min-w-0 flex-col gap-1">
      <div className="flex min-w-0 items-center gap-2">
        {title}
        {notesReady(job) && <ReadyBadge />}
      </div>
      {meta && <div className="text-xs text-muted-foreground">{meta}</div>}
      <p className="line-clamp-2 text-xs text-muted-foreground">{meeting.preview || S.noNotesYet}</p>
    </div>
  ) : (
    <div className="flex min-w-0 items-center justify-between gap-3">
      <div className="flex min-w-0 items-center gap-2">
        {title}
        {notesReady(job) && <ReadyBadge />}
      </div>
      {meta && <div className="shrink-0 text-xs text-muted-foreground">{meta}</div>}
    </div>
  );

  return (
    <ContextMenu.Root>
      <Tooltip>
        <ContextMenu.Trigger asChild disabled={renaming}>
          <TooltipTrigger asChild>
            <li
              ref={entryRef}
              data-testid={`recent-${kind}`}
              data-meeting-id={meeting.id}
              data-busy={busy || undefined}
              onKeyDown={onKeyDown}
              className={cn(
                'list-none',
                kind === 'card' ? 'rounded-[10px] border bg-card p-3 shadow-xs' : 'border-b py-2 last:border-b-0',
              )}
            >
              {body}
            </li>
          </TooltipTrigger>
        </ContextMenu.Trigger>
        <TooltipContent side="left">{busy ? S.busyTooltip : S.tooltip}</TooltipContent>
      </Tooltip>
      <ContextMenu.Portal>
        <ContextMenu.Content
          className="fs-pop z-50 min-w-44 rounded-md border bg-popover p-1 text-sm text-popover-foreground shadow-lg"
          onCloseAutoFocus={(e) => {
            if (keepFocusAway.current) e.preventDefault();
            keepFocusAway.current = false;
          }}
        >
          {canStopJob(job) ? (
            <MenuItem onSelect={() => notesJobs.stopNotes(meeting.id)}>{S.stopWriting}</MenuItem>
          ) : busy && job?.phase === 'failed' ? (
            <MenuItem onSelect={() => notesJobs.retryNotes(meeting.id)}>{S.retryNotes}</MenuItem>
          ) : (
            <MenuItem
              onSelect={() => {
                keepFocusAway.current = true;
                open(true);
              }}
            >
              {S.editNotes}
            </MenuItem>
          )}
          <MenuItem
            onSelect={() => {
              keepFocusAway.current = true;
              setRenaming(true);
            }}
          >
            {S.rename}
          </MenuItem>
          <ContextMenu.Separator className="my-1 h-px bg-border" />
          <MenuItem destructive onSelect={() => onDelete(meeting)}>
            {S.delete}
          </MenuItem>
        </ContextMenu.Content>
      </ContextMenu.Portal>
    </ContextMenu.Root>
  );
}

function MenuItem({ children, onSelect, destructive }: { children: string; onSelect(): void; destructive?: boolean }) {
  return (
    <ContextMenu.Item
      onSelect={onSelect}
      className={cn(
        'cursor-default select-none rounded-sm px-2 py-1.5 outline-none data-[highlighted]:bg-accent',
        destructive && 'text-destructive',
      )}
    >
      {children}
    </ContextMenu.Item>
  );
}


function DeleteDialog({ meeting, onClose }: { meeting: MeetingEntry | null; onClose(): void }) {
  const { refetchMeetings } = useSidebar();
  const { forgetJob: forget } = useNotesJobs();
  const [busy, setBusy] = useState(false);

  const confirm = async () => {
    if (!meeting || busy) return;
    setBusy(true);
    try {
      await invoke('api_delete_meeting', { meetingId: meeting.id });
      forget(meeting.id);
      await refetchMeetings();
      notify.success(S.deleted);
      onClose();
    } catch (error) {
      notify.error(S.deleteFailed, { description: errorText(error) });
    } finally {
      setBusy(false);
    }
  };

  return (
    <Dialog open={meeting !== null} onOpenChange={(o) => !o && onClose()}>
      <DialogContent className="max-w-md">
        <DialogHeader>
          <DialogTitle>{S.deleteTitle}</DialogTitle>
          <DialogDescription>{meeting ? fill(S.deleteText, { title: meeting.title }) : ''}</DialogDescription>
        </DialogHeader>
        <DialogFooter>
          <Button variant="outline" onClick={onClose}>
            {S.cancel}
          </Button>
          <Button variant="destructive" onClick={() => void confirm()} disabled={busy}>
            {S.delete}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
