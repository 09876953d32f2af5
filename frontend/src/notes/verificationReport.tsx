// The private cloud's full verification report and the explainer: loaded
// only when the user opens one of them.
import { type ReactNode } from 'react';
import { invoke } from '@/bridge';
import { verificationStrings as S } from '@/strings/verification';
import { Dialog, DialogContent, DialogDescription, DialogTitle } from '@/ui/dialog';
import { useCloudVerification } from './cloudVerification';
import { Stages, list, reportOf, str, timeText, type VerificationRun } from './verificationView';

const OPERATOR_SITE: string = (import.meta.env.VITE_PRIVATE_CLOUD_SITE as string | undefined) ?? 'https://near.ai';

function Fact({ label, children }: { label: string; children: ReactNode }) {
  return (
    <>
      <dt className="text-muted-foreground">{label}</dt>
      <dd className="break-all">{children}</dd>
    </>
  );
}

function ReportBody({ run }: { run: VerificationRun }) {
  const { model, state } = run;
  const report = reportOf(state);
  const header =
    state.kind === 'idle' ? (model ? S.header.idle : S.header.noModel) : state.kind === 'running' ? S.header.running : state.kind === 'verified' ? S.header.verified : S.header.failed;
  const at = state.kind === 'verified' || state.kind === 'failed' ? `${S.checkedAt}${timeText(state.at)}` : '';
  const advisories = list(report?.advisoryIds);
  const source = report?.modelSource ?? null;
  const images = list(source?.images);
  return (
    <div className="space-y-4" data-testid="verification-report" data-state={state.kind}>
      <div className="flex items-start justify-between gap-3">
        <div>
          <p className="font-semibold">{header}</p>
          {model && (
            <p className="text-sm text-muted-foreground">
              {state.kind === 'failed' ? S.notSentTo(model) : model}
              {at}
            </p>
          )}
        </div>
        <button
          type="button"
          className="rounded-md border px-3 py-1 text-sm disabled:opacity-50"
          disabled={!model || state.kind === 'running'}
          onClick={() => void run.verify()}
        >
          {state.kind === 'idle' ? S.verify : S.verifyAgain}
        </button>
      </div>
      <Stages state={state} long />
      <p className="text-xs text-muted-foreground">{S.footer}</p>
      {report && (
        <details className="text-xs">
          <summary className="cursor-pointer font-medium">{S.technicalDetails}</summary>
          <dl className="mt-2 grid grid-cols-[auto_1fr] gap-x-3 gap-y-1">
            <Fact label={S.host}>{str(report.host)}</Fact>
            <Fact label={S.tcb}>
              {str(report.tcbStatus)}
              {advisories.length > 0 ? ` (${advisories.join(', ')})` : ''}
            </Fact>
            <Fact label={S.tlsKey}>{str(report.tlsKeySha256)}</Fact>
            <Fact label={S.signer}>{str(report.signingAddress)}</Fact>
            <Fact label={S.manifest}>{str(report.composeHash)}</Fact>
            {source && (
              <>
                <Fact label={images.length > 1 ? S.servingImages : S.servingImage}>{images.join(', ')}</Fact>
                <Fact label={S.weights}>{str(source.revision) ? `${str(source.weights)} @ ${str(source.revision)}` : `${str(source.weights)}${S.noRevisionPinned}`}</Fact>
                <Fact label={S.deployedFrom}>{`${str(source.composeFile)} @ ${str(source.commit).slice(0, 12)} (service ${str(source.service)})`}</Fact>
              </>
            )}
          </dl>
        </details>
      )}
    </div>
  );
}

function OwnRun({ model }: { model: string | null }) {
  const run = useCloudVerification(model);
  return <ReportBody run={run} />;
}

/** The full report for a model, or for a run someone else already holds. */
export function VerificationReportView({ model = null, run }: { model?: string | null; run?: VerificationRun }) {
  return run ? <ReportBody run={run} /> : <OwnRun model={model} />;
}

export function ReportDialog({ open, onOpenChange, run }: { open: boolean; onOpenChange(open: boolean): void; run: VerificationRun }) {
  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent className="max-h-[85vh] overflow-y-auto">
        <DialogTitle>{S.reportTitle}</DialogTitle>
        <VerificationReportView run={run} />
      </DialogContent>
    </Dialog>
  );
}

export function CloudExplainer({ open, onOpenChange }: { open: boolean; onOpenChange(open: boolean): void }) {
  const E = S.explainer;
  const openSite = () => invoke('open_external_url', { url: OPERATOR_SITE }).catch((e) => console.error(E.openFailed, e));
  return (
    <Dialog open={open} onOpenChange={onOpenChange}>
      <DialogContent className="max-h-[85vh] overflow-y-auto">
        <DialogTitle>{E.title}</DialogTitle>
        <DialogDescription>{E.description}</DialogDescription>
        <div className="space-y-4 text-sm">
          <div>
            <h4 className="font-semibold">{E.whoTitle}</h4>
            <dl className="grid grid-cols-[auto_1fr] gap-x-3">
              {E.who.map(([who, reads]) => (
                <Fact key={who} label={who}>
                  {reads}
                </Fact>
              ))}
            </dl>
          </div>
          <div>
            <h4 className="font-semibold">{E.stepsTitle}</h4>
            <ol className="list-decimal space-y-1 pl-5">
              {E.steps.map(([title, text]) => (
                <li key={title}>
                  <span className="font-medium">{title}</span> <span className="text-muted-foreground">{text}</span>
                </li>
              ))}
            </ol>
          </div>
          <details>
            <summary className="cursor-pointer font-medium">{S.technicalDetails}</summary>
            <div className="mt-2 space-y-2">
              <p>
                {E.runBy}{' '}
                <button type="button" className="font-medium text-primary underline" onClick={() => void openSite()}>
                  {E.operator}
                </button>
                {E.sealed}
              </p>
              <h5 className="font-semibold">{E.checksTitle}</h5>
              <p>{E.checksText}</p>
              <ol className="list-decimal space-y-1 pl-5">
                {S.stages.map((s) => (
                  <li key={s.id}>
                    <span className="font-medium">{s.title}</span> <span className="text-muted-foreground">{s.detail}</span>
                  </li>
                ))}
              </ol>
              <p>{E.limits}</p>
              <p>{E.names}</p>
            </div>
          </details>
        </div>
      </DialogContent>
    </Dialog>
  );
}
