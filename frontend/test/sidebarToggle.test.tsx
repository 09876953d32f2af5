import { act, render, screen, waitFor } from '@testing-library/react';
import { MemoryRouter, useLocation } from 'react-router';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { SidebarProvider, useSidebar } from '@/sidebar/SidebarProvider';
import { ConfigProvider, RecordingStateProvider, TranscriptProvider, useRecordingState } from '@/state';
import { Toaster } from '@/ui/toast';
import { installHost } from './fakeHost';

const idle = { is_recording: false, is_paused: false, is_active: false, recording_duration: null, active_duration: null, microphone: null };

function host() {
  return installHost({
    get_recording_state: () => idle,
    get_recording_meeting_name: () => null,
    confidential_get_session_stats: () => ({ segment_count: 0, word_count: 0, last_audio_end_time: 0 }),
    get_ollama_models: () => [],
    api_get_transcript_config: () => null,
    set_language_preference: () => null,
    api_get_model_config: () => null,
    api_get_custom_openai_config: () => null,
    api_get_api_key: () => null,
    get_recording_preferences: () => ({ preferred_mic_device: null, preferred_system_device: null, use_microphone: null, capture_system_audio: null }),
    api_get_meetings: () => [{ id: 'm1', title: 'Standup', created_at: '2026-03-02T09:00:00Z', duration_seconds: 60, preview: null }],
  });
}

let toggle: () => void = () => {};
let finishSession: (id: string) => void = () => {};

function Probe() {
  const { handleRecordingToggle, meetings } = useSidebar();
  const { setCompletedMeetingId, setStatus } = useRecordingState();
  const location = useLocation();
  toggle = handleRecordingToggle;
  finishSession = (id) => {
    setCompletedMeetingId(id);
    setStatus('completed');
  };
  return (
    <div>
      <span data-testid="path">{location.pathname}</span>
      <span data-testid="meetings">{meetings.map((m) => m.title).join(',')}</span>
    </div>
  );
}

function mount(path: string) {
  render(
    <MemoryRouter initialEntries={[path]}>
      <RecordingStateProvider>
        <TranscriptProvider>
          <ConfigProvider>
            <SidebarProvider>
              <Probe />
            </SidebarProvider>
          </ConfigProvider>
        </TranscriptProvider>
      </RecordingStateProvider>
      <Toaster />
    </MemoryRouter>,
  );
}

beforeEach(() => {
  vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => {
  vi.useRealTimers();
});

describe('new-session toggle', () => {
  it('elsewhere, asks the home page to start on arrival and goes there', async () => {
    host();
    mount('/settings');
    await waitFor(() => expect(screen.getByTestId('meetings').textContent).toBe('Standup'));
    act(() => toggle());
    expect(sessionStorage.getItem('autoStartRecording')).toBe('true');
    expect(screen.getByTestId('path').textContent).toBe('/');
  });

  it('on the home page, starts through the in-page event and leaves the key alone', async () => {
    host();
    mount('/');
    const heard = vi.fn();
    window.addEventListener('start-recording-from-sidebar', heard);
    act(() => toggle());
    window.removeEventListener('start-recording-from-sidebar', heard);
    expect(heard).toHaveBeenCalledTimes(1);
    expect(sessionStorage.getItem('autoStartRecording')).toBeNull();
  });

  it('with a finished session waiting, goes home and says so instead of starting', async () => {
    host();
    mount('/notes');
    act(() => finishSession('m1'));
    const heard = vi.fn();
    window.addEventListener('start-recording-from-sidebar', heard);
    act(() => toggle());
    window.removeEventListener('start-recording-from-sidebar', heard);
    expect(screen.getByTestId('path').textContent).toBe('/');
    expect(heard).not.toHaveBeenCalled();
    expect(sessionStorage.getItem('autoStartRecording')).toBeNull();
    expect(await screen.findByText('Generate or discard the last session first')).toBeTruthy();
    expect(screen.getByText('Its Session complete card is on Home.')).toBeTruthy();
  });
});
