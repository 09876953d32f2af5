// The configuration service: one shared instance, one read command per method,
// results passed through as the back end answers them.

import { invoke } from '@/bridge';
import type { CustomOpenAIConfig, ModelConfig, RecordingPreferences, TranscriptModelConfig } from './types';

export const configService = {
  getTranscriptConfig: () => invoke<Partial<TranscriptModelConfig> | null>('api_get_transcript_config'),
  getModelConfig: () => invoke<Partial<ModelConfig> | null>('api_get_model_config'),
  getRecordingPreferences: () => invoke<RecordingPreferences>('get_recording_preferences'),
  getCustomOpenAIConfig: () => invoke<CustomOpenAIConfig | null>('api_get_custom_openai_config'),
};
