import { act, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { emit } from '@/bridge';
import { relativeTimeText, stageStatus, stageValue, type VerificationReport } from '@/notes/verificationView';
import { CloudExplainer, VerificationReportView } from '@/notes/verificationReport';
import type { VerificationState } from '@/notes/cloudVerification';
import { installHost } from './fakeHost';

const statuses = (state: VerificationState) => Array.from({ length: 8 }, (_, i) => stageStatus(state, i));

describe('verification stages', () => {
  it.each<[string, VerificationState, string[]]>([
    ['idle', { kind: 'idle' }, Array(8).fill('pending')],
    ['running at hardware', { kind: 'running', stage: 'hardware' }, ['passed', 'passed', 'running', 'pending', 'pending', 'pending', 'pending', 'pending']],
    [
      'failed at deploy',
      { kind: 'failed', stage: 'deploy', error: 'log missing', at: 0 },
      ['passed', 'passed', 'passed', 'passed', 'passed', 'failed', 'skipped', 'skipped'],
    ],
    [
      'verified, deploy and weights skipped',
      { kind: 'verified', report: { skippedStages: ['deploy', 'weights'] }, at: 0 },
      ['passed', 'passed', 'passed', 'passed', 'passed', 'skipped', 'skipped', 'passed'],
    ],
  ])('%s', (_, state, want) => expect(statuses(state)).toEqual(want));

  it.each<[string, VerificationReport, string | null]>([
    ['deploy', { deployActions: null }, 'Not applicable to this host'],
    ['deploy', { deployActions: 12 }, '12 entries'],
    ['weights', { deployActions: null, modelSource: null }, 'Not applicable to this host'],
    ['weights', { deployActions: 3, modelSource: null }, 'Could not be read'],
    ['weights', { modelSource: { weights: 'org/model', revision: '0123456789abcdef' } }, 'org/model @ 0123456789ab'],
    ['weights', { modelSource: { weights: 'org/model', revision: null } }, 'org/model (no version pinned)'],
    ['gpu', { gpuCount: 1 }, '1 GPU'],
    ['gpu', { gpuCount: 8 }, '8 GPUs'],
    ['connect', { host: 'h.example' }, 'h.example'],
  ])('%s of %j reads %j', (id, report, want) => expect(stageValue(id as never, report)).toBe(want));

  it.each([
    [0, 'just now'],
    [59_000, 'just now'],
    [60_000, '1 min ago'],
    [59 * 60_000, '59 min ago'],
  ])('%d ms ago reads %s', (ago, want) => expect(relativeTimeText(1_000_000_000, 1_000_000_000 + ago)).toBe(want));

  it('an hour ago reads the clock time', () => {
    const at = new Date(2026, 2, 2, 9, 5).getTime();
    expect(relativeTimeText(at, at + 61 * 60_000)).toBe('at 9:05');
  });
});

describe('verification run', () => {
  beforeEach(() => vi.useFakeTimers());
  afterEach(() => vi.useRealTimers());

  it('verifies only the last model chosen within 700 ms and ignores progress for another model', async () => {
    let answer!: (v: unknown) => void;
    const host = installHost({ nearai_verify_model: () => new Promise((r) => (answer = r)) });
    const { rerender } = render(<VerificationReportView model="a" />);
    rerender(<VerificationReportView model="b" />);
    await act(async () => vi.advanceTimersByTime(700));
    expect(host.callsOf('nearai_verify_model')).toEqual([{ model: 'b' }]);
    await act(async () => emit('nearai-verification-progress', { model: 'a', stage: 'gpu' }));
    expect(document.querySelector('[data-stage="connect"]')!.getAttribute('data-status')).toBe('running');
    await act(async () => emit('nearai-verification-progress', { model: 'b', stage: 'software' }));
    expect(document.querySelector('[data-stage="software"]')!.getAttribute('data-status')).toBe('running');
    await act(async () => answer({ report: { host: 'h', advisoryIds: ['A', 'B'], gpuCount: 2, deployActions: null, modelSource: null, skippedStages: [] } }));
    screen.getByText('TEE verified');
    screen.getByText("Intel lists 2 security fixes this host hasn't applied yet. The hardware is genuine, but those known weaknesses are still open.");
    expect(screen.getByRole('button', { name: 'Verify again' })).toBeTruthy();
  });

  it('a thrown error fails at the connection with its text; without a model nothing is asked', async () => {
    const host = installHost({ nearai_verify_model: () => Promise.reject('nearai_verify_model is not available yet') });
    const { rerender } = render(<VerificationReportView model={null} />);
    screen.getByText('No model to verify yet');
    expect((screen.getByRole('button', { name: 'Verify' }) as HTMLButtonElement).disabled).toBe(true);
    rerender(<VerificationReportView model="m" />);
    await act(async () => vi.advanceTimersByTime(700));
    screen.getByText('Not verified');
    screen.getByText(/^Notes won't be sent to m · checked at \d+:\d\d$/);
    const connect = document.querySelector('[data-stage="connect"]')!;
    expect(connect.getAttribute('data-status')).toBe('failed');
    expect(connect.textContent).toContain('nearai_verify_model is not available yet');
    expect(host.callsOf('nearai_verify_model')).toHaveLength(1);
  });
});

describe('explainer', () => {
  it('opens the operator site in the system browser and logs a failure', async () => {
    const host = installHost({ open_external_url: () => Promise.reject('blocked') });
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    render(<CloudExplainer open onOpenChange={() => {}} />);
    screen.getByText('How your private cloud works');
    fireEvent.click(screen.getByText('Technical details'));
    await act(async () => fireEvent.click(screen.getByRole('button', { name: 'NEAR AI' })));
    expect(host.callsOf('open_external_url')).toHaveLength(1);
    expect(String(host.callsOf('open_external_url')[0].url)).toMatch(/^https:\/\//);
    expect(error).toHaveBeenCalledWith('Could not open NEAR AI:', 'blocked');
  });
});
