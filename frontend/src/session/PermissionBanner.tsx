import { RefreshCw, TriangleAlert } from 'lucide-react';
import { invoke } from '@/bridge';
import { cn } from '@/lib/cn';
import { homeStrings as S } from '@/strings/home';
import { Button } from '@/ui/button';

export interface PermissionCheck {
  hasMicrophone: boolean;
  hasSystemAudio: boolean;
  /** A check is running (the first one, or a recheck). */
  isChecking: boolean;
  /** The first check has ended. */
  checked: boolean;
  error: string | null;
}

export const isMac = () => navigator.userAgent.toLowerCase().includes('mac');

function openSettings(pane: 'Privacy_Microphone' | 'Privacy_ScreenCapture') {
  invoke('open_system_settings', { preferencePane: pane }).catch((error) => console.error('[home] could not open settings', error));
}

/** Shown when a source the user has on was not found. */
export function PermissionBanner({ check, onRecheck }: { check: PermissionCheck; onRecheck(): void }) {
  const micMissing = !check.hasMicrophone;
  const systemMissing = !check.hasSystemAudio;
  if (!micMissing && !systemMissing) return null;
  const mac = isMac();
  const title = micMissing && systemMissing ? S.permissionsRequired : micMissing ? S.micPermissionRequired : S.systemPermissionRequired;
  return (
    <div role="alert" data-testid="permission-banner" className="rounded-[10px] border border-warning-border bg-warning-soft p-4 text-sm">
      <div className="flex items-center gap-2 font-semibold text-warning">
        <TriangleAlert className="size-4" aria-hidden />
        {title}
      </div>
      {micMissing && (
        <div className="mt-2 space-y-1">
          <p>{S.micMissingText}</p>
          <p>{S.pleaseCheck}</p>
          <ul className="list-disc pl-5">
            <li>{S.checkConnected}</li>
            <li>{mac ? S.checkPermissionMac : S.checkPermission}</li>
            <li>{S.checkExclusive}</li>
          </ul>
        </div>
      )}
      {systemMissing && (
        <div className="mt-2 space-y-1">
          <p>{micMissing ? S.systemAlsoMissing : S.systemMissingText}</p>
          <p>{mac ? S.systemMacHint : S.systemHint}</p>
        </div>
      )}
      <div className="mt-3 flex flex-wrap gap-2">
        {mac && micMissing && (
          <Button size="sm" variant="outline" onClick={() => openSettings('Privacy_Microphone')}>
            {S.openMicSettings}
          </Button>
        )}
        {mac && systemMissing && (
          <Button size="sm" variant="outline" onClick={() => openSettings('Privacy_ScreenCapture')}>
            {S.openSystemSettings}
          </Button>
        )}
        <Button size="sm" variant="outline" onClick={onRecheck} disabled={check.isChecking}>
          <RefreshCw className={cn(check.isChecking && 'animate-spin')} aria-hidden />
          {S.recheck}
        </Button>
      </div>
    </div>
  );
}
