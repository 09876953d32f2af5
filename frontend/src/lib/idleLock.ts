import { localStore } from './storage';
import { LOCAL_KEYS, WINDOW_EVENTS } from './storageKeys';
import { fill } from './text';
import { lockScreenStrings } from '@/strings/lockScreen';

export const IDLE_LOCK_CHOICES = [5, 15, 30, 60] as const;
export type IdleLockMinutes = (typeof IDLE_LOCK_CHOICES)[number];
export const IDLE_LOCK_DEFAULT: IdleLockMinutes = 15;

// The value chosen in this page wins over storage, which may have refused the write.
let chosen: IdleLockMinutes | null = null;

export function readIdleLockMinutes(): IdleLockMinutes {
  if (chosen !== null) return chosen;
  const stored = localStore.get(LOCAL_KEYS.idleLockMinutes);
  return IDLE_LOCK_CHOICES.find((n) => String(n) === stored) ?? IDLE_LOCK_DEFAULT;
}

export function setIdleLockMinutes(minutes: IdleLockMinutes): void {
  chosen = minutes;
  localStore.set(LOCAL_KEYS.idleLockMinutes, String(minutes));
  window.dispatchEvent(new CustomEvent<number>(WINDOW_EVENTS.idleLockChanged, { detail: minutes }));
}

export function idleLockLabel(minutes: IdleLockMinutes): string {
  return minutes === 60 ? lockScreenStrings.idleLockHour : fill(lockScreenStrings.idleLockMinutes, { n: minutes });
}

/** Forgets the in-page choice; for tests. */
export function resetIdleLockMemory(): void {
  chosen = null;
}
