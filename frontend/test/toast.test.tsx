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

  it('takes another glyph and can be kept from being swiped away; says whether a notice is up', async () => {
    vi.useFakeTimers();
    render(<Toaster />);
    expect(notify.isShown('upd')).toBe(false);
    act(() => {
      notify.info('Downloading update', { id: 'upd', duration: Infinity, closeButton: false, dismissible: false, icon: <svg data-testid="glyph" /> });
      notify.info('Model ready', { id: 'other' });
    });
    await act(() => vi.advanceTimersByTimeAsync(1));
    expect(notify.isShown('upd')).toBe(true);
    const toasts = Array.from(document.querySelectorAll('[data-sonner-toast]'));
    const held = toasts.find((t) => t.textContent?.includes('Downloading update'))!;
    const other = toasts.find((t) => t.textContent?.includes('Model ready'))!;
    expect(held.getAttribute('data-dismissible')).toBe('false');
    expect(other.getAttribute('data-dismissible')).toBe('true');
    expect(held.querySelector('[data-testid="glyph"]')).not.toBeNull();
    expect(other.querySelector('[data-testid="glyph"]')).toBeNull();
    act(() => notify.dismiss('upd'));
    expect(notify.isShown('upd')).toBe(false);
    vi.useRealTimers();
  });
});
