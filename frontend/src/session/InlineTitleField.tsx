import { useEffect, useRef, useState } from 'react';
import { cn } from '@/lib/cn';
import { TITLE_MAX } from './sessionLogic';

export interface InlineTitleFieldProps {
  initial: string;
  label: string;
  /** Called with the trimmed text when it is non-empty and changed; resolves false to keep the field open. */
  onSave(title: string): Promise<boolean>;
  onClose(): void;
  className?: string;
  /** Lets the owner save a pending edit when the field is about to go away. */
  pendingRef?: { current: (() => void) | null };
}

/** A title being renamed: Enter or leaving saves, Escape cancels, keys during composition are ignored. */
export function InlineTitleField({ initial, label, onSave, onClose, className, pendingRef }: InlineTitleFieldProps) {
  const [text, setText] = useState(initial);
  const input = useRef<HTMLInputElement>(null);
  const busy = useRef(false);
  const done = useRef(false);
  const textRef = useRef(text);
  textRef.current = text;

  const save = async () => {
    if (busy.current || done.current) return;
    const trimmed = textRef.current.trim();
    if (!trimmed || trimmed === initial.trim()) {
      done.current = true;
      onClose();
      return;
    }
    busy.current = true;
    const ok = await onSave(trimmed);
    busy.current = false;
    if (ok) {
      done.current = true;
      onClose();
    } else {
      input.current?.focus();
    }
  };

  useEffect(() => {
    input.current?.focus();
  }, []);

  // An edit still open when the field goes away is saved all the same.
  const saveRef = useRef(onSave);
  saveRef.current = onSave;
  useEffect(
    () => () => {
      const trimmed = textRef.current.trim();
      if (!done.current && !busy.current && trimmed && trimmed !== initial.trim()) void saveRef.current(trimmed);
    },
    // Runs once, when the field unmounts.
    // eslint-disable-next-line react-hooks/exhaustive-deps
    [],
  );

  useEffect(() => {
    if (!pendingRef) return;
    pendingRef.current = () => void save();
    return () => {
      pendingRef.current = null;
    };
  });

  return (
    <input
      ref={input}
      aria-label={label}
      maxLength={TITLE_MAX}
      value={text}
      onChange={(e) => setText(e.target.value)}
      onFocus={(e) => e.currentTarget.select()}
      onBlur={() => void save()}
      onKeyDown={(e) => {
        if (e.nativeEvent.isComposing || e.keyCode === 229) return;
        if (e.key === 'Enter') {
          e.preventDefault();
          void save();
        } else if (e.key === 'Escape') {
          e.preventDefault();
          e.stopPropagation();
          done.current = true;
          onClose();
        }
      }}
      className={cn(
        'w-full min-w-0 rounded-md border border-input bg-card px-2 py-1 text-sm focus-visible:outline-none focus-visible:ring-1 focus-visible:ring-ring',
        className,
      )}
    />
  );
}
