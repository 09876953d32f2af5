// One downloadable model (notes or speech): selectable only when installed;
// the action at the right follows the status.
import type { ReactNode } from 'react';
import { cn } from '@/lib/cn';
import { fill, notesModelStrings as S } from '@/strings/notesModel';
import { formatSize, type RowStatus } from './logic';

export interface ModelRowProps {
  name: string;
  description?: string;
  sizeMb?: number | null;
  status: RowStatus;
  selected?: boolean;
  recommended?: boolean;
  deletable?: boolean;
  badges?: ReactNode;
  cancelling?: boolean;
  onSelect?(): void;
  onDownload?(): void;
  onCancel?(): void;
  onDelete?(): void;
}

const badge = 'rounded-full px-2 py-0.5 text-xs font-medium';
const linkButton = 'text-xs font-medium text-primary underline-offset-2 hover:underline';

export function ModelRow({ name, description, sizeMb, status, selected, deletable = true, badges, cancelling, onSelect, onDownload, onCancel, onDelete }: ModelRowProps) {
  const available = status.kind === 'Available';
  const size = typeof sizeMb === 'number' && sizeMb > 0 ? formatSize(sizeMb) : '';
  const second = [description, size].filter(Boolean).join(S.separator);
  const downloading = status.kind === 'Downloading' || cancelling;
  const progress = status.kind === 'Downloading' ? status.progress : 0;
  return (
    <div className={cn('group px-3 py-2.5', selected && available && 'bg-secondary')} data-model={name}>
      <div className="flex items-center gap-3">
        <button
          type="button"
          className="min-w-0 flex-1 text-left disabled:cursor-default"
          disabled={!available}
          aria-pressed={available ? !!selected : undefined}
          onClick={() => available && onSelect?.()}
        >
          <span className="flex items-center gap-2 text-sm font-medium">
            {available && selected && <span aria-hidden="true">✓</span>}
            {name}
            {badges}
          </span>
          {second && <span className="block truncate text-xs text-muted-foreground">{second}</span>}
        </button>
        <div className="flex shrink-0 items-center gap-2">
          {available && (
            <>
              <span className={cn(badge, 'bg-success/15 text-success', deletable && 'group-focus-within:hidden group-hover:hidden')}>{S.installed}</span>
              {deletable && (
                <button type="button" className={cn(linkButton, 'hidden group-focus-within:inline group-hover:inline')} aria-label={fill(S.deleteModel, { name })} title={S.deleteTooltip} onClick={onDelete}>
                  {S.delete}
                </button>
              )}
            </>
          )}
          {status.kind === 'Missing' && !downloading && (
            <button type="button" className={linkButton} onClick={onDownload}>
              {S.download}
            </button>
          )}
          {status.kind === 'Error' && !downloading && (
            <>
              <span className={cn(badge, 'bg-destructive/10 text-destructive')} title={status.text}>
                {S.downloadFailed}
              </span>
              <button type="button" className={linkButton} onClick={onDownload}>
                {S.retry}
              </button>
            </>
          )}
          {status.kind === 'Corrupted' && !downloading && (
            <>
              <span className={cn(badge, 'bg-warning/15 text-warning')}>{S.damaged}</span>
              <button type="button" className={linkButton} onClick={onDelete}>
                {S.delete}
              </button>
              <button type="button" className={linkButton} onClick={onDownload}>
                {S.redownload}
              </button>
            </>
          )}
        </div>
      </div>
      {downloading && (
        <div className="mt-2 space-y-1">
          <div className="flex items-center justify-between text-xs text-muted-foreground">
            <span>
              {cancelling
                ? S.cancelling
                : typeof sizeMb === 'number' && sizeMb > 0
                  ? fill(S.downloadingOf, { done: formatSize((sizeMb * progress) / 100), total: formatSize(sizeMb) })
                  : fill(S.downloadingPercent, { progress: Math.round(progress) })}
            </span>
            {!cancelling && (
              <button type="button" className={linkButton} onClick={onCancel}>
                {S.cancel}
              </button>
            )}
          </div>
          <div role="progressbar" aria-label={fill(S.downloadBar, { name })} aria-valuemin={0} aria-valuemax={100} aria-valuenow={Math.round(progress)} className="h-1 overflow-hidden rounded bg-muted">
            <div className="h-full bg-primary" style={{ width: `${Math.max(0, Math.min(100, progress))}%` }} />
          </div>
        </div>
      )}
    </div>
  );
}
