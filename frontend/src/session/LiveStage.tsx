import { useEffect, useRef, useState, type ReactNode } from 'react';
import { Loader2, Mic, Pause, Play, Square, Volume2 } from 'lucide-react';
import { errorText, invoke } from '@/bridge';
import { useBackendEvent } from '@/bridge/useBackendEvent';
import { cn } from '@/lib/cn';
import { fill } from '@/lib/text';
import { prefersReducedMotion } from '@/lib/motion';
import { useConfig } from '@/state/ConfigProvider';
import { recordingService } from '@/state/recordingService';
import { useRecordingState } from '@/state/RecordingStateProvider';
import { useTranscripts } from '@/state/TranscriptProvider';
import type { AudioDevice } from '@/state/types';
import { liveSessionStrings as S } from '@/strings/liveSession';
import { Button } from '@/ui/button';
import { Popover, PopoverContent, PopoverTrigger } from '@/ui/popover';
import { Tooltip, TooltipContent, TooltipTrigger } from '@/ui/tooltip';
import { notify } from '@/ui/toast';
import { CapturedWordsPanel } from './CapturedWordsPanel';
import { InlineTitleField } from './InlineTitleField';
import { displayDeviceName, formatClock, shortLanguageLabel } from './sessionLogic';
import { SourceMeter } from './SourceMeter';
import { useLiveLevels } from './useLiveLevels';

export interface LiveControls {
  onPause(): void;
  onResume(): void;
  onEnd(): void;
  pauseInFlight: boolean;
  resumeInFlight: boolean;
  stopInFlight: boolean;
}

/** "none", "default" or a device name. */
type SessionMic = string;

/** The running session: title, clock, sources, controls and the captured-words panel (or the card once it ended). */
export function LiveStage({ controls, completeCard }: { controls: LiveControls; completeCard: ReactNode | null }) {
  const { isRecording, isPaused, activeDuration, status, completedMeetingId } = useRecordingState();
  const { sessionStats, processing, meetingTitle } = useTranscripts();
  const { selectedDevices, selectedLanguage, transcriptModelConfig } = useConfig();
  const finishing = status === 'stopping' || status === 'processing' || status === 'saving';
  const ended = completedMeetingId !== null && status === 'completed';
  const live = isRecording && !isPaused && !finishing;
  const levels = useLiveLevels(live);

  const [mic, setMic] = useState<SessionMic>(() =>
    selectedDevices.useMicrophone === false ? 'none' : selectedDevices.micDevice ? displayDeviceName(selectedDevices.micDevice) : 'default',
  );
  const [systemOn] = useState(() => selectedDevices.captureSystemAudio !== false);

  useEffect(() => {
    let current = true;
    recordingService.getRecordingState().then(
      (r) => {
        if (current && r) setMic(r.microphone ?? 'none');
      },
      (error) => console.warn('[live] could not read the session microphone', error),
    );
    return () => {
      current = false;
    };
  }, []);

  useBackendEvent<{ device_name?: string }>('mic-device-switched', (p) => {
    if (p?.device_name) setMic(p.device_name);
  });

  const reduced = useRef(prefersReducedMotion()).current;

  return (
    <div data-testid="live-stage" className="grid h-full min-h-0 grid-cols-[minmax(0,1fr)_minmax(0,1.2fr)] gap-8">
      <div className="flex min-h-0 flex-col gap-5">
        {transcriptModelConfig.provider === 'localWhisper' && (
          <div className="text-xs font-semibold text-muted-foreground" data-testid="live-language">
            {shortLanguageLabel(selectedLanguage)}
          </div>
        )}
        <SessionTitle title={meetingTitle} finishing={finishing || ended} />
        <div data-testid="session-clock" className="font-serif text-6xl tabular-nums">
          {formatClock(activeDuration)}
        </div>
        <div className="flex flex-col gap-3 rounded-[14px] border bg-card p-4">
          <div className="flex items-center justify-between gap-3">
            <div className="flex min-w-0 items-center gap-2.5">
              <Mic className="size-4 shrink-0 text-primary" aria-hidden />
              <div className="min-w-0">
                <div className="text-sm font-semibold">{S.microphone}</div>
                <MicSwitch mic={mic} plain={mic === 'none' || finishing || ended} />
              </div>
            </div>
            {mic !== 'none' && <SourceMeter level={levels.microphone} live={live} tone="mic" label={S.microphone} />}
          </div>
          <div className="flex items-center justify-between gap-3">
            <div className="flex min-w-0 items-center gap-2.5">
              <Volume2 className="size-4 shrink-0 text-system-audio" aria-hidden />
              <div className="min-w-0">
                <div className="text-sm font-semibold">{S.systemAudio}</div>
                <div className="text-xs text-muted-foreground">{systemOn ? S.otherPeople : S.offForSession}</div>
              </div>
            </div>
            {systemOn && <SourceMeter level={levels.system} live={live} tone="system" label={S.systemAudio} />}
          </div>
        </div>
        <div className="mt-auto">
          {ended ? (
            <div className="text-sm font-semibold text-muted-foreground">{S.sessionEnded}</div>
          ) : finishing ? (
            <div className="flex items-center gap-2 text-sm text-muted-foreground" data-testid="finishing-line">
              <Loader2 className="size-4 animate-spin" aria-hidden />
              {status === 'saving' ? S.preparing : S.transcribingLast}
            </div>
          ) : (
            <div className="flex gap-2">
              {isPaused ? (
                <Button variant="outline" onClick={controls.onResume} disabled={controls.pauseInFlight || controls.resumeInFlight}>
                  <Play aria-hidden />
                  {S.resume}
                </Button>
              ) : (
                <Button variant="outline" onClick={controls.onPause} disabled={controls.pauseInFlight || controls.resumeInFlight}>
                  <Pause aria-hidden />
                  {S.pause}
                </Button>
              )}
              <Button variant="destructive" onClick={controls.onEnd} disabled={controls.pauseInFlight || controls.resumeInFlight}>
                <Square aria-hidden />
                {S.endSession}
              </Button>
            </div>
          )}
          <div className="sr-only" role="status">
            {controls.pauseInFlight ? S.pausing : controls.resumeInFlight ? S.resuming : isPaused ? S.sessionPaused : ''}
          </div>
        </div>
      </div>
      <div className="relative min-h-0">
        <div
          key={completeCard ? 'card' : 'panel'}
          className={cn('h-full', !reduced && 'animate-[overlay-in_200ms_ease-out]')}
        >
          {completeCard ?? (
            <CapturedWordsPanel stats={sessionStats} processing={processing} paused={isPaused} finishing={finishing} />
          )}
        </div>
      </div>
    </div>
  );
}

function SessionTitle({ title, finishing }: { title: string; finishing: boolean }) {
  const { setMeetingTitle } = useTranscripts();
  const [editing, setEditing] = useState(false);
  const pending = useRef<(() => void) | null>(null);

  // Ending the session while the field is open keeps what was typed.
  useEffect(() => {
    if (finishing && editing) pending.current?.();
  }, [finishing, editing]);

  const save = async (name: string) => {
    try {
      await recordingService.setRecordingMeetingName(name);
      setMeetingTitle(name);
      return true;
    } catch (error) {
      notify.error(S.renameFailed, { description: errorText(error) });
      return false;
    }
  };

  if (editing) {
    return (
      <InlineTitleField
        initial={title}
        label={S.titleField}
        onSave={save}
        onClose={() => setEditing(false)}
        pendingRef={pending}
        className="text-lg font-semibold"
      />
    );
  }
  return (
    <Tooltip>
      <TooltipTrigger asChild>
        <button
          type="button"
          disabled={finishing}
          aria-label={fill(S.titleButtonLabel, { title })}
          onClick={() => setEditing(true)}
          className="min-w-0 truncate rounded-md text-left text-lg font-semibold hover:bg-accent/60 focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring disabled:opacity-100"
          data-testid="session-title"
        >
          {title}
        </button>
      </TooltipTrigger>
      <TooltipContent>{S.renameTooltip}</TooltipContent>
    </Tooltip>
  );
}

function micLabel(mic: SessionMic): string {
  if (mic === 'none') return S.noMicrophone;
  if (mic === 'default') return S.systemDefault;
  return mic;
}

function MicSwitch({ mic, plain }: { mic: SessionMic; plain: boolean }) {
  const [open, setOpen] = useState(false);
  const [inputs, setInputs] = useState<string[]>([]);

  if (plain) {
    return (
      <div className="text-xs text-muted-foreground" data-testid="session-mic">
        {micLabel(mic)}
      </div>
    );
  }

  const onOpenChange = (next: boolean) => {
    setOpen(next);
    if (!next) return;
    invoke<AudioDevice[]>('get_audio_devices').then(
      (list) => setInputs((list ?? []).filter((d) => d.device_type === 'Input').map((d) => d.name)),
      (error) => console.warn('[live] could not list devices', error),
    );
  };

  const choose = async (name: string | null) => {
    const current = mic === 'default' ? null : mic;
    setOpen(false);
    if (name === current) return;
    try {
      await invoke('switch_recording_microphone', { deviceName: name });
    } catch (error) {
      notify.error(S.switchFailed, { description: errorText(error) });
    }
  };

  const entries: Array<{ key: string; name: string | null; label: string }> = [
    { key: '__default', name: null, label: S.systemDefault },
    ...inputs.map((n) => ({ key: n, name: n, label: n })),
  ];
  const current = mic === 'default' ? null : mic;

  return (
    <Popover open={open} onOpenChange={onOpenChange}>
      <PopoverTrigger asChild>
        <button type="button" className="text-xs text-muted-foreground underline-offset-2 hover:underline" data-testid="session-mic">
          {micLabel(mic)}
        </button>
      </PopoverTrigger>
      <PopoverContent align="start" className="w-64 p-2">
        <div className="px-2 pb-1 text-xs font-semibold">{S.switchMicrophone}</div>
        <ul role="listbox" aria-label={S.switchMicrophone} className="flex flex-col">
          {entries.map((e) => (
            <li key={e.key}>
              <button
                type="button"
                role="option"
                aria-selected={e.name === current}
                onClick={() => void choose(e.name)}
                className={cn('w-full rounded-sm px-2 py-1.5 text-left text-sm hover:bg-accent', e.name === current && 'font-semibold')}
              >
                {e.label}
              </button>
            </li>
          ))}
        </ul>
        <div className="px-2 pt-1 text-[11px] text-muted-foreground">{S.switchFootnote}</div>
      </PopoverContent>
    </Popover>
  );
}
