import { useCallback, useEffect, useRef, useState } from 'react';
import { invoke, listen } from '@/bridge';
import { rmsToLevel } from './sessionLogic';

export type TestSource = 'mic' | 'system';

export const TEST_CHECK_MS = 50;
export const TEST_LENGTH_MS = 15_000;
export const HEARD_ABOVE = 0.3;
export const TEST_BARS = 28;

interface LevelEntry {
  device_name?: string;
  device_type?: string;
  rms_level?: number;
}

// Starts and stops of level monitoring run one after the other, page-wide:
// each waits for the one before it, whether that succeeded or not.
let monitoringQueue: Promise<unknown> = Promise.resolve();
function queued<T>(run: () => Promise<T>): Promise<T> {
  const next = monitoringQueue.then(run, run);
  monitoringQueue = next.catch(() => undefined);
  return next;
}

export interface MicTest {
  source: TestSource | null;
  micLevel: number;
  systemLevel: number;
  failed: boolean;
  listening: boolean;
  heard: boolean;
  didntHear: boolean;
  interrupted: boolean;
  toggle(source: TestSource): void;
  stop(): void;
}

/** The new-session form's audio test. `micName` is the display name of the chosen microphone, or "default". */
export function useMicTestLevel(micName: string): MicTest {
  const [source, setSource] = useState<TestSource | null>(null);
  const [micLevel, setMicLevel] = useState(0);
  const [systemLevel, setSystemLevel] = useState(0);
  const [failed, setFailed] = useState(false);
  const [listening, setListening] = useState(false);
  const [heard, setHeard] = useState(false);
  const [didntHear, setDidntHear] = useState(false);
  const [interrupted, setInterrupted] = useState(false);
  const [visible, setVisible] = useState(() => document.visibilityState !== 'hidden');
  const levelRef = useRef({ mic: 0, system: 0 });
  const heardRef = useRef(false);
  const interruptedRef = useRef(false);

  useEffect(() => {
    const onVisibility = () => setVisible(document.visibilityState !== 'hidden');
    document.addEventListener('visibilitychange', onVisibility);
    return () => document.removeEventListener('visibilitychange', onVisibility);
  }, []);

  const toggle = useCallback((next: TestSource) => {
    setHeard(false);
    setDidntHear(false);
    setInterrupted(false);
    heardRef.current = false;
    interruptedRef.current = false;
    setFailed(false);
    setSource((cur) => (cur === next ? null : next));
  }, []);

  const stop = useCallback(() => setSource(null), []);

  // The test itself: subscribe, start monitoring, watch the level, end after 15 s.
  useEffect(() => {
    if (!source) return;
    if (!visible) {
      interruptedRef.current = true;
      setInterrupted(true);
      return;
    }
    let active = true;
    let off: (() => void) | null = null;
    const system = source === 'system';
    setListening(true);

    listen<{ levels?: LevelEntry[] }>('audio-levels', (payload) => {
      if (!active) return;
      for (const entry of payload?.levels ?? []) {
        if (entry.device_type === 'output' && system) levelRef.current.system = rmsToLevel(entry.rms_level);
        else if (entry.device_name === micName) levelRef.current.mic = rmsToLevel(entry.rms_level);
      }
      setMicLevel(levelRef.current.mic);
      setSystemLevel(levelRef.current.system);
    }).then(
      (unlisten) => {
        if (!active) {
          unlisten();
          return;
        }
        off = unlisten;
        void queued(() => invoke('start_audio_level_monitoring', { deviceNames: [micName], includeSystem: system })).catch(() => {
          if (!active) return;
          interruptedRef.current = true;
          setInterrupted(true);
          setFailed(true);
        });
      },
      () => {
        if (!active) return;
        interruptedRef.current = true;
        setInterrupted(true);
        setFailed(true);
      },
    );

    const check = setInterval(() => {
      const level = system ? levelRef.current.system : levelRef.current.mic;
      if (level > HEARD_ABOVE && !heardRef.current) {
        heardRef.current = true;
        setHeard(true);
      }
    }, TEST_CHECK_MS);
    const end = setTimeout(() => {
      if (system && !heardRef.current && !interruptedRef.current) setDidntHear(true);
      setSource(null);
    }, TEST_LENGTH_MS);

    return () => {
      active = false;
      clearInterval(check);
      clearTimeout(end);
      off?.();
      levelRef.current = { mic: 0, system: 0 };
      setMicLevel(0);
      setSystemLevel(0);
      setListening(false);
      void queued(() => invoke('stop_audio_level_monitoring')).catch((error) =>
        console.warn('[audio test] could not stop level monitoring', error),
      );
    };
  }, [source, visible, micName]);

  return { source, micLevel, systemLevel, failed, listening, heard, didntHear, interrupted, toggle, stop };
}
