import { useEffect, useRef, useState } from 'react';
import { PROGRESS_REFRESH_MS, combine, nextSample, speedOf, type CombinedProgress, type DownloadRecord, type SpeedSample } from './logic';

/** The combined figures of the two downloads, recomputed at least every 3 s until done or failed. */
export function useModelProgress(records: DownloadRecord[]): CombinedProgress {
  const samples = useRef<Array<SpeedSample | null>>([]);
  const [tick, setTick] = useState(0);
  const now = Date.now();
  const speeds = records.map((r, i) => {
    samples.current[i] = nextSample(r, samples.current[i] ?? null, now);
    return speedOf(r, samples.current[i], now);
  });
  const result = combine(records, speeds);
  const settled = result.installed || result.failed;

  useEffect(() => {
    if (settled) return;
    const timer = setInterval(() => setTick((t) => t + 1), PROGRESS_REFRESH_MS);
    return () => clearInterval(timer);
  }, [settled]);
  void tick;
  return result;
}
