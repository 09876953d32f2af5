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
});
