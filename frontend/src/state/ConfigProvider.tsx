// Configuration holder. Contract: loads the user's configuration at mount
// (notes model, speech model, API keys, capture choice, language, local
// model server listing), follows the in-page "model-config-updated" event,
// and offers the setters and operations below. Every read fails softly (the
// field keeps its default); only `saveSelectedDevices` and
// `updateNotificationSettings` pass failures on. API keys are held in memory
// only: never logged, never put in web storage. Read it with `useConfig()`.

import { createContext, useCallback, useContext, useEffect, useMemo, useRef, useState, type Dispatch, type ReactNode, type SetStateAction } from 'react';
import { errorText, invoke } from '@/bridge';
import { useBackendEvent } from '@/bridge/useBackendEvent';
import { localStore } from '@/lib/storage';
import { LOCAL_KEYS } from '@/lib/storageKeys';
import { sessionStateStrings } from '@/strings/sessionState';
import { configService } from './configService';
import type { ApiKeyProvider, ModelConfig, ProviderApiKeys, RecordingPreferences, SelectedDevices, StorageLocations, TranscriptModelConfig } from './types';

export const DEFAULT_MODEL_CONFIG: ModelConfig = { provider: 'builtin-ai', model: 'qwen3.5:2b', whisperModel: 'large-v3', ollamaEndpoint: null };
export const DEFAULT_TRANSCRIPT_MODEL_CONFIG: TranscriptModelConfig = { provider: 'parakeet', model: 'parakeet-tdt-0.6b-v3-int8', apiKey: null };
export const API_KEY_PROVIDERS: readonly ApiKeyProvider[] = ['claude', 'groq', 'openai', 'openrouter', 'nearai'];
const NO_KEYS: ProviderApiKeys = { claude: null, groq: null, openai: null, openrouter: null, nearai: null };

export interface OllamaModel {
  name: string;
  id?: string;
  size?: string | number;
  modified?: string;
}

/** Model names offered per notes provider. */
export function modelOptionsFor(models: OllamaModel[]): Record<string, string[]> {
  return {
    ollama: models.map((m) => m.name),
    claude: ['claude-3-5-sonnet-latest'],
    groq: ['llama-3.3-70b-versatile'],
    openai: ['gpt-4', 'gpt-4-turbo', 'gpt-3.5-turbo'],
    openrouter: [],
    'builtin-ai': [],
    'custom-openai': [],
    nearai: [],
  };
}

/** The stored capture preferences as the front end's choice (null flags mean on). */
export function devicesFromPreferences(p: RecordingPreferences): SelectedDevices {
  return {
    micDevice: p.preferred_mic_device ?? null,
    systemDevice: p.preferred_system_device ?? null,
    useMicrophone: p.use_microphone ?? true,
    captureSystemAudio: p.capture_system_audio ?? true,
  };
}

function rememberModel(provider: string, model: string) {
  let map: Record<string, string> = {};
  try {
    const parsed: unknown = JSON.parse(localStore.get(LOCAL_KEYS.providerModelMap) ?? '{}');
    if (parsed && typeof parsed === 'object' && !Array.isArray(parsed)) map = parsed as Record<string, string>;
  } catch {
    /* a damaged map starts afresh */
  }
  map[provider] = model;
  localStore.set(LOCAL_KEYS.providerModelMap, JSON.stringify(map));
}

export type NotificationSettings = Record<string, unknown>;

export interface ConfigValue {
  modelConfig: ModelConfig;
  setModelConfig: Dispatch<SetStateAction<ModelConfig>>;
  isModelConfigLoading: boolean;
  transcriptModelConfig: TranscriptModelConfig;
  setTranscriptModelConfig: Dispatch<SetStateAction<TranscriptModelConfig>>;
  providerApiKeys: ProviderApiKeys;
  /** The stored keys have been read (until then every key reads as absent). */
  providerApiKeysLoaded: boolean;
  updateProviderApiKey(provider: ApiKeyProvider, key: string | null): void;
  selectedDevices: SelectedDevices;
  setSelectedDevices: Dispatch<SetStateAction<SelectedDevices>>;
  saveSelectedDevices(devices: SelectedDevices): Promise<void>;
  selectedLanguage: string;
  setSelectedLanguage(code: string): void;
  showConfidenceIndicator: boolean;
  toggleConfidenceIndicator(on: boolean): void;
  models: OllamaModel[];
  setModels: Dispatch<SetStateAction<OllamaModel[]>>;
  modelOptions: Record<string, string[]>;
  error: string;
  setError: Dispatch<SetStateAction<string>>;
  notificationSettings: NotificationSettings | null;
  updateNotificationSettings(settings: NotificationSettings): Promise<void>;
  storageLocations: StorageLocations | null;
  isLoadingPreferences: boolean;
  loadPreferences(): Promise<void>;
}

export const ConfigContext = createContext<ConfigValue | null>(null);

export function ConfigProvider({ children }: { children: ReactNode }) {
  const [modelConfig, setModelConfig] = useState<ModelConfig>(DEFAULT_MODEL_CONFIG);
  const [isModelConfigLoading, setIsModelConfigLoading] = useState(true);
  const [transcriptModelConfig, setTranscriptModelConfig] = useState<TranscriptModelConfig>(DEFAULT_TRANSCRIPT_MODEL_CONFIG);
  const [providerApiKeys, setProviderApiKeys] = useState<ProviderApiKeys>(NO_KEYS);
  const [providerApiKeysLoaded, setProviderApiKeysLoaded] = useState(false);
  const [selectedDevices, setSelectedDevices] = useState<SelectedDevices>({ micDevice: null, systemDevice: null });
  const [selectedLanguage, setLanguageState] = useState<string>(() => localStore.get(LOCAL_KEYS.primaryLanguage) ?? 'auto');
  const [showConfidenceIndicator, setConfidence] = useState<boolean>(() => {
    const stored = localStore.get(LOCAL_KEYS.showConfidenceIndicator);
    return stored === null || stored === 'true';
  });
  const [models, setModels] = useState<OllamaModel[]>([]);
  const [error, setError] = useState('');
  const [notificationSettings, setNotificationSettings] = useState<NotificationSettings | null>(null);
  const [storageLocations, setStorageLocations] = useState<StorageLocations | null>(null);
  const [isLoadingPreferences, setIsLoadingPreferences] = useState(false);
  const alive = useRef(true);
  const preferencesLoaded = useRef(false);
  const preferencesLoading = useRef(false);

  const ollamaEndpoint = modelConfig.ollamaEndpoint ?? null;

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  // Local model server listing, again whenever its address changes.
  useEffect(() => {
    let current = true;
    invoke<OllamaModel[]>('get_ollama_models', { endpoint: ollamaEndpoint }).then(
      (list) => {
        if (!current) return;
        setModels(Array.isArray(list) ? list : []);
        setError('');
      },
      (e) => {
        if (current) setError(errorText(e) || sessionStateStrings.ollamaModelsFailed);
      },
    );
    return () => {
      current = false;
    };
  }, [ollamaEndpoint]);

  useEffect(() => {
    const live = () => alive.current;

    configService.getTranscriptConfig().then(
      (c) => {
        if (!live() || !c) return;
        setTranscriptModelConfig({
          provider: c.provider === 'localWhisper' ? 'localWhisper' : (c.provider as TranscriptModelConfig['provider']) || 'parakeet',
          model: c.model || DEFAULT_TRANSCRIPT_MODEL_CONFIG.model,
          apiKey: c.apiKey ?? null,
        });
      },
      (e) => console.error('[config] could not read the speech model', e),
    );

    invoke('set_language_preference', { language: localStore.get(LOCAL_KEYS.primaryLanguage) ?? 'auto' }).catch((e) =>
      console.error('[config] could not set the language', e),
    );

    const loadModelConfig = async () => {
      try {
        const stored = await configService.getModelConfig();
        if (!stored?.provider) return;
        const provider = stored.provider;
        if (provider === 'custom-openai') {
          let custom = null;
          try {
            custom = await configService.getCustomOpenAIConfig();
          } catch (e) {
            console.error('[config] could not read the custom endpoint', e);
          }
          if (custom) {
            if (!live()) return;
            setModelConfig((current) => ({
              ...current,
              provider,
              model: custom.model || stored.model || current.model,
              whisperModel: stored.whisperModel || current.whisperModel,
              customOpenAIEndpoint: custom.endpoint,
              customOpenAIModel: custom.model,
              customOpenAIApiKey: custom.apiKey,
              maxTokens: custom.maxTokens,
              temperature: custom.temperature,
              topP: custom.topP,
            }));
            if (custom.model) rememberModel('custom-openai', custom.model);
            return;
          }
        }
        if (!live()) return;
        setModelConfig((current) => ({
          ...current,
          provider,
          model: stored.model || current.model,
          whisperModel: stored.whisperModel || current.whisperModel,
          ollamaEndpoint: stored.ollamaEndpoint ?? null,
        }));
        if (stored.model) rememberModel(provider, stored.model);
      } catch (e) {
        console.error('[config] could not read the notes model', e);
      } finally {
        if (live()) setIsModelConfigLoading(false);
      }
    };
    void loadModelConfig();

    Promise.all(
      API_KEY_PROVIDERS.map((provider) => invoke<string | null>('api_get_api_key', { provider }).catch(() => null)),
    ).then((keys) => {
      if (!live()) return;
      const next = { ...NO_KEYS };
      API_KEY_PROVIDERS.forEach((provider, i) => {
        next[provider] = typeof keys[i] === 'string' && keys[i] !== '' ? keys[i] : null;
      });
      setProviderApiKeys(next);
      setProviderApiKeysLoaded(true);
    });

    configService.getRecordingPreferences().then(
      (p) => {
        if (live() && p) setSelectedDevices(devicesFromPreferences(p));
      },
      (e) => console.error('[config] could not read the recording preferences', e),
    );
  }, []);

  useBackendEvent<ModelConfig>('model-config-updated', (next) => {
    if (!next) return;
    setModelConfig(next);
    if (next.apiKey && next.provider !== 'custom-openai' && (API_KEY_PROVIDERS as readonly string[]).includes(next.provider)) {
      const provider = next.provider as ApiKeyProvider;
      setProviderApiKeys((keys) => ({ ...keys, [provider]: next.apiKey ?? null }));
    }
  });

  const setSelectedLanguage = useCallback((code: string) => {
    setLanguageState(code);
    localStore.set(LOCAL_KEYS.primaryLanguage, code);
    invoke('set_language_preference', { language: code }).catch((e) => console.error('[config] could not set the language', e));
  }, []);

  const toggleConfidenceIndicator = useCallback((on: boolean) => {
    setConfidence(on);
    localStore.set(LOCAL_KEYS.showConfidenceIndicator, on ? 'true' : 'false');
  }, []);

  const updateProviderApiKey = useCallback((provider: ApiKeyProvider, key: string | null) => {
    setProviderApiKeys((keys) => ({ ...keys, [provider]: key }));
  }, []);

  const saveSelectedDevices = useCallback(async (devices: SelectedDevices) => {
    setSelectedDevices(devices);
    const stored = await configService.getRecordingPreferences().catch(() => null);
    const preferences: RecordingPreferences = {
      ...(stored ?? {}),
      preferred_mic_device: devices.micDevice ?? null,
      preferred_system_device: devices.systemDevice ?? null,
      use_microphone: devices.useMicrophone ?? true,
      capture_system_audio: devices.captureSystemAudio ?? true,
    };
    await invoke('set_recording_preferences', { preferences });
  }, []);

  const loadPreferences = useCallback(async () => {
    if (preferencesLoaded.current || preferencesLoading.current) return;
    preferencesLoading.current = true;
    setIsLoadingPreferences(true);
    try {
      try {
        const settings = await invoke<NotificationSettings | null>('get_notification_settings');
        if (alive.current) setNotificationSettings(settings ?? null);
      } catch (e) {
        console.error('[config] could not read the notification settings', e);
        if (alive.current) setNotificationSettings(null);
      }
      const [database, models] = await Promise.allSettled([
        invoke<string>('get_database_directory'),
        invoke<string>('whisper_get_models_directory'),
      ]);
      if (database.status === 'fulfilled' && models.status === 'fulfilled') {
        if (alive.current) setStorageLocations({ database: database.value, models: models.value });
        preferencesLoaded.current = true;
      }
    } finally {
      preferencesLoading.current = false;
      if (alive.current) setIsLoadingPreferences(false);
    }
  }, []);

  const updateNotificationSettings = useCallback(async (settings: NotificationSettings) => {
    try {
      await invoke('set_notification_settings', { settings });
    } catch (e) {
      console.error('[config] could not save the notification settings', e);
      throw e;
    }
    setNotificationSettings(settings);
  }, []);

  const modelOptions = useMemo(() => modelOptionsFor(models), [models]);

  const value = useMemo<ConfigValue>(
    () => ({
      modelConfig,
      setModelConfig,
      isModelConfigLoading,
      transcriptModelConfig,
      setTranscriptModelConfig,
      providerApiKeys,
      providerApiKeysLoaded,
      updateProviderApiKey,
      selectedDevices,
      setSelectedDevices,
      saveSelectedDevices,
      selectedLanguage,
      setSelectedLanguage,
      showConfidenceIndicator,
      toggleConfidenceIndicator,
      models,
      setModels,
      modelOptions,
      error,
      setError,
      notificationSettings,
      updateNotificationSettings,
      storageLocations,
      isLoadingPreferences,
      loadPreferences,
    }),
    [
      modelConfig,
      isModelConfigLoading,
      transcriptModelConfig,
      providerApiKeys,
      providerApiKeysLoaded,
      updateProviderApiKey,
      selectedDevices,
      saveSelectedDevices,
      selectedLanguage,
      setSelectedLanguage,
      showConfidenceIndicator,
      toggleConfidenceIndicator,
      models,
      modelOptions,
      error,
      notificationSettings,
      updateNotificationSettings,
      storageLocations,
      isLoadingPreferences,
      loadPreferences,
    ],
  );

  return <ConfigContext.Provider value={value}>{children}</ConfigContext.Provider>;
}

export function useConfig(): ConfigValue {
  const value = useContext(ConfigContext);
  if (!value) throw new Error('useConfig must be used within a ConfigProvider');
  return value;
}
