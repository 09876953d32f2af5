// App-wide session and configuration state. Mounted once by the shell around
// the application (not the first-run flow), outermost first:
// RecordingStateProvider > TranscriptProvider > ConfigProvider.

export {
  RecordingStateProvider,
  useRecordingState,
  isStartableStatus,
  RECORDING_POLL_MS,
  type SessionStatus,
  type RecordingState,
  type RecordingStateValue,
} from './RecordingStateProvider';
export { TranscriptProvider, useTranscripts, type TranscriptValue } from './TranscriptProvider';
export { ConfigProvider, useConfig, DEFAULT_MODEL_CONFIG, DEFAULT_TRANSCRIPT_MODEL_CONFIG, type ConfigValue } from './ConfigProvider';
export {
  useCaptureSources,
  canStart,
  stripDeviceSuffix,
  inputValue,
  outputValue,
  NO_SOURCE_TEXT,
  type AudioSource,
  type CaptureSources,
} from './useCaptureSources';
export { recordingService, RECORDING_START_TIMEOUT_MS, type BackendRecordingState } from './recordingService';
export { configService } from './configService';
export { participantNotice } from './participantNotice';
export * from './types';
