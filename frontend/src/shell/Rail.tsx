import { useEffect, useState, type ReactNode } from 'react';
import { House, Lock, NotebookText, Search, Settings } from 'lucide-react';
import { useLocation, useNavigate } from 'react-router';
import { errorText } from '@/bridge';
import { vault } from '@/gate/vault';
import { cn } from '@/lib/cn';
import { fill } from '@/lib/text';
import { notesReady, useNotesJobs } from '@/notes/NotesJobsProvider';
import { NotesJobsIndicator } from '@/sidebar/NotesJobsIndicator';
import { SearchDialog } from '@/sidebar/SearchDialog';
import { useSidebar } from '@/sidebar/SidebarProvider';
import { useConfig } from '@/state/ConfigProvider';
import { useRecordingState } from '@/state/RecordingStateProvider';
import { canStart } from '@/state/useCaptureSources';
import { sidebarStrings as S } from '@/strings/sidebar';
import { notify } from '@/ui/toast';
import { Mark } from '@/ui/mark';
import { Tooltip, TooltipContent, TooltipTrigger } from '@/ui/tooltip';
import { useUpdateIndicator } from '@/updates/UpdateNotices';

/** The 64-point column at the left edge: navigation, search, and the lock button. */
export function Rail() {
  const { pathname } = useLocation();
  const navigate = useNavigate();
  const { isRecording } = useRecordingState();
  const { jobs } = useNotesJobs();
  const { selectedDevices } = useConfig();
  const { handleRecordingToggle } = useSidebar();
  const update = useUpdateIndicator();
  const [searchOpen, setSearchOpen] = useState(false);
  const [locking, setLocking] = useState(false);

  const anyReady = Object.values(jobs).some((job) => notesReady(job));
  const startable = canStart(selectedDevices);

  useEffect(() => {
    const onKey = (e: KeyboardEvent) => {
      if (!(e.metaKey || e.ctrlKey) || e.altKey) return;
      const key = e.key.toLowerCase();
      if (key === 'k' && !e.shiftKey) {
        e.preventDefault();
        setSearchOpen((open) => !open);
      } else if (key === 'r' && e.shiftKey) {
        e.preventDefault();
        if (isRecording) return;
        if (!startable) notify.info(S.noSource);
        else handleRecordingToggle();
      }
    };
    window.addEventListener('keydown', onKey);
    return () => window.removeEventListener('keydown', onKey);
  }, [isRecording, startable, handleRecordingToggle]);

  const lock = async () => {
    setLocking(true);
    try {
      await vault.lock();
      // The back end restarts the window; the button stays off until then.
    } catch (error) {
      notify.error(S.lockFailed, { description: errorText(error) });
      setLocking(false);
    }
  };

  const settingsLabel = update
    ? fill(update.installsOnQuit ? S.settingsInstallsOnQuit : S.settingsAvailable, { version: update.version })
    : S.settings;

  return (
    <div
      data-testid="rail"
      className="fixed inset-y-0 left-0 z-30 flex w-16 flex-col items-center gap-2 border-r bg-muted/40 py-4"
    >
      <Mark className="mb-2 size-9" />
      <nav aria-label={S.navLabel} className="flex flex-col items-center gap-2">
        <RailButton
          label={isRecording ? S.homeRecording : S.home}
          current={pathname === '/'}
          badge={isRecording}
          onClick={() => navigate('/')}
        >
          <House className="size-5" aria-hidden />
        </RailButton>
        <RailButton label={S.search} shortcut={S.searchShortcut} active={searchOpen} onClick={() => setSearchOpen(true)}>
          <Search className="size-5" aria-hidden />
        </RailButton>
        <RailButton
          label={anyReady ? S.allNotesReady : S.allNotes}
          current={pathname.startsWith('/notes')}
          badge={anyReady}
          onClick={() => navigate('/notes')}
        >
          <NotebookText className="size-5" aria-hidden />
        </RailButton>
        <RailButton
          label={settingsLabel}
          current={pathname.startsWith('/settings')}
          badge={update !== null}
          onClick={() => navigate('/settings')}
        >
          <Settings className="size-5" aria-hidden />
        </RailButton>
      </nav>
      <div className="flex-1" />
      {(isRecording || pathname !== '/') && <NotesJobsIndicator />}
      <RailButton label={S.lock} disabled={locking} busy={locking} onClick={() => void lock()}>
        <Lock className="size-5" aria-hidden />
      </RailButton>
      <SearchDialog open={searchOpen} onOpenChange={setSearchOpen} />
    </div>
  );
}

interface RailButtonProps {
  label: string;
  children: ReactNode;
  onClick(): void;
  current?: boolean;
  active?: boolean;
  badge?: boolean;
  disabled?: boolean;
  busy?: boolean;
  shortcut?: string;
}

function RailButton({ label, children, onClick, current, active, badge, disabled, busy, shortcut }: RailButtonProps) {
  return (
    <Tooltip>
      <TooltipTrigger asChild>
        <button
          type="button"
          aria-label={label}
          aria-current={current ? 'page' : undefined}
          aria-keyshortcuts={shortcut}
          aria-busy={busy || undefined}
          disabled={disabled}
          onClick={onClick}
          className={cn(
            'relative inline-flex size-10 items-center justify-center rounded-lg text-muted-foreground transition-colors',
            'hover:bg-accent hover:text-accent-foreground focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring disabled:opacity-50',
            (current || active) && 'bg-accent text-primary',
          )}
        >
          {children}
          {badge && <span data-testid="rail-badge" className="absolute right-1.5 top-1.5 size-2 rounded-full bg-primary" aria-hidden />}
        </button>
      </TooltipTrigger>
      <TooltipContent side="right">{label}</TooltipContent>
    </Tooltip>
  );
}
