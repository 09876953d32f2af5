import { fill } from '@/lib/text';
import { updateStrings as S } from '@/strings/updates';
import { Button } from '@/ui/button';
import { Mark } from '@/ui/mark';
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogTitle } from '@/ui/dialog';
import { isUnsavedBlocker, releasedDate, releaseSections, sizeText, type UpdateRecord, type UpdateStatus } from './updateLogic';

interface Props {
  record: UpdateRecord;
  status: UpdateStatus | null;
  currentVersion: string;
  onClose(): void;
  onInstallNow(): void;
  onInstallOnQuit(): void;
}

/** Release notes of one update; they come from the update manifest and are shown as plain text. */
export function WhatsNewDialog({ record, status, currentVersion, onClose, onInstallNow, onInstallOnQuit }: Props) {
  const released = releasedDate(record.date);
  const meta = [
    released ? fill(S.released, { date: released }) : null,
    typeof record.size === 'number' && record.size > 0 ? sizeText(record.size) : null,
    currentVersion ? fill(S.youHave, { version: currentVersion }) : null,
  ].filter(Boolean);
  const sections = releaseSections(record);
  const installable = status !== null && status.available?.version === record.version && !status.installing;

  return (
    <Dialog open onOpenChange={(open) => !open && onClose()}>
      <DialogContent data-testid="whats-new" className="flex max-h-[85vh] w-[460px] max-w-[calc(100vw-2rem)] flex-col">
        <div className="flex items-center gap-3">
          <Mark className="size-14" />
          <div>
            <p className="text-xs font-semibold uppercase tracking-wide text-muted-foreground">{S.whatsNew}</p>
            <DialogTitle>{fill(S.dialogTitle, { version: record.version })}</DialogTitle>
            <DialogDescription>{meta.join(' · ')}</DialogDescription>
          </div>
        </div>
        <div className="min-h-0 flex-1 space-y-3 overflow-y-auto text-sm">
          {sections.length === 0 && <p className="text-muted-foreground">{S.noNotes}</p>}
          {sections.map((section, i) => (
            <section key={i}>
              {section.heading && <h3 className="mb-1 font-semibold">{section.heading}</h3>}
              {section.intro ? (
                section.items.map((item, j) => <p key={j}>{item}</p>)
              ) : (
                <ul className="list-disc space-y-1 pl-5">
                  {section.items.map((item, j) => (
                    <li key={j}>{item}</li>
                  ))}
                </ul>
              )}
            </section>
          ))}
        </div>
        {installable && status && (
          <>
            {isUnsavedBlocker(status.blocker) && <UnsavedWarning status={status} />}
            <DialogFooter>
              <Button variant="outline" disabled={status.installOnQuit} onClick={onInstallOnQuit}>
                {status.installOnQuit ? S.installsWhenQuit : S.installWhenQuit}
              </Button>
              <Button onClick={onInstallNow}>{S.installAndRestart}</Button>
            </DialogFooter>
          </>
        )}
      </DialogContent>
    </Dialog>
  );
}

export function WithTitle({ template, title }: { template: string; title: string }) {
  const [before, after] = template.split('{title}');
  return (
    <>
      {before}
      <strong>{title}</strong>
      {after}
    </>
  );
}

export function UnsavedWarning({ status }: { status: UpdateStatus }) {
  const edits = status.blocker === 'edits';
  const title = status.blockerMeeting?.title || (edits ? S.editsDefault : S.unsavedDefault);
  return (
    <p role="note" className="rounded-md border border-warning/40 bg-warning-soft px-2.5 py-2 text-warning">
      <WithTitle template={edits ? S.edits : S.unsaved} title={title} />
    </p>
  );
}

