import { render } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { useIdleLock } from '@/gate/useIdleLock';
import {
  IDLE_LOCK_CHOICES,
  idleLockLabel,
  readIdleLockMinutes,
  resetIdleLockMemory,
  setIdleLockMinutes,
} from '@/lib/idleLock';
import { installHost } from './fakeHost';

const KEY = 'fennelstow.idle-lock-minutes';
const MINUTE = 60_000;

afterEach(() => {
  resetIdleLockMemory();
  vi.useRealTimers();
});

describe('idle-lock setting', () => {
  it.each([
    [null, 15],
    ['5', 5],
    ['15', 15],
    ['30', 30],
    ['60', 60],
    ['10', 15],
    ['abc', 15],
    [' 5', 15],
    ['5.0', 15],
  ])('stored %j reads as %i', (stored, minutes) => {
    if (stored !== null) localStorage.setItem(KEY, stored);
    expect(readIdleLockMinutes()).toBe(minutes);
  });

  it('stores the choice, announces it, and prefers it over storage that refuses writes', () => {
    const heard: number[] = [];
    const onChange = (e: Event) => heard.push((e as CustomEvent<number>).detail);
    window.addEventListener('fennelstow:idle-lock-changed', onChange);
    setIdleLockMinutes(30);
    expect(localStorage.getItem(KEY)).toBe('30');
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('full', 'QuotaExceededError');
    });
    setIdleLockMinutes(60);
    expect(localStorage.getItem(KEY)).toBe('30');
    expect(readIdleLockMinutes()).toBe(60);
    expect(heard).toEqual([30, 60]);
    window.removeEventListener('fennelstow:idle-lock-changed', onChange);
  });

  it('reads 15 when storage cannot be read', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new DOMException('denied', 'SecurityError');
    });
    expect(readIdleLockMinutes()).toBe(15);
  });

  it('labels the choices in order', () => {
    expect(IDLE_LOCK_CHOICES.map(idleLockLabel)).toEqual(['After 5 minutes', 'After 15 minutes', 'After 30 minutes', 'After 1 hour']);
  });
});

function IdleLock({ active }: { active: boolean }) {
  useIdleLock(active);
  return null;
}

describe('idle lock', () => {
  let lockAnswer: () => unknown;
  let host: ReturnType<typeof installHost>;

  beforeEach(() => {
    vi.useFakeTimers();
    lockAnswer = () => null;
    host = installHost({ confidential_lock_vault: () => lockAnswer() });
  });

  const lockCalls = () => host.callsOf('confidential_lock_vault').length;

  it('re-arms on key, pointer and touch presses only', async () => {
    localStorage.setItem(KEY, '5');
    render(<IdleLock active />);
    await vi.advanceTimersByTimeAsync(4 * MINUTE);
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'a' }));
    await vi.advanceTimersByTimeAsync(2 * MINUTE);
    window.dispatchEvent(new Event('pointerdown'));
    await vi.advanceTimersByTimeAsync(2 * MINUTE);
    window.dispatchEvent(new Event('touchstart'));
    for (const idle of ['pointermove', 'wheel', 'scroll', 'mousemove', 'keyup']) window.dispatchEvent(new Event(idle));
    await vi.advanceTimersByTimeAsync(5 * MINUTE - 1);
    expect(lockCalls()).toBe(0);
    await vi.advanceTimersByTimeAsync(1);
    expect(lockCalls()).toBe(1);
  });

  it('waits a full new period after a refused lock, then stops after one that succeeds', async () => {
    lockAnswer = () => {
      throw 'Finish or discard pending meeting notes before locking your notebook.';
    };
    render(<IdleLock active />);
    await vi.advanceTimersByTimeAsync(15 * MINUTE);
    expect(lockCalls()).toBe(1);
    lockAnswer = () => null;
    await vi.advanceTimersByTimeAsync(15 * MINUTE - 1);
    expect(lockCalls()).toBe(1);
    await vi.advanceTimersByTimeAsync(1);
    expect(lockCalls()).toBe(2);
    await vi.advanceTimersByTimeAsync(60 * MINUTE);
    expect(lockCalls()).toBe(2);
  });

  it('restarts the countdown with the new length when the setting changes', async () => {
    render(<IdleLock active />);
    await vi.advanceTimersByTimeAsync(14 * MINUTE);
    setIdleLockMinutes(60);
    await vi.advanceTimersByTimeAsync(59 * MINUTE);
    expect(lockCalls()).toBe(0);
    await vi.advanceTimersByTimeAsync(MINUTE);
    expect(lockCalls()).toBe(1);
  });

  it('does nothing while inactive and cleans up when it stops', async () => {
    const view = render(<IdleLock active={false} />);
    await vi.advanceTimersByTimeAsync(120 * MINUTE);
    view.rerender(<IdleLock active />);
    await vi.advanceTimersByTimeAsync(10 * MINUTE);
    view.unmount();
    await vi.advanceTimersByTimeAsync(120 * MINUTE);
    window.dispatchEvent(new KeyboardEvent('keydown', { key: 'a' }));
    await vi.advanceTimersByTimeAsync(120 * MINUTE);
    expect(lockCalls()).toBe(0);
    expect(vi.getTimerCount()).toBe(0);
  });
});
