import { useBackendEvent } from '@/bridge/useBackendEvent';
import { FeedbackButton } from '@/feedback/FeedbackButton';
import { useSessionControl } from '@/session/SessionControlProvider';
import { notify } from '@/ui/toast';
import { AppRoutes } from './AppRoutes';
import { Rail } from './Rail';
import { runStopCompletion } from './stopCompletion';
import { UpdateNotices } from '@/updates/UpdateNotices';
import { DownloadNotices } from '@/downloads/downloadNotices';

const TRANSCRIPTION_ERROR_MS = 5_000;

interface TranscriptionError {
  userMessage?: string;
  phase?: string;
  sessionDiscarded?: boolean;
}

/** The application branch inside the gate: rail, page area and the page-wide pieces. */
export function AppFrame() {
  const { handleRecordingStop } = useSessionControl();
  // A stop chosen in the tray ends here; the payload is the success flag.
  useBackendEvent<boolean>('recording-stop-complete', (success) => runStopCompletion(success === true));
  // Heard on every page: a session the back end discarded while another page
  // is shown must still end, or no new session could start.
  useBackendEvent<TranscriptionError>('transcription-error', (p) => {
    notify.error('', { description: p?.userMessage ?? '', duration: TRANSCRIPTION_ERROR_MS });
    if (p?.phase === 'active') void handleRecordingStop(false, { sessionDiscarded: p.sessionDiscarded === true });
  });

  return (
    <>
      <div className="flex h-full">
        <Rail />
        <main className="ml-16 h-full min-w-0 flex-1 overflow-hidden pl-8">
          <AppRoutes />
        </main>
      </div>
      <FeedbackButton />
      <UpdateNotices />
      <DownloadNotices />
    </>
  );
}
