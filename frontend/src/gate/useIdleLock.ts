import { useEffect } from 'react';
import { readIdleLockMinutes } from '@/lib/idleLock';
import { WINDOW_EVENTS } from '@/lib/storageKeys';
import { vault } from './vault';

// Deliberate input only: pointer movement and scrolling do not count as activity.
const ACTIVITY = ['pointerdown', 'keydown', 'touchstart'] as const;

/** Locks the notebook after the chosen idle minutes; a refused lock waits a full period again. */
export function useIdleLock(active: boolean): void {
  useEffect(() => {
    if (!active) return;
    let minutes = readIdleLockMinutes();
    let timer: ReturnType<typeof setTimeout> | undefined;
    let alive = true;

    const arm = () => {
      clearTimeout(timer);
      timer = setTimeout(fire, minutes * 60_000);
    };
    const fire = () => {
      vault.lock().catch(() => {
        if (alive) arm();
      });
    };
    const onSettingChanged = () => {
      minutes = readIdleLockMinutes();
      arm();
    };

    for (const type of ACTIVITY) window.addEventListener(type, arm, { capture: true, passive: true });
    window.addEventListener(WINDOW_EVENTS.idleLockChanged, onSettingChanged);
    arm();
    return () => {
      alive = false;
      clearTimeout(timer);
      for (const type of ACTIVITY) window.removeEventListener(type, arm, { capture: true });
      window.removeEventListener(WINDOW_EVENTS.idleLockChanged, onSettingChanged);
    };
  }, [active]);
}
