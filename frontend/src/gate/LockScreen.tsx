import { useEffect, useRef, type FormEvent, type ReactNode } from 'react';
import { LoaderCircle, Lock, TriangleAlert } from 'lucide-react';
import { cn } from '@/lib/cn';
import { fill } from '@/lib/text';
import {
  lockScreenStrings as S,
  PASSPHRASE_MAX_LENGTH,
  PASSPHRASE_MINIMUM,
  PASSPHRASE_RECOMMENDED,
} from '@/strings/lockScreen';
import { Alert, AlertDescription } from '@/ui/alert';
import { Button } from '@/ui/button';
import { Dialog, DialogClose, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from '@/ui/dialog';
import { Input } from '@/ui/input';
import { Mark } from '@/ui/mark';
import type { VaultStatus } from './vault';

export interface LockScreenProps {
  status: VaultStatus | null;
  error: string;
  passphrase: string;
  confirmation: string;
  onPassphrase: (value: string) => void;
  onConfirmation: (value: string) => void;
  createMode: boolean;
  length: number;
  weak: boolean;
  busy: boolean;
  fading: boolean;
  wrongPassphrase: boolean;
  lockedGreeting: boolean;
  startedNew: boolean;
  onUnlockRequested: () => void;
  onRetry: () => void;
  onSubmit: (event: FormEvent) => void;
  resetOpen: boolean;
  onResetOpen: (open: boolean) => void;
  resetting: boolean;
  onStartNew: () => void;
}

function Notice({ tone, role, children }: { tone: 'warning' | 'info' | 'plain'; role?: 'alert'; children: ReactNode }) {
  return (
    <div
      role={role}
      className={cn(
        'w-full rounded-lg px-4 py-3 text-left text-[13px] leading-[18px]',
        tone === 'warning' && 'border border-warning-border bg-warning-soft text-warning',
        tone === 'info' && 'bg-primary-soft text-accent-foreground ring-1 ring-primary-border ring-inset',
        tone === 'plain' && 'px-0 py-0 text-center text-muted-foreground',
      )}
    >
      {children}
    </div>
  );
}

export function LockScreen(p: LockScreenProps) {
  const { status } = p;
  const passphraseRef = useRef<HTMLInputElement>(null);

  const title = p.lockedGreeting ? S.titleLocked : p.createMode ? S.titleCreate : S.titleWelcome;
  const subtitle = p.lockedGreeting ? S.subtitleLocked : p.createMode ? S.subtitleCreate : S.subtitleUnlock;
  const screen = p.lockedGreeting ? 'greeting' : 'form';

  // The first paint is not animated; later changes of screen fade in.
  const previous = useRef<{ screen: string; hadStatus: boolean } | null>(null);
  const animated = useRef<string | null>(null);
  if (previous.current?.hadStatus && previous.current.screen !== screen) animated.current = screen;
  const animateIn = animated.current === screen;
  useEffect(() => {
    previous.current = { screen, hadStatus: status !== null };
  });

  const idle = !p.busy && status !== null && !status.unlocked;
  useEffect(() => {
    if (idle && !p.lockedGreeting && !p.resetOpen) passphraseRef.current?.focus();
  }, [idle, p.lockedGreeting, p.resetOpen, status]);

  const showNotices =
    !p.lockedGreeting && status !== null && (p.createMode || !status.supported || status.legacy_plaintext_exists);

  const submitLabel = p.busy ? S.submitBusy : p.createMode ? S.submitCreate : status ? S.submitUnlock : S.submitChecking;

  return (
    <div
      data-testid="lock-screen"
      className="flex h-full flex-col items-center overflow-y-auto bg-background px-6 transition-opacity ease-out"
      style={{ opacity: p.fading ? 0 : 1, transitionDuration: '200ms' }}
    >
      <main className="flex w-full flex-1 flex-col items-center justify-center py-10">
        <div
          key={screen}
          data-screen={screen}
          className={cn('flex w-full max-w-[440px] flex-col items-center text-center', animateIn && 'animate-screen-in')}
        >
          <Mark className="size-20" />
          <h1 className="mt-6 flex items-center gap-3 font-serif text-[46px] font-normal leading-[1.02] text-foreground">
            {p.lockedGreeting && <Lock className="size-8 shrink-0 text-primary" strokeWidth={2} aria-hidden />}
            {title}
          </h1>
          <p aria-live="polite" className="mt-3 text-[15px] text-muted-foreground">
            {subtitle}
          </p>

          {p.lockedGreeting ? (
            <Button autoFocus className="mt-8 w-[290px]" onClick={p.onUnlockRequested}>
              {S.unlock}
            </Button>
          ) : (
            <>
              {showNotices && status && (
                <div className="mt-6 flex w-full max-w-[380px] flex-col gap-2.5">
                  {!status.supported && (
                    <Notice tone="warning" role="alert">
                      {S.unsupported}
                    </Notice>
                  )}
                  {status.legacy_plaintext_exists && <Notice tone="info">{S.legacyPlaintext}</Notice>}
                  {p.createMode && p.startedNew && (
                    <Notice tone="info">
                      {S.setAsideBefore}
                      <code className="whitespace-nowrap rounded bg-card px-1 py-0.5 font-mono text-[12px]">{S.setAsideFolder}</code>
                      {S.setAsideAfter}
                    </Notice>
                  )}
                  {p.createMode && (
                    <Notice tone="plain">
                      {fill(S.createRules, { minimum: PASSPHRASE_MINIMUM, recommended: PASSPHRASE_RECOMMENDED })}
                    </Notice>
                  )}
                </div>
              )}

              <form onSubmit={p.onSubmit} className="mt-6 flex w-[290px] flex-col gap-3 text-left">
                <Input
                  ref={passphraseRef}
                  type="password"
                  autoFocus
                  required
                  maxLength={PASSPHRASE_MAX_LENGTH}
                  aria-label={S.passphraseLabel}
                  placeholder={S.passphrasePlaceholder}
                  autoComplete={p.createMode ? 'new-password' : 'current-password'}
                  disabled={p.busy}
                  aria-invalid={p.wrongPassphrase || undefined}
                  value={p.passphrase}
                  onChange={(e) => p.onPassphrase(e.target.value)}
                  className="bg-card"
                />
                {p.wrongPassphrase && (
                  <p role="alert" className="text-[13px] leading-[18px] text-destructive">
                    {S.wrongPassphrase}
                  </p>
                )}
                {p.weak && (
                  <p data-testid="weak-hint" className="text-[13px] leading-[18px] text-warning">
                    {fill(S.weakHint, { length: p.length, recommended: PASSPHRASE_RECOMMENDED })}
                  </p>
                )}
                {p.createMode && (
                  <Input
                    type="password"
                    required
                    maxLength={PASSPHRASE_MAX_LENGTH}
                    aria-label={S.confirmLabel}
                    placeholder={S.confirmLabel}
                    autoComplete="new-password"
                    disabled={p.busy}
                    value={p.confirmation}
                    onChange={(e) => p.onConfirmation(e.target.value)}
                    className="bg-card"
                  />
                )}
                {p.error !== '' && (
                  <Alert variant="destructive" className="bg-card">
                    <TriangleAlert aria-hidden />
                    <AlertDescription>{p.error}</AlertDescription>
                  </Alert>
                )}
                {p.error !== '' && status === null && (
                  <Button variant="outline" onClick={p.onRetry}>
                    {S.retry}
                  </Button>
                )}
                <Button type="submit" disabled={p.busy || status?.supported === false}>
                  {p.busy && <LoaderCircle className="animate-spin" aria-hidden />}
                  {submitLabel}
                </Button>
                {status?.exists && (
                  <Button
                    variant="link"
                    size="sm"
                    className="self-center text-muted-foreground hover:text-primary"
                    disabled={p.busy}
                    onClick={() => p.onResetOpen(true)}
                  >
                    {S.forgot}
                  </Button>
                )}
              </form>
            </>
          )}
        </div>
      </main>
      <footer className="shrink-0 pb-6 text-xs text-muted-foreground">{S.footer}</footer>

      <Dialog open={p.resetOpen} onOpenChange={p.onResetOpen}>
        <DialogContent>
          <DialogHeader>
            <DialogTitle>{S.resetTitle}</DialogTitle>
            <DialogDescription>{S.resetDescription}</DialogDescription>
          </DialogHeader>
          <DialogFooter>
            <DialogClose asChild>
              <Button variant="outline">{S.resetBack}</Button>
            </DialogClose>
            <Button variant="destructive" disabled={p.resetting} onClick={p.onStartNew}>
              {S.resetConfirm}
            </Button>
          </DialogFooter>
        </DialogContent>
      </Dialog>
    </div>
  );
}
