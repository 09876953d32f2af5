import { afterEach, describe, expect, it, vi } from 'vitest';
import { canSendFeedback } from '@/feedback/FeedbackDialog';
import { localStore, sessionStore } from '@/lib/storage';
import { codePointLength, fill, takeCodePoints } from '@/lib/text';
import { decideShell } from '@/shell/RootLayout';
import { skipsIntro } from '@/shell/LaunchIntro';
import { normalizePath } from '@/shell/paths';
import { runStopCompletion, setStopCompletion } from '@/shell/stopCompletion';
import { wholePercent } from '@/ui/progress';
import { installHost } from './fakeHost';

afterEach(() => setStopCompletion(null));

describe('text', () => {
  it.each([
    ['', 0],
    ['abcdefgh', 8],
    ['😀'.repeat(8), 8],
    ['e\u0301', 2],
    ['日本語', 3],
  ])('%j has %i code points', (text, n) => expect(codePointLength(text)).toBe(n));

  it.each([
    ['', 3, ''],
    ['abcdef', 3, 'abc'],
    ['abc', 3, 'abc'],
    ['😀😀😀😀', 3, '😀😀😀'],
    ['a😀𝄞b', 3, 'a😀𝄞'],
    ['😀'.repeat(5001), 5000, '😀'.repeat(5000)],
  ])('%j cut to %i code points', (text, max, cut) => expect(takeCodePoints(text, max)).toBe(cut));

  it('fills known placeholders and leaves the others', () => {
    expect(fill('This passphrase is {length} of the recommended {recommended} characters.', { length: 12, recommended: 16 })).toBe(
      'This passphrase is 12 of the recommended 16 characters.',
    );
    expect(fill('{a} {b}', { a: 1 })).toBe('1 {b}');
  });
});

describe('storage', () => {
  it('reads absent and drops writes when the store throws', () => {
    vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
      throw new DOMException('denied', 'SecurityError');
    });
    vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
      throw new DOMException('full', 'QuotaExceededError');
    });
    expect(localStore.get('k')).toBeNull();
    expect(() => sessionStore.set('k', 'v')).not.toThrow();
    expect(() => localStore.remove('k')).not.toThrow();
  });
});

describe('launch intro keys', () => {
  it.each([
    [{ key: 'Enter' }, true],
    [{ key: 'Escape' }, true],
    [{ key: ' ' }, true],
    [{ key: 'a' }, true],
    [{ key: 'A' }, true],
    [{ key: 'Shift' }, false],
    [{ key: 'Meta' }, false],
    [{ key: 'Control' }, false],
    [{ key: 'Alt' }, false],
    [{ key: 'AltGraph' }, false],
    [{ key: 'CapsLock' }, false],
    [{ key: 'Fn' }, false],
    [{ key: 'k', metaKey: true }, false],
    [{ key: 'k', ctrlKey: true }, false],
    [{ key: 'k', altKey: true }, false],
  ])('%j skips: %s', (press, skips) => {
    expect(skipsIntro({ metaKey: false, ctrlKey: false, altKey: false, ...press })).toBe(skips);
  });
});

describe('paths', () => {
  it.each([
    ['/', '/'],
    ['/index.html', '/'],
    ['/settings', '/settings'],
    ['/settings/', '/settings'],
    ['/settings.html', '/settings'],
    ['/notes/index.html', '/notes'],
    ['/meeting-details', '/meeting-details'],
  ])('%s → %s', (from, to) => expect(normalizePath(from)).toBe(to));
});

describe('shell decision', () => {
  const status = { exists: true, legacy_plaintext_exists: false, supported: true, restarted_by_lock: true, unlocked: false };

  it('shows the application after onboarding, remembering a lock restart', async () => {
    installHost({ get_onboarding_status: () => ({ completed: true }), confidential_vault_status: () => status });
    await expect(decideShell()).resolves.toEqual({ showFirstRun: false, restartedByLock: true });
    expect(sessionStorage.getItem('fennelstow.launch-intro-played')).toBeNull();
  });

  it.each([
    ['no record yet', () => null],
    ['an unfinished record', () => ({ completed: false })],
    [
      'a failure',
      () => {
        throw 'store unavailable';
      },
    ],
  ])('shows the first-run flow for %s and marks the intro played', async (_case, onboarding) => {
    installHost({ get_onboarding_status: onboarding, confidential_vault_status: () => status });
    await expect(decideShell()).resolves.toMatchObject({ showFirstRun: true });
    expect(sessionStorage.getItem('fennelstow.launch-intro-played')).toBe('1');
  });

  it('treats a failed status as no lock restart', async () => {
    installHost({
      get_onboarding_status: () => ({ completed: true }),
      confidential_vault_status: () => {
        throw 'Cannot locate your notebook';
      },
    });
    await expect(decideShell()).resolves.toEqual({ showFirstRun: false, restartedByLock: false });
  });
});

describe('feedback limits', () => {
  it.each([
    ['', false, false],
    ['   \n\t ', false, false],
    ['hi', false, true],
    ['hi', true, false],
    ['a'.repeat(5000), false, true],
    ['a'.repeat(5001), false, false],
    ['😀'.repeat(5000), false, true],
    ['😀'.repeat(5001), false, false],
    [`${'𝄞'.repeat(4999)}a`, false, true],
  ])('%#: can send = %s', (message, sending, can) => {
    expect(canSendFeedback(message, sending as boolean)).toBe(can);
  });
});

describe('progress value', () => {
  it.each([
    [-1, 0],
    [0, 0],
    [0.004, 0],
    [0.005, 1],
    [0.5, 50],
    [1.2, 100],
    [Number.NaN, 0],
  ])('%s → %i%', (value, percent) => expect(wholePercent(value)).toBe(percent));
});

describe('stop completion', () => {
  it('runs the registered completion with the success flag and survives its failure', async () => {
    const seen: boolean[] = [];
    setStopCompletion((ok) => {
      seen.push(ok);
      throw new Error('page gone');
    });
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    runStopCompletion(true);
    await Promise.resolve();
    await Promise.resolve();
    expect(seen).toEqual([true]);
    expect(error).toHaveBeenCalledOnce();
  });
});
