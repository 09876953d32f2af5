import type { ReactNode } from 'react';
import { ConfigProvider, RecordingStateProvider, TranscriptProvider } from '@/state';
import { TooltipProvider } from '@/ui/tooltip';

/**
 * The application's shared contexts, outermost first. They live in the root
 * layout, so they survive moves between routes. The download, sidebar and
 * note-job holders slot in between the configuration holder and the tooltip
 * provider in that order.
 */
export function AppProviders({ children }: { children: ReactNode }) {
  return (
    <RecordingStateProvider>
      <TranscriptProvider>
        <ConfigProvider>
          <TooltipProvider delayDuration={300}>{children}</TooltipProvider>
        </ConfigProvider>
      </TranscriptProvider>
    </RecordingStateProvider>
  );
}
