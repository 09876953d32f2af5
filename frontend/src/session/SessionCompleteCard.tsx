import { useEffect, useRef, useState } from 'react';
import { CircleCheck } from 'lucide-react';
import { errorText, invoke } from '@/bridge';
import { NotesGenerationPanel } from '@/notes/NotesGenerationPanel';
import { useNotesJobs, type ScrubOptions } from '@/notes/NotesJobsProvider';
import { INTRO_MEETING, useSidebar } from '@/sidebar/SidebarProvider';
import type { ModelConfig } from '@/state/types';
import { homeStrings as S } from '@/strings/home';
import { Button } from '@/ui/button';
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from '@/ui/dialog';
import { notify } from '@/ui/toast';
import { useSessionControl } from './SessionControlProvider';

/** The ended session awaits the user: write notes from it, or discard it. */
export function SessionCompleteCard({ meetingId }: { meetingId: string }) {
  const { startNotes, forgetJob: forget } = useNotesJobs();
  const { setCurrentMeeting, refetchMeetings } = useSidebar();
  const { releaseSession } = useSessionControl();
  const [confirming, setConfirming] = useState(false);
  const [busy, setBusy] = useState(false);
  const card = useRef<HTMLElement>(null);

  useEffect(() => {
    card.current?.focus();
  }, []);

  // The panel keeps its choices when the start is refused.
  const generate = async (scrubOptions: ScrubOptions, chosen: ModelConfig) => {
    setBusy(true);
    const { ok } = await startNotes({
      meetingId,
      isRegeneration: false,
      customPrompt: '',
      scrubOptions,
      provider: chosen.provider,
      model: chosen.model,
    });
    setBusy(false);
    if (ok) releaseSession();
    return ok;
  };

  const discard = async () => {
    setBusy(true);
    try {
      await invoke('api_delete_meeting', { meetingId });
      forget(meetingId);
      setCurrentMeeting(INTRO_MEETING);
      releaseSession();
      notify.success(S.sessionDiscarded, { description: S.discardedDescription });
      setConfirming(false);
      void refetchMeetings();
    } catch (error) {
      notify.error(S.discardFailed, { description: errorText(error) });
    } finally {
      setBusy(false);
    }
  };

  return (
    <section
      ref={card}
      tabIndex={-1}
      data-testid="session-complete"
      aria-labelledby="session-complete-title"
      className="flex h-full flex-col gap-4 overflow-y-auto rounded-[14px] border bg-card p-6 outline-none"
    >
      <h2 id="session-complete-title" className="flex items-center gap-2 font-serif text-3xl">
        <CircleCheck className="size-6 text-success" aria-hidden />
        {S.sessionComplete}
      </h2>
      <NotesGenerationPanel
        meetingId={meetingId}
        titleAs="h3"
        modelChoice
        onConfirm={generate}
        onDiscard={() => !busy && setConfirming(true)}
      />
      <Dialog open={confirming} onOpenChange={setConfirming}>
        <DialogContent className="max-w-md">
          <DialogHeader>
            <DialogTitle>{S.discardTitle}</DialogTitle>
            <DialogDescription>{S.discardText}</DialogDescription>
          </DialogHeader>
          <DialogFooter>
            <Button variant="outline" onClick={() => setConfirming(false)}>
              {S.cancel}
            </Button>
            <Button variant="destructive" onClick={() => void discard()} disabled={busy}>
              {S.discard}
            </Button>
          </DialogFooter>
        </DialogContent>
      </Dialog>
    </section>
  );
}
