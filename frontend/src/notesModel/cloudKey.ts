// The private cloud's API key reaches the back end only with a notes model
// configuration. A key given while another default is in use is stored with
// the private cloud, and that default is then put back (trying twice), so
// storing a key never changes which model writes notes by default.
import { invoke } from '@/bridge';
import type { ModelConfig } from '@/state/types';

/** Raised when the key is stored but the earlier default could not be put back. */
export class DefaultNotPutBack extends Error {}

const save = (c: Pick<ModelConfig, 'provider' | 'model' | 'whisperModel' | 'ollamaEndpoint'>, apiKey: string | null) =>
  invoke('api_save_model_config', {
    provider: c.provider,
    model: c.model,
    whisperModel: c.whisperModel,
    apiKey,
    ollamaEndpoint: c.ollamaEndpoint ?? null,
  });

export async function storePrivateCloudKey(key: string, model: string, fallbackWhisperModel: string): Promise<void> {
  const stored = await invoke<ModelConfig | null>('api_get_model_config');
  await save({ provider: 'nearai', model, whisperModel: stored?.whisperModel || fallbackWhisperModel, ollamaEndpoint: null }, key);
  if (!stored?.provider || (stored.provider === 'nearai' && stored.model === model)) return;
  try {
    await save(stored, null).catch(() => save(stored, null));
  } catch (error) {
    console.error('[notes model] the default notes model could not be put back', error);
    throw new DefaultNotPutBack();
  }
}
