// What the user sees of the private cloud's verification: the eight stages,
// the full report, the short status row, the destination choice and the
// explainer. Everything shown from a report is the back end's text, rendered
// as text.

import { Suspense, lazy, useEffect, useRef, useState, type KeyboardEvent, type ReactNode } from 'react';
import { Check, CircleDashed, LoaderCircle, MinusCircle, X } from 'lucide-react';
import { verificationStrings as S } from '@/strings/verification';
import { useCloudVerification, type VerificationState } from './cloudVerification';
import { Collapse } from '@/ui/collapse';

export type StageId = (typeof S.stages)[number]['id'];
export type StageStatus = 'pending' | 'running' | 'passed' | 'failed' | 'skipped';

export interface VerificationReport {
  host?: string;
  tcbStatus?: string;
  advisoryIds?: string[];
  tlsKeySha256?: string;
  signingAddress?: string;
  composeHash?: string;
  gpuCount?: number;
  deployActions?: number | null;
  modelSource?: {
    images?: string[];
    weights?: string;
    revision?: string | null;
    composeFile?: string;
    commit?: string;
    service?: string;
  } | null;
  skippedStages?: string[];
}

export type VerificationRun = ReturnType<typeof useCloudVerification>;


export const str = (v: unknown) => (typeof v === 'string' ? v : '');
export const list = (v: unknown) => (Array.isArray(v) ? v.filter((x): x is string => typeof x === 'string') : []);

export function reportOf(state: VerificationState): VerificationReport | null {
  return state.kind === 'verified' ? (state.report as VerificationReport) : null;
}

export function stageStatus(state: VerificationState, index: number): StageStatus {
  const ids = S.stages.map((s) => s.id as string);
  switch (state.kind) {
    case 'idle':
      return 'pending';
    case 'verified':
      return list((state.report as VerificationReport).skippedStages).includes(ids[index]) ? 'skipped' : 'passed';
    case 'running': {
      const at = Math.max(0, ids.indexOf(state.stage));
      return index < at ? 'passed' : index === at ? 'running' : 'pending';
    }
    case 'failed': {
      const at = Math.max(0, ids.indexOf(state.stage));
      return index < at ? 'passed' : index === at ? 'failed' : 'skipped';
    }
  }
}

/** The fact a stage shows beside its title, from a report. */
export function stageValue(id: StageId, report: VerificationReport | null): string | null {
  if (!report) return null;
  switch (id) {
    case 'connect':
      return str(report.host) || null;
    case 'deploy':
      return typeof report.deployActions === 'number' ? S.entries(report.deployActions) : S.notApplicable;
    case 'weights': {
      const source = report.modelSource;
      if (!source) return typeof report.deployActions === 'number' ? S.couldNotRead : S.notApplicable;
      const revision = str(source.revision);
      return revision ? `${str(source.weights)} @ ${revision.slice(0, 12)}` : `${str(source.weights)}${S.noVersionPinned}`;
    }
    case 'gpu':
      return typeof report.gpuCount === 'number' ? S.gpus(report.gpuCount) : null;
    default:
      return null;
  }
}

export const timeText = (at: number) => {
  const d = new Date(at);
  return `${d.getHours()}:${String(d.getMinutes()).padStart(2, '0')}`;
};

export function relativeTimeText(at: number, now: number): string {
  const minutes = Math.floor(Math.max(0, now - at) / 60_000);
  if (minutes < 1) return S.justNow;
  if (minutes < 60) return S.minAgo(minutes);
  return S.at(timeText(at));
}

const REDRAW_MS = 30_000;

export function RelativeTime({ at }: { at: number | null }) {
  const [now, setNow] = useState(() => Date.now());
  useEffect(() => {
    if (at === null) return;
    setNow(Date.now());
    const timer = window.setInterval(() => setNow(Date.now()), REDRAW_MS);
    return () => window.clearInterval(timer);
  }, [at]);
  if (at === null) return null;
  return <>{relativeTimeText(at, now)}</>;
}

function StageIcon({ status }: { status: StageStatus }) {
  const cls = 'size-4 shrink-0';
  switch (status) {
    case 'passed':
      return <Check className={`${cls} text-success`} aria-hidden />;
    case 'failed':
      return <X className={`${cls} text-destructive`} aria-hidden />;
    case 'running':
      return <LoaderCircle className={`${cls} animate-spin text-primary`} aria-hidden />;
    case 'skipped':
      return <MinusCircle className={`${cls} text-muted-foreground`} aria-hidden />;
    default:
      return <CircleDashed className={`${cls} text-muted-foreground`} aria-hidden />;
  }
}

const STATUS_WORD: Record<StageStatus, string> = {
  passed: S.passed,
  running: S.checkingWord,
  pending: S.checkingWord,
  failed: S.failedWord,
  skipped: S.notChecked,
};

export function Stages({ state, long }: { state: VerificationState; long: boolean }) {
  const report = reportOf(state);
  const advisories = list(report?.advisoryIds);
  return (
    <ol className="space-y-2">
      {S.stages.map((stage, i) => {
        const status = stageStatus(state, i);
        const value = stageValue(stage.id, report);
        return (
          <li key={stage.id} data-stage={stage.id} data-status={status} className="flex gap-2 text-sm">
            <StageIcon status={status} />
            <div className="min-w-0 flex-1">
              <div className="flex justify-between gap-2">
                <span className="font-medium">{stage.title}</span>
                {!long && state.kind !== 'idle' && <span className="text-xs text-muted-foreground">{STATUS_WORD[status]}</span>}
              </div>
              <p className="text-xs text-muted-foreground">{stage.detail}</p>
              {long && value && <p className="text-xs">{value}</p>}
              {long && !value && status === 'skipped' && <p className="text-xs">{S.notChecked}</p>}
              {status === 'failed' && state.kind === 'failed' && (
                <p role="alert" className="text-xs text-destructive">
                  {state.error}
                </p>
              )}
              {stage.id === 'hardware' && advisories.length > 0 && (
                <p className="text-xs text-warning">
                  {S.advisories(advisories.length)}
                  {long ? S.advisoriesLong : ''}
                </p>
              )}
            </div>
          </li>
        );
      })}
    </ol>
  );
}

const ReportDialog = lazy(() => import('./verificationReport').then((m) => ({ default: m.ReportDialog })));

type Finished = Extract<VerificationState, { kind: 'verified' } | { kind: 'failed' }>;

/** The short line under the cloud option, with its stage list behind "Advanced". */
export function VerificationStatusRow({ model, unreachable }: { model: string | null; unreachable: boolean }) {
  const run = useCloudVerification(model);
  const [open, setOpen] = useState(false);
  const [reportOpen, setReportOpen] = useState(false);
  // The last finished answer for this model stays shown while a new run is under way.
  const last = useRef<{ model: string | null; state: Finished } | null>(null);
  if (run.state.kind === 'verified' || run.state.kind === 'failed') last.current = { model, state: run.state };
  const finished = last.current?.model === model ? last.current.state : null;
  const running = run.state.kind === 'running';

  let title: string;
  let detail: ReactNode;
  if (!model && unreachable) [title, detail] = [S.status.notVerified, S.status.unreachable];
  else if (finished?.kind === 'verified') [title, detail] = [S.status.verified, running ? S.status.checking : <>{S.status.checked('')}<RelativeTime at={finished.at} /></>];
  else if (finished?.kind === 'failed') [title, detail] = [S.status.notVerified, running ? S.status.checking : S.status.nothingSent];
  else if (model) [title, detail] = [S.status.notYet, S.status.checking];
  else [title, detail] = [S.status.notYet, S.status.findingModel];

  return (
    <div className="space-y-2 text-sm" data-testid="verification-status">
      <div className="flex items-center justify-between gap-2">
        <p>
          <span className="font-medium">{title}</span> <span className="text-muted-foreground">· {detail}</span>
        </p>
        <div className="flex gap-2">
          <button type="button" className="text-xs font-medium text-primary disabled:opacity-50" disabled={!model || running} onClick={() => void run.verify()}>
            {running ? S.rechecking : S.recheck}
          </button>
          <button type="button" className="text-xs font-medium" aria-expanded={open} onClick={() => setOpen((o) => !o)}>
            {S.advanced}
          </button>
        </div>
      </div>
      <Collapse open={open}>
        <div className="space-y-2 rounded-md border p-3">
          <Stages state={run.state} long={false} />
          <p className="text-xs text-muted-foreground">{S.anyFails}</p>
          {model && (
            <button type="button" className="text-xs font-medium text-primary" onClick={() => setReportOpen(true)}>
              {S.technicalReport}
            </button>
          )}
        </div>
      </Collapse>
      {reportOpen && (
        <Suspense fallback={null}>
          <ReportDialog open onOpenChange={setReportOpen} run={run} />
        </Suspense>
      )}
    </div>
  );
}

export type Destination = 'local' | 'cloud';

export interface DestinationChoiceProps {
  value: Destination | null;
  onChange(value: Destination): void;
  cloudModel: string | null;
  cloudUnreachable: boolean;
  localModel: string;
  localManager?: ReactNode;
  localAdvanced?: boolean;
  action?: ReactNode;
}

/** "This device" or "Private cloud", with the cloud's status row and the local model manager. */
export function DestinationChoice({ value, onChange, cloudModel, cloudUnreachable, localModel, localManager, localAdvanced = true, action }: DestinationChoiceProps) {
  const [shown, setShown] = useState<Destination | null>(value);
  useEffect(() => setShown(value), [value]);
  const [localOpen, setLocalOpen] = useState(localModel === '');
  useEffect(() => {
    if (localModel === '') setLocalOpen(true);
  }, [localModel]);
  const rows = useRef<Array<HTMLButtonElement | null>>([]);
  const options: Destination[] = ['local', 'cloud'];

  const choose = (next: Destination) => {
    setShown(next);
    if (next === 'cloud') setLocalOpen(localModel === '');
    onChange(next);
  };
  const onKey = (e: KeyboardEvent, i: number) => {
    const step = e.key === 'ArrowDown' || e.key === 'ArrowRight' ? 1 : e.key === 'ArrowUp' || e.key === 'ArrowLeft' ? -1 : 0;
    if (step) {
      e.preventDefault();
      const to = (i + step + options.length) % options.length;
      rows.current[to]?.focus();
      choose(options[to]);
    } else if (e.key === ' ' || e.key === 'Enter') {
      e.preventDefault();
      choose(options[i]);
    }
  };

  return (
    <section className="space-y-3 rounded-xl border p-4">
      <div className="flex items-start justify-between gap-2">
        <div>
          <h3 className="font-semibold">{S.destination.heading}</h3>
          <p className="text-sm text-muted-foreground">{S.destination.text}</p>
        </div>
        {action}
      </div>
      <div role="radiogroup" aria-label={S.destination.group} className="space-y-2">
        {options.map((option, i) => {
          const text = option === 'local' ? S.destination.local : S.destination.cloud;
          const checked = shown === option;
          return (
            <div key={option} className="rounded-lg border p-3 has-[[aria-checked=true]]:border-primary">
              <button
                ref={(el) => {
                  rows.current[i] = el;
                }}
                type="button"
                role="radio"
                aria-checked={checked}
                aria-labelledby={`destination-${option}`}
                tabIndex={checked || (shown === null && i === 0) ? 0 : -1}
                className="flex w-full flex-col items-start text-left"
                onClick={() => choose(option)}
                onKeyDown={(e) => onKey(e, i)}
              >
                <span id={`destination-${option}`} className="font-medium">
                  {text.title}
                </span>
                {text.lines.map((line) => (
                  <span key={line} className="text-xs text-muted-foreground">
                    {line}
                  </span>
                ))}
              </button>
              {option === 'local' && localAdvanced && localManager && (
                <>
                  <button type="button" className="mt-2 text-xs font-medium" aria-expanded={localOpen} onClick={() => setLocalOpen((o) => !o)}>
                    {S.advanced}
                  </button>
                  <Collapse open={localOpen}>
                    <div className="mt-2">{localManager}</div>
                  </Collapse>
                </>
              )}
              {option === 'cloud' && (
                <Collapse open={checked}>
                  <div className="mt-2">
                    <VerificationStatusRow model={cloudModel} unreachable={cloudUnreachable} />
                  </div>
                </Collapse>
              )}
            </div>
          );
        })}
      </div>
    </section>
  );
}

