// The private cloud's verification run for one model: the back end attests
// the enclave serving it before any notes go there.

import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText, invoke, listen } from '@/bridge';

export type VerificationState =
  | { kind: 'idle' }
  | { kind: 'running'; stage: string }
  | { kind: 'verified'; report: Record<string, unknown>; at: number }
  | { kind: 'failed'; stage: string; error: string; at: number };

const START_DELAY_MS = 700;

export function useCloudVerification(model: string | null) {
  const [state, setState] = useState<VerificationState>({ kind: 'idle' });
  const token = useRef(0);

  const verify = useCallback(async (m: string) => {
    const mine = ++token.current;
    setState({ kind: 'running', stage: 'connect' });
    let off: (() => void) | null = null;
    try {
      off = await listen<{ model: string; stage: string }>('nearai-verification-progress', (p) => {
        if (token.current === mine && p?.model === m) setState({ kind: 'running', stage: p.stage });
      });
      const answer = await invoke<{ report?: Record<string, unknown>; failedStage?: string; error?: string }>('nearai_verify_model', {
        model: m,
      });
      if (token.current !== mine) return;
      if (answer?.report) setState({ kind: 'verified', report: answer.report, at: Date.now() });
      else setState({ kind: 'failed', stage: answer?.failedStage ?? 'connect', error: answer?.error ?? 'Unknown error', at: Date.now() });
    } catch (error) {
      if (token.current === mine) setState({ kind: 'failed', stage: 'connect', error: errorText(error), at: Date.now() });
    } finally {
      off?.();
    }
  }, []);

  useEffect(() => {
    const mine = ++token.current;
    if (!model) {
      setState({ kind: 'idle' });
      return;
    }
    setState({ kind: 'running', stage: 'connect' });
    const timer = setTimeout(() => {
      if (token.current === mine) void verify(model);
    }, START_DELAY_MS);
    return () => {
      clearTimeout(timer);
      token.current++;
    };
  }, [model, verify]);

  return { model, state, verify: () => (model ? verify(model) : Promise.resolve()) };
}
