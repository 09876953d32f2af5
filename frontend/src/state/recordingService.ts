// The recording service: one shared instance wrapping the session commands.
// Contract: every method is one back-end command; results are passed through
// as the back end answers them. `startRecordingWithDevices` races the start
// against a 120 s limit and rejects with "Recording start timed out after 120s"
// when the limit wins (the back-end start itself keeps going).

import { invoke, listen } from '@/bridge';
import { sessionStateStrings } from '@/strings/sessionState';
import type { SelectedDevices } from './types';

export const RECORDING_START_TIMEOUT_MS = 120_000;

export interface BackendRecordingState {
  is_recording: boolean;
  is_paused: boolean;
  is_active: boolean;
  recording_duration: number | null;
  active_duration: number | null;
  total_pause_duration?: number | null;
  current_pause_duration?: number | null;
  microphone: string | null;
}

export interface RecordingStoppedPayload {
  meeting_name?: string | null;
}

export interface MicDevicePayload {
  device_name?: string;
}

export interface MicSwapFailedPayload {
  device_name?: string;
  error?: string;
}

type Off = () => void;

export const recordingService = {
  getRecordingState: () => invoke<BackendRecordingState>('get_recording_state'),
  getRecordingMeetingName: () => invoke<string | null>('get_recording_meeting_name'),
  setRecordingMeetingName: (name: string) => invoke<void>('set_recording_meeting_name', { name }),

  startRecordingWithDevices(devices: SelectedDevices, meetingName: string): Promise<void> {
    const command = invoke<void>('start_recording_with_devices_and_meeting', {
      micDeviceName: devices.micDevice ?? null,
      systemDeviceName: devices.systemDevice ?? null,
      meetingName,
      useMicrophone: devices.useMicrophone ?? null,
      captureSystemAudio: devices.captureSystemAudio ?? null,
    });
    let timer: ReturnType<typeof setTimeout> | undefined;
    const limit = new Promise<never>((_, reject) => {
      timer = setTimeout(() => reject(sessionStateStrings.startTimedOut), RECORDING_START_TIMEOUT_MS);
    });
    return Promise.race([command, limit]).finally(() => clearTimeout(timer));
  },

  onRecordingStarted: (fn: () => void): Promise<Off> => listen('recording-started', () => fn()),
  onRecordingStarting: (fn: () => void): Promise<Off> => listen('recording-starting', () => fn()),
  onRecordingStopped: (fn: (p: RecordingStoppedPayload) => void): Promise<Off> => listen('recording-stopped', fn),
  onRecordingPaused: (fn: () => void): Promise<Off> => listen('recording-paused', () => fn()),
  onRecordingResumed: (fn: () => void): Promise<Off> => listen('recording-resumed', () => fn()),
  onMicDeviceSwitched: (fn: (p: MicDevicePayload) => void): Promise<Off> => listen('mic-device-switched', fn),
  onMicUnavailable: (fn: () => void): Promise<Off> => listen('mic-unavailable', () => fn()),
  onMicSwapFailed: (fn: (p: MicSwapFailedPayload) => void): Promise<Off> => listen('mic-swap-failed', fn),
  onMicRecoveryExhausted: (fn: (p: MicDevicePayload) => void): Promise<Off> => listen('mic-recovery-exhausted', fn),
};
