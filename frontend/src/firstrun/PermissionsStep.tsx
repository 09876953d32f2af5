import { ArrowRight, AudioLines, Check, LoaderCircle, Mic } from 'lucide-react';
import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { errorText, invoke } from '@/bridge';
import { firstRunStrings as S } from '@/strings/firstRun';
import { Button } from '@/ui/button';
import { useOnboarding, type PermissionStatus } from './OnboardingProvider';
import { StepFrame } from './Rail';

export const MIC_PROMPT_NOTICE_MS = 10_000;
export const MIC_DEVICE_POLL_MS = 2_000;

type MicNotice = 'waiting' | 'no-device' | 'unavailable' | null;
type MicAnswer = 'authorized' | 'denied' | 'not_determined' | 'unavailable';

function Control({ status, name, pane, onAllow }: { status: PermissionStatus; name: string; pane: string; onAllow: () => void }) {
  if (status === 'authorized') {
    return (
      <span className="inline-flex items-center gap-1.5 text-[14px] font-semibold text-success">
        <Check className="size-4" aria-hidden />
        {S.allowed}
      </span>
    );
  }
  if (status === 'denied') {
    return (
      <Button
        variant="outline"
        size="sm"
        aria-label={S.openSettingsName(name)}
        onClick={() =>
          invoke('open_system_settings', { preferencePane: pane }).catch((e) => console.warn('[first run] could not open settings', errorText(e)))
        }
      >
        {S.openSettings}
      </Button>
    );
  }
  const checking = status === 'checking';
  return (
    <Button size="sm" aria-label={S.allowName(name)} disabled={checking} onClick={onAllow}>
      {checking && <LoaderCircle className="animate-spin" aria-hidden />}
      {S.allow}
    </Button>
  );
}

function Row({ icon, title, detail, control }: { icon: ReactNode; title: string; detail: string; control: ReactNode }) {
  return (
    <li className="flex items-center gap-4 rounded-xl border border-border bg-card px-4 py-3">
      <span className="inline-flex size-9 items-center justify-center rounded-lg bg-accent text-primary">{icon}</span>
      <div className="min-w-0 flex-1">
        <p className="text-[15px] font-semibold text-foreground">{title}</p>
        <p className="text-[13px] text-muted-foreground">{detail}</p>
      </div>
      {control}
    </li>
  );
}

export function PermissionsStep() {
  const { permissions, setPermission, setSystemAudioSkipped, goNext } = useOnboarding();
  const [notice, setNotice] = useState<MicNotice>(null);
  const alive = useRef(true);
  const systemRef = useRef(permissions.systemAudio);
  systemRef.current = permissions.systemAudio;

  const hasDevice = () => invoke<boolean>('has_microphone_device').then((v) => v !== false, () => true);

  const refreshMic = useCallback(async () => {
    let answer: MicAnswer;
    try {
      answer = await invoke<MicAnswer>('check_microphone_permission_command');
    } catch {
      answer = 'unavailable';
    }
    if (!alive.current) return;
    if (answer === 'authorized' || answer === 'denied') setPermission('microphone', answer);
    if (answer === 'denied') return;
    const present = await hasDevice();
    if (!alive.current) return;
    setNotice((n) => (!present ? 'no-device' : n === 'no-device' ? null : n));
  }, [setPermission]);

  const allowSystemAudio = useCallback(async () => {
    setPermission('systemAudio', 'checking');
    const allowed = await invoke<boolean>('trigger_system_audio_permission_command').then((v) => v === true, () => false);
    if (!alive.current) return;
    setPermission('systemAudio', allowed ? 'authorized' : 'denied');
    if (allowed) setSystemAudioSkipped(false);
  }, [setPermission, setSystemAudioSkipped]);

  useEffect(() => {
    alive.current = true;
    // A prompt left open on an earlier visit no longer answers to this one.
    if (permissions.microphone === 'checking') setPermission('microphone', 'not_determined');
    void refreshMic();
    const onFocus = () => {
      void refreshMic();
      // Coming back from the sound settings updates both rows.
      if (systemRef.current === 'denied') void allowSystemAudio();
    };
    window.addEventListener('focus', onFocus);
    return () => {
      alive.current = false;
      window.removeEventListener('focus', onFocus);
    };
    // Entering the step runs this once.
  }, []);

  useEffect(() => {
    if (notice !== 'no-device') return;
    const timer = setInterval(async () => {
      if (await hasDevice()) setNotice((n) => (n === 'no-device' ? null : n));
    }, MIC_DEVICE_POLL_MS);
    return () => clearInterval(timer);
  }, [notice]);

  const allowMicrophone = async () => {
    setPermission('microphone', 'checking');
    setNotice(null);
    const timer = setTimeout(() => {
      if (alive.current) setNotice('waiting');
    }, MIC_PROMPT_NOTICE_MS);
    let answer: MicAnswer;
    try {
      answer = await invoke<MicAnswer>('request_microphone_permission');
    } catch {
      answer = 'unavailable';
    }
    clearTimeout(timer);
    const present = answer === 'authorized' ? await hasDevice() : true;
    if (!alive.current) return;
    setPermission('microphone', answer === 'unavailable' ? 'not_determined' : answer === 'authorized' || answer === 'denied' ? answer : 'not_determined');
    setNotice(answer === 'unavailable' ? 'unavailable' : !present ? 'no-device' : null);
  };

  const micAllowed = permissions.microphone === 'authorized';
  const micDetail =
    notice === 'waiting'
      ? S.micWaiting
      : notice === 'no-device'
        ? S.micNoDevice
        : notice === 'unavailable'
          ? S.micUnavailable
          : micAllowed
            ? S.microphoneAllowedDetail
            : S.microphoneDetail;
  const systemAllowed = permissions.systemAudio === 'authorized';

  return (
    <StepFrame
      title={S.permissionsTitle}
      titleEm={S.permissionsTitleEm}
      subtitle={S.permissionsSubtitle}
      actions={
        <>
          {!systemAllowed && (
            <Button
              variant="link"
              disabled={!micAllowed}
              onClick={() => {
                setSystemAudioSkipped(true);
                goNext();
              }}
            >
              {S.skipSystemAudio}
            </Button>
          )}
          <Button
            disabled={!micAllowed}
            onClick={() => {
              if (!systemAllowed) setSystemAudioSkipped(true);
              goNext();
            }}
          >
            {S.continue}
            <ArrowRight aria-hidden />
          </Button>
        </>
      }
    >
      <ul data-testid="permissions-step" className="flex max-w-[520px] flex-col gap-3">
        <Row
          icon={<Mic className="size-4" aria-hidden />}
          title={S.microphone}
          detail={micDetail}
          control={<Control status={permissions.microphone} name={S.microphoneName} pane="Privacy_Microphone" onAllow={() => void allowMicrophone()} />}
        />
        <Row
          icon={<AudioLines className="size-4" aria-hidden />}
          title={S.systemAudio}
          detail={S.systemAudioDetail}
          control={<Control status={permissions.systemAudio} name={S.systemAudioName} pane="Privacy_ScreenCapture" onAllow={() => void allowSystemAudio()} />}
        />
      </ul>
    </StepFrame>
  );
}
