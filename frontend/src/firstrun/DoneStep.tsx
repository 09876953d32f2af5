import { Check, LoaderCircle, TriangleAlert } from 'lucide-react';
import { useState } from 'react';
import { errorText } from '@/bridge';
import { firstRunStrings as S } from '@/strings/firstRun';
import { Button } from '@/ui/button';
import { notify } from '@/ui/toast';
import { useOnboarding } from './OnboardingProvider';
import { useModelProgress } from './useModelProgress';

function Ring({ percent }: { percent: number }) {
  const r = 7;
  const c = 2 * Math.PI * r;
  return (
    <svg viewBox="0 0 18 18" className="size-4" aria-hidden>
      <circle cx="9" cy="9" r={r} fill="none" stroke="var(--border)" strokeWidth="2" />
      <circle
        cx="9"
        cy="9"
        r={r}
        fill="none"
        stroke="var(--primary)"
        strokeWidth="2"
        strokeDasharray={c}
        strokeDashoffset={c * (1 - percent / 100)}
        transform="rotate(-90 9 9)"
      />
    </svg>
  );
}

export function DoneStep({ onComplete }: { onComplete: () => void }) {
  const { downloads, completeOnboarding } = useOnboarding();
  const p = useModelProgress([downloads.transcription, downloads.notes]);
  const [busy, setBusy] = useState(false);

  const finish = async () => {
    setBusy(true);
    try {
      await completeOnboarding();
      onComplete();
    } catch (e) {
      notify.error(S.finishFailed, { description: errorText(e) });
      setBusy(false);
    }
  };

  const item = 'inline-flex items-center gap-2 text-[15px] text-foreground';
  return (
    <div data-testid="done-step" className="flex h-full flex-col items-center justify-center gap-10 overflow-y-auto bg-background px-6">
      <h1 className="font-serif text-[56px] font-normal leading-[1.05] text-foreground">
        {S.doneTitle}
        <em>{S.doneTitleEm}</em>
      </h1>
      <ul className="flex flex-wrap items-center justify-center gap-8">
        <li className={item}>
          <Check className="size-4 text-success" aria-hidden />
          {S.listeningAllowed}
        </li>
        <li className={item}>
          <Check className="size-4 text-success" aria-hidden />
          {S.notebookLocked}
        </li>
        <li className={item} data-testid="done-models">
          {p.installed ? (
            <>
              <Check className="size-4 text-success" aria-hidden />
              {S.localModelsReady}
            </>
          ) : p.failed ? (
            <>
              <TriangleAlert className="size-4 text-warning" aria-hidden />
              {S.modelsFinishInSettings}
            </>
          ) : (
            <>
              <Ring percent={p.percent} />
              {`${S.localModelsPrefix}${p.percent}%`}
            </>
          )}
        </li>
      </ul>
      <Button size="lg" disabled={busy} onClick={() => void finish()}>
        {busy && <LoaderCircle className="animate-spin" aria-hidden />}
        {S.startFirstSession}
      </Button>
    </div>
  );
}
