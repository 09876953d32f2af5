import { fireEvent, render, screen, within } from '@testing-library/react';
import { MemoryRouter } from 'react-router';
import { beforeAll, describe, expect, it, vi } from 'vitest';
import { NotesJobsContext, type NotesJob, type NotesJobsValue } from '@/notes/NotesJobsProvider';
import { RecentNotes } from '@/recent/RecentNotes';
import type { MeetingEntry } from '@/recent/recentLogic';
import { INTRO_MEETING, SidebarContext, type SidebarValue } from '@/sidebar/SidebarProvider';
import { TooltipProvider } from '@/ui/tooltip';

beforeAll(() => {
  process.env.TZ = 'UTC';
});

const NOW = new Date('2026-03-09T12:00:00Z');

const meeting = (id: string, created_at: string, extra: Partial<MeetingEntry> = {}): MeetingEntry => ({
  id,
  title: `Meeting ${id}`,
  created_at,
  duration_seconds: 600,
  preview: null,
  ...extra,
});

const job = (meetingId: string, over: Partial<NotesJob>): NotesJob => ({
  meetingId,
  phase: 'writing',
  summaryStatus: 'processing',
  error: null,
  isRegeneration: false,
  destination: 'local',
  processId: null,
  startedAt: Date.parse('2026-03-09T11:00:00Z'),
  failureSeen: false,
  readySeen: false,
  request: null,
  result: null,
  resultVersion: 0,
  ...over,
});

function renderLists(meetings: MeetingEntry[], jobs: Record<string, NotesJob>) {
  const notes: NotesJobsValue = {
    jobs,
    starting: new Set(),
    startNotes: vi.fn(async () => ({ ok: true, openModelSettings: false })),
    stopNotes: vi.fn(),
    retryNotes: vi.fn(),
    forgetJob: vi.fn(),
    adoptRun: vi.fn(),
    setOpenMeetingId: vi.fn(),
  };
  const sidebar: SidebarValue = {
    meetings,
    setMeetings: vi.fn(),
    refetchMeetings: vi.fn(async () => {}),
    currentMeeting: INTRO_MEETING,
    setCurrentMeeting: vi.fn(),
    isMeetingActive: false,
    setIsMeetingActive: vi.fn(),
    handleRecordingToggle: vi.fn(),
    searchResults: [],
    isSearching: false,
    searchTranscripts: vi.fn(async () => {}),
    serverAddress: '',
    transcriptServerAddress: '',
  };
  render(
    <MemoryRouter>
      <TooltipProvider>
        <SidebarContext.Provider value={sidebar}>
          <NotesJobsContext.Provider value={notes}>
            <RecentNotes now={NOW} />
          </NotesJobsContext.Provider>
        </SidebarContext.Provider>
      </TooltipProvider>
    </MemoryRouter>,
  );
  return notes;
}

const menuItems = (entry: HTMLElement) => {
  fireEvent.contextMenu(entry, { clientX: 10, clientY: 10 });
  return screen.getAllByRole('menuitem').map((i) => i.textContent);
};

describe('recent notes with notes jobs', () => {
  it('lists busy entries first under Today as cards, whatever their day, with their state', () => {
    const notes = renderLists(
      [
        meeting('today', '2026-03-09T09:00:00Z'),
        meeting('yesterday', '2026-03-08T09:00:00Z'),
        meeting('last-week', '2026-02-27T09:00:00Z'),
        meeting('failed', '2026-03-01T09:00:00Z'),
        meeting('queued', '2026-03-09T08:00:00Z'),
      ],
      {
        'last-week': job('last-week', { phase: 'writing' }),
        failed: job('failed', { phase: 'failed' }),
        queued: job('queued', { phase: 'queued', startedAt: null }),
        today: job('today', { phase: 'ready' }),
      },
    );
    const cards = screen.getAllByTestId('recent-card');
    expect(cards.map((c) => c.getAttribute('data-meeting-id'))).toEqual(['last-week', 'failed', 'queued', 'today']);
    expect(cards[0].textContent).toContain('Writing notes…');
    expect(cards[1].textContent).toContain('Couldn’t write notes · Retry');
    expect(cards[2].textContent).toContain('Queued');
    expect(within(cards[3]).getByTestId('ready-badge').textContent).toBe('Ready');
    expect(within(cards[3]).getByText('No notes generated yet')).toBeTruthy();
    expect(screen.getAllByTestId('recent-row').map((r) => r.getAttribute('data-meeting-id'))).toEqual(['yesterday']);

    fireEvent.click(within(cards[1]).getByRole('button', { name: 'Retry' }));
    expect(notes.retryNotes).toHaveBeenCalledWith('failed');
  });

  it('offers Stop while notes are written, Retry after a failure, and Edit otherwise', () => {
    const notes = renderLists(
      [meeting('w', '2026-03-09T09:00:00Z'), meeting('f', '2026-03-09T08:00:00Z'), meeting('plain', '2026-03-09T07:00:00Z')],
      { w: job('w', { phase: 'writing' }), f: job('f', { phase: 'failed' }) },
    );
    const [writing, failed, plain] = screen.getAllByTestId('recent-card');
    expect(menuItems(writing)).toEqual(['Stop writing notes', 'Rename', 'Delete']);
    fireEvent.click(screen.getByRole('menuitem', { name: 'Stop writing notes' }));
    expect(notes.stopNotes).toHaveBeenCalledWith('w');
    expect(menuItems(failed)).toEqual(['Retry notes', 'Rename', 'Delete']);
    fireEvent.keyDown(screen.getByRole('menu'), { key: 'Escape' });
    expect(menuItems(plain)).toEqual(['Edit notes', 'Rename', 'Delete']);
  });

  it('treats a failure already seen, or a run that completed, as a normal entry', () => {
    renderLists(
      [meeting('seen', '2026-03-05T09:00:00Z'), meeting('done', '2026-03-05T08:00:00Z')],
      {
        seen: job('seen', { phase: 'failed', failureSeen: true }),
        done: job('done', { phase: 'failed', summaryStatus: 'completed' }),
      },
    );
    expect(screen.queryAllByTestId('recent-card')).toEqual([]);
    expect(screen.getAllByTestId('recent-row').map((r) => r.getAttribute('data-meeting-id'))).toEqual(['seen', 'done']);
    expect(screen.getByText('No notes today.')).toBeTruthy();
  });
});
