// Before every start: is a speech model ready for the configured engine, and
// if not, is one downloading?
import { invoke } from '@/bridge';
import { isDownloadingStatus } from './sessionLogic';

const ENGINES: Record<string, { init: string; hasReady: string; list: string }> = {
  localWhisper: { init: 'whisper_init', hasReady: 'whisper_has_available_models', list: 'whisper_get_available_models' },
  parakeet: { init: 'parakeet_init', hasReady: 'parakeet_has_available_models', list: 'parakeet_get_available_models' },
};

export type Readiness = 'ready' | 'downloading' | 'missing';

export async function checkModelReadiness(): Promise<Readiness> {
  let provider = 'parakeet';
  try {
    const config = await invoke<{ provider?: string } | null>('api_get_transcript_config');
    if (config?.provider) provider = config.provider;
  } catch {
    /* the default engine */
  }
  const engine = ENGINES[provider];
  if (!engine) return 'missing';
  let ready = false;
  try {
    await invoke(engine.init);
    ready = (await invoke<boolean>(engine.hasReady)) === true;
  } catch {
    ready = false;
  }
  if (ready) return 'ready';
  try {
    const models = await invoke<Array<{ status?: unknown }> | null>(engine.list);
    if ((models ?? []).some((m) => isDownloadingStatus(m?.status))) return 'downloading';
  } catch {
    /* counts as not downloading */
  }
  return 'missing';
}
