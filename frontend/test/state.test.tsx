import { act, render, renderHook } from '@testing-library/react';
import type { ReactNode } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { emit } from '@/bridge';
import {
  ConfigProvider,
  RecordingStateProvider,
  TranscriptProvider,
  canStart,
  isStartableStatus,
  recordingService,
  stripDeviceSuffix,
  useCaptureSources,
  useConfig,
  useRecordingState,
  useTranscripts,
  type SessionStatus,
} from '@/state';
import { notify } from '@/ui/toast';
import { installHost } from './fakeHost';
import { Mic } from 'lucide-react';

const idle = { is_recording: false, is_paused: false, is_active: false, recording_duration: null, active_duration: null, microphone: null };
const live = (seconds: number) => ({ ...idle, is_recording: true, is_active: true, recording_duration: seconds, active_duration: seconds });

const basePrefs = {
  preferred_mic_device: null,
  preferred_system_device: null,
  use_microphone: null,
  capture_system_audio: null,
  system_audio_backend: 'coreaudio',
};

/** Every command the three holders call at mount, with sound defaults; the test overrides some. */
function host(over: Record<string, (args: Record<string, unknown>) => unknown> = {}) {
  return installHost({
    get_recording_state: () => idle,
    get_recording_meeting_name: () => null,
    confidential_get_session_stats: () => ({ segment_count: 0, word_count: 0, last_audio_end_time: 0 }),
    get_ollama_models: () => [],
    api_get_transcript_config: () => null,
    set_language_preference: () => null,
    api_get_model_config: () => null,
    api_get_custom_openai_config: () => null,
    api_get_api_key: () => '',
    get_recording_preferences: () => basePrefs,
    set_recording_preferences: () => null,
    get_audio_devices: () => [],
    ...over,
  });
}

const Providers = ({ children }: { children: ReactNode }) => (
  <RecordingStateProvider>
    <TranscriptProvider>
      <ConfigProvider>{children}</ConfigProvider>
    </TranscriptProvider>
  </RecordingStateProvider>
);

/** Moves the clock in small steps, letting React render between them as it would in a page. */
async function flush(ms = 0) {
  let left = ms;
  do {
    const step = Math.min(left, 250);
    await act(async () => {
      await vi.advanceTimersByTimeAsync(step);
    });
    left -= step;
  } while (left > 0);
}

beforeEach(() => {
  vi.useFakeTimers();
});
afterEach(() => {
  vi.useRealTimers();
});

describe('accessors outside their holders', () => {
  it.each([
    [useRecordingState, 'useRecordingState must be used within a RecordingStateProvider'],
    [useTranscripts, 'useTranscripts must be used within a TranscriptProvider'],
    [useConfig, 'useConfig must be used within a ConfigProvider'],
  ] as const)('%o throws its message', (hook, message) => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    expect(() => renderHook(() => hook())).toThrow(message);
  });
});

describe('session status', () => {
  it.each<[SessionStatus, boolean]>([
    ['idle', true],
    ['error', true],
    ['starting', false],
    ['recording', false],
    ['stopping', false],
    ['processing', false],
    ['saving', false],
    ['completed', false],
  ])('%s startable: %s', (status, startable) => {
    expect(isStartableStatus(status)).toBe(startable);
  });

  it.each<[string, SessionStatus | null, string[], SessionStatus]>([
    ['a late starting after started keeps recording', null, ['recording-started', 'recording-starting'], 'recording'],
    ['starting from idle', null, ['recording-starting'], 'starting'],
    ['stopped while saving keeps saving', 'saving', ['recording-stopped'], 'saving'],
    ['stopped while processing keeps processing', 'processing', ['recording-stopped'], 'processing'],
    ['stopped while recording becomes stopping', null, ['recording-started', 'recording-stopped'], 'stopping'],
  ])('%s', async (_name, preset, events, expected) => {
    host();
    const { result } = renderHook(() => useRecordingState(), { wrapper: Providers });
    await flush();
    if (preset) act(() => result.current.setStatus(preset));
    for (const e of events) act(() => emit(e, null));
    expect(result.current.status).toBe(expected);
  });

  it('polls every 500 ms only between started and stopped, and clears the session on stop', async () => {
    let seconds = 0;
    const fake = host({ get_recording_state: () => (seconds > 0 ? live(seconds) : idle) });
    const { result } = renderHook(() => useRecordingState(), { wrapper: Providers });
    await flush();
    expect(fake.callsOf('get_recording_state')).toHaveLength(1);
    await flush(2_000);
    expect(fake.callsOf('get_recording_state')).toHaveLength(1);

    seconds = 3;
    act(() => emit('recording-started', null));
    expect(result.current).toMatchObject({ isRecording: true, isActive: true, isPaused: false, status: 'recording' });
    await flush(1_600);
    expect(fake.callsOf('get_recording_state')).toHaveLength(4);
    expect(result.current.activeDuration).toBe(3);

    act(() => emit('recording-paused', null));
    expect(result.current).toMatchObject({ isPaused: true, isActive: false });
    act(() => emit('recording-resumed', null));
    expect(result.current).toMatchObject({ isPaused: false, isActive: true });

    act(() => emit('recording-stopped', { meeting_name: 'x' }));
    expect(result.current).toMatchObject({ isRecording: false, recordingDuration: null, activeDuration: null, isStopping: true });
    await flush(3_000);
    expect(fake.callsOf('get_recording_state')).toHaveLength(4);
  });

  it('keeps the clock moving when the page loads during a session', async () => {
    const fake = host({ get_recording_state: () => live(42) });
    const { result } = renderHook(() => useRecordingState(), { wrapper: Providers });
    await flush();
    expect(result.current).toMatchObject({ isRecording: true, activeDuration: 42, status: 'idle' });
    await flush(1_000);
    expect(fake.callsOf('get_recording_state')).toHaveLength(3);
  });

  it('stops polling when the holder goes away', async () => {
    const fake = host({ get_recording_state: () => live(1) });
    const { unmount } = renderHook(() => useRecordingState(), { wrapper: Providers });
    await flush(600);
    const before = fake.callsOf('get_recording_state').length;
    unmount();
    await flush(2_000);
    expect(fake.callsOf('get_recording_state')).toHaveLength(before);
  });

  it('raises the recovery notices, the recording-only ones only while recording', async () => {
    host();
    const info = vi.spyOn(notify, 'info').mockReturnValue('n');
    const error = vi.spyOn(notify, 'error').mockReturnValue('n');
    renderHook(() => useRecordingState(), { wrapper: Providers });
    await flush();
    act(() => emit('mic-swap-failed', { device_name: 'USB', error: 'gone' }));
    act(() => emit('mic-recovery-exhausted', { device_name: 'USB' }));
    expect(error).not.toHaveBeenCalled();
    act(() => emit('mic-device-switched', { device_name: 'Built-in' }));
    expect(info).toHaveBeenCalledWith('Microphone switched to Built-in', expect.objectContaining({ description: 'For this session only.', duration: 6_000 }));
    expect((info.mock.calls[0][1] as { icon: { type: unknown } }).icon.type).toBe(Mic);
    act(() => emit('mic-unavailable', null));
    act(() => emit('recording-started', null));
    act(() => emit('mic-swap-failed', { device_name: 'USB', error: 'gone' }));
    act(() => emit('mic-recovery-exhausted', { device_name: 'USB' }));
    expect(error.mock.calls).toEqual([
      ['No microphone available — listening to system audio only.', { duration: 8_000 }],
      ['Microphone fallback failed for USB: gone', { duration: 8_000 }],
      [
        "Microphone 'USB' could not be recovered — recording continues without a microphone. Stop and restart to fix.",
        { duration: 10_000 },
      ],
    ]);
  });
});

describe('recording service', () => {
  it('gives up on a start that neither succeeds nor fails within 120 s, and sends the device choice', async () => {
    const fake = installHost({ start_recording_with_devices_and_meeting: () => new Promise(() => {}) });
    const start = recordingService.startRecordingWithDevices({ micDevice: 'USB (input)', systemDevice: null, useMicrophone: true }, 'Standup');
    const outcome = start.then(
      () => 'resolved',
      (e) => e,
    );
    await vi.advanceTimersByTimeAsync(119_999);
    await vi.advanceTimersByTimeAsync(1);
    expect(await outcome).toBe('Recording start timed out after 120s');
    expect(fake.callsOf('start_recording_with_devices_and_meeting')).toEqual([
      { micDeviceName: 'USB (input)', systemDeviceName: null, meetingName: 'Standup', useMicrophone: true, captureSystemAudio: null },
    ]);
  });

  it('passes a quick failure through and leaves no timer behind', async () => {
    installHost({
      start_recording_with_devices_and_meeting: () => {
        throw 'Recording already in progress';
      },
    });
    await expect(recordingService.startRecordingWithDevices({ micDevice: null, systemDevice: null }, 'x')).rejects.toBe(
      'Recording already in progress',
    );
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe('live session record', () => {
  it('takes the counts and the title, and drops a late read after the session ended', async () => {
    let answerStats: (v: unknown) => void = () => {};
    host({
      get_recording_state: () => idle,
      confidential_get_session_stats: () => new Promise((r) => (answerStats = r)),
      get_recording_meeting_name: () => 'Design review',
    });
    const { result } = renderHook(() => ({ t: useTranscripts(), r: useRecordingState() }), { wrapper: Providers });
    await flush();
    expect(result.current.t.meetingTitle).toBe('+ New Session');
    act(() => emit('recording-started', null));
    await flush();
    expect(result.current.t.meetingTitle).toBe('Design review');
    act(() => emit('session-progress', { segment_count: 2, word_count: 17, last_audio_end_time: 4.5 }));
    act(() => emit('speech-processing', true));
    expect(result.current.t).toMatchObject({ sessionStats: { segment_count: 2, word_count: 17 }, processing: true });
    act(() => emit('recording-stopped', {}));
    answerStats({ segment_count: 99, word_count: 999, last_audio_end_time: 1 });
    await flush();
    expect(result.current.t.sessionStats.word_count).toBe(17);
    act(() => result.current.t.clearTranscripts());
    expect(result.current.t).toMatchObject({ sessionStats: { segment_count: 0, word_count: 0, last_audio_end_time: 0 }, processing: false });
  });
});

describe('configuration', () => {
  it('starts from the defaults and the stored language, and tells the back end the language', async () => {
    localStorage.setItem('primaryLanguage', 'de');
    localStorage.setItem('showConfidenceIndicator', 'no');
    const fake = host();
    const { result } = renderHook(() => useConfig(), { wrapper: Providers });
    expect(result.current.isModelConfigLoading).toBe(true);
    await flush();
    expect(result.current).toMatchObject({
      modelConfig: { provider: 'builtin-ai', model: 'qwen3.5:2b', whisperModel: 'large-v3', ollamaEndpoint: null },
      transcriptModelConfig: { provider: 'parakeet', model: 'parakeet-tdt-0.6b-v3-int8', apiKey: null },
      providerApiKeys: { claude: null, groq: null, openai: null, openrouter: null, nearai: null },
      selectedDevices: { micDevice: null, systemDevice: null, useMicrophone: true, captureSystemAudio: true },
      selectedLanguage: 'de',
      showConfidenceIndicator: false,
      isModelConfigLoading: false,
    });
    expect(fake.callsOf('set_language_preference')).toEqual([{ language: 'de' }]);
    expect(result.current.modelOptions.openai).toEqual(['gpt-4', 'gpt-4-turbo', 'gpt-3.5-turbo']);
  });

  it('reads a custom endpoint configuration and remembers its model', async () => {
    host({
      api_get_model_config: () => ({ provider: 'custom-openai', model: 'm0', whisperModel: 'small' }),
      api_get_custom_openai_config: () => ({ endpoint: 'https://x', apiKey: null, model: 'm1', maxTokens: 5, temperature: 0.2, topP: null }),
    });
    const { result } = renderHook(() => useConfig(), { wrapper: Providers });
    await flush();
    expect(result.current.modelConfig).toMatchObject({ provider: 'custom-openai', model: 'm1', whisperModel: 'small', customOpenAIEndpoint: 'https://x', maxTokens: 5 });
    expect(JSON.parse(localStorage.getItem('providerModelMap')!)).toEqual({ 'custom-openai': 'm1' });
  });

  it('follows model-config-updated, keeping a key under its provider', async () => {
    host({ api_get_api_key: ({ provider }) => (provider === 'groq' ? 'gk' : null) });
    const { result } = renderHook(() => useConfig(), { wrapper: Providers });
    await flush();
    expect(result.current.providerApiKeys.groq).toBe('gk');
    act(() => emit('model-config-updated', { provider: 'nearai', model: 'big', whisperModel: 'large-v3', apiKey: 'nk' }));
    expect(result.current.modelConfig).toMatchObject({ provider: 'nearai', model: 'big' });
    expect(result.current.providerApiKeys.nearai).toBe('nk');
  });

  it('saves the capture choice over the stored preferences, keeping fields it does not know', async () => {
    const fake = host({ get_recording_preferences: () => ({ ...basePrefs, system_audio_backend: 'screencapturekit', extra: 7 }) });
    const { result } = renderHook(() => useConfig(), { wrapper: Providers });
    await flush();
    await act(() => result.current.saveSelectedDevices({ micDevice: 'USB (input)', systemDevice: null, captureSystemAudio: false }));
    expect(fake.callsOf('set_recording_preferences')).toEqual([
      {
        preferences: {
          preferred_mic_device: 'USB (input)',
          preferred_system_device: null,
          use_microphone: true,
          capture_system_audio: false,
          system_audio_backend: 'screencapturekit',
          extra: 7,
        },
      },
    ]);
  });

  it('loads the on-demand preferences once, and again after a failed half', async () => {
    let databaseFails = true;
    const fake = host({
      get_notification_settings: () => ({ consent: true }),
      get_database_directory: () => {
        if (databaseFails) throw 'no folder';
        return '/data';
      },
      whisper_get_models_directory: () => '/models',
    });
    const { result } = renderHook(() => useConfig(), { wrapper: Providers });
    await flush();
    await act(() => result.current.loadPreferences());
    expect(result.current.storageLocations).toBeNull();
    databaseFails = false;
    await act(() => Promise.all([result.current.loadPreferences(), result.current.loadPreferences()]));
    await act(() => result.current.loadPreferences());
    expect(result.current.storageLocations).toEqual({ database: '/data', models: '/models' });
    expect(result.current.notificationSettings).toEqual({ consent: true });
    expect(fake.callsOf('get_notification_settings')).toHaveLength(2);
    expect(result.current.isLoadingPreferences).toBe(false);
  });
});

describe('capture sources', () => {
  it.each([
    [{ useMicrophone: true, captureSystemAudio: true }, true],
    [{ useMicrophone: false }, true],
    [{ captureSystemAudio: false }, true],
    [{ useMicrophone: false, captureSystemAudio: false }, false],
  ])('canStart(%o) is %s', (flags, expected) => {
    expect(canStart({ micDevice: null, systemDevice: null, ...flags })).toBe(expected);
  });

  it.each([
    ['USB Mic (input)', 'USB Mic'],
    ['Speakers (output)', 'Speakers'],
    ['Mic (input) (input)', 'Mic (input)'],
    ['Plain', 'Plain'],
  ])('%s shows as %s', (value, name) => {
    expect(stripDeviceSuffix(value)).toBe(name);
  });

  it('falls back from a missing microphone with one notice, keeping the stored preference', async () => {
    const fake = host({
      get_recording_preferences: () => ({ ...basePrefs, preferred_mic_device: 'USB (input)' }),
      get_audio_devices: () => [
        { name: 'Built-in', device_type: 'Input' },
        { name: 'Speakers', device_type: 'Output' },
      ],
    });
    const warning = vi.spyOn(notify, 'warning').mockReturnValue('n');
    const { result } = renderHook(() => ({ c: useCaptureSources(), cfg: useConfig() }), { wrapper: Providers });
    await flush(12_000);
    expect(warning.mock.calls).toEqual([['USB disconnected', { description: 'Using the system default microphone.' }]]);
    expect(result.current.cfg.selectedDevices.micDevice).toBeNull();
    expect(result.current.c.inputs).toEqual(['Built-in']);
    expect(fake.callsOf('set_recording_preferences')).toEqual([]);
    expect(fake.callsOf('get_audio_devices').length).toBeGreaterThanOrEqual(4);

    // Turning system audio off while the device is away keeps it as the preference.
    await act(() => result.current.c.selectAudioSource('mic-only'));
    expect(fake.callsOf('set_recording_preferences')[0]).toMatchObject({
      preferences: { preferred_mic_device: 'USB (input)', capture_system_audio: false },
    });
  });

  it('reports nothing missing when there are no inputs at all', async () => {
    host({ get_recording_preferences: () => ({ ...basePrefs, preferred_mic_device: 'USB (input)' }) });
    const warning = vi.spyOn(notify, 'warning').mockReturnValue('n');
    const { result } = renderHook(() => ({ c: useCaptureSources(), cfg: useConfig() }), { wrapper: Providers });
    await flush(5_000);
    expect(warning).not.toHaveBeenCalled();
    expect(result.current.cfg.selectedDevices.micDevice).toBe('USB (input)');
  });

  it('turns both sources off into no startable choice', async () => {
    let stored: Record<string, unknown> = { ...basePrefs };
    host({
      get_recording_preferences: () => stored,
      set_recording_preferences: ({ preferences }) => {
        stored = preferences as Record<string, unknown>;
        return null;
      },
    });
    const { result } = renderHook(() => useCaptureSources(), { wrapper: Providers });
    await flush();
    await act(() => result.current.selectMic('none'));
    await act(() => result.current.selectAudioSource('mic-only'));
    await flush(4_000);
    expect(result.current).toMatchObject({ mic: 'none', audioSource: 'mic-only', canStart: false });
    expect(stored).toMatchObject({ use_microphone: false, capture_system_audio: false });
  });

  it('reports a failed save and goes back to the stored choice', async () => {
    host({
      set_recording_preferences: () => {
        throw 'disk full';
      },
    });
    const error = vi.spyOn(notify, 'error').mockReturnValue('n');
    const { result } = renderHook(() => useCaptureSources(), { wrapper: Providers });
    await flush();
    await act(() => result.current.selectMic('none'));
    await flush();
    expect(error).toHaveBeenCalledWith("Couldn't save your audio sources", { description: 'disk full' });
    expect(result.current.mic).toBeNull();
  });

  it('stops refreshing while a session records', async () => {
    const fake = host({ get_recording_state: () => live(1) });
    renderHook(() => useCaptureSources(), { wrapper: Providers });
    await flush();
    act(() => emit('recording-started', null));
    const before = fake.callsOf('get_audio_devices').length;
    await flush(9_000);
    expect(fake.callsOf('get_audio_devices')).toHaveLength(before);
  });
});

// Renders something so the module's JSX runtime is exercised the way pages use it.
it('mounts the three holders around a page', async () => {
  host();
  const Page = () => <span>{useTranscripts().meetingTitle}</span>;
  const { getByText } = render(
    <Providers>
      <Page />
    </Providers>,
  );
  await flush();
  expect(getByText('+ New Session')).toBeTruthy();
});
