import { useMemo } from 'react';
import { Link } from 'react-router';
import { prefersReducedMotion } from '@/lib/motion';
import type { NotesJob } from '@/notes/NotesJobsProvider';
import { barWidths } from '@/notes/summaryData';
import { meetingStrings as S } from '@/strings/meeting';
import { Button } from '@/ui/button';
import './meeting.css';

const LINES = 9;

/** Where a note run stands, with placeholder lines while it writes. */
export function ProgressView({ job, done, onStop, onRetry }: { job: NotesJob; done: boolean; onStop(): void; onRetry(): void }) {
  const lines = useMemo(() => Array.from({ length: LINES }, (_, i) => barWidths(i)), []);
  const failed = !done && job.phase === 'failed';
  const queued = !done && job.phase === 'queued';
  const writing = !done && !failed && !queued;
  const animate = writing && !prefersReducedMotion();
  const heading = done ? S.notesReady : queued ? S.queued : failed ? null : S.writing;

  return (
    <section data-testid="notes-progress" className="flex flex-col gap-4">
      {heading && (
        <h2 role="status" className="font-serif text-2xl">
          {heading}
        </h2>
      )}
      {(queued || writing) && (
        <p className="text-sm text-muted-foreground">
          {S.canLeave}{' '}
          <Link to="/" className="font-semibold text-primary hover:underline">
            {S.startNew}
          </Link>
        </p>
      )}
      {!done && !failed && (
        <Button variant="outline" size="sm" className="self-start" onClick={onStop}>
          {S.stop}
        </Button>
      )}
      <div aria-hidden className="flex flex-col gap-2">
        {lines.map((bars, line) => (
          <div
            key={line}
            className={animate ? 'fs-notes-wave flex gap-1' : 'flex gap-1'}
            style={animate ? { animationDelay: `${line * 350}ms` } : undefined}
          >
            {bars.map((w, i) => (
              <span key={i} className="h-2 shrink-0 rounded-full bg-muted" style={{ width: `${w}px` }} />
            ))}
          </div>
        ))}
      </div>
      <div className="flex flex-col gap-2">
        <div className="h-1 overflow-hidden rounded-full bg-muted">
          {done ? <div className="h-full w-full bg-primary" /> : writing ? <div className="fs-notes-bar h-full w-1/3 bg-primary" /> : null}
        </div>
        <div className="flex items-center gap-2 text-sm">
          {failed ? (
            <div role="alert" className="flex items-center gap-2">
              <span className="font-semibold">{S.couldntWrite}</span>
              <span>{job.error}</span>
              <Button size="sm" onClick={onRetry}>
                {S.retry}
              </Button>
            </div>
          ) : (
            <span>{done ? S.yourNotesReady : queued ? S.waiting : S.turning}</span>
          )}
          <span className="ml-auto text-muted-foreground">{job.destination === 'cloud' ? S.privateCloud : S.onDevice}</span>
        </div>
      </div>
    </section>
  );
}
