import { act, render, screen } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { notify, Toaster } from '@/ui/toast';

describe('notices', () => {
  it('gives errors the alert role and keeps the role right when a notice changes kind', async () => {
    vi.useFakeTimers();
    render(<Toaster />);
    act(() => {
      notify.sticky.loading('Downloading', { id: 'job' });
    });
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(screen.getByRole('status').textContent).toContain('Stays until resolved');
    expect(screen.queryByRole('button', { name: 'Close' })).toBeNull();

    act(() => {
      notify.error('Download failed', { id: 'job', description: 'disk full' });
    });
    await act(() => vi.advanceTimersByTimeAsync(1));
    const alert = screen.getByRole('alert');
    expect(alert.textContent).toContain('disk full');
    expect(alert.textContent).not.toContain('Stays until resolved');
    expect(screen.queryByRole('status')).toBeNull();
    expect(screen.getByRole('button', { name: 'Close' })).toBeTruthy();
    vi.useRealTimers();
  });

  it('reports a notice gone once, whether the user closed it or its time ran out', async () => {
    vi.useFakeTimers();
    const gone = vi.fn();
    render(<Toaster />);
    act(() => {
      notify.success('Notes ready', { id: 'a', duration: 8000, onGone: gone });
      notify.success('Notes ready', { id: 'b', duration: 8000, onGone: gone });
    });
    await act(() => vi.advanceTimersByTimeAsync(1));
    act(() => screen.getAllByRole('button', { name: 'Close' })[0].click());
    // The dismissal lands on the next frame.
    await act(() => vi.advanceTimersByTimeAsync(50));
    expect(gone.mock.calls.length).toBe(1);
    await act(() => vi.advanceTimersByTimeAsync(9000));
    expect(gone.mock.calls.map(([id]) => id).sort()).toEqual(['a', 'b']);
    vi.useRealTimers();
  });
});
