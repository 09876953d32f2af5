import { LoaderCircle } from 'lucide-react';
import { useEffect, useState, type FormEvent } from 'react';
import { errorText, invoke } from '@/bridge';
import { cn } from '@/lib/cn';
import { codePointLength, fill } from '@/lib/text';
import { firstRunStrings as S } from '@/strings/firstRun';
import { Button } from '@/ui/button';
import { Input } from '@/ui/input';
import { Label } from '@/ui/label';
import { useOnboarding } from './OnboardingProvider';
import { StepFrame } from './Rail';

export const MINIMUM = 8;
export const RECOMMENDED = 16;
const MAX_LENGTH = 4096;

/** The strength line under the passphrase. */
export function passphraseHint(n: number): string {
  if (n === 0) return fill(S.hintEmpty, { minimum: MINIMUM, recommended: RECOMMENDED });
  if (n < MINIMUM) return fill(S.hintTooShort, { n, minimum: MINIMUM });
  if (n < RECOMMENDED) return fill(S.hintFair, { n, recommended: RECOMMENDED });
  return fill(S.hintStrong, { n });
}

export function NotebookStep() {
  const { setNotebookUnlocked, goNext } = useOnboarding();
  const [passphrase, setPassphrase] = useState('');
  const [confirm, setConfirm] = useState('');
  const [submitting, setSubmitting] = useState(false);
  const [error, setError] = useState('');
  const [legacy, setLegacy] = useState(false);

  useEffect(() => {
    let alive = true;
    invoke<{ legacy_plaintext_exists?: boolean }>('confidential_vault_status').then(
      (s) => {
        if (alive) setLegacy(s?.legacy_plaintext_exists === true);
      },
      () => {},
    );
    return () => {
      alive = false;
    };
  }, []);

  const length = codePointLength(passphrase);
  const mismatch = confirm !== '' && confirm !== passphrase;
  const canSubmit = !submitting && length >= MINIMUM && confirm === passphrase;

  const submit = async (e: FormEvent) => {
    e.preventDefault();
    if (!canSubmit) return;
    setSubmitting(true);
    setError('');
    try {
      await invoke('confidential_unlock_vault', { passphrase });
      setNotebookUnlocked(true);
      goNext();
    } catch (failure) {
      setError(errorText(failure));
    } finally {
      setPassphrase('');
      setConfirm('');
      setSubmitting(false);
    }
  };

  return (
    <StepFrame
      title={S.notebookTitle}
      titleEm={S.notebookTitleEm}
      subtitle={
        <>
          {S.notebookSubtitle} <strong className="font-semibold text-foreground">{S.notebookSubtitleBold}</strong>
        </>
      }
      actions={
        <Button type="submit" form="first-run-notebook" disabled={!canSubmit}>
          {submitting && <LoaderCircle className="animate-spin" aria-hidden />}
          {submitting ? S.creating : S.createNotebook}
        </Button>
      }
    >
      <form id="first-run-notebook" data-testid="notebook-step" onSubmit={submit} className="flex max-w-[420px] flex-col gap-4 rounded-xl border border-border bg-card p-5">
        <div className="flex flex-col gap-1.5">
          <Label htmlFor="first-run-passphrase">{S.passphrase}</Label>
          <Input
            id="first-run-passphrase"
            type="password"
            autoFocus
            required
            maxLength={MAX_LENGTH}
            autoComplete="new-password"
            value={passphrase}
            onChange={(e) => setPassphrase(e.target.value)}
          />
          <p data-testid="passphrase-hint" className={cn('text-[13px] leading-[18px]', length >= RECOMMENDED ? 'text-success' : 'text-muted-foreground')}>
            {passphraseHint(length)}
          </p>
        </div>
        <div className="flex flex-col gap-1.5">
          <Label htmlFor="first-run-confirm">{S.confirmPassphrase}</Label>
          <Input
            id="first-run-confirm"
            type="password"
            required
            maxLength={MAX_LENGTH}
            autoComplete="new-password"
            value={confirm}
            aria-invalid={mismatch || undefined}
            aria-describedby={mismatch ? 'first-run-mismatch' : undefined}
            onChange={(e) => setConfirm(e.target.value)}
          />
          {mismatch && (
            <p id="first-run-mismatch" className="text-[13px] leading-[18px] text-destructive">
              {S.mismatch}
            </p>
          )}
        </div>
        {legacy && <p className="text-[13px] leading-[18px] text-muted-foreground">{S.legacyNotice}</p>}
        {error && (
          <p role="alert" className="text-[13px] leading-[18px] text-destructive">
            {error}
          </p>
        )}
      </form>
    </StepFrame>
  );
}
