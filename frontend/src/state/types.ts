// Shapes shared by the session and configuration holders.

/** The capture choice. Device values carry " (input)" / " (output)"; null is the system default; an absent flag means on. */
export interface SelectedDevices {
  micDevice: string | null;
  systemDevice: string | null;
  useMicrophone?: boolean;
  captureSystemAudio?: boolean;
}

/** The stored recording preferences; fields the front end does not know pass through unchanged. */
export interface RecordingPreferences {
  preferred_mic_device: string | null;
  preferred_system_device: string | null;
  use_microphone: boolean | null;
  capture_system_audio: boolean | null;
  system_audio_backend?: string | null;
  [other: string]: unknown;
}

export interface AudioDevice {
  name: string;
  device_type: 'Input' | 'Output';
}

export interface SessionStats {
  segment_count: number;
  word_count: number;
  last_audio_end_time: number;
}

export const EMPTY_SESSION_STATS: SessionStats = { segment_count: 0, word_count: 0, last_audio_end_time: 0 };

export interface ModelConfig {
  provider: string;
  model: string;
  whisperModel: string;
  ollamaEndpoint?: string | null;
  apiKey?: string | null;
  customOpenAIEndpoint?: string;
  customOpenAIModel?: string;
  customOpenAIApiKey?: string | null;
  maxTokens?: number | null;
  temperature?: number | null;
  topP?: number | null;
}

export type TranscriptProviderId = 'parakeet' | 'localWhisper';

export interface TranscriptModelConfig {
  provider: TranscriptProviderId;
  model: string;
  apiKey: string | null;
}

export type ApiKeyProvider = 'claude' | 'groq' | 'openai' | 'openrouter' | 'nearai';
export type ProviderApiKeys = Record<ApiKeyProvider, string | null>;

export interface CustomOpenAIConfig {
  endpoint: string;
  apiKey: string | null;
  model: string;
  maxTokens: number | null;
  temperature: number | null;
  topP: number | null;
}

export interface StorageLocations {
  database: string;
  models: string;
}
