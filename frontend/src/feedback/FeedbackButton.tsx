import { useState } from 'react';
import { Lightbulb } from 'lucide-react';
import { cn } from '@/lib/cn';
import { feedbackStrings as S } from '@/strings/feedback';
import { Tooltip, TooltipContent, TooltipTrigger } from '@/ui/tooltip';
import { FeedbackDialog } from './FeedbackDialog';

/** The round button at the bottom right of every page of the application. */
export function FeedbackButton() {
  const [open, setOpen] = useState(false);
  return (
    <>
      <Tooltip>
        <TooltipTrigger asChild>
          <button
            type="button"
            aria-label={S.openButton}
            aria-expanded={open}
            onClick={() => setOpen(true)}
            className={cn(
              'fixed bottom-4 right-4 z-40 inline-flex size-10 items-center justify-center rounded-full border bg-card text-muted-foreground shadow-md transition-colors',
              'hover:bg-accent hover:text-accent-foreground focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring focus-visible:ring-offset-2 focus-visible:ring-offset-background',
              open && 'bg-accent text-primary',
            )}
          >
            <Lightbulb className="size-[18px]" aria-hidden />
          </button>
        </TooltipTrigger>
        <TooltipContent side="left">{S.openButton}</TooltipContent>
      </Tooltip>
      <FeedbackDialog open={open} onOpenChange={setOpen} />
    </>
  );
}
