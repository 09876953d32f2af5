import type { ReactNode } from 'react';
import { TooltipProvider } from '@/ui/tooltip';

/**
 * The application's shared contexts, outermost first. They live in the root
 * layout, so they survive moves between routes. The session, transcript,
 * configuration, download, sidebar and note-job holders slot in above the
 * tooltip provider in that order.
 */
export function AppProviders({ children }: { children: ReactNode }) {
  return <TooltipProvider delayDuration={300}>{children}</TooltipProvider>;
}
