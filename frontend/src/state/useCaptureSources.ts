// The capture-source choice for a session. Contract: `inputs` lists the
// input devices; the stored choice is checked against the connected devices
// every 4 s and on window focus while no session records; a stored device
// that went away falls back to the system default in memory only (one
// warning notice per newly missing device) and comes back with the device.
// Changes are saved through `saveSelectedDevices`; a refresh never overrides
// a save still in flight.

import { useCallback, useEffect, useRef, useState } from 'react';
import { errorText, invoke } from '@/bridge';
import { sessionStateStrings as t } from '@/strings/sessionState';
import { notify } from '@/ui/toast';
import { useConfig } from './ConfigProvider';
import { configService } from './configService';
import { useRecordingState } from './RecordingStateProvider';
import type { AudioDevice, SelectedDevices } from './types';

export const CAPTURE_REFRESH_MS = 4_000;
export const NO_SOURCE_TEXT = t.noSourceToStart;

const SUFFIX = / \((input|output)\)$/;

/** The device's display name: its value without " (input)" / " (output)". */
export function stripDeviceSuffix(value: string): string {
  return value.replace(SUFFIX, '');
}

export const inputValue = (name: string) => `${name} (input)`;
export const outputValue = (name: string) => `${name} (output)`;

/** A session needs at least one source. */
export function canStart(devices: SelectedDevices): boolean {
  return !(devices.useMicrophone === false && devices.captureSystemAudio === false);
}

export type AudioSource = 'mic-only' | 'system';

interface Missing {
  mic: string | null;
  system: string | null;
}

export interface CaptureSources {
  inputs: string[];
  refresh(): Promise<void>;
  mic: string | null;
  audioSource: AudioSource;
  canStart: boolean;
  inputValue(name: string): string;
  selectMic(value: string | null): Promise<void>;
  setMicEnabled(on: boolean): Promise<void>;
  selectAudioSource(source: AudioSource): Promise<void>;
}

export function useCaptureSources(): CaptureSources {
  const { selectedDevices, setSelectedDevices, saveSelectedDevices } = useConfig();
  const { isRecording } = useRecordingState();
  const [inputs, setInputs] = useState<string[]>([]);
  const pendingSaves = useRef(0);
  const missing = useRef<Missing>({ mic: null, system: null });
  const selected = useRef(selectedDevices);
  selected.current = selectedDevices;
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  const refresh = useCallback(async () => {
    let devices: AudioDevice[];
    let prefs;
    try {
      [devices, prefs] = await Promise.all([invoke<AudioDevice[]>('get_audio_devices'), configService.getRecordingPreferences()]);
    } catch (error) {
      console.error('[capture] could not refresh the audio sources', error);
      return;
    }
    if (!alive.current) return;
    const list = Array.isArray(devices) ? devices : [];
    const inputNames = list.filter((d) => d.device_type === 'Input').map((d) => d.name);
    const outputNames = list.filter((d) => d.device_type === 'Output').map((d) => d.name);
    setInputs(inputNames);
    if (pendingSaves.current > 0 || !prefs) return;

    const useMicrophone = prefs.use_microphone ?? true;
    const captureSystemAudio = prefs.capture_system_audio ?? true;
    const preferredMic = prefs.preferred_mic_device ?? null;
    const preferredSystem = prefs.preferred_system_device ?? null;
    const micMissing =
      useMicrophone && preferredMic !== null && inputNames.length > 0 && !inputNames.some((n) => inputValue(n) === preferredMic);
    const systemMissing =
      captureSystemAudio &&
      preferredSystem !== null &&
      outputNames.length > 0 &&
      !outputNames.some((n) => outputValue(n) === preferredSystem);
    const nowMissing: Missing = { mic: micMissing ? preferredMic : null, system: systemMissing ? preferredSystem : null };
    if (nowMissing.mic && nowMissing.mic !== missing.current.mic) {
      notify.warning(t.deviceDisconnected(stripDeviceSuffix(nowMissing.mic)), { description: t.usingDefaultMicrophone });
    }
    if (nowMissing.system && nowMissing.system !== missing.current.system) {
      notify.warning(t.deviceDisconnected(stripDeviceSuffix(nowMissing.system)), { description: t.usingDefaultAudioDevice });
    }
    missing.current = nowMissing;

    const effective: SelectedDevices = {
      micDevice: micMissing ? null : preferredMic,
      systemDevice: systemMissing ? null : preferredSystem,
      useMicrophone,
      captureSystemAudio,
    };
    const current = selected.current;
    if (
      current.micDevice !== effective.micDevice ||
      current.systemDevice !== effective.systemDevice ||
      (current.useMicrophone ?? true) !== useMicrophone ||
      (current.captureSystemAudio ?? true) !== captureSystemAudio
    ) {
      setSelectedDevices(effective);
    }
  }, [setSelectedDevices]);

  useEffect(() => {
    if (isRecording) return;
    void refresh();
    const timer = setInterval(() => void refresh(), CAPTURE_REFRESH_MS);
    const onFocus = () => void refresh();
    window.addEventListener('focus', onFocus);
    return () => {
      clearInterval(timer);
      window.removeEventListener('focus', onFocus);
    };
  }, [isRecording, refresh]);

  const change = useCallback(
    async (apply: (d: SelectedDevices) => SelectedDevices) => {
      const base = selected.current;
      // A choice made while a device is away must not erase its preference.
      const restored: SelectedDevices = {
        ...base,
        micDevice: base.micDevice ?? missing.current.mic,
        systemDevice: base.systemDevice ?? missing.current.system,
      };
      const next = apply(restored);
      pendingSaves.current += 1;
      try {
        await saveSelectedDevices(next);
      } catch (error) {
        notify.error(t.saveSourcesFailed, { description: errorText(error) });
      } finally {
        pendingSaves.current -= 1;
        void refresh();
      }
    },
    [refresh, saveSelectedDevices],
  );

  const selectMic = useCallback(
    (value: string | null) =>
      change((d) => (value === 'none' ? { ...d, useMicrophone: false } : { ...d, micDevice: value, useMicrophone: true })),
    [change],
  );
  const setMicEnabled = useCallback((on: boolean) => change((d) => ({ ...d, useMicrophone: on })), [change]);
  const selectAudioSource = useCallback(
    (source: AudioSource) => change((d) => ({ ...d, captureSystemAudio: source === 'system' })),
    [change],
  );

  return {
    inputs,
    refresh,
    mic: selectedDevices.useMicrophone === false ? 'none' : selectedDevices.micDevice,
    audioSource: selectedDevices.captureSystemAudio === false ? 'mic-only' : 'system',
    canStart: canStart(selectedDevices),
    inputValue,
    selectMic,
    setMicEnabled,
    selectAudioSource,
  };
}
