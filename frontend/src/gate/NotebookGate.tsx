import { useCallback, useEffect, useRef, useState, type FormEvent, type ReactNode } from 'react';
import { errorText } from '@/bridge';
import { prefersReducedMotion } from '@/lib/motion';
import { codePointLength, fill } from '@/lib/text';
import { lockScreenStrings as S, PASSPHRASE_MINIMUM, PASSPHRASE_RECOMMENDED } from '@/strings/lockScreen';
import { LockScreen } from './LockScreen';
import { useIdleLock } from './useIdleLock';
import { STATUS_TIMEOUT_MS, UNLOCK_FADE_MS, vault, type VaultStatus } from './vault';

const WRONG_PASSPHRASE = 'wrong-passphrase';

/**
 * Shows its children only while the notebook is open (or, in the first-run
 * flow, while there is none yet); otherwise the full-window lock screen.
 */
export function NotebookGate({ children, allowMissingNotebook = false }: { children: ReactNode; allowMissingNotebook?: boolean }) {
  const [status, setStatus] = useState<VaultStatus | null>(null);
  const [error, setError] = useState('');
  const [passphrase, setPassphrase] = useState('');
  const [confirmation, setConfirmation] = useState('');
  const [submitting, setSubmitting] = useState(false);
  const [fading, setFading] = useState(false);
  const [wrongPassphrase, setWrongPassphrase] = useState(false);
  const [resetOpen, setResetOpen] = useState(false);
  const [resetting, setResetting] = useState(false);
  const [startedNew, setStartedNew] = useState(false);
  const [unlockRequested, setUnlockRequested] = useState(false);
  const [retry, setRetry] = useState(0);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);

  // Status query: the answer, a failure or the timeout, whichever comes first.
  useEffect(() => {
    let settled = false;
    const timer = setTimeout(() => {
      if (settled) return;
      settled = true;
      setError(S.checkFailed);
    }, STATUS_TIMEOUT_MS);
    vault.status().then(
      (next) => {
        if (settled) return;
        settled = true;
        clearTimeout(timer);
        setStatus(next);
      },
      () => {
        if (settled) return;
        settled = true;
        clearTimeout(timer);
        setError(S.checkFailed);
      },
    );
    return () => {
      settled = true;
      clearTimeout(timer);
    };
  }, [retry]);

  // A window kept hidden across a lock restart is shown once something is drawn.
  const known = status !== null || error !== '';
  const wasKnown = useRef(false);
  useEffect(() => {
    if (known && !wasKnown.current) vault.windowPainted().catch(() => {});
    wasKnown.current = known;
  }, [known]);

  const createMode = status !== null && !status.exists;
  const length = codePointLength(passphrase);
  const weak = createMode && length > 0 && length < PASSPHRASE_RECOMMENDED;
  const busy = submitting || fading;
  const lockedGreeting =
    !unlockRequested && status !== null && status.restarted_by_lock && status.exists && status.supported && error === '';

  const unlocked = status?.unlocked === true;
  useIdleLock(unlocked && !allowMissingNotebook);

  const onSubmit = useCallback(
    async (event: FormEvent) => {
      event.preventDefault();
      if (busy) return;
      setError('');
      setWrongPassphrase(false);
      if (createMode) {
        if (length < PASSPHRASE_MINIMUM) {
          setError(fill(S.tooShort, { minimum: PASSPHRASE_MINIMUM }));
          return;
        }
        if (confirmation !== passphrase) {
          setError(S.mismatch);
          return;
        }
      }
      setSubmitting(true);
      const exists = status?.exists === true;
      try {
        await vault.unlock(passphrase);
        setPassphrase('');
        setConfirmation('');
        const next = await vault.status();
        if (!mounted.current) return;
        if (!next.unlocked || prefersReducedMotion()) {
          setStatus(next);
        } else {
          setFading(true);
          setTimeout(() => {
            if (!mounted.current) return;
            setStatus(next);
            setFading(false);
          }, UNLOCK_FADE_MS);
        }
      } catch (failure) {
        const text = errorText(failure);
        if (exists && text === WRONG_PASSPHRASE) setWrongPassphrase(true);
        else setError(text);
      } finally {
        if (mounted.current) {
          setPassphrase('');
          setConfirmation('');
          setSubmitting(false);
        }
      }
    },
    [busy, createMode, length, confirmation, passphrase, status],
  );

  const onStartNew = useCallback(async () => {
    if (resetting) return;
    setError('');
    setWrongPassphrase(false);
    setResetting(true);
    try {
      await vault.startNew();
      setResetOpen(false);
      setStartedNew(true);
      const next = await vault.status();
      if (mounted.current) setStatus(next);
    } catch (failure) {
      setResetOpen(false);
      setError(errorText(failure));
    } finally {
      if (mounted.current) setResetting(false);
    }
  }, [resetting]);

  if (unlocked || (allowMissingNotebook && status !== null && !status.exists && !startedNew)) {
    return <>{children}</>;
  }
  if (allowMissingNotebook && !known) {
    return <div className="h-full bg-background" />;
  }
  return (
    <LockScreen
      status={status}
      error={error}
      passphrase={passphrase}
      confirmation={confirmation}
      onPassphrase={(value) => {
        setPassphrase(value);
        setWrongPassphrase(false);
      }}
      onConfirmation={setConfirmation}
      createMode={createMode}
      length={length}
      weak={weak}
      busy={busy}
      fading={fading}
      wrongPassphrase={wrongPassphrase}
      lockedGreeting={lockedGreeting}
      startedNew={startedNew}
      onUnlockRequested={() => setUnlockRequested(true)}
      onRetry={() => {
        setError('');
        setRetry((n) => n + 1);
      }}
      onSubmit={onSubmit}
      resetOpen={resetOpen}
      onResetOpen={setResetOpen}
      resetting={resetting}
      onStartNew={onStartNew}
    />
  );
}
