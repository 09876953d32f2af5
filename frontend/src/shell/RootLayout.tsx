import { useEffect, useState } from 'react';
import { invoke } from '@/bridge';
import { NotebookGate } from '@/gate/NotebookGate';
import type { VaultStatus } from '@/gate/vault';
import { sessionStore } from '@/lib/storage';
import { SESSION_KEYS } from '@/lib/storageKeys';
import { Toaster } from '@/ui/toast';
import { AppFrame } from './AppFrame';
import { FirstRunFlow } from '@/firstrun/FirstRunFlow';
import { AppProviders } from './AppProviders';
import { LaunchIntro } from './LaunchIntro';

interface OnboardingRecord {
  completed?: boolean;
}

interface ShellState {
  showFirstRun: boolean;
  restartedByLock: boolean;
}

/** Decides between the first-run flow and the application, once per page. */
export async function decideShell(): Promise<ShellState> {
  const [onboarding, vaultStatus] = await Promise.allSettled([
    invoke<OnboardingRecord | null>('get_onboarding_status'),
    invoke<VaultStatus>('confidential_vault_status'),
  ]);
  const restartedByLock = vaultStatus.status === 'fulfilled' && vaultStatus.value?.restarted_by_lock === true;
  const completed = onboarding.status === 'fulfilled' && onboarding.value?.completed === true;
  // The first-run flow has its own welcome; the intro must not follow it.
  if (!completed) sessionStore.set(SESSION_KEYS.launchIntroPlayed, '1');
  return { showFirstRun: !completed, restartedByLock };
}

export function RootLayout() {
  const [shell, setShell] = useState<ShellState | null>(null);

  useEffect(() => {
    let alive = true;
    decideShell().then((state) => {
      if (alive) setShell(state);
    });
    return () => {
      alive = false;
    };
  }, []);

  useEffect(() => {
    const suppress = (e: Event) => e.preventDefault();
    document.addEventListener('contextmenu', suppress);
    return () => document.removeEventListener('contextmenu', suppress);
  }, []);

  return (
    <>
      {shell?.showFirstRun === true && (
        <NotebookGate allowMissingNotebook>
          <FirstRunFlow onComplete={() => window.location.reload()} />
        </NotebookGate>
      )}
      {shell?.showFirstRun === false && (
        <>
          <NotebookGate>
            <AppProviders>
              <AppFrame />
            </AppProviders>
          </NotebookGate>
          {!shell.restartedByLock && <LaunchIntro />}
        </>
      )}
      <Toaster />
    </>
  );
}
