import { DoneStep } from './DoneStep';
import { NotebookStep } from './NotebookStep';
import { OnboardingProvider, useOnboarding } from './OnboardingProvider';
import { PermissionsStep } from './PermissionsStep';
import { WelcomeStep } from './WelcomeStep';

function CurrentStep({ onComplete }: { onComplete: () => void }) {
  const { ready, step } = useOnboarding();
  if (!ready) return null;
  switch (step) {
    case 1:
      return <WelcomeStep />;
    case 2:
      return <PermissionsStep />;
    case 3:
      return <NotebookStep />;
    case 4:
      return <DoneStep onComplete={onComplete} />;
  }
}

/** Welcome, permissions, notebook, ready; `onComplete` follows the recorded completion. */
export function FirstRunFlow({ onComplete }: { onComplete: () => void }) {
  return (
    <OnboardingProvider>
      <div data-testid="first-run" className="h-full bg-background">
        <CurrentStep onComplete={onComplete} />
      </div>
    </OnboardingProvider>
  );
}
