import { useEffect, useRef, useState } from 'react';
import { invoke } from '@/bridge';
import { liveLevel } from './sessionLogic';

export const LEVEL_POLL_MS = 50;

export interface Levels {
  microphone: number;
  system: number;
}

const SILENT: Levels = { microphone: 0, system: 0 };

/** Polls the live levels while `live`; both are 0 otherwise. */
export function useLiveLevels(live: boolean): Levels {
  const [levels, setLevels] = useState<Levels>(SILENT);
  const last = useRef<Levels>(SILENT);

  useEffect(() => {
    if (!live) {
      last.current = SILENT;
      setLevels(SILENT);
      return;
    }
    let active = true;
    let inFlight = false;
    const tick = () => {
      // A slow answer must not pile calls up behind it.
      if (inFlight) return;
      inFlight = true;
      invoke<{ microphone?: number; system?: number }>('get_live_audio_levels').then(
        (r) => {
          inFlight = false;
          if (!active || !r) return;
          const next = { microphone: liveLevel(r.microphone), system: liveLevel(r.system) };
          if (next.microphone === last.current.microphone && next.system === last.current.system) return;
          last.current = next;
          setLevels(next);
        },
        () => {
          inFlight = false;
        },
      );
    };
    const timer = setInterval(tick, LEVEL_POLL_MS);
    return () => {
      active = false;
      clearInterval(timer);
    };
  }, [live]);

  return levels;
}
