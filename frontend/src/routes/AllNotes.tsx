import { useEffect } from 'react';
import { useNavigate } from 'react-router';
import { notesReady, useNotesJobs } from '@/notes/NotesJobsProvider';
import { rowMeta } from '@/sidebar/notesList';
import { ReadyBadge } from '@/sidebar/ReadyBadge';
import { useSidebar } from '@/sidebar/SidebarProvider';
import { sidebarStrings as S } from '@/strings/sidebar';

/** Every meeting, newest first. */
export function AllNotesPage() {
  const { meetings, refetchMeetings, setCurrentMeeting } = useSidebar();
  const { jobs } = useNotesJobs();
  const navigate = useNavigate();

  useEffect(() => {
    void refetchMeetings();
  }, [refetchMeetings]);

  const now = new Date();
  return (
    <div data-testid="notes-page" className="h-full overflow-y-auto py-10 pr-8">
      <div className="mx-auto max-w-[880px]">
        <h1 className="mb-6 text-[28px] font-bold">{S.allNotesHeading}</h1>
        {meetings.length === 0 ? (
          <p className="text-muted-foreground">{S.emptyNotes}</p>
        ) : (
          <ul className="divide-y border-y">
            {meetings.map((m) => (
              <li key={m.id}>
                <button
                  type="button"
                  data-testid="notes-row"
                  onClick={() => {
                    setCurrentMeeting({ id: m.id, title: m.title });
                    navigate(`/meeting-details?id=${encodeURIComponent(m.id)}`);
                  }}
                  className="flex w-full items-center gap-4 px-2 py-3 text-left hover:bg-accent/50 focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring"
                >
                  <div className="min-w-0 flex-1">
                    <div className="flex items-center gap-2">
                      <span className="truncate font-medium">{m.title}</span>
                      {notesReady(jobs[m.id]) && <ReadyBadge />}
                    </div>
                    <p className="truncate text-sm text-muted-foreground">{m.preview || S.noNotesYet}</p>
                  </div>
                  <span data-testid="notes-row-meta" className="shrink-0 text-sm text-muted-foreground">
                    {rowMeta(m.created_at, m.duration_seconds, now)}
                  </span>
                </button>
              </li>
            ))}
          </ul>
        )}
      </div>
    </div>
  );
}
