// A provider's API key. A saved key is never put back into the page: the
// field shows a fixed mask while locked, and unlocking starts from an empty
// field. Show/hide only ever reveals what was typed in this dialog.
import { useEffect, useId, useRef, useState } from 'react';
import { Eye, EyeOff, Lock, LockOpen } from 'lucide-react';
import { notesModelStrings as S } from '@/strings/notesModel';

export const SAVED_KEY_MASK = '••••••••••••';
const SHAKE_MS = 500;

export interface ApiKeyFieldProps {
  label: string;
  placeholder: string;
  /** The key the configuration holds now (the saved one, or what was typed). */
  value: string | null;
  /** The key saved for this provider, if any. */
  savedKey: string | null;
  onChange(key: string | null): void;
  autoFocus?: boolean;
}

export function ApiKeyField({ label, placeholder, value, savedKey, onChange, autoFocus }: ApiKeyFieldProps) {
  const id = useId();
  const saved = (savedKey ?? '') !== '';
  const [unlocked, setUnlocked] = useState(false);
  const [typed, setTyped] = useState('');
  const [visible, setVisible] = useState(false);
  const [shaking, setShaking] = useState(false);
  const shakeTimer = useRef<number | undefined>(undefined);
  const locked = saved && !unlocked;

  // Another save of this provider's key wins over the field.
  const lastSaved = useRef(savedKey);
  useEffect(() => {
    const changed = lastSaved.current !== savedKey;
    lastSaved.current = savedKey;
    // An empty configuration key takes the saved one, so saving keeps it.
    if (saved && value !== savedKey && (changed || !value)) onChange(savedKey);
    if (!changed) return;
    setUnlocked(false);
    setTyped('');
    setVisible(false);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [savedKey]);

  useEffect(() => () => window.clearTimeout(shakeTimer.current), []);

  const shake = () => {
    if (!locked) return;
    setShaking(true);
    window.clearTimeout(shakeTimer.current);
    shakeTimer.current = window.setTimeout(() => setShaking(false), SHAKE_MS);
  };

  const toggleLock = () => {
    if (locked) {
      setUnlocked(true);
      setTyped('');
    } else {
      // Locking again without a new key keeps the saved one.
      setUnlocked(false);
      setTyped('');
      setVisible(false);
      if (saved) onChange(savedKey);
    }
  };

  const shown = locked ? SAVED_KEY_MASK : saved ? typed : (value ?? '');
  return (
    <div className="space-y-1 text-sm">
      <label htmlFor={id}>{label}</label>
      <div className="flex items-center gap-1">
        <input
          id={id}
          autoFocus={autoFocus}
          className="w-full rounded-md border px-2 py-1 text-sm read-only:bg-muted"
          type={visible && !locked ? 'text' : 'password'}
          autoComplete="off"
          spellCheck={false}
          readOnly={locked}
          data-saved-key={locked ? 'true' : undefined}
          placeholder={placeholder}
          value={shown}
          onMouseDown={shake}
          onKeyDown={shake}
          onChange={(e) => {
            const next = e.target.value;
            if (saved) {
              setTyped(next);
              onChange(next === '' ? savedKey : next);
            } else onChange(next === '' ? null : next);
          }}
        />
        <button
          type="button"
          className="rounded-md border p-1.5 disabled:opacity-40"
          aria-label={visible ? S.hideKey : S.showKey}
          disabled={locked}
          onClick={() => setVisible((v) => !v)}
        >
          {visible ? <EyeOff className="size-3.5" aria-hidden /> : <Eye className="size-3.5" aria-hidden />}
        </button>
        {saved && (
          <button
            type="button"
            className="rounded-md border p-1.5 data-[shaking=true]:animate-pulse"
            data-shaking={shaking}
            aria-label={locked ? S.unlockKey : S.lockKey}
            title={locked ? S.unlockKey : S.lockKey}
            onClick={toggleLock}
          >
            {locked ? <Lock className="size-3.5" aria-hidden /> : <LockOpen className="size-3.5" aria-hidden />}
          </button>
        )}
      </div>
      {locked && <p className="text-xs text-muted-foreground">{S.keySaved}</p>}
    </div>
  );
}
