import { StrictMode, act } from 'react';
import { render } from '@testing-library/react';
import { describe, expect, it, vi } from 'vitest';
import { BACKEND_UNAVAILABLE, emit, errorText, invoke, listen, listenerCount } from '@/bridge';
import { useBackendEvent } from '@/bridge/useBackendEvent';
import { installHost } from './fakeHost';

describe('invoke', () => {
  it('sends the name and the arguments as JSON, nested records untouched, undefined members absent', async () => {
    const host = installHost({ stop_recording: () => null, api_get_meeting: () => ({ id: 'm1', title: 'Standup' }) });
    await invoke('stop_recording', { args: { save_path: '' }, unused: undefined });
    await expect(invoke('api_get_meeting', { meetingId: 'm1' })).resolves.toEqual({ id: 'm1', title: 'Standup' });
    expect(host.calls.map((c) => c.raw)).toEqual(['{"args":{"save_path":""}}', '{"meetingId":"m1"}']);
  });

  it('sends an empty object when there are no arguments and resolves null for no result', async () => {
    const host = installHost({ confidential_window_painted: () => null });
    await expect(invoke('confidential_window_painted')).resolves.toBeNull();
    expect(host.calls[0].raw).toBe('{}');
  });

  it.each([
    { rejection: 'wrong-passphrase', text: 'wrong-passphrase' },
    { rejection: new Error('socket closed'), text: 'socket closed' },
    { rejection: { code: 7 }, text: '{"code":7}' },
  ])('rejects with the text of $rejection', async ({ rejection, text }) => {
    window.__FENNELSTOW__ = { invoke: () => Promise.reject(rejection) };
    await expect(invoke('anything')).rejects.toBe(text);
  });

  it('rejects at once without a host', async () => {
    await expect(invoke('confidential_vault_status')).rejects.toBe(BACKEND_UNAVAILABLE);
  });

  it('turns anything into a text', () => {
    expect(errorText(undefined)).toBe('undefined');
    expect(errorText(null)).toBe('null');
  });
});

describe('listen', () => {
  it('delivers the payload itself, in order, and stops after unlisten (which may be called twice)', async () => {
    const seen: unknown[] = [];
    const off = await listen('session-progress', (p) => seen.push(p));
    window.__fennelstowDeliver!('session-progress', { segment_count: 1 });
    window.__fennelstowDeliver!('session-progress', { segment_count: 2 });
    off();
    off();
    window.__fennelstowDeliver!('session-progress', { segment_count: 3 });
    expect(seen).toEqual([{ segment_count: 1 }, { segment_count: 2 }]);
    expect(listenerCount('session-progress')).toBe(0);
  });

  it('keeps delivering to the others when one handler throws or unsubscribes itself', async () => {
    const error = vi.spyOn(console, 'error').mockImplementation(() => {});
    const seen: string[] = [];
    await listen('recording-stopped', () => {
      throw new Error('boom');
    });
    const offSelf: { off?: () => void } = {};
    offSelf.off = await listen('recording-stopped', () => {
      seen.push('once');
      offSelf.off?.();
    });
    await listen('recording-stopped', () => seen.push('always'));
    emit('recording-stopped', { meeting_name: 'x' });
    emit('recording-stopped', { meeting_name: 'y' });
    expect(seen).toEqual(['once', 'always', 'always']);
    expect(error).toHaveBeenCalledTimes(2);
  });

  it('drops events nobody listens to', () => {
    expect(() => window.__fennelstowDeliver!('update-available', null)).not.toThrow();
  });
});

function Listener({ onEvent }: { onEvent: (p: unknown) => void }) {
  useBackendEvent('recording-stop-complete', onEvent);
  return null;
}

describe('useBackendEvent', () => {
  it('leaves no subscription behind when unmounted before either subscription resolved', async () => {
    const handler = vi.fn();
    // StrictMode subscribes, unsubscribes and subscribes again at mount.
    const view = render(
      <StrictMode>
        <Listener onEvent={handler} />
      </StrictMode>,
    );
    view.unmount();
    // Delivered before the subscription promises have settled.
    window.__fennelstowDeliver!('recording-stop-complete', true);
    await act(async () => {});
    window.__fennelstowDeliver!('recording-stop-complete', true);
    expect(handler).not.toHaveBeenCalled();
    expect(listenerCount('recording-stop-complete')).toBe(0);
  });

  it('delivers once per event while mounted, to the latest handler', async () => {
    const first = vi.fn();
    const second = vi.fn();
    const view = render(
      <StrictMode>
        <Listener onEvent={first} />
      </StrictMode>,
    );
    await act(async () => {});
    view.rerender(
      <StrictMode>
        <Listener onEvent={second} />
      </StrictMode>,
    );
    window.__fennelstowDeliver!('recording-stop-complete', true);
    expect(first).not.toHaveBeenCalled();
    expect(second).toHaveBeenCalledExactlyOnceWith(true);
    view.unmount();
    expect(listenerCount('recording-stop-complete')).toBe(0);
  });
});
