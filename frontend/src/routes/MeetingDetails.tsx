// One finished session: its notes and everything that can be done with them
// while the transcript is still held in memory.

import { Suspense, useCallback, useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { DropdownMenu } from 'radix-ui';
import { Link, useNavigate, useSearchParams } from 'react-router';
import { emit, errorText, invoke } from '@/bridge';
import { NotesView, type NotesViewHandle } from '@/editor';
import { localStore } from '@/lib/storage';
import { LOCAL_KEYS } from '@/lib/storageKeys';
import { prefersReducedMotion } from '@/lib/motion';
import { ProgressView } from '@/meeting/ProgressView';
import { isActiveJob, useNotesJobs, type ScrubOptions } from '@/notes/NotesJobsProvider';
import { NotesGenerationPanel, type Destination } from '@/notes/NotesGenerationPanel';
import {
  copyText,
  isGeneratingStatus,
  meetingDateLine,
  minutesOf,
  statusFromSummary,
  summaryFacts,
  visibleContentOrNull,
  type SummaryAnswer,
} from '@/notes/summaryData';
import { LanguagePicker, useMeetingNotesLanguage } from '@/notesLanguage';
import { ModelSettingsModal } from '@/notesModel';
import { INTRO_MEETING, useSidebar } from '@/sidebar/SidebarProvider';
import { useConfig } from '@/state/ConfigProvider';
import type { ModelConfig } from '@/state/types';
import { BUILTIN_TEMPLATE, meetingStrings as S } from '@/strings/meeting';
import { TRANSCRIPT_GONE } from '@/strings/notesJobs';
import { Button } from '@/ui/button';
import { Dialog, DialogContent, DialogDescription, DialogFooter, DialogHeader, DialogTitle } from '@/ui/dialog';
import { notify } from '@/ui/toast';
import { Tooltip, TooltipContent, TooltipTrigger } from '@/ui/tooltip';

interface MeetingRecord {
  id: string;
  title: string;
  created_at: string;
  updated_at?: string;
  folder_path?: string | null;
}

type NotesData = Record<string, unknown>;
type GenerationRequest = null | { isRegeneration: true } | { isRegeneration: false; customPrompt: string };

const READY_HOLD_MS = 900;
const SAVED_BADGE_MS = 4_000;
const EDIT_FRAMES = 120;

export function MeetingDetailsPage() {
  const [params] = useSearchParams();
  const id = params.get('id');
  return (
    <div data-testid="meeting-details-page" className="h-full">
      {!id || id === INTRO_MEETING.id ? <PageError text={S.noSession} /> : <MeetingPage key={id} meetingId={id} />}
    </div>
  );
}

function PageError({ text }: { text: string }) {
  return (
    <div data-testid="meeting-error" className="flex h-full flex-col items-center justify-center gap-4">
      <p role="alert">{text}</p>
      <Button asChild>
        <Link to="/">{S.goBack}</Link>
      </Button>
    </div>
  );
}

function Spinner() {
  return (
    <div className="flex h-full items-center justify-center" role="status" aria-label="Loading" data-testid="meeting-loading">
      <span className="size-6 animate-spin rounded-full border-2 border-muted border-t-primary" />
    </div>
  );
}

function WithTip({ tip, children }: { tip: string | null; children: React.ReactNode }) {
  if (!tip) return <>{children}</>;
  return (
    <Tooltip>
      <TooltipTrigger asChild>
        <span tabIndex={-1}>{children}</span>
      </TooltipTrigger>
      <TooltipContent>{tip}</TooltipContent>
    </Tooltip>
  );
}

function MeetingPage({ meetingId }: { meetingId: string }) {
  const navigate = useNavigate();
  const [params, setParams] = useSearchParams();
  const notesJobs = useNotesJobs();
  const { startNotes, stopNotes, forgetJob, adoptRun, setOpenMeetingId, starting } = notesJobs;
  const job = notesJobs.jobs[meetingId];
  const sidebar = useSidebar();
  const { meetings, currentMeeting, setCurrentMeeting, setMeetings, refetchMeetings } = sidebar;
  const config = useConfig();
  const { modelConfig, isModelConfigLoading, providerApiKeys } = config;
  const language = useMeetingNotesLanguage(meetingId);

  const [loadError, setLoadError] = useState<string | null>(null);
  const [meeting, setMeeting] = useState<MeetingRecord | null>(null);
  const [initialSummary, setInitialSummary] = useState<SummaryAnswer | null>(null);
  // Who wrote the notes shown: the stored answer's at load, then each finished run's.
  const [writtenBy, setWrittenBy] = useState<string | null>(null);
  const [notes, setNotes] = useState<NotesData | null>(null);
  const [hasTranscript, setHasTranscript] = useState(false);
  const [title, setTitle] = useState<string>(S.newCall);
  const [saving, setSaving] = useState(false);
  const [viewDirty, setViewDirty] = useState(false);
  // Section-shaped notes are edited in the page's own copy; it counts as unsaved until stored.
  const [sectionDirty, setSectionDirty] = useState(false);
  const sectionEdits = useRef(0);
  const unsaved = viewDirty || sectionDirty;
  const [busy, setBusy] = useState<null | 'starting' | 'finishing'>(null);
  const [request, setRequest] = useState<GenerationRequest>(null);
  const [customTemplate, setCustomTemplate] = useState('');
  const [savedAt, setSavedAt] = useState<number | null>(null);
  const [showSaved, setShowSaved] = useState(false);
  const [localError, setLocalError] = useState<string | null>(null);
  const [discardOpen, setDiscardOpen] = useState(false);
  const [deleteOpen, setDeleteOpen] = useState(false);
  const [modelOpen, setModelOpen] = useState(false);
  const [languageOpen, setLanguageOpen] = useState(false);
  const [renaming, setRenaming] = useState(false);
  const [renameSaving, setRenameSaving] = useState(false);
  const [justReady, setJustReady] = useState(false);
  const [entering, setEntering] = useState(false);

  const view = useRef<NotesViewHandle>(null);
  const renameField = useRef<HTMLInputElement>(null);
  const copyButton = useRef<HTMLButtonElement>(null);
  const notesArea = useRef<HTMLDivElement>(null);
  const alive = useRef(true);
  const seenVersion = useRef<number | null>(null);

  const loaded = meeting?.id === meetingId;

  // Loading.
  useEffect(() => {
    alive.current = true;
    void (async () => {
      const [meta, summary, transcript] = await Promise.allSettled([
        invoke<MeetingRecord>('api_get_meeting_metadata', { meetingId }),
        invoke<SummaryAnswer>('api_get_summary', { meetingId }).catch((error: unknown) => {
          console.error(S.fetchNotesFailed, error);
          return null;
        }),
        invoke<boolean>('confidential_has_transcript', { meetingId }).catch(() => false),
      ]);
      if (!alive.current) return;
      if (meta.status === 'rejected') {
        setLoadError(errorText(meta.reason));
        return;
      }
      const record = meta.value;
      const answer = summary.status === 'fulfilled' ? summary.value : null;
      setHasTranscript(transcript.status === 'fulfilled' && transcript.value === true);
      if (answer) {
        setInitialSummary(answer);
        setWrittenBy(answer.notes_provider ?? null);
        setNotes(answer.status === 'idle' ? null : visibleContentOrNull(answer.data));
        setSectionDirty(false);
      }
      setTitle(record.title || S.newCall);
      setCurrentMeeting({ id: record.id, title: record.title });
      setMeeting(record);
    })();
    return () => {
      alive.current = false;
    };
    // A new id remounts the page.
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, []);

  // The open meeting, for the notes runs.
  useEffect(() => {
    if (!loaded) return;
    setOpenMeetingId(meetingId);
    return () => setOpenMeetingId(null);
  }, [loaded, meetingId, setOpenMeetingId]);

  // A run the back end reports but this window does not follow (after a reload).
  useEffect(() => {
    if (!loaded || job || !initialSummary) return;
    if (statusFromSummary(initialSummary) === 'processing' && initialSummary.start && initialSummary.provider) {
      adoptRun(meetingId, initialSummary.start, visibleContentOrNull(initialSummary.data) !== null, initialSummary.provider);
    }
  }, [loaded, job, initialSummary, adoptRun, meetingId]);

  const reloadMeeting = useCallback(async () => {
    try {
      const record = await invoke<MeetingRecord>('api_get_meeting_metadata', { meetingId });
      if (alive.current) setMeeting(record);
    } catch {
      // The page keeps what it shows.
    }
    void refetchMeetings();
  }, [meetingId, refetchMeetings]);

  // New results of the meeting's run.
  useEffect(() => {
    if (!loaded) return;
    if (seenVersion.current === null) {
      // What the run held before the page opened counts only for a run that ended meanwhile.
      seenVersion.current = job?.resultVersion ?? 0;
      if (!job?.result || isActiveJob(job) || statusFromSummary(initialSummary) !== 'processing') return;
    } else if (!job?.result || seenVersion.current === job.resultVersion) return;
    seenVersion.current = job.resultVersion;
    setNotes(visibleContentOrNull(job.result.data));
    setSectionDirty(false);
    if (job.phase === 'ready') {
      setWrittenBy(job.result.notes_provider ?? (job.destination === 'cloud' ? 'nearai' : 'builtin-ai'));
      const name = summaryFacts(job.result.data).meetingName || job.result.meetingName;
      if (name) setTitle(name);
      void reloadMeeting();
      setJustReady(true);
    }
  }, [loaded, job, initialSummary, reloadMeeting]);

  useEffect(() => {
    if (!justReady) return;
    const timer = setTimeout(() => {
      setJustReady(false);
      if (!prefersReducedMotion()) setEntering(true);
    }, READY_HOLD_MS);
    return () => clearTimeout(timer);
  }, [justReady]);

  // The updater holds back a restart while edits are unsaved.
  useEffect(() => {
    invoke('updates_set_unsaved_edits', { meetingId: unsaved ? meetingId : null }).catch((error: unknown) =>
      console.error(S.unsavedReportFailed, error),
    );
  }, [unsaved, meetingId]);
  useEffect(
    () => () => {
      invoke('updates_set_unsaved_edits', { meetingId: null }).catch((error: unknown) => console.error(S.unsavedReportFailed, error));
    },
    [],
  );

  // The title follows renames made in the sidebar.
  useEffect(() => {
    if (currentMeeting.id === meetingId && currentMeeting.title) setTitle(currentMeeting.title);
  }, [currentMeeting, meetingId]);

  useEffect(() => {
    if (savedAt === null) return;
    setShowSaved(true);
    const timer = setTimeout(() => setShowSaved(false), SAVED_BADGE_MS);
    return () => clearTimeout(timer);
  }, [savedAt]);

  // Derived state.
  const visibleNotes = notes && visibleContentOrNull(notes) ? notes : null;
  const status = localError ? 'error' : job ? job.summaryStatus : statusFromSummary(initialSummary);
  const generating = isGeneratingStatus(status);
  const shownError =
    localError ?? job?.error ?? (initialSummary && statusFromSummary(initialSummary) === 'error' && !job ? initialSummary.error || S.defaultError : null);
  const draft = hasTranscript && !!visibleNotes && !generating;
  const hasModel = !!modelConfig.provider && !!modelConfig.model;
  const startChecking = starting.has(meetingId);

  const checkTranscript = useCallback(async () => {
    let held = false;
    try {
      held = (await invoke<boolean>('confidential_has_transcript', { meetingId })) === true;
    } catch (error) {
      console.error(S.transcriptCheckFailed, error);
    }
    if (alive.current) setHasTranscript(held);
    return held;
  }, [meetingId]);

  // Saving.
  const storeSummary = async (data: NotesData) => {
    await invoke('api_save_meeting_summary', { meetingId, summary: data });
    if (alive.current) setNotes(data);
  };

  const saveEdits = async (quiet = false): Promise<boolean> => {
    setSaving(true);
    try {
      if (view.current?.isDirty()) {
        await view.current.saveSummary();
      } else if (notes) {
        if (!visibleContentOrNull(notes)) throw new Error(S.noVisibleToSave);
        const data = !('markdown' in notes) && !('summary_json' in notes) ? { ...notes, MeetingName: title } : notes;
        const seen = sectionEdits.current;
        await storeSummary(data);
        if (alive.current && sectionEdits.current === seen) setSectionDirty(false);
      }
      if (!quiet) notify.success(S.changesSaved);
      return true;
    } catch (error) {
      notify.error(S.saveFailed, { description: errorText(error) });
      return false;
    } finally {
      if (alive.current) setSaving(false);
    }
  };

  const saveAndClear = async () => {
    if (busy || startChecking) return;
    setBusy('finishing');
    try {
      if (unsaved && !(await saveEdits(true))) return;
      try {
        await invoke('confidential_discard_transcript', { meetingId });
        setSavedAt(Date.now());
      } catch (error) {
        notify.error(S.clearFailed, { description: errorText(error) });
      }
      const held = await checkTranscript();
      // The draft's own buttons are gone now; where nothing else took the focus, it goes to Copy.
      if (!held) {
        requestAnimationFrame(() => {
          const active = document.activeElement;
          if (!active || active === document.body) copyButton.current?.focus();
        });
      }
    } finally {
      if (alive.current) setBusy(null);
    }
  };

  const copy = async () => {
    let markdown = '';
    try {
      markdown = (await view.current?.getMarkdown()) ?? '';
    } catch {
      markdown = '';
    }
    if (!markdown.trim() && visibleNotes && typeof visibleNotes.markdown === 'string') markdown = visibleNotes.markdown;
    if (!markdown.trim()) {
      notify.error(S.noNotesToCopy);
      return;
    }
    try {
      await navigator.clipboard.writeText(copyText(title, new Date(meeting?.created_at ?? Date.now()), markdown));
      notify.success(S.copied);
    } catch {
      notify.error(S.copyFailed);
    }
  };

  const storeModelConfig = async (c: ModelConfig, quiet = false): Promise<boolean> => {
    try {
      await invoke('api_save_model_config', {
        provider: c.provider,
        model: c.model,
        whisperModel: c.whisperModel,
        apiKey: c.apiKey ?? null,
        ollamaEndpoint: c.ollamaEndpoint ?? null,
      });
      emit('model-config-updated', c);
      if (!quiet) {
        if (c.provider === 'nearai' && c.model) localStore.set(LOCAL_KEYS.nearaiDefaultModel, c.model);
        notify.success(S.modelSaved);
      }
      return true;
    } catch (error) {
      notify.error(S.modelSaveFailed, { description: errorText(error) });
      return false;
    }
  };

  // Asking for notes.
  const askForNotes = useCallback(() => {
    setRequest(visibleNotes ? { isRegeneration: true } : { isRegeneration: false, customPrompt: customTemplate });
  }, [visibleNotes, customTemplate]);

  const offeredTemplate = customTemplate || job?.request?.customPrompt || BUILTIN_TEMPLATE;

  const confirmGeneration = async (scrub: ScrubOptions, chosen: ModelConfig, before: ModelConfig, template?: string) => {
    const stored = providerApiKeys[chosen.provider as keyof typeof providerApiKeys] ?? null;
    if (chosen.apiKey && chosen.apiKey !== stored) {
      if (!(await storeModelConfig(chosen, true))) return false;
      if (chosen.provider !== before.provider || chosen.model !== before.model) {
        const back = { ...before, apiKey: null };
        if (!(await storeModelConfig(back, true)) && !(await storeModelConfig(back, true))) {
          notify.error(S.defaultChanged, { description: S.defaultChangedDescription });
        }
      }
    }
    if (busy || startChecking || !request) return false;
    const current = request;
    setRequest(null);
    setBusy('starting');
    try {
      if (isModelConfigLoading) {
        notify.info(S.loadingModelConfig);
        return true;
      }
      let customPrompt: string;
      if (current.isRegeneration) {
        const text = template ?? offeredTemplate;
        customPrompt = text === BUILTIN_TEMPLATE ? '' : text;
      } else customPrompt = current.customPrompt;
      const outcome = await startNotes({
        meetingId,
        isRegeneration: current.isRegeneration,
        customPrompt,
        scrubOptions: scrub,
        provider: chosen.provider,
        model: chosen.model,
      });
      if (outcome.ok) {
        setLocalError(null);
        if (current.isRegeneration) setCustomTemplate(customPrompt);
      } else {
        if (outcome.error) setLocalError(outcome.error);
        if (outcome.openModelSettings) setModelOpen(true);
      }
      return true;
    } finally {
      if (alive.current) setBusy(null);
    }
  };

  // generate=1: ask for notes once the configuration is known.
  const generateFlag = params.get('generate') === '1';
  useEffect(() => {
    if (!loaded || !generateFlag || isModelConfigLoading) return;
    setParams({ id: meetingId }, { replace: true });
    if (!hasTranscript) notify.error(S.cannotGenerate, { description: TRANSCRIPT_GONE });
    else askForNotes();
  }, [loaded, generateFlag, isModelConfigLoading, hasTranscript, askForNotes, meetingId, setParams]);

  // edit=1: put the cursor into the notes.
  const editFlag = params.get('edit') === '1';
  useEffect(() => {
    if (!loaded || !editFlag) return;
    const drop = () => setParams({ id: meetingId }, { replace: true });
    if (!visibleNotes || generating) {
      drop();
      return;
    }
    let frames = 0;
    let handle = 0;
    const look = () => {
      const area = notesArea.current?.querySelector<HTMLElement>('[contenteditable="true"], textarea');
      if (area) {
        area.focus();
        drop();
        return;
      }
      if (++frames >= EDIT_FRAMES) {
        notesArea.current?.scrollIntoView?.();
        notify.info(S.clickToEdit);
        drop();
        return;
      }
      handle = requestAnimationFrame(look);
    };
    handle = requestAnimationFrame(look);
    return () => cancelAnimationFrame(handle);
  }, [loaded, editFlag, visibleNotes, generating, meetingId, setParams]);

  // Renaming.
  const commitRename = async (text: string) => {
    const next = text.trim();
    if (!next || next === title) {
      setRenaming(false);
      return;
    }
    setRenameSaving(true);
    try {
      await invoke('api_save_meeting_title', { meetingId, title: next });
      setTitle(next);
      setMeetings((list) => list.map((m) => (m.id === meetingId ? { ...m, title: next } : m)));
      setCurrentMeeting({ id: meetingId, title: next });
      setRenaming(false);
    } catch (error) {
      notify.error(S.renameFailed, { description: errorText(error) });
      requestAnimationFrame(() => renameField.current?.focus());
    } finally {
      setRenameSaving(false);
    }
  };
  const onRenameKey = (e: KeyboardEvent<HTMLInputElement>) => {
    if (e.nativeEvent.isComposing) return;
    if (e.key === 'Enter') {
      e.preventDefault();
      void commitRename(e.currentTarget.value);
    } else if (e.key === 'Escape') {
      e.preventDefault();
      setRenaming(false);
    }
  };

  // Deleting and discarding.
  const removeMeeting = async (kind: 'discard' | 'delete') => {
    try {
      await invoke('api_delete_meeting', { meetingId });
      forgetJob(meetingId);
      void refetchMeetings();
      setCurrentMeeting(INTRO_MEETING);
      if (kind === 'discard') notify.success(S.discarded, { description: S.discardedDescription });
      else notify.success(S.deleted);
      navigate('/');
    } catch (error) {
      notify.error(kind === 'discard' ? S.discardFailed : S.deleteFailed, { description: errorText(error) });
      void checkTranscript();
    } finally {
      setDiscardOpen(false);
      setDeleteOpen(false);
    }
  };

  if (loadError) return <PageError text={loadError} />;
  if (!loaded || !meeting) return <Spinner />;

  const listed = meetings.find((m) => m.id === meetingId);
  const dateLine = meetingDateLine(meeting.created_at, new Date(), minutesOf(listed?.duration_seconds ?? null));
  const templateTip = generating || busy === 'starting' ? S.beingWritten : busy === 'finishing' ? S.savingNotes : isModelConfigLoading ? S.loadingConfig : null;
  const templateEnabled = hasTranscript && !generating && !isModelConfigLoading && !busy;
  const openTemplate = () => templateEnabled && setRequest({ isRegeneration: true });

  const failedAfterStart = job?.phase === 'failed' && job.startedAt !== null && !visibleNotes;
  let body: React.ReactNode;
  if (job && (justReady || generating || failedAfterStart)) {
    body = <ProgressView job={job} done={justReady} onStop={() => stopNotes(meetingId)} onRetry={askForNotes} />;
  } else if (generating) {
    body = <div data-testid="notes-generating" />;
  } else if (visibleNotes) {
    body = (
      <div ref={notesArea} className={entering ? 'fs-notes-enter flex flex-col gap-4' : 'flex flex-col gap-4'}>
        {draft && (
          <div data-testid="draft-banner" className="rounded-md border bg-card p-4 text-sm">
            <p className="font-semibold">{S.reviewDraft}</p>
            <p>
              {S.editAnything}{' '}
              <WithTip tip={templateEnabled ? null : templateTip}>
                <button type="button" className="font-semibold text-primary hover:underline disabled:opacity-50" disabled={!templateEnabled} onClick={openTemplate}>
                  {S.editTheTemplate}
                </button>
              </WithTip>{' '}
              {S.rewriteYourWay}
            </p>
            <p>
              {S.hit}
              <strong>{S.save}</strong>
              {S.whenDone} <span className="text-xs text-muted-foreground">{S.onlyNotesKept}</span>
            </p>
          </div>
        )}
        <Suspense fallback={<Spinner />}>
          <NotesView
            ref={view}
            summaryData={visibleNotes}
            onSave={async (data) => storeSummary({ ...data })}
            onSummaryChange={(data) => {
              sectionEdits.current += 1;
              setNotes(data as NotesData);
              setSectionDirty(true);
            }}
            onDirtyChange={setViewDirty}
            status={status}
            error={shownError}
            onRegenerateSummary={openTemplate}
            meeting={{ id: meetingId, title, created_at: meeting.created_at }}
          />
        </Suspense>
      </div>
    );
  } else {
    body = (
      <div data-testid="notes-empty" className="flex flex-col items-center gap-3 py-12 text-center">
        <h2 className="font-serif text-2xl">{S.noNotes}</h2>
        <p className="max-w-md text-sm text-muted-foreground">{S.noNotesText}</p>
        {shownError && (
          <p role="alert" className="text-sm text-destructive">
            {shownError}
          </p>
        )}
        <WithTip tip={hasModel ? null : S.selectModel}>
          <Button onClick={askForNotes} disabled={!hasModel || !!busy}>
            {shownError ? S.retryNotes : S.generateNotes}
          </Button>
        </WithTip>
        {!hasModel && <p className="text-xs text-muted-foreground">{S.selectModel}</p>}
      </div>
    );
  }

  const regenerating = request?.isRegeneration === true;
  const notesProvider: Destination = writtenBy === 'nearai' ? 'nearai' : 'builtin-ai';

  return (
    <div data-testid="meeting-page" className="mx-auto flex h-full max-w-3xl flex-col gap-6 overflow-auto p-6">
      <header className="flex flex-col gap-2">
        <div className="flex items-start gap-2">
          <div className="flex min-w-0 flex-1 items-center gap-2">
            {renaming ? (
              <input
                ref={renameField}
                autoFocus
                aria-label={S.titleField}
                maxLength={200}
                defaultValue={title}
                readOnly={renameSaving}
                onKeyDown={onRenameKey}
                onBlur={(e) => !renameSaving && void commitRename(e.currentTarget.value)}
                className="min-w-0 flex-1 rounded-md border bg-transparent px-2 font-serif text-3xl"
              />
            ) : (
              <h1 className="truncate font-serif text-3xl" data-testid="meeting-title">
                {title}
              </h1>
            )}
            {!renaming && (
              <Button variant="ghost" size="sm" aria-label={S.rename} onClick={() => setRenaming(true)}>
                ✎
              </Button>
            )}
            {draft ? (
              <span data-testid="meeting-badge" className="rounded-[5px] bg-muted px-1.5 py-0.5 text-xs font-semibold">
                {S.draft}
              </span>
            ) : showSaved && !hasTranscript ? (
              <span data-testid="meeting-badge" className="rounded-[5px] bg-success-soft px-1.5 py-0.5 text-xs font-semibold text-success">
                {S.savedCleared}
                <span className="sr-only" role="status">
                  {S.savedClearedStatus}
                </span>
              </span>
            ) : null}
          </div>
          <div className="flex shrink-0 items-center gap-1">
            {visibleNotes && !generating && unsaved && (
              <WithTip tip={draft ? S.saveEditsTip : S.saveChangesTip}>
                <Button variant="outline" size="sm" disabled={saving || !!busy} onClick={() => void saveEdits()}>
                  {saving ? S.saving : draft ? S.saveEdits : S.save}
                </Button>
              </WithTip>
            )}
            {visibleNotes && !generating && (
              <Button ref={copyButton} variant="outline" size="sm" aria-label={S.copyNotes} onClick={() => void copy()}>
                <span className="max-sm:sr-only">{S.copy}</span>
              </Button>
            )}
            {draft && (
              <WithTip tip={templateEnabled ? null : templateTip}>
                <Button variant="outline" size="sm" disabled={!templateEnabled} onClick={openTemplate}>
                  {S.editTemplate}
                </Button>
              </WithTip>
            )}
            {draft && (
              <WithTip tip={busy === 'starting' ? S.beingWritten : S.saveClearTip}>
                <Button size="sm" disabled={saving || !!busy} onClick={() => void saveAndClear()}>
                  {busy === 'finishing' ? S.saving : S.save}
                </Button>
              </WithTip>
            )}
            <div className="relative">
              <DropdownMenu.Root>
                <DropdownMenu.Trigger asChild>
                  <Button variant="ghost" size="sm" aria-label={S.moreActions}>
                    ⋯
                  </Button>
                </DropdownMenu.Trigger>
                <DropdownMenu.Portal>
                  <DropdownMenu.Content
                    align="end"
                    className="fs-pop z-50 min-w-44 rounded-md border bg-popover p-1 text-sm text-popover-foreground shadow-lg"
                  >
                    {hasTranscript && (
                      <>
                        <DropdownMenu.Item className="rounded px-2 py-1.5 outline-none data-highlighted:bg-accent" onSelect={() => setTimeout(() => setLanguageOpen(true))}>
                          {S.language} · {language.label}
                          {language.hint && <span className="block text-xs text-muted-foreground">{language.hint}</span>}
                        </DropdownMenu.Item>
                        <DropdownMenu.Item className="rounded px-2 py-1.5 outline-none data-highlighted:bg-accent" onSelect={() => setTimeout(() => setModelOpen(true))}>
                          {S.modelSettings}
                        </DropdownMenu.Item>
                        <DropdownMenu.Separator className="my-1 h-px bg-border" />
                      </>
                    )}
                    <DropdownMenu.Item
                      className="rounded px-2 py-1.5 text-destructive outline-none data-highlighted:bg-accent data-disabled:opacity-50"
                      disabled={saving}
                      onSelect={() => setTimeout(() => setDeleteOpen(true))}
                    >
                      {S.deleteNotes}
                    </DropdownMenu.Item>
                  </DropdownMenu.Content>
                </DropdownMenu.Portal>
              </DropdownMenu.Root>
              {languageOpen && (
                <div className="absolute top-full right-0 z-50">
                  <LanguagePicker
                    value={language.value}
                    onChange={(code) => {
                      language.choose(code);
                      setLanguageOpen(false);
                    }}
                    onClose={() => setLanguageOpen(false)}
                    autoSubtitle={language.autoSubtitle}
                  />
                </div>
              )}
            </div>
          </div>
        </div>
        {dateLine && (
          <p className="text-sm text-muted-foreground" data-testid="meeting-date">
            {dateLine}
          </p>
        )}
      </header>

      {body}

      <Dialog open={request !== null} onOpenChange={(open) => !open && setRequest(null)}>
        <DialogContent className="max-w-lg" aria-describedby="notes-dialog-description" hideClose>
          <DialogDescription id="notes-dialog-description" className="sr-only">
            {regenerating ? S.regenDescription : S.genDescription}
          </DialogDescription>
          {request && (
            <NotesGenerationPanel
              meetingId={meetingId}
              isRegeneration={request.isRegeneration}
              titleAs={DialogTitle}
              modelChoice
              autoFocus
              initialDestination={regenerating ? notesProvider : undefined}
              template={regenerating ? offeredTemplate : undefined}
              onConfirm={confirmGeneration}
              onCancel={() => setRequest(null)}
              onDiscard={() => {
                setRequest(null);
                setDiscardOpen(true);
              }}
            />
          )}
        </DialogContent>
      </Dialog>

      <Dialog open={modelOpen} onOpenChange={setModelOpen}>
        <DialogContent className="max-w-lg">
          <DialogHeader>
            <DialogTitle>{S.modelSettings}</DialogTitle>
          </DialogHeader>
          <ModelSettingsModal
            layout="dialog"
            skipInitialFetch
            onSave={async (c) => {
              if (await storeModelConfig(c)) setModelOpen(false);
            }}
          />
        </DialogContent>
      </Dialog>

      <ConfirmDialog
        open={discardOpen}
        title={S.confirmDelete}
        text={S.discardText}
        onCancel={() => setDiscardOpen(false)}
        onConfirm={() => void removeMeeting('discard')}
      />
      <ConfirmDialog
        open={deleteOpen}
        title={S.deleteNotes}
        text={hasTranscript ? S.deleteWithTranscript : S.deleteWithout}
        onCancel={() => setDeleteOpen(false)}
        onConfirm={() => void removeMeeting('delete')}
      />
    </div>
  );
}

function ConfirmDialog(props: { open: boolean; title: string; text: string; onCancel(): void; onConfirm(): void }) {
  return (
    <Dialog open={props.open} onOpenChange={(open) => !open && props.onCancel()}>
      <DialogContent className="max-w-md">
        <DialogHeader>
          <DialogTitle>{props.title}</DialogTitle>
          <DialogDescription>{props.text}</DialogDescription>
        </DialogHeader>
        <DialogFooter>
          <Button variant="outline" onClick={props.onCancel}>
            {S.cancel}
          </Button>
          <Button variant="destructive" onClick={props.onConfirm}>
            {S.delete}
          </Button>
        </DialogFooter>
      </DialogContent>
    </Dialog>
  );
}
