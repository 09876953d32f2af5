import { OllamaDownloadProvider } from '@/downloads/OllamaDownloadProvider';
import type { ReactNode } from 'react';
import { NotesJobsProvider } from '@/notes/NotesJobsProvider';
import { SessionControlProvider } from '@/session/SessionControlProvider';
import { SidebarProvider } from '@/sidebar/SidebarProvider';
import { ConfigProvider, RecordingStateProvider, TranscriptProvider } from '@/state';
import { TooltipProvider } from '@/ui/tooltip';

/**
 * The application's shared contexts, outermost first. They live in the root
 * layout, so they survive moves between routes. The download holder slots in
 * between the configuration holder and the sidebar. Session control sits
 * innermost: it finishes sessions stopped from anywhere, the tray included.
 */
export function AppProviders({ children }: { children: ReactNode }) {
  return (
    <RecordingStateProvider>
      <TranscriptProvider>
        <ConfigProvider>
          <SidebarProvider>
            <NotesJobsProvider>
              <SessionControlProvider>
                <OllamaDownloadProvider>
                  <TooltipProvider delayDuration={300}>{children}</TooltipProvider>
                </OllamaDownloadProvider>
              </SessionControlProvider>
            </NotesJobsProvider>
          </SidebarProvider>
        </ConfigProvider>
      </TranscriptProvider>
    </RecordingStateProvider>
  );
}
