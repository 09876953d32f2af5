import { act, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { CapturedWordsPanel } from '@/session/CapturedWordsPanel';

const stats = (segment_count: number, word_count: number) => ({ segment_count, word_count });

function reducedMotion(on: boolean) {
  window.matchMedia = ((query: string) => ({
    matches: on && query.includes('reduce'),
    media: query,
    addEventListener() {},
    removeEventListener() {},
  })) as unknown as typeof window.matchMedia;
}

afterEach(() => {
  vi.useRealTimers();
  // @ts-expect-error jsdom has none of its own
  delete window.matchMedia;
});

const count = () => screen.getByTestId('captured-count').textContent;
const status = () => screen.getByTestId('captured-status').textContent;

describe('captured words panel', () => {
  it('counts up with the blocks to the exact total and shows "Transcribing…" until the line has drawn', async () => {
    vi.useFakeTimers();
    reducedMotion(false);
    const { rerender } = render(<CapturedWordsPanel stats={stats(0, 0)} processing={false} paused={false} finishing={false} />);
    expect(status()).toBe('Listening…');
    rerender(<CapturedWordsPanel stats={stats(1, 5)} processing={false} paused={false} finishing={false} />);
    expect(status()).toBe('Transcribing…');
    await act(() => vi.advanceTimersByTimeAsync(1_000));
    expect(count()).toBe('5 words captured');
    expect(status()).toBe('Listening…');

    rerender(<CapturedWordsPanel stats={stats(2, 505)} processing={true} paused={false} finishing={false} />);
    expect(screen.getAllByTestId('captured-block')).toHaveLength(120);
    await act(() => vi.advanceTimersByTimeAsync(1_000));
    const midway = Number(count()!.replace(/\D/g, ''));
    expect(midway).toBeGreaterThan(5);
    expect(midway).toBeLessThan(505);
    rerender(<CapturedWordsPanel stats={stats(2, 505)} processing={false} paused={false} finishing={false} />);
    // The line is still drawing: the indicator stays on until it has.
    await act(() => vi.advanceTimersByTimeAsync(500));
    expect(status()).toBe('Transcribing…');
    await act(() => vi.advanceTimersByTimeAsync(600));
    expect(count()).toBe('505 words captured');
    expect(status()).toBe('Listening…');
  });

  it('jumps with reduced motion and after a reload, without replaying lines', async () => {
    vi.useFakeTimers();
    reducedMotion(true);
    const { rerender } = render(<CapturedWordsPanel stats={stats(0, 0)} processing={false} paused={false} finishing={false} />);
    // The page came back mid-session: the count shows at once, no lines.
    rerender(<CapturedWordsPanel stats={stats(12, 340)} processing={false} paused={false} finishing={false} />);
    expect(count()).toBe('340 words captured');
    expect(screen.queryAllByTestId('captured-line')).toHaveLength(0);
    rerender(<CapturedWordsPanel stats={stats(13, 352)} processing={false} paused={false} finishing={false} />);
    expect(count()).toBe('352 words captured');
    expect(screen.getAllByTestId('captured-line')).toHaveLength(1);
    expect(screen.getAllByTestId('captured-block').some((b) => b.className.includes('fs-block-in'))).toBe(false);
    // A new session starts over.
    rerender(<CapturedWordsPanel stats={stats(1, 1)} processing={false} paused={false} finishing={false} />);
    expect(count()).toBe('1 word captured');
    expect(screen.queryAllByTestId('captured-line')).toHaveLength(0);
  });

  it('names the phase: finishing over paused over transcribing', () => {
    reducedMotion(false);
    const { rerender } = render(<CapturedWordsPanel stats={stats(0, 0)} processing={true} paused={true} finishing={false} />);
    expect(status()).toBe('Paused');
    rerender(<CapturedWordsPanel stats={stats(0, 0)} processing={true} paused={true} finishing={true} />);
    expect(status()).toBe('Finishing…');
  });

  it('announces the count every 10 s for screen readers', async () => {
    vi.useFakeTimers();
    reducedMotion(true);
    const { rerender, container } = render(
      <CapturedWordsPanel stats={stats(0, 0)} processing={false} paused={false} finishing={false} />,
    );
    const live = container.querySelector('[aria-live="polite"]')!;
    expect(live.textContent).toBe('');
    rerender(<CapturedWordsPanel stats={stats(1, 7)} processing={false} paused={false} finishing={false} />);
    expect(live.textContent).toBe('');
    await act(() => vi.advanceTimersByTimeAsync(10_000));
    expect(live.textContent).toBe('7 words captured');
  });
});
