import { Check } from 'lucide-react';
import { useRef, type ReactNode } from 'react';
import { cn } from '@/lib/cn';
import { firstRunStrings as S } from '@/strings/firstRun';
import { Button } from '@/ui/button';
import { Mark } from '@/ui/mark';
import { ProgressBar } from '@/ui/progress';
import { formatSize, type Step } from './logic';
import { useOnboarding } from './OnboardingProvider';
import { useModelProgress } from './useModelProgress';

const STEPS: Step[] = [1, 2, 3, 4];

export function ModelsCard() {
  const { downloads, step, retryDownload } = useOnboarding();
  const card = useRef<HTMLDivElement>(null);
  const records = [downloads.transcription, downloads.notes];
  const p = useModelProgress(records);

  const retry = () => {
    if (downloads.transcription.status === 'error') retryDownload('transcription');
    if (downloads.notes.status === 'error') retryDownload('notes');
    card.current?.focus();
  };

  let line;
  if (p.installed) {
    line = (
      <span className="inline-flex items-center gap-1.5 text-success">
        <Check className="size-3.5" aria-hidden />
        {S.modelsReady}
      </span>
    );
  } else if (p.failed) {
    line = (
      <span className="inline-flex items-center gap-2">
        <span>{S.modelsStopped}</span>
        <Button variant="outline" size="sm" aria-label={S.retryName} onClick={retry}>
          {S.retry}
        </Button>
      </span>
    );
  } else if (step === 2) {
    line = S.modelsWhileSetup;
  } else if (p.totalMb > 0) {
    line = `${formatSize(p.downloadedMb)}${S.modelsOf}${formatSize(p.totalMb)}${p.minutesLeft !== null ? `${S.modelsAbout}${p.minutesLeft}${S.modelsMin}` : ''}`;
  } else {
    line = S.modelsStarting;
  }

  return (
    <div ref={card} tabIndex={-1} data-testid="models-card" className="rounded-xl border border-border bg-card p-3 text-[12px] outline-none">
      <div className="mb-2 flex items-center justify-between font-semibold text-foreground">
        <span>{S.modelsHeader}</span>
        <span data-testid="models-percent">{`${p.percent}%`}</span>
      </div>
      <ProgressBar value={p.percent / 100} ariaLabel={S.modelsProgressName} label={`${p.percent}%`} />
      <p data-testid="models-line" className="mt-2 leading-4 text-muted-foreground">
        {line}
      </p>
      <p role="status" className="sr-only">
        {p.failed ? S.modelsStoppedStatus : ''}
      </p>
    </div>
  );
}

export function Rail() {
  const { step } = useOnboarding();
  return (
    <aside className="flex w-[232px] shrink-0 flex-col border-r border-border bg-card/50 px-5 py-6">
      <div className="flex items-center gap-2">
        <Mark className="size-7" />
        <span className="font-serif text-[22px] leading-none text-foreground">{S.productName}</span>
        <span className="rounded border border-border px-1 text-[10px] font-semibold tracking-wide text-muted-foreground">{S.beta}</span>
      </div>
      <ol className="mt-8 flex flex-col gap-3 text-[14px]">
        {STEPS.map((s) => {
          const done = s < step;
          const current = s === step;
          return (
            <li
              key={s}
              aria-current={current ? 'step' : undefined}
              className={cn('flex items-center gap-2.5', current ? 'font-bold text-foreground' : 'text-muted-foreground')}
            >
              <span
                className={cn(
                  'inline-flex size-5 items-center justify-center rounded-full border text-[11px]',
                  done ? 'border-success bg-success text-success-foreground' : current ? 'border-primary text-primary' : 'border-border',
                )}
                aria-hidden
              >
                {done ? <Check className="size-3" /> : s}
              </span>
              {S.steps[s]}
              {done && <span className="sr-only">{S.stepDone}</span>}
            </li>
          );
        })}
      </ol>
      <div className="mt-auto">
        <ModelsCard />
      </div>
    </aside>
  );
}

export function StepFrame({
  title,
  titleEm,
  subtitle,
  children,
  actions,
}: {
  title: string;
  titleEm: string;
  subtitle: ReactNode;
  children: ReactNode;
  actions: ReactNode;
}) {
  const { goPrevious } = useOnboarding();
  return (
    <div className="flex h-full bg-background">
      <Rail />
      <main className="flex min-w-0 flex-1 flex-col overflow-y-auto px-12 py-10">
        <h1 className="font-serif text-[46px] font-normal leading-[1.05] text-foreground">
          {title}
          <em>{titleEm}</em>
        </h1>
        <p className="mt-3 max-w-[400px] text-[15px] text-muted-foreground">{subtitle}</p>
        <div className="mt-8 flex-1">{children}</div>
        <footer className="mt-8 flex items-center justify-between">
          <Button variant="ghost" className="text-muted-foreground" onClick={goPrevious}>
            {S.back}
          </Button>
          <div className="flex items-center gap-3">{actions}</div>
        </footer>
      </main>
    </div>
  );
}
