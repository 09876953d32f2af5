import { act, render } from '@testing-library/react';
import { MemoryRouter } from 'react-router';
import { describe, expect, it, vi } from 'vitest';
import { emit } from '@/bridge';
import { UpdateNotices } from '@/updates/UpdateNotices';
import { notify, Toaster } from '@/ui/toast';
import { installHost } from './fakeHost';

describe('the update notice', () => {
  it('is not put up, even empty, to be hidden when none is shown', async () => {
    installHost({ updates_take_completed: () => null, updates_status: () => null });
    const info = vi.spyOn(notify, 'info');
    const dismiss = vi.spyOn(notify, 'dismiss');
    render(
      <MemoryRouter>
        <Toaster />
        <UpdateNotices />
      </MemoryRouter>,
    );
    await act(async () => {});
    await act(async () => emit('update-cleared', null));
    await act(async () => emit('update-install-failed', 'UPDATE_BLOCKED_SESSION'));
    expect(info).not.toHaveBeenCalled();
    expect(dismiss).not.toHaveBeenCalled();
  });
});
