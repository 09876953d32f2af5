import { useEffect, useState, type FormEvent } from 'react';
import { ChevronDown, Globe, Loader2, Mic, Volume2 } from 'lucide-react';
import { invoke } from '@/bridge';
import { cn } from '@/lib/cn';
import { useCaptureSources, stripDeviceSuffix, NO_SOURCE_TEXT } from '@/state/useCaptureSources';
import { useConfig } from '@/state/ConfigProvider';
import { useRecordingState } from '@/state/RecordingStateProvider';
import { homeStrings as S } from '@/strings/home';
import { Button } from '@/ui/button';
import { Input } from '@/ui/input';
import { Label } from '@/ui/label';
import { Popover, PopoverContent, PopoverTrigger } from '@/ui/popover';
import { Switch } from '@/ui/switch';
import { Tooltip, TooltipContent, TooltipTrigger } from '@/ui/tooltip';
import { TestButton, TestMeter, TestStatusLine } from './AudioTest';
import { isMac, PermissionBanner, type PermissionCheck } from './PermissionBanner';
import { shortLanguageLabel, TITLE_MAX } from './sessionLogic';
import { typedTitle } from './typedTitle';
import { useMicTestLevel } from './useMicTestLevel';

interface Props {
  onStart(title: string): Promise<void>;
  permissions: PermissionCheck;
  onRecheck(): void;
  onOpenLanguage(): void;
}

/** The new-session form: title, sources with their tests, start. */
export function IdleStage({ onStart, permissions, onRecheck, onOpenLanguage }: Props) {
  const { status } = useRecordingState();
  const { selectedDevices, selectedLanguage, transcriptModelConfig } = useConfig();
  const sources = useCaptureSources();
  const [title, setTitle] = useState(() => typedTitle.get());
  const [skippedSystem, setSkippedSystem] = useState(false);
  const starting = status === 'starting';

  useEffect(() => () => typedTitle.clear(), []);

  useEffect(() => {
    let alive = true;
    invoke<{ system_audio_skipped?: boolean } | null>('get_onboarding_status').then(
      (r) => {
        if (alive) setSkippedSystem(r?.system_audio_skipped === true);
      },
      (error) => console.warn('[home] could not read the onboarding status', error),
    );
    return () => {
      alive = false;
    };
  }, []);

  const micOn = selectedDevices.useMicrophone !== false;
  const systemOn = selectedDevices.captureSystemAudio !== false;
  const micName = selectedDevices.micDevice ? stripDeviceSuffix(selectedDevices.micDevice) : 'default';
  const test = useMicTestLevel(micName);
  const micTestOffered = micOn && permissions.hasMicrophone && !starting;
  const systemTestOffered = micTestOffered && systemOn && isMac() && !skippedSystem;

  // A test of a source that is no longer offered ends.
  useEffect(() => {
    if ((test.source === 'mic' && !micTestOffered) || (test.source === 'system' && !systemTestOffered)) test.stop();
  }, [test, micTestOffered, systemTestOffered]);

  const submit = (e: FormEvent) => {
    e.preventDefault();
    if (!sources.canStart || starting) return;
    void onStart(title);
  };

  const micValueLabel = !micOn ? S.noMicrophone : selectedDevices.micDevice ? stripDeviceSuffix(selectedDevices.micDevice) : S.systemDefault;

  return (
    <form data-testid="idle-stage" onSubmit={submit} className="flex flex-col gap-5" noValidate>
      {permissions.checked ? (
        <PermissionBanner
          check={{
            ...permissions,
            // A source the user turned off is not missing.
            hasMicrophone: permissions.hasMicrophone || !micOn,
            hasSystemAudio: permissions.hasSystemAudio || !systemOn,
          }}
          onRecheck={onRecheck}
        />
      ) : null}
      <h2 className="font-serif text-3xl">{S.newSession}</h2>
      <div className="flex flex-col gap-2">
        <Label htmlFor="session-title">{S.title}</Label>
        <Input
          id="session-title"
          value={title}
          maxLength={TITLE_MAX}
          autoComplete="off"
          placeholder={S.titlePlaceholder}
          disabled={starting}
          onChange={(e) => {
            setTitle(e.target.value);
            typedTitle.set(e.target.value);
          }}
        />
      </div>
      <div className="flex flex-col divide-y rounded-[14px] border bg-card">
        <div className="flex items-center justify-between gap-3 p-3">
          <div className="flex min-w-0 items-center gap-2.5">
            <Mic className="size-4 shrink-0 text-primary" aria-hidden />
            <div className="min-w-0">
              <div className="text-sm font-semibold">{S.microphone}</div>
              <MicPicker
                label={micValueLabel}
                inputs={sources.inputs}
                current={micOn ? selectedDevices.micDevice : 'none'}
                onOpen={() => void sources.refresh()}
                onChoose={(value) => void sources.selectMic(value)}
                inputValue={sources.inputValue}
              />
            </div>
          </div>
          <div className="flex items-center gap-2">
            {micTestOffered && <TestButton test={test} source="mic" />}
            <Switch checked={micOn} onCheckedChange={(on) => void sources.setMicEnabled(on)} aria-label={S.microphone} />
          </div>
        </div>
        <div className="flex items-center justify-between gap-3 p-3">
          <div className="flex min-w-0 items-center gap-2.5">
            <Volume2 className="size-4 shrink-0 text-system-audio" aria-hidden />
            <div className="min-w-0">
              <div className="text-sm font-semibold">{S.systemAudio}</div>
              <div className="text-xs text-muted-foreground">{systemOn ? S.otherPeople : S.micOnly}</div>
            </div>
          </div>
          <div className="flex items-center gap-2">
            {systemTestOffered && <TestButton test={test} source="system" />}
            <Switch
              checked={systemOn}
              onCheckedChange={(on) => void sources.selectAudioSource(on ? 'system' : 'mic-only')}
              aria-label={S.systemAudio}
            />
          </div>
        </div>
        {transcriptModelConfig.provider === 'localWhisper' && (
          <button type="button" onClick={onOpenLanguage} className="flex items-center justify-between gap-3 p-3 text-left hover:bg-accent/50">
            <span className="flex items-center gap-2.5">
              <Globe className="size-4 text-primary" aria-hidden />
              <span className="text-sm font-semibold">{S.language}</span>
            </span>
            <span className="text-xs text-muted-foreground">{shortLanguageLabel(selectedLanguage)}</span>
          </button>
        )}
      </div>
      <StartButton canStart={sources.canStart} starting={starting} />
      <div className="flex min-h-9 items-center justify-between gap-3">
        <TestStatusLine test={test} systemOffered={systemTestOffered} starting={starting} />
        <TestMeter test={test} />
        {!test.source && <span className="ml-auto text-xs text-muted-foreground">{S.shortcutHint}</span>}
      </div>
    </form>
  );
}

function StartButton({ canStart, starting }: { canStart: boolean; starting: boolean }) {
  const button = (
    <Button
      type="submit"
      size="lg"
      aria-disabled={!canStart || undefined}
      disabled={starting}
      className="w-full"
      onClick={(e) => {
        if (!canStart) e.preventDefault();
      }}
    >
      {starting && <Loader2 className="animate-spin" aria-hidden />}
      {starting ? S.starting : S.startSession}
      {starting && <span className="sr-only" role="status">{S.startingSession}</span>}
    </Button>
  );
  if (canStart) return button;
  // The inert button takes no pointer, so the tooltip hangs on a wrapper.
  return (
    <Tooltip>
      <TooltipTrigger asChild>
        <span className="block" data-testid="start-blocked">
          {button}
        </span>
      </TooltipTrigger>
      <TooltipContent>{NO_SOURCE_TEXT}</TooltipContent>
    </Tooltip>
  );
}

interface MicPickerProps {
  label: string;
  inputs: string[];
  current: string | null;
  onOpen(): void;
  onChoose(value: string | null): void;
  inputValue(name: string): string;
}

function MicPicker({ label, inputs, current, onOpen, onChoose, inputValue }: MicPickerProps) {
  const [open, setOpen] = useState(false);
  return (
    <Popover
      open={open}
      onOpenChange={(next) => {
        setOpen(next);
        if (next) onOpen();
      }}
    >
      <PopoverTrigger asChild>
        <button type="button" data-testid="mic-picker" className="flex items-center gap-1 text-xs text-muted-foreground hover:text-foreground">
          {label}
          <ChevronDown className="size-3" aria-hidden />
        </button>
      </PopoverTrigger>
      <PopoverContent align="start" className="w-64 p-2">
        <div className="px-2 pb-1 text-xs font-semibold">{S.microphone}</div>
        <ul role="listbox" aria-label={S.microphone}>
          <PickerEntry selected={current === null} onClick={() => (setOpen(false), onChoose(null))}>
            {S.systemDefault}
          </PickerEntry>
          {inputs.length > 0 && <li role="separator" className="my-1 h-px bg-border" />}
          {inputs.map((name) => (
            <PickerEntry key={name} selected={current === inputValue(name)} onClick={() => (setOpen(false), onChoose(inputValue(name)))}>
              {name}
            </PickerEntry>
          ))}
        </ul>
      </PopoverContent>
    </Popover>
  );
}

function PickerEntry({ children, selected, onClick }: { children: string; selected: boolean; onClick(): void }) {
  return (
    <li>
      <button
        type="button"
        role="option"
        aria-selected={selected}
        onClick={onClick}
        className={cn('w-full rounded-sm px-2 py-1.5 text-left text-sm hover:bg-accent', selected && 'font-semibold')}
      >
        {children}
      </button>
    </li>
  );
}
