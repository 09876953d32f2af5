// The private cloud's verified models as radio rows; suggested ones first.
import { useEffect, useRef, useState } from 'react';
import { fill, notesModelStrings as S } from '@/strings/notesModel';
import { cloudModelDetails, recommendedModel, type CloudModel } from './logic';

export function CloudModelPicker({ models, loading, selected, onSelect }: { models: CloudModel[]; loading: boolean; selected: string; onSelect(id: string): void }) {
  const suggested = models.filter((m) => m.suggestion);
  const grouped = suggested.length > 0;
  const main = grouped ? suggested : models;
  const rest = grouped ? models.filter((m) => !m.suggestion) : [];
  // Opened at first when the chosen model is in it: decided once the list has arrived.
  const [open, setOpen] = useState(false);
  const decided = useRef(false);
  useEffect(() => {
    if (decided.current || models.length === 0) return;
    decided.current = true;
    setOpen(rest.some((m) => m.id === selected));
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [models]);
  const recommended = recommendedModel(models)?.id;

  if (models.length === 0) {
    return loading ? (
      <div aria-hidden="true" className="space-y-2">
        {[0, 1, 2].map((i) => (
          <div key={i} className="h-12 animate-pulse rounded-lg bg-muted" />
        ))}
      </div>
    ) : null;
  }

  const row = (m: CloudModel) => {
    const label = m.suggestion?.label;
    return (
      <label key={m.id} className="flex cursor-pointer items-start gap-3 px-3 py-2.5" data-model={m.id}>
        <input type="radio" name="cloud-model" className="mt-1" checked={m.id === selected} onChange={() => onSelect(m.id)} />
        <span className="min-w-0 flex-1">
          <span className="flex items-center gap-2 text-sm font-medium">
            {m.displayName || m.id}
            {m.id === recommended ? (
              <span className="rounded-full bg-info/15 px-2 py-0.5 text-xs text-info">{S.recommended}</span>
            ) : label && label !== S.recommended ? (
              <span className="rounded-full bg-muted px-2 py-0.5 text-xs">{label}</span>
            ) : null}
          </span>
          {m.suggestion?.reason && <span className="block text-xs text-muted-foreground">{m.suggestion.reason}</span>}
          <span className="block text-xs text-muted-foreground">{cloudModelDetails(m)}</span>
        </span>
      </label>
    );
  };

  return (
    <div className="space-y-2">
      <div role="radiogroup" aria-label={S.cloudModels} className="divide-y rounded-lg ring-1 ring-border">
        {main.map(row)}
      </div>
      {rest.length > 0 && (
        <>
          <button type="button" className="text-xs font-medium text-primary" onClick={() => setOpen((o) => !o)}>
            {open ? S.showFewer : fill(S.showMore, { n: rest.length })}
          </button>
          {open && (
            <div role="radiogroup" aria-label={S.moreCloudModels} className="divide-y rounded-lg ring-1 ring-border">
              {rest.map(row)}
            </div>
          )}
        </>
      )}
    </div>
  );
}
