// The update notice ("app-update"), the What's New dialog and the notices after
// an update restarted the application. The state is page-wide: one notice for
// the whole window, whatever page shows it.

import { Download } from 'lucide-react';
import { useCallback, useEffect, useState } from 'react';
import { useNavigate } from 'react-router';
import { errorText, invoke, listen } from '@/bridge';
import { useBackendEvent } from '@/bridge/useBackendEvent';
import { localStore } from '@/lib/storage';
import { LOCAL_KEYS } from '@/lib/storageKeys';
import { fill } from '@/lib/text';
import { updateStrings as S } from '@/strings/updates';
import { notify } from '@/ui/toast';
import {
  ALREADY_INSTALLING,
  BLOCKED_CODES,
  headline,
  isUnsavedBlocker,
  isWaitingBlocker,
  sizeText,
  type CompletedUpdate,
  type UpdateRecord,
  type UpdateStatus,
} from './updateLogic';
import { UnsavedWarning, WhatsNewDialog, WithTitle } from './WhatsNewDialog';

export const UPDATE_NOTICE_ID = 'app-update';

const state = {
  heldBack: false,
  shown: false,
  forced: false,
  dialogOpen: false,
  pendingAfterDialog: null as null | 'calm' | 'forced',
  navigate: null as null | ((to: string) => void),
  openWhatsNew: null as null | ((record?: UpdateRecord) => void),
};

const readStatus = () => invoke<UpdateStatus>('updates_status');

function hideNotice() {
  state.shown = false;
  // Nothing to hide: no empty notice is put up only to go again.
  if (!notify.isShown(UPDATE_NOTICE_ID)) return;
  // Replaced by a notice without a close handler first, so this is not taken as the user's dismissal.
  notify.info('', { id: UPDATE_NOTICE_ID });
  notify.dismiss(UPDATE_NOTICE_ID);
}

function installFailed(text: string) {
  state.shown = false;
  notify.error(S.installFailed, { id: UPDATE_NOTICE_ID, description: text });
}

function showNotice(status: UpdateStatus | null, forced: boolean) {
  const update = status?.available;
  if (!status || !update || status.installing) return;
  if (!forced) {
    if (isWaitingBlocker(status.blocker) || (state.heldBack && status.blocker)) {
      state.heldBack = true;
      return;
    }
    if (status.installQueued || status.installOnQuit) return;
    if (localStore.get(LOCAL_KEYS.updateToastDismissed) === update.version) return;
    if (state.dialogOpen) {
      state.pendingAfterDialog ??= 'calm';
      return;
    }
  }
  state.heldBack = false;
  state.shown = true;
  state.forced = forced;
  notify.info(fill(S.ready, { version: update.version }), {
    id: UPDATE_NOTICE_ID,
    duration: Infinity,
    description: <NoticeBody status={status} update={update} />,
    onGone: () => {
      state.shown = false;
      localStore.set(LOCAL_KEYS.updateToastDismissed, update.version);
    },
  });
}

export async function installNow(): Promise<void> {
  const status = await readStatus().catch(() => null);
  if (status?.blocker) {
    showNotice(status, true);
    return;
  }
  try {
    await invoke('updates_install');
  } catch (error) {
    const text = errorText(error);
    if (text === ALREADY_INSTALLING) return;
    if (BLOCKED_CODES.includes(text)) {
      showNotice(await readStatus().catch(() => null), true);
      return;
    }
    installFailed(text);
  }
}

export async function installOnQuit(): Promise<void> {
  try {
    await invoke('updates_install_on_quit', { enabled: true });
    hideNotice();
  } catch (error) {
    notify.error(S.installOnQuitFailed, { description: errorText(error) });
  }
}

async function refresh(forced: boolean) {
  try {
    showNotice(await readStatus(), forced);
  } catch (error) {
    console.warn('[updates] status unavailable', error);
  }
}

async function statusChanged() {
  const status = await readStatus().catch(() => null);
  if (!status || status.installing) return;
  if (isWaitingBlocker(status.blocker)) {
    if (state.shown) {
      hideNotice();
      state.heldBack = true;
    }
  } else if (state.shown) {
    showNotice(status, true);
  } else if (state.heldBack) {
    showNotice(status, false);
  }
}

async function tryAgain() {
  try {
    const record = await invoke<UpdateRecord | null>('updates_check');
    if (record) await installNow();
    else notify.info(S.noUpdate, { description: S.noUpdateDescription });
  } catch (error) {
    installFailed(errorText(error));
  }
}

export function openWhatsNew(record?: UpdateRecord) {
  state.openWhatsNew?.(record);
}

function NoticeBody({ status, update }: { status: UpdateStatus; update: UpdateRecord }) {
  const meeting = status.blockerMeeting;
  const whatsNew = (
    <button type="button" className="text-[13px] font-semibold text-primary underline-offset-2 hover:underline" onClick={() => openWhatsNew()}>
      {S.whatsNew}
    </button>
  );
  const button = (label: string, onClick: () => void, secondary = false) => (
    <button
      type="button"
      onClick={onClick}
      className={
        secondary
          ? 'inline-flex h-7 items-center rounded-[7px] bg-secondary px-2.5 text-[13px] font-bold text-secondary-foreground'
          : 'inline-flex h-7 items-center rounded-[7px] bg-accent px-2.5 text-[13px] font-bold text-primary'
      }
    >
      {label}
    </button>
  );

  if (isWaitingBlocker(status.blocker)) {
    const line =
      status.blocker === 'session' ? (
        S.waitSession
      ) : meeting ? (
        <WithTitle template={S.waitNotesFor} title={meeting.title} />
      ) : (
        S.waitNotes
      );
    return (
      <div className="space-y-2" data-testid="update-notice-body">
        <p>{line}</p>
        <div className="flex flex-wrap items-center gap-2">
          {status.installQueued ? (
            <span>{S.queued}</span>
          ) : (
            button(S.installAfterSaving, () => {
              invoke('updates_install_when_ready').then(hideNotice, (error) =>
                notify.error(S.queueFailed, { description: errorText(error) }),
              );
            })
          )}
          {whatsNew}
        </div>
      </div>
    );
  }

  const unsaved = isUnsavedBlocker(status.blocker);
  const line = headline(update.notes);
  const openMeeting = () => {
    state.heldBack = true;
    hideNotice();
    state.navigate?.(meeting ? `/meeting-details?id=${encodeURIComponent(meeting.id)}` : '/notes');
  };
  return (
    <div className="space-y-2" data-testid="update-notice-body">
      {line && <p>{line}</p>}
      {unsaved ? <UnsavedWarning status={status} /> : <p>{S.restarts}</p>}
      <div className="flex flex-wrap items-center gap-2">
        {unsaved
          ? button(status.blocker === 'edits' ? S.openNote : S.openDraft, openMeeting)
          : button(S.installAndRestart, () => void installNow())}
        {!status.installOnQuit && button(S.installWhenQuit, () => void installOnQuit(), true)}
        {whatsNew}
      </div>
    </div>
  );
}

interface DialogState {
  record: UpdateRecord;
  status: UpdateStatus | null;
  currentVersion: string;
}

/** Mounted once by the application frame. */
export function UpdateNotices() {
  const navigate = useNavigate();
  const [dialog, setDialog] = useState<DialogState | null>(null);

  useEffect(() => {
    state.navigate = (to) => navigate(to);
    state.openWhatsNew = (record) => {
      readStatus()
        .then((status) => {
          const shown = record ?? status.available;
          if (!shown) return;
          if (state.shown) {
            state.pendingAfterDialog = state.forced ? 'forced' : (state.pendingAfterDialog ?? 'calm');
            hideNotice();
          }
          state.dialogOpen = true;
          setDialog({ record: shown, status: record ? null : status, currentVersion: status.currentVersion });
        })
        .catch((error) => console.warn('[updates] could not open what’s new', error));
    };
    return () => {
      state.navigate = null;
      state.openWhatsNew = null;
    };
  }, [navigate]);

  useEffect(() => {
    let alive = true;
    (async () => {
      const done = await invoke<CompletedUpdate | null>('updates_take_completed').catch(() => null);
      if (!alive) return;
      if (done) {
        if (done.current === done.to) {
          const info = done.info;
          notify.success(fill(S.updatedTo, { to: done.to }), {
            description: S.updatedDescription,
            duration: 6_000,
            action: info ? { label: S.whatsNew, onClick: () => openWhatsNew(info) } : undefined,
          });
        } else {
          notify.error(S.didNotFinish, {
            description: fill(S.stillOn, { current: done.current }),
            duration: Infinity,
            action: { label: S.tryAgain, onClick: () => void tryAgain() },
          });
        }
      }
      await refresh(false);
    })();
    return () => {
      alive = false;
    };
  }, []);

  useBackendEvent('update-available', () => void refresh(false));
  useBackendEvent('update-show', () => void refresh(true));
  useBackendEvent('update-whats-new', () => openWhatsNew());
  useBackendEvent('update-status-changed', () => void statusChanged());
  useBackendEvent('update-cleared', () => {
    state.heldBack = false;
    hideNotice();
  });
  useBackendEvent<UpdateRecord>('update-installing', (record) => {
    state.shown = false;
    notify.loading(fill(S.downloadingVersion, { version: record?.version ?? '' }), {
      id: UPDATE_NOTICE_ID,
      description: S.restartsWhenInstalled,
      duration: Infinity,
      closeButton: false,
      dismissible: false,
    });
  });
  useBackendEvent<{ downloaded?: number; total?: number }>('update-download-progress', (p) => {
    const downloaded = p?.downloaded ?? 0;
    const total = p?.total ?? 0;
    notify.info(S.downloading, {
      id: UPDATE_NOTICE_ID,
      duration: Infinity,
      closeButton: false,
      dismissible: false,
      icon: <Download className="size-4" aria-hidden />,
      progress: {
        value: total > 0 ? downloaded / total : 0,
        label: total > 0 ? `${sizeText(downloaded)}${S.of}${sizeText(total)}` : sizeText(downloaded),
        ariaLabel: S.downloading,
      },
    });
  });
  useBackendEvent<string>('update-install-failed', (text) => {
    const t = typeof text === 'string' ? text : errorText(text);
    if (BLOCKED_CODES.includes(t)) {
      hideNotice();
      state.heldBack = true;
      void refresh(false);
    } else installFailed(t);
  });

  const close = useCallback(() => {
    state.dialogOpen = false;
    setDialog(null);
    const pending = state.pendingAfterDialog;
    if (pending) {
      state.pendingAfterDialog = null;
      void refresh(pending === 'forced');
    }
  }, []);

  const act = (run: () => Promise<void>) => {
    state.dialogOpen = false;
    state.pendingAfterDialog = null;
    setDialog(null);
    void run();
  };

  return dialog ? (
    <WhatsNewDialog
      {...dialog}
      onClose={close}
      onInstallNow={() => act(installNow)}
      onInstallOnQuit={() => act(installOnQuit)}
    />
  ) : null;
}

const UPDATE_EVENTS = ['update-available', 'update-cleared', 'update-status-changed', 'update-installing', 'update-install-failed'];

/** The status, read on mount and again on each event that can change it. */
export function useUpdateStatus(): [UpdateStatus | null, () => void] {
  const [status, setStatus] = useState<UpdateStatus | null>(null);
  const reload = useCallback(() => {
    readStatus().then(setStatus, (error) => console.warn('[updates] status unavailable', error));
  }, []);
  useEffect(() => {
    reload();
    let alive = true;
    const offs: Array<() => void> = [];
    for (const name of UPDATE_EVENTS)
      listen(name, () => alive && reload()).then(
        (off) => (alive ? offs.push(off) : off()),
        () => {},
      );
    return () => {
      alive = false;
      offs.forEach((off) => off());
    };
  }, [reload]);
  return [status, reload];
}

/** The rail's dot and label: the available update, unless it is installing. */
export function useUpdateIndicator(): { version: string; installsOnQuit: boolean } | null {
  const [status] = useUpdateStatus();
  if (!status || status.installing || !status.available) return null;
  return { version: status.available.version, installsOnQuit: status.installOnQuit };
}

