import type { ReactNode } from 'react';
import { toast, Toaster as Sonner } from 'sonner';
import { CircleCheck, CircleX, Info, LoaderCircle, TriangleAlert, X } from 'lucide-react';
import { cn } from '@/lib/cn';
import { shellStrings } from '@/strings/shell';
import { uiStrings } from '@/strings/ui';
import { ProgressBar } from './progress';

export type NoticeKind = 'success' | 'error' | 'warning' | 'info' | 'loading';
export type NoticeId = string | number;

export interface NoticeAction {
  label: string;
  onClick: () => void;
}

export interface NoticeOptions {
  /** A long job keeps one notice under a fixed id; each step replaces it. */
  id?: NoticeId;
  description?: ReactNode;
  action?: NoticeAction;
  secondaryAction?: NoticeAction;
  /** Standard notices have a close button unless this is false. */
  closeButton?: boolean;
  progress?: { value: number; label: string; ariaLabel: string };
  /** Standard notices only: how long it stays, when not the standard 4 s. */
  duration?: number;
  /** Called once the notice is gone, whether closed by the user or by its timer. */
  onGone?: (id: NoticeId) => void;
  /** The tile's glyph, when not the kind's own (a download, the microphone). */
  icon?: ReactNode;
  /** Standard notices can be swiped away unless this is false. */
  dismissible?: boolean;
}

export const STANDARD_DURATION_MS = 4000;

const tileLook: Record<NoticeKind, string> = {
  success: 'bg-success-soft text-success',
  error: 'bg-destructive-soft text-destructive',
  warning: 'bg-warning-soft text-warning',
  info: 'bg-info-soft text-primary',
  loading: 'bg-info-soft text-primary',
};

function KindIcon({ kind }: { kind: NoticeKind }) {
  const cls = 'size-4';
  switch (kind) {
    case 'success':
      return <CircleCheck className={cls} aria-hidden />;
    case 'error':
      return <CircleX className={cls} aria-hidden />;
    case 'warning':
      return <TriangleAlert className={cls} aria-hidden />;
    case 'info':
      return <Info className={cls} aria-hidden />;
    case 'loading':
      return <LoaderCircle className={cn(cls, 'animate-spin')} aria-hidden />;
  }
}

export const secondaryActionClass =
  'inline-flex h-7 items-center rounded-[7px] bg-secondary px-2.5 text-[13px] font-bold text-secondary-foreground hover:bg-secondary/80';

const mainActionClass =
  'inline-flex h-7 items-center rounded-[7px] bg-accent px-2.5 text-[13px] font-bold text-primary hover:bg-accent/80';

/** Role follows the kind: errors interrupt, everything else is a polite status. */
export function noticeRole(kind: NoticeKind): 'alert' | 'status' {
  return kind === 'error' ? 'alert' : 'status';
}

interface NoticeProps extends NoticeOptions {
  toastId: NoticeId;
  kind: NoticeKind;
  title: ReactNode;
  sticky: boolean;
}

function Notice({ toastId, kind, title, description, action, secondaryAction, closeButton, progress, sticky, icon }: NoticeProps) {
  const showClose = !sticky && closeButton !== false;
  return (
    <div
      role={noticeRole(kind)}
      data-kind={kind}
      className="fs-toast relative flex w-[var(--width)] gap-3 rounded-[14px] bg-card p-3.5 text-card-foreground shadow-toast ring-1 ring-border"
    >
      <div className={cn('flex size-[30px] shrink-0 items-center justify-center rounded-[9px]', tileLook[kind])}>
        {icon ?? <KindIcon kind={kind} />}
      </div>
      <div className={cn('min-w-0 flex-1', showClose && 'pr-6')}>
        <div className="text-sm font-bold leading-5">{title}</div>
        {description !== undefined && description !== null && description !== '' && (
          <div className="mt-0.5 text-[13px] leading-[18px] text-muted-foreground [overflow-wrap:anywhere]">{description}</div>
        )}
        {progress && (
          <div className="mt-2 space-y-1.5">
            <div className="text-[13px] text-muted-foreground">{progress.label}</div>
            <ProgressBar value={progress.value} label={progress.label} ariaLabel={progress.ariaLabel} />
          </div>
        )}
        {sticky && <div className="mt-1 text-xs text-muted-foreground">{shellStrings.stickyNote}</div>}
        {(action || secondaryAction) && (
          <div className="mt-2.5 flex gap-2">
            {action && (
              <button type="button" className={mainActionClass} onClick={action.onClick}>
                {action.label}
              </button>
            )}
            {secondaryAction && (
              <button type="button" className={secondaryActionClass} onClick={secondaryAction.onClick}>
                {secondaryAction.label}
              </button>
            )}
          </div>
        )}
      </div>
      {showClose && (
        <button
          type="button"
          onClick={() => toast.dismiss(toastId)}
          className="absolute right-2 top-2 inline-flex size-6 items-center justify-center rounded-md text-muted-foreground hover:bg-accent hover:text-foreground focus-visible:outline-none focus-visible:ring-2 focus-visible:ring-ring"
        >
          <X className="size-3.5" aria-hidden />
          <span className="sr-only">{uiStrings.close}</span>
        </button>
      )}
    </div>
  );
}

let counter = 0;

function show(kind: NoticeKind, title: ReactNode, options: NoticeOptions, sticky: boolean): NoticeId {
  const id = options.id ?? `notice-${++counter}`;
  // The library may report both the timer and the removal that follows it.
  let reported = false;
  const gone = options.onGone
    ? () => {
        if (reported) return;
        reported = true;
        options.onGone?.(id);
      }
    : undefined;
  return toast.custom(
    (toastId) => <Notice {...options} toastId={toastId} kind={kind} title={title} sticky={sticky} />,
    {
      id,
      duration: sticky ? Infinity : (options.duration ?? STANDARD_DURATION_MS),
      dismissible: !sticky && options.dismissible !== false,
      onDismiss: gone,
      onAutoClose: gone,
    },
  );
}

type Shower = (title: ReactNode, options?: NoticeOptions) => NoticeId;
const preset = (sticky: boolean) => (kind: NoticeKind): Shower => (title, options = {}) => show(kind, title, options, sticky);
const standard = preset(false);
const stickyPreset = preset(true);

/** The page's notices: the standard preset (4 s, dismissible) and the sticky one (until resolved). */
export const notify = {
  success: standard('success'),
  error: standard('error'),
  warning: standard('warning'),
  info: standard('info'),
  loading: standard('loading'),
  sticky: {
    success: stickyPreset('success'),
    error: stickyPreset('error'),
    warning: stickyPreset('warning'),
    info: stickyPreset('info'),
    loading: stickyPreset('loading'),
  },
  dismiss: (id?: NoticeId) => toast.dismiss(id),
  /** Whether a notice with this id is on screen (not on its way out). */
  isShown: (id: NoticeId) => toast.getToasts().some((t) => t.id === id),
};

export function Toaster() {
  return (
    <Sonner
      position="bottom-right"
      offset={20}
      gap={10}
      visibleToasts={3}
      expand
      toastOptions={{ unstyled: true }}
    />
  );
}
