import { useBackendEvent } from '@/bridge/useBackendEvent';
import { FeedbackButton } from '@/feedback/FeedbackButton';
import { AppRoutes } from './AppRoutes';
import { Rail } from './Rail';
import { runStopCompletion } from './stopCompletion';
import { UpdateNotices } from '@/updates/UpdateNotices';
import { DownloadNotices } from '@/downloads/downloadNotices';

/** The application branch inside the gate: rail, page area and the page-wide pieces. */
export function AppFrame() {
  // A stop chosen in the tray ends here; the payload is the success flag.
  useBackendEvent<boolean>('recording-stop-complete', (success) => runStopCompletion(success === true));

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
