import { lazy, Suspense, useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { AudioLines, Bell, Cloud, Cpu, FolderOpen, HardDrive, Info, Lock, Mic, RefreshCw, ShieldCheck, Speaker, Volume2 } from 'lucide-react';
import { useLocation } from 'react-router';
import { emit, errorText, invoke, shell } from '@/bridge';
import { FeedbackDialog } from '@/feedback/FeedbackDialog';
import { IDLE_LOCK_CHOICES, idleLockLabel, readIdleLockMinutes, setIdleLockMinutes, type IdleLockMinutes } from '@/lib/idleLock';
import { cn } from '@/lib/cn';
import { fill } from '@/lib/text';
import { ModelSettingsModal } from '@/notesModel/ModelSettingsModal';
import { defaultCloudPick, readNearaiDefault, readProviderModelMap, rememberProviderModel, writeNearaiDefault, type CloudModel } from '@/notesModel/logic';
import { devicesFromPreferences, useConfig } from '@/state/ConfigProvider';
import { useRecordingState } from '@/state/RecordingStateProvider';
import type { AudioDevice, ModelConfig, RecordingPreferences, SelectedDevices } from '@/state/types';
import { inputValue, outputValue } from '@/state/useCaptureSources';
import { settingsStrings as S, DEEP_LINKS } from '@/strings/settings';
import { Button } from '@/ui/button';
import { Dialog, DialogContent, DialogDescription, DialogTitle } from '@/ui/dialog';
import { SettingsRow, SettingsSection } from '@/ui/settings-section';
import { Switch } from '@/ui/switch';
import { notify } from '@/ui/toast';
import { installNow, openWhatsNew, useUpdateStatus } from '@/updates/UpdateNotices';
import { PrivacyPolicyDialog } from './PrivacyPolicy';
import { TranscriptionRow } from './TranscriptionRow';

// The explainer comes with the verification report's chunk, fetched when asked for.
const CloudExplainer = lazy(() => import('@/notes/verificationReport').then((m) => ({ default: m.CloudExplainer })));

const SECTION_IDS = S.sections.map((s) => s.id) as string[];
const TOP_GAP = 24;
const JUMP_WINDOW_MS = 2_000;
const OWN_SCROLL_QUIET_MS = 150;

/** Where the address asks the page to land: the fragment, else the older `tab` parameter. */
export function deepLinkTarget(hash: string, search: string): string | null {
  const fragment = hash.replace(/^#/, '');
  if (SECTION_IDS.includes(fragment) || fragment === 'private-cloud') return fragment;
  const tab = new URLSearchParams(search).get('tab');
  if (!tab) return null;
  if (Object.hasOwn(DEEP_LINKS, tab)) return DEEP_LINKS[tab];
  return SECTION_IDS.includes(tab) ? tab : null;
}

export function sentence(items: string[]): string {
  const text = items.length <= 1 ? (items[0] ?? '') : `${items.slice(0, -1).join(', ')} and ${items[items.length - 1]}`;
  return text.charAt(0).toUpperCase() + text.slice(1);
}

const capitalize = (t: string) => t.charAt(0).toUpperCase() + t.slice(1);

export function SettingsPage() {
  const location = useLocation();
  const scroller = useRef<HTMLDivElement>(null);
  const content = useRef<HTMLDivElement>(null);
  const [active, setActive] = useState('capture');
  const ownScroll = useRef<ReturnType<typeof setTimeout> | null>(null);
  const [updateStatus] = useUpdateStatus();

  const offsetOf = (id: string) => {
    const area = scroller.current;
    const el = document.getElementById(id);
    if (!area || !el) return null;
    return el.getBoundingClientRect().top - area.getBoundingClientRect().top + area.scrollTop - TOP_GAP;
  };

  // Deep link: jump at once and again while the content grows, until the user takes over.
  useEffect(() => {
    const target = deepLinkTarget(location.hash, location.search);
    const area = scroller.current;
    if (!target || !area) return;
    setActive(target === 'private-cloud' ? 'notes' : target);
    let last: number | null = null;
    let done = false;
    const jump = () => {
      if (done) return;
      const top = offsetOf(target);
      if (top === null) return;
      if (last !== null && Math.abs(area.scrollTop - last) > 2) return stop();
      area.scrollTo({ top, behavior: 'instant' as ScrollBehavior });
      last = area.scrollTop;
      markOwnScroll();
    };
    const observer = new ResizeObserver(() => jump());
    if (content.current) observer.observe(content.current);
    const frame = requestAnimationFrame(jump);
    const timer = setTimeout(() => stop(), JUMP_WINDOW_MS);
    const inputs = ['wheel', 'pointerdown', 'touchstart', 'keydown'] as const;
    function stop() {
      done = true;
      observer.disconnect();
      for (const t of inputs) area?.removeEventListener(t, stop);
    }
    for (const t of inputs) area.addEventListener(t, stop, { passive: true });
    return () => {
      stop();
      cancelAnimationFrame(frame);
      clearTimeout(timer);
    };
    // Arrival only.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  const markOwnScroll = () => {
    if (ownScroll.current) clearTimeout(ownScroll.current);
    ownScroll.current = setTimeout(() => (ownScroll.current = null), OWN_SCROLL_QUIET_MS);
  };

  const onScroll = () => {
    const area = scroller.current;
    if (!area) return;
    if (ownScroll.current) return markOwnScroll();
    if (area.scrollTop + area.clientHeight >= area.scrollHeight - 2) return setActive('about');
    const line = area.getBoundingClientRect().top + area.clientHeight * 0.3;
    let current = SECTION_IDS[0];
    for (const id of SECTION_IDS) {
      const el = document.getElementById(id);
      if (el && el.getBoundingClientRect().top <= line) current = id;
    }
    setActive(current);
  };
  useEffect(() => {
    const area = scroller.current;
    const clear = () => {
      if (ownScroll.current) clearTimeout(ownScroll.current);
      ownScroll.current = null;
    };
    const inputs = ['wheel', 'pointerdown', 'touchstart', 'keydown'] as const;
    for (const t of inputs) area?.addEventListener(t, clear, { passive: true });
    return () => {
      for (const t of inputs) area?.removeEventListener(t, clear);
    };
  }, []);

  const go = (id: string) => {
    const top = offsetOf(id);
    setActive(id);
    markOwnScroll();
    if (top !== null) scroller.current?.scrollTo({ top, behavior: 'smooth' });
  };

  const update = updateStatus?.available && !updateStatus.installing ? updateStatus : null;

  return (
    <div data-testid="settings-page" className="flex h-full">
      <nav aria-label={S.title} className="hidden w-44 shrink-0 flex-col gap-1 py-10 pr-4 min-[900px]:flex">
        {S.sections.map((s) => (
          <button
            key={s.id}
            type="button"
            aria-current={active === s.id ? 'true' : undefined}
            onClick={() => go(s.id)}
            className={cn('relative rounded-md px-3 py-1.5 text-left text-sm', active === s.id ? 'bg-accent font-semibold text-primary' : 'text-muted-foreground hover:bg-accent/50')}
          >
            {s.label}
            {s.id === 'about' && update && (
              <>
                <span className="ml-1.5 inline-block size-1.5 rounded-full bg-primary align-middle" aria-hidden />
                <span className="sr-only">
                  {fill(update.installOnQuit ? S.aboutInstallsOnQuit : S.aboutAvailable, { version: update.available!.version })}
                </span>
              </>
            )}
          </button>
        ))}
      </nav>
      <div ref={scroller} data-testid="settings-scroller" onScroll={onScroll} className="min-w-0 flex-1 overflow-y-auto py-10 pr-8">
        <div ref={content} className="mx-auto max-w-[720px] space-y-10 pb-[50vh]">
          <h1 className="text-[28px] font-bold">{S.title}</h1>
          <CaptureSection />
          <ModelsSection />
          <PrivacySection />
          <NotebookSection />
          <Section id="transcription">
            <TranscriptionRow />
          </Section>
          <AboutSection />
        </div>
      </div>
    </div>
  );
}

function Section({ id, children }: { id: (typeof S.sections)[number]['id']; children: ReactNode }) {
  const info = S.sections.find((s) => s.id === id)!;
  return (
    <div id={id} data-section={id}>
      <SettingsSection title={info.label} description={info.description}>
        {children}
      </SettingsSection>
    </div>
  );
}

const selectClass = 'h-8 max-w-[240px] rounded-md border bg-background px-2 text-sm disabled:opacity-50';

function CaptureSection() {
  const { selectedDevices, setSelectedDevices, saveSelectedDevices, notificationSettings, updateNotificationSettings, loadPreferences } = useConfig();
  const { isRecording } = useRecordingState();
  const [devices, setDevices] = useState<AudioDevice[]>([]);
  const [loaded, setLoaded] = useState(false);
  // The stored capture choice: Home may have fallen back in memory only, so the check below reads the store.
  const [stored, setStored] = useState<SelectedDevices | null>(null);
  const [backends, setBackends] = useState<Array<{ id: string; name: string; description: string }>>([]);
  const [backend, setBackend] = useState<string | null>(null);
  const saved = useRef<SelectedDevices>(selectedDevices);
  const queue = useRef<Promise<void>>(Promise.resolve());
  const newest = useRef(0);

  useEffect(() => {
    invoke<AudioDevice[]>('get_audio_devices')
      .then((list) => setDevices(Array.isArray(list) ? list : []))
      .catch(() => notify.error(S.devicesFailed, { description: S.devicesFailedDescription }))
      .finally(() => setLoaded(true));
    invoke<RecordingPreferences | null>('get_recording_preferences').then(
      (p) => p && setStored(devicesFromPreferences(p)),
      (e) => console.warn('[settings] the stored capture choice is unavailable', e),
    );
    Promise.all([invoke<Array<{ id: string; name: string; description: string }>>('get_audio_backend_info'), invoke<string>('get_current_audio_backend')]).then(
      ([list, current]) => {
        setBackends(Array.isArray(list) ? list : []);
        setBackend(current ?? null);
      },
      (e) => console.warn('[settings] audio backends unavailable', e),
    );
    void loadPreferences();
  }, [loadPreferences]);

  /** Saves one after another; a save overtaken by a newer choice is skipped. */
  const save = useCallback(
    (next: SelectedDevices, fallback = false) => {
      const mine = ++newest.current;
      setSelectedDevices(next);
      queue.current = queue.current.then(async () => {
        if (mine !== newest.current) return;
        try {
          await saveSelectedDevices(next);
          saved.current = next;
        } catch (e) {
          if (fallback) {
            notify.error(S.fallbackFailed, { description: S.fallbackFailedDescription + errorText(e) });
          } else if (mine === newest.current) {
            setSelectedDevices(saved.current);
            notify.error(S.saveDevicesFailed, { description: errorText(e) });
          }
        }
      });
    },
    [saveSelectedDevices, setSelectedDevices],
  );

  const inputs = devices.filter((d) => d.device_type === 'Input');
  const outputs = devices.filter((d) => d.device_type === 'Output');

  // This page stores the fallback; Home only falls back in memory.
  useEffect(() => {
    if (!loaded || !stored || isRecording || devices.length === 0) return;
    let next = stored;
    if (next.micDevice && inputs.length > 0 && !inputs.some((d) => inputValue(d.name) === next.micDevice)) {
      console.warn(`[Settings] Microphone '${next.micDevice}' is no longer available; using the default`);
      next = { ...next, micDevice: null };
    }
    if (next.systemDevice && outputs.length > 0 && !outputs.some((d) => outputValue(d.name) === next.systemDevice)) {
      console.warn(`[Settings] Output '${next.systemDevice}' is no longer available; using the default`);
      next = { ...next, systemDevice: null };
    }
    if (next === stored) return;
    setStored(next);
    save(next, true);
  }, [loaded, stored, isRecording, devices, inputs, outputs, save]);

  const micListed = inputs.some((d) => inputValue(d.name) === selectedDevices.micDevice);
  const outListed = outputs.some((d) => outputValue(d.name) === selectedDevices.systemDevice);
  const locked = isRecording || !loaded;

  const prefs = (notificationSettings as { notification_preferences?: Record<string, unknown> } | null)?.notification_preferences;
  const notificationsOn = !notificationSettings || (prefs?.show_recording_started === true && prefs?.show_recording_stopped === true);
  const current = backends.find((b) => b.id === backend);

  return (
    <Section id="capture">
      <SettingsRow
        icon={<Mic />}
        title={S.microphone}
        description={isRecording ? S.locked : S.microphoneDescription}
        control={
          <select
            aria-label={S.microphone}
            className={selectClass}
            disabled={locked}
            value={micListed ? selectedDevices.micDevice! : ''}
            onChange={(e) => save({ ...selectedDevices, micDevice: e.target.value || null, useMicrophone: true })}
          >
            <option value="">{S.defaultMicrophone}</option>
            {inputs.map((d) => (
              <option key={d.name} value={inputValue(d.name)}>
                {d.name}
              </option>
            ))}
          </select>
        }
      />
      <SettingsRow
        icon={<Speaker />}
        title={S.otherAudio}
        description={isRecording ? S.locked : S.otherAudioDescription}
        control={
          <select
            aria-label={S.otherAudio}
            className={selectClass}
            disabled={locked}
            value={outListed ? selectedDevices.systemDevice! : ''}
            onChange={(e) => save({ ...selectedDevices, systemDevice: e.target.value || null, captureSystemAudio: true })}
          >
            <option value="">{S.defaultOutput}</option>
            {outputs.map((d) => (
              <option key={d.name} value={outputValue(d.name)}>
                {d.name}
              </option>
            ))}
          </select>
        }
      />
      {backends.length > 1 && (
        <SettingsRow
          icon={<AudioLines />}
          title={S.audioBackend}
          description={current?.description || S.audioBackendDescription}
          control={
            <select
              aria-label={S.audioBackend}
              className={selectClass}
              disabled={isRecording}
              value={backend ?? ''}
              onChange={(e) => {
                const previous = backend;
                const id = e.target.value;
                setBackend(id);
                invoke('set_audio_backend', { backend: id }).catch((err) => {
                  setBackend(previous);
                  notify.error(S.backendFailed, { description: errorText(err) });
                });
              }}
            >
              {!backend && <option value="">{S.chooseBackend}</option>}
              {backends.map((b) => (
                <option key={b.id} value={b.id}>
                  {b.name}
                </option>
              ))}
            </select>
          }
        />
      )}
      <SettingsRow
        icon={<Bell />}
        title={S.notifications}
        description={S.notificationsDescription}
        control={
          <Switch
            aria-label={S.notifications}
            checked={notificationsOn}
            disabled={!notificationSettings}
            onCheckedChange={(on) => {
              const record = notificationSettings ?? {};
              const next = { ...record, notification_preferences: { ...(prefs ?? {}), show_recording_started: on, show_recording_stopped: on } };
              updateNotificationSettings(next).catch((e) => notify.error(S.notificationsFailed, { description: errorText(e) }));
            }}
          />
        }
      />
    </Section>
  );
}

function cloudName(models: CloudModel[] | null, id: string | null): string {
  if (!id) return S.cloudRecommended;
  const entry = models?.find((m) => m.id === id);
  return entry?.displayName || id.split('/').pop() || id;
}

function ModelsSection() {
  const { modelConfig, setModelConfig } = useConfig();
  const localId = modelConfig.provider === 'builtin-ai' ? modelConfig.model : (readProviderModelMap()['builtin-ai'] ?? null);
  const [localName, setLocalName] = useState<string | null>(null);
  const [cloudModels, setCloudModels] = useState<CloudModel[] | null>(null);
  const [cloudId, setCloudId] = useState<string | null>(readNearaiDefault());
  const [open, setOpen] = useState<'local' | 'cloud' | null>(null);
  const [explainer, setExplainer] = useState(false);
  const remembered = useRef<ModelConfig | null>(null);
  const setConfigRef = useRef(setModelConfig);
  setConfigRef.current = setModelConfig;

  useEffect(() => {
    setLocalName(null);
    if (!localId) return;
    invoke<{ display_name?: string } | null>('builtin_ai_get_model_info', { modelName: localId }).then(
      (info) => setLocalName(info?.display_name ? info.display_name.replace(/\s*\([^)]*\)\s*$/, '') : null),
      (e) => console.warn('[settings] local model name unavailable', e),
    );
  }, [localId]);

  useEffect(() => {
    invoke<CloudModel[]>('nearai_list_models').then(
      (list) => {
        const models = Array.isArray(list) ? list : [];
        setCloudModels(models);
        setCloudId(defaultCloudPick(models) || null);
      },
      (e) => console.warn('[settings] private cloud models unavailable', e),
    );
  }, []);

  // Leaving the page with the dialog open puts the notes model back.
  useEffect(
    () => () => {
      if (remembered.current) setConfigRef.current(remembered.current);
    },
    [],
  );

  const configure = (kind: 'local' | 'cloud') => {
    remembered.current = modelConfig;
    setModelConfig({
      ...modelConfig,
      provider: kind === 'local' ? 'builtin-ai' : 'nearai',
      model: (kind === 'local' ? localId : cloudId) ?? '',
      apiKey: null,
    });
    setOpen(kind);
  };
  const close = () => {
    if (remembered.current) setModelConfig(remembered.current);
    remembered.current = null;
    setOpen(null);
  };
  const onSave = async (chosen: ModelConfig) => {
    if (!chosen.model) {
      notify.error(S.chooseModelFirst, { description: open === 'local' ? S.chooseModelFirstLocal : undefined });
      return;
    }
    const before = remembered.current ?? modelConfig;
    if (chosen.provider === 'nearai') {
      writeNearaiDefault(chosen.model);
      setCloudId(chosen.model);
    } else rememberProviderModel(chosen.provider, chosen.model);
    if (chosen.provider !== before.provider) {
      close();
      return;
    }
    const next: ModelConfig = { ...before, provider: chosen.provider, model: chosen.model, apiKey: null, ollamaEndpoint: before.ollamaEndpoint ?? null };
    try {
      await invoke('api_save_model_config', {
        provider: next.provider,
        model: next.model,
        whisperModel: next.whisperModel,
        apiKey: null,
        ollamaEndpoint: next.ollamaEndpoint ?? null,
      });
      emit('model-config-updated', next);
      remembered.current = null;
      setModelConfig(next);
      setOpen(null);
    } catch (e) {
      notify.error(S.saveModelFailed, { description: errorText(e) });
    }
  };

  const nameBox = (text: string) => (
    <span className="inline-block max-w-[180px] truncate align-middle text-sm text-muted-foreground" title={text}>
      {text}
    </span>
  );

  return (
    <Section id="notes">
      <SettingsRow
        icon={<Cpu />}
        title={S.localModel}
        description={S.localModelDescription}
        control={
          <div className="flex items-center gap-3">
            {nameBox(localName ?? localId ?? S.noLocalModel)}
            <Button variant="outline" size="sm" aria-label={S.configureLocal} onClick={() => configure('local')}>
              {S.configure}
            </Button>
          </div>
        }
      />
      <div id="private-cloud">
        <SettingsRow
          icon={<Cloud />}
          title={S.cloudModel}
          description={
            <>
              <p>{S.cloudLine1}</p>
              <p>
                {S.cloudLine2}{' '}
                <button type="button" className="font-semibold text-primary hover:underline" onClick={() => setExplainer(true)}>
                  {S.learnMore}
                </button>
              </p>
            </>
          }
          control={
            <div className="flex items-center gap-3">
              {nameBox(cloudName(cloudModels, cloudId))}
              <Button variant="outline" size="sm" aria-label={S.configureCloud} onClick={() => configure('cloud')}>
                {S.configure}
              </Button>
            </div>
          }
        />
      </div>
      <Dialog open={open !== null} onOpenChange={(o) => !o && close()}>
        <DialogContent data-testid="notes-model-dialog" className="max-w-xl">
          <DialogTitle className="sr-only">{open === 'cloud' ? S.cloudModel : S.localModel}</DialogTitle>
          <DialogDescription className="sr-only">{S.chooseModelDescription}</DialogDescription>
          {open && (
            <ModelSettingsModal
              onSave={onSave}
              skipInitialFetch
              layout="dialog"
              modelOnly
              saveLabel={S.done}
              title={open === 'cloud' ? S.privateCloud : S.localModel}
              titleIcon={open === 'cloud' ? <Cloud className="size-4" /> : <HardDrive className="size-4" />}
            />
          )}
        </DialogContent>
      </Dialog>
      <Suspense fallback={null}>{explainer && <CloudExplainer open onOpenChange={setExplainer} />}</Suspense>
    </Section>
  );
}

interface Policy {
  transcript_retention?: string;
  scrubbed_before_llm?: string[];
  stored_artifacts?: string[];
}

function PrivacySection() {
  const [reminder, setReminder] = useState(true);
  const [policy, setPolicy] = useState<Policy | null>(null);
  useEffect(() => {
    shell.getShowRecordingNotification().then(
      (v) => setReminder(v !== false),
      (e) => console.warn('[settings] reminder setting unavailable', e),
    );
    invoke<Policy>('confidential_get_policy').then(setPolicy, (e) => console.warn('[settings] policy unavailable', e));
  }, []);
  return (
    <Section id="privacy">
      <SettingsRow
        icon={<Bell />}
        title={S.reminder}
        description={S.reminderDescription}
        control={
          <Switch
            aria-label={S.reminder}
            checked={reminder}
            onCheckedChange={(on) => {
              setReminder(on);
              shell.setShowRecordingNotification(on).catch((e) => {
                setReminder(!on);
                notify.error(S.reminderFailed, { description: errorText(e) });
              });
            }}
          />
        }
      />
      <SettingsRow icon={<Volume2 />} title={S.audio} description={S.audioText} />
      <SettingsRow icon={<ShieldCheck />} title={S.transcript} description={S.transcriptText + (policy?.transcript_retention?.trim() ?? '')} />
      {policy && (
        <>
          <SettingsRow icon={<ShieldCheck />} title={S.scrubbed} description={sentence(policy.scrubbed_before_llm ?? []) + S.scrubbedTail} />
          <SettingsRow icon={<Lock />} title={S.stored} description={capitalize((policy.stored_artifacts ?? []).join(', ')) + S.storedTail} />
        </>
      )}
      <SettingsRow
        icon={<Info />}
        title={S.thingsToKnow}
        description={
          <ul className="mt-1 list-disc space-y-1 pl-4">
            {S.things.map((t) => (
              <li key={t}>{t}</li>
            ))}
          </ul>
        }
      />
    </Section>
  );
}

function NotebookSection() {
  const { storageLocations, loadPreferences } = useConfig();
  const [minutes, setMinutes] = useState<IdleLockMinutes>(() => readIdleLockMinutes());
  useEffect(() => void loadPreferences(), [loadPreferences]);
  const folder = (title: string, path: string | undefined, command: string) => (
    <SettingsRow
      icon={<FolderOpen />}
      title={title}
      description={
        <span className="block max-w-[360px] truncate font-mono text-xs" title={path}>
          {path ?? S.loading}
        </span>
      }
      control={
        <Button
          variant="outline"
          size="sm"
          disabled={!path}
          onClick={() => invoke(command).catch((e) => notify.error(S.openFolderFailed, { description: errorText(e) }))}
        >
          {S.openFolder}
        </Button>
      }
    />
  );
  return (
    <Section id="notebook">
      <SettingsRow
        icon={<Lock />}
        title={S.lockAutomatically}
        description={S.lockDescription}
        control={
          <select
            aria-label={S.lockAutomatically}
            className={selectClass}
            value={minutes}
            onChange={(e) => {
              const m = Number(e.target.value) as IdleLockMinutes;
              setMinutes(m);
              setIdleLockMinutes(m);
            }}
          >
            {IDLE_LOCK_CHOICES.map((m) => (
              <option key={m} value={m}>
                {idleLockLabel(m)}
              </option>
            ))}
          </select>
        }
      />
      {folder(S.notesLocation, storageLocations?.database, 'open_database_folder')}
      {folder(S.modelsLocation, storageLocations?.models, 'open_models_folder')}
    </Section>
  );
}

function AboutSection() {
  const [status, reload] = useUpdateStatus();
  const [checking, setChecking] = useState(false);
  const [autoCheck, setAutoCheck] = useState<boolean | null>(null);
  const [policyOpen, setPolicyOpen] = useState(false);
  const [contactOpen, setContactOpen] = useState(false);
  useEffect(() => {
    if (status) setAutoCheck(status.autoCheck);
  }, [status]);

  const available = status?.available ?? null;
  const version = available?.version ?? '';
  let line: string = S.beta;
  if (checking) line = S.checkingUpdates;
  else if (!status) line = S.beta;
  else if (status.installing) line = S.installingUpdate;
  else if (available && status.installOnQuit) line = S.beta + S.dot + fill(S.versionInstallsOnQuit, { version });
  else if (available && status.installQueued) line = S.beta + S.dot + fill(S.versionQueued, { version });
  else if (available) line = S.beta + S.dot + fill(S.versionAvailable, { version });
  else if (status.lastChecked) line = S.beta + S.dot + S.upToDateLine;

  const check = async () => {
    setChecking(true);
    try {
      const record = await invoke<unknown>('updates_check');
      if (!record) notify.success(S.upToDate, { description: fill(S.latest, { version: status?.currentVersion ?? '' }) });
    } catch (e) {
      notify.error(S.checkFailed, { description: errorText(e) });
    } finally {
      setChecking(false);
      reload();
    }
  };

  const link = 'text-sm font-semibold text-primary hover:underline disabled:opacity-50 disabled:no-underline';
  return (
    <Section id="about">
      <SettingsRow
        icon={<RefreshCw />}
        title={status ? `${S.product} ${status.currentVersion}` : S.product}
        description={
          <>
            <span data-testid="about-status">{line}</span>
            <span className="mt-1.5 flex flex-wrap gap-x-4 gap-y-1">
              {available && !status?.installing ? (
                <>
                  <button type="button" className={link} onClick={() => void installNow()}>
                    {status?.installOnQuit ? S.installNow : S.installAndRestart}
                  </button>
                  <button type="button" className={link} onClick={() => openWhatsNew()}>
                    {S.whatsNew}
                  </button>
                </>
              ) : (
                <button type="button" className={link} disabled={checking || status?.installing === true} onClick={() => void check()}>
                  {S.checkForUpdates}
                </button>
              )}
              <button type="button" className={link} onClick={() => setPolicyOpen(true)}>
                {S.privacyPolicy}
              </button>
              <button type="button" className={link} onClick={() => setContactOpen(true)}>
                {S.contact}
              </button>
            </span>
          </>
        }
      />
      <SettingsRow
        icon={<RefreshCw />}
        title={S.autoCheck}
        description={S.autoCheckDescription}
        control={
          <Switch
            aria-label={S.autoCheck}
            checked={autoCheck ?? true}
            disabled={!status}
            onCheckedChange={(on) => {
              setAutoCheck(on);
              invoke('updates_set_auto_check', { enabled: on }).catch((e) => {
                notify.error(S.autoCheckFailed, { description: errorText(e) });
                reload();
              });
            }}
          />
        }
      />
      <PrivacyPolicyDialog open={policyOpen} onOpenChange={setPolicyOpen} />
      <FeedbackDialog open={contactOpen} onOpenChange={setContactOpen} />
    </Section>
  );
}
