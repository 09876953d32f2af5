// The form in which the user asks for notes: where they are written, what is
// scrubbed first and, for a rewrite, the template. It starts nothing itself;
// the choices go to the caller. While open it points the shared notes
// configuration at the chosen destination, and puts the one it found back on
// every way out, so a choice here holds for one run only.

import { Suspense, lazy, useCallback, useEffect, useId, useRef, useState, type ElementType, type KeyboardEvent } from 'react';
import { invoke, shell } from '@/bridge';
import { localStore } from '@/lib/storage';
import { LOCAL_KEYS } from '@/lib/storageKeys';
import { defaultCloudPick, ModelSettingsModal, type CloudModel } from '@/notesModel';
import { useConfig } from '@/state/ConfigProvider';
import type { ModelConfig } from '@/state/types';
import { notesPanelStrings as S, SCRUB_ROWS, TEMPLATE_CHIPS } from '@/strings/notesPanel';
import { Button } from '@/ui/button';
import { Popover, PopoverContent, PopoverTrigger } from '@/ui/popover';
import { Switch } from '@/ui/switch';
import { useCloudVerification } from './cloudVerification';
import { RelativeTime, type VerificationReport } from './verificationView';

const CloudExplainer = lazy(() => import('./verificationReport').then((m) => ({ default: m.CloudExplainer })));
const ReportDialog = lazy(() => import('./verificationReport').then((m) => ({ default: m.ReportDialog })));
import { verificationStrings as V } from '@/strings/verification';
import type { ScrubOptions } from './NotesJobsProvider';
import { appendTemplateSentence, transcriptLength } from './summaryData';

export type Destination = 'builtin-ai' | 'nearai';

export interface NotesGenerationPanelProps {
  meetingId: string;
  isRegeneration?: boolean;
  titleAs?: ElementType;
  titleId?: string;
  modelChoice?: boolean;
  onClose?(): void;
  initialDestination?: Destination;
  template?: string;
  autoFocus?: boolean;
  onConfirm(
    scrubOptions: ScrubOptions,
    modelConfig: ModelConfig,
    previousModelConfig: ModelConfig,
    template?: string,
  ): Promise<boolean | void> | boolean | void;
  onCancel?(): void;
  onDiscard?(): void;
}

const ALL_ON: ScrubOptions = { emails: true, phones: true, urls: true, numbers: true, names: true };
const ALL_OFF: ScrubOptions = { emails: false, phones: false, urls: false, numbers: false, names: false };

type ListState = null | 'empty' | 'unreachable';

function readProviderModel(provider: string): string | null {
  try {
    const map: unknown = JSON.parse(localStore.get(LOCAL_KEYS.providerModelMap) ?? '{}');
    const v = (map as Record<string, unknown>)?.[provider];
    return typeof v === 'string' && v ? v : null;
  } catch {
    return null;
  }
}


export function NotesGenerationPanel(props: NotesGenerationPanelProps) {
  const { meetingId, isRegeneration = false, titleAs: Title = 'h2', modelChoice = false, onClose, template: initialTemplate } = props;
  const templateMode = initialTemplate !== undefined;
  const { modelConfig, setModelConfig, providerApiKeys, providerApiKeysLoaded } = useConfig();
  const fallbackTitleId = useId();
  const titleId = props.titleId ?? fallbackTitleId;
  const root = useRef<HTMLDivElement>(null);
  const rows = useRef<Array<HTMLButtonElement | null>>([]);

  const opening = useRef<ModelConfig>(modelConfig);
  const configRef = useRef(modelConfig);
  configRef.current = modelConfig;
  const switchCounter = useRef(0);
  const lastCloudModel = useRef<string | null>(null);
  const localBeforeCloud = useRef<string | null>(null);
  const restored = useRef(false);
  const mounted = useRef(true);

  const [scrub, setScrub] = useState<ScrubOptions>(ALL_ON);
  const [template, setTemplate] = useState(initialTemplate ?? '');
  const [view, setView] = useState<'main' | 'model' | 'key'>('main');
  const [stats, setStats] = useState<{ seconds: number; words: number } | null>(null);
  const [listState, setListState] = useState<ListState>(null);
  const [confirming, setConfirming] = useState(false);
  const [switching, setSwitching] = useState<Destination | null>(null);
  const [mac, setMac] = useState(false);

  const restore = useCallback(() => {
    switchCounter.current++;
    setSwitching(null);
    setModelConfig(opening.current);
  }, [setModelConfig]);

  const select = useCallback(
    async (target: Destination, again = false) => {
      const mine = ++switchCounter.current;
      const current = configRef.current;
      // "Try again" asks the list anew for the destination already chosen.
      if (current.provider === target && !again) {
        // A slower switch elsewhere is dropped by the counter.
        setSwitching(null);
        return;
      }
      setSwitching(target);
      if (target === 'nearai') {
        const candidate = lastCloudModel.current ?? localStore.get(LOCAL_KEYS.nearaiDefaultModel);
        if (current.provider === 'builtin-ai' && current.model) localBeforeCloud.current = current.model;
        let model = candidate ?? '';
        let state: ListState = null;
        try {
          const answer = await invoke<CloudModel[] | null>('nearai_list_models');
          const listed = Array.isArray(answer) ? answer : [];
          model = candidate && listed.some((m) => m.id === candidate) ? candidate : defaultCloudPick(listed, localStore.get(LOCAL_KEYS.nearaiDefaultModel));
          if (!model) state = 'empty';
        } catch (error) {
          console.error('Failed to list private cloud models:', error);
          state = 'unreachable';
        }
        if (mine !== switchCounter.current || !mounted.current) return;
        setListState(state);
        setModelConfig((c) => ({ ...c, provider: 'nearai', model }));
      } else {
        let model = localBeforeCloud.current ?? readProviderModel('builtin-ai');
        if (!model) {
          try {
            const listed = await invoke<Array<{ name: string; status?: { type?: string } }>>('builtin_ai_list_models');
            model = (listed ?? []).find((m) => m.status?.type === 'available')?.name ?? null;
          } catch (error) {
            console.error('Failed to list local models:', error);
          }
        }
        if (mine !== switchCounter.current || !mounted.current) return;
        setModelConfig((c) => ({ ...c, provider: 'builtin-ai', model: model ?? '' }));
      }
      setSwitching(null);
    },
    [setModelConfig],
  );

  // Opening: destination, focus, transcript length and platform.
  useEffect(() => {
    mounted.current = true;
    const first: Destination =
      props.initialDestination ?? (opening.current.provider === 'nearai' ? 'nearai' : 'builtin-ai');
    void select(first);
    if (props.autoFocus) root.current?.focus();
    void shell.platform().then((p) => mounted.current && setMac(p === 'macos'));
    return () => {
      mounted.current = false;
      if (!restored.current) {
        switchCounter.current++;
        setModelConfig(opening.current);
      }
    };
    // Once per opening.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  useEffect(() => {
    let current = true;
    setStats(null);
    invoke<{ stats?: { last_audio_end_time?: number; word_count?: number } }>('confidential_transcript_summary', { meetingId }).then(
      (answer) => {
        if (!current) return;
        const s = answer?.stats;
        if (s) setStats({ seconds: Number(s.last_audio_end_time ?? 0), words: Number(s.word_count ?? 0) });
      },
      (error) => console.error('Could not load transcript summary:', error),
    );
    return () => {
      current = false;
    };
  }, [meetingId]);

  const shown: Destination | null = switching ?? (modelConfig.provider === 'nearai' || modelConfig.provider === 'builtin-ai' ? modelConfig.provider : null);
  const cloudShown = shown === 'nearai';
  const verification = useCloudVerification(cloudShown && !switching && modelConfig.provider === 'nearai' && modelConfig.model ? modelConfig.model : null);
  type CloudKind = 'checking' | 'verified' | 'unreachable' | 'empty' | 'failed';
  let cloud: CloudKind = 'checking';
  if (verification.state.kind === 'verified') cloud = 'verified';
  else if (verification.state.kind === 'failed') cloud = 'failed';
  else if (listState && !switching && !modelConfig.model) cloud = listState;
  const cloudFailed = cloud === 'failed' || cloud === 'unreachable' || cloud === 'empty';
  const [popoverOpen, setPopoverOpen] = useState(false);
  const [explainerOpen, setExplainerOpen] = useState(false);
  const [reportOpen, setReportOpen] = useState(false);
  const shownReport = verification.state.kind === 'verified' ? (verification.state.report as VerificationReport) : null;
  const skippedTitles = V.stages.filter((st) => (shownReport?.skippedStages ?? []).includes(st.id)).map((st) => st.title);
  const advisoryCount = Array.isArray(shownReport?.advisoryIds) ? shownReport.advisoryIds.length : 0;

  let warning: 'choose' | 'noLocal' | 'noCloudKey' | null = null;
  if (!shown) warning = 'choose';
  else if (shown === 'builtin-ai' && !switching && !modelConfig.model) warning = 'noLocal';
  // A cloud run without a stored key could only fail: say so before it starts.
  else if (shown === 'nearai' && !switching && providerApiKeysLoaded && !providerApiKeys.nearai) warning = 'noCloudKey';

  const anyScrub = Object.values(scrub).some(Boolean);
  const canConfirm = !switching && !confirming && !warning && !!modelConfig.model && (!cloudShown || cloud === 'verified');

  const confirm = async () => {
    if (!canConfirm) return;
    setConfirming(true);
    try {
      const chosen: ModelConfig = { ...modelConfig, apiKey: modelConfig.provider === 'nearai' ? null : modelConfig.apiKey ?? null };
      const answer = await props.onConfirm(scrub, chosen, opening.current, templateMode ? template.trim() : undefined);
      if (answer !== false) {
        restored.current = true;
        restore();
      }
    } finally {
      if (mounted.current) setConfirming(false);
    }
  };

  const cancel = () => {
    restored.current = true;
    restore();
    props.onCancel?.();
  };

  const onKeyDown = (e: KeyboardEvent<HTMLDivElement>) => {
    if (e.key !== 'Enter' || e.nativeEvent.isComposing) return;
    const t = e.target as HTMLElement;
    if (t.closest('button, a, input, textarea, select, [role="switch"], [role="radio"]')) return;
    e.preventDefault();
    void confirm();
  };

  const destinations: Array<{ id: Destination; label: string; line: string }> = [
    { id: 'builtin-ai', label: S.thisDevice, line: S.thisDeviceLine(mac) },
    { id: 'nearai', label: S.privateCloud, line: S.privateCloudLine },
  ];
  const tabbable = shown ? destinations.findIndex((d) => d.id === shown) : 0;
  const onRowKey = (e: KeyboardEvent<HTMLButtonElement>, i: number) => {
    let next = -1;
    if (e.key === 'ArrowDown' || e.key === 'ArrowRight') next = (i + 1) % destinations.length;
    if (e.key === 'ArrowUp' || e.key === 'ArrowLeft') next = (i + destinations.length - 1) % destinations.length;
    if (next < 0) return;
    e.preventDefault();
    rows.current[next]?.focus();
    if (shown !== destinations[next].id) void select(destinations[next].id);
  };

  // The cloud model picked in the model view is this panel's choice from now on.
  const leaveModelView = () => {
    if (configRef.current.provider === 'nearai') lastCloudModel.current = configRef.current.model;
    setView('main');
  };

  const heading = templateMode ? S.editTemplate : isRegeneration ? S.regenerate : S.generate;
  const confirmLabel = templateMode ? S.rewrite : heading;
  const chip = S.cloudChip[cloud];

  const header = (
    <div className="flex items-center gap-2">
      {view !== 'main' && (
        <Button variant="ghost" size="sm" onClick={leaveModelView}>
          {S.back}
        </Button>
      )}
      <Title id={titleId} className="font-serif text-2xl">
        {heading}
      </Title>
      <div className="ml-auto flex gap-1">
        {modelChoice && view === 'main' && (
          <Button variant="ghost" size="sm" disabled={!!switching} onClick={() => setView('model')}>
            {S.configureModel}
          </Button>
        )}
        {onClose && (
          <Button variant="ghost" size="sm" aria-label={S.close} onClick={() => { restored.current = true; restore(); onClose(); }}>
            ×
          </Button>
        )}
      </div>
    </div>
  );

  if (view !== 'main') {
    return (
      <div ref={root} tabIndex={-1} className="flex flex-col gap-4 outline-none" data-testid="notes-generation-panel">
        {header}
        <ModelSettingsModal
          layout="dialog"
          modelOnly
          skipInitialFetch
          saveLabel={S.done}
          title={modelConfig.provider === 'nearai' ? S.privateCloud : S.localModel}
          focusKey={view === 'key'}
          onSave={leaveModelView}
        />
      </div>
    );
  }

  return (
    <div
      ref={root}
      tabIndex={-1}
      onKeyDown={onKeyDown}
      className="flex flex-col gap-4 outline-none"
      data-testid="notes-generation-panel"
      aria-labelledby={titleId}
    >
      {header}
      {stats && <p className="text-sm text-muted-foreground">{transcriptLength(stats.seconds, stats.words)}</p>}

      {templateMode && (
        <div className="flex flex-col gap-2">
          <label htmlFor={`${titleId}-template`} className="text-sm font-semibold">
            {S.template}
          </label>
          <textarea
            id={`${titleId}-template`}
            rows={3}
            value={template}
            onChange={(e) => setTemplate(e.target.value)}
            className="w-full rounded-md border bg-transparent p-2 text-sm"
          />
          <div className="flex flex-wrap gap-1">
            {TEMPLATE_CHIPS.map((c) => (
              <Button key={c.label} type="button" variant="outline" size="sm" onClick={() => setTemplate((t) => appendTemplateSentence(t, c.sentence))}>
                {`+ ${c.label}`}
              </Button>
            ))}
          </div>
        </div>
      )}

      <div role="radiogroup" aria-label={S.generateOn} className="flex flex-col gap-2">
        {destinations.map((d, i) => (
          <button
            key={d.id}
            ref={(el) => {
              rows.current[i] = el;
            }}
            type="button"
            role="radio"
            aria-checked={shown === d.id}
            tabIndex={i === tabbable ? 0 : -1}
            onKeyDown={(e) => onRowKey(e, i)}
            onClick={() => void select(d.id)}
            className="flex flex-col items-start rounded-md border p-3 text-left aria-checked:border-primary"
          >
            <span className="font-semibold">{d.label}</span>
            <span className="text-xs text-muted-foreground">{d.line}</span>
          </button>
        ))}
      </div>

      {cloudShown && (
        <div className="flex flex-col gap-1 text-sm">
          <Popover open={popoverOpen} onOpenChange={setPopoverOpen}>
            <PopoverTrigger asChild>
              <Button variant="outline" size="sm" aria-label={S.chipName(chip)} className="self-start">
                {chip}
              </Button>
            </PopoverTrigger>
            <PopoverContent className="flex w-72 flex-col gap-2 text-sm">
              <p className="font-semibold">{S.cloudTitle[cloud]}</p>
              <p className="text-muted-foreground">
                {verification.state.kind === 'verified' && cloud === 'verified'
                  ? <>{S.checked('')}<RelativeTime at={verification.state.at} /></>
                  : S.cloudLine[cloud as Exclude<CloudKind, 'verified'>]}
              </p>
              {cloud === 'verified' && (
                <ul className="list-disc pl-4">
                  {S.verifiedList.map((item) => (
                    <li key={item}>
                      {item}
                      {item === 'No one can see inside' && <span className="block text-xs text-muted-foreground">{S.notEvenProvider}</span>}
                    </li>
                  ))}
                </ul>
              )}
              {cloud === 'verified' && skippedTitles.length > 0 && <p className="text-xs">{S.notCheckedHere(skippedTitles.join(', '))}</p>}
              {cloud === 'verified' && advisoryCount > 0 && <p className="text-xs text-warning">{S.advisories(advisoryCount)}</p>}
              {cloudFailed && (
                <>
                  <p>{S.cloudBlocked}</p>
                  <button
                    type="button"
                    className="self-start font-semibold text-primary hover:underline"
                    onClick={() => {
                      setPopoverOpen(false);
                      rows.current[0]?.focus();
                      void select('builtin-ai');
                    }}
                  >
                    {S.useDevice}
                  </button>
                </>
              )}
              <div className="flex gap-3 border-t pt-2 text-xs">
                <button type="button" className="font-semibold text-primary hover:underline" onClick={() => (setPopoverOpen(false), setExplainerOpen(true))}>
                  {S.learnMore}
                </button>
                <button type="button" className="font-semibold text-primary hover:underline" onClick={() => (setPopoverOpen(false), setReportOpen(true))}>
                  {S.technicalReport}
                </button>
              </div>
            </PopoverContent>
          </Popover>
          <Suspense fallback={null}>
            {explainerOpen && <CloudExplainer open onOpenChange={setExplainerOpen} />}
            {reportOpen && <ReportDialog open onOpenChange={setReportOpen} run={verification} />}
          </Suspense>
          {cloudFailed && !popoverOpen && (
            <p>
              {S.cloudTitle[cloud]}{' '}
              <button
                type="button"
                className="font-semibold text-primary hover:underline"
                onClick={() => (modelConfig.model && modelConfig.provider === 'nearai' ? void verification.verify() : void select('nearai', true))}
              >
                {S.tryAgain}
              </button>{' '}
              <button
                type="button"
                className="font-semibold text-primary hover:underline"
                onClick={() => {
                  rows.current[0]?.focus();
                  void select('builtin-ai');
                }}
              >
                {S.useDevice}
              </button>
            </p>
          )}
          <span aria-live="polite" className="sr-only">
            {S.live(chip)}
          </span>
        </div>
      )}

      {warning === 'choose' && <p className="text-sm text-warning">{S.chooseWhere}</p>}
      {warning === 'noCloudKey' && (
        <p className="text-sm text-warning" data-testid="cloud-key-missing">
          {S.noCloudKey}{' '}
          {modelChoice && (
            <button type="button" className="font-semibold text-primary hover:underline" onClick={() => setView('key')}>
              {S.addCloudKey}
            </button>
          )}
        </p>
      )}
      {warning === 'noLocal' && (
        <p className="text-sm text-warning">
          {S.noLocalModel}{' '}
          {modelChoice && (
            <button type="button" className="font-semibold text-primary hover:underline" onClick={() => setView('model')}>
              {S.setOneUp}
            </button>
          )}
        </p>
      )}

      <div className="flex items-center gap-2 text-sm">
        <Switch checked={anyScrub} onCheckedChange={(on) => setScrub(on ? ALL_ON : ALL_OFF)} aria-label={S.scrub} />
        <span className="font-semibold">{S.scrub}</span>
        <Popover>
          <PopoverTrigger asChild>
            <Button variant="ghost" size="sm" className="ml-auto">
              {S.configure}
            </Button>
          </PopoverTrigger>
          <PopoverContent className="flex w-80 flex-col gap-2 text-sm" aria-label={S.whatToScrub}>
            <p className="font-semibold">{S.whatToScrub}</p>
            {SCRUB_ROWS.map((row) => (
              <label key={row.key} className="flex items-center gap-2">
                <Switch checked={scrub[row.key]} onCheckedChange={(on) => setScrub((s) => ({ ...s, [row.key]: on }))} aria-label={row.label} />
                <span className="flex flex-col">
                  <span>{row.label}</span>
                  <span className="text-xs text-muted-foreground">{row.hint}</span>
                </span>
              </label>
            ))}
          </PopoverContent>
        </Popover>
      </div>
      {!anyScrub && (
        <p role="alert" className="text-sm text-warning">
          {S.nothingScrubbed}
        </p>
      )}

      {templateMode && <p className="text-xs text-muted-foreground">{S.rewriteNote}</p>}
      <div className="flex justify-end gap-2">
        {templateMode || isRegeneration ? (
          <Button variant="outline" onClick={cancel}>
            {templateMode ? S.cancel : S.keepCurrent}
          </Button>
        ) : (
          <Button variant="outline" onClick={() => props.onDiscard?.()}>
            {S.discard}
          </Button>
        )}
        <Button onClick={() => void confirm()} disabled={!canConfirm}>
          {confirmLabel}
        </Button>
      </div>
    </div>
  );
}
