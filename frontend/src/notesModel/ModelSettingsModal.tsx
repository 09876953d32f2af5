// The notes model chooser. Contract:
// - Edits the shared notes configuration (ConfigProvider's when present, else
//   `modelConfig`/`setModelConfig`) and hands the result to `onSave`; the
//   caller stores it (api_save_model_config, "model-config-updated").
// - Full form: destination "This device" (built-in models, downloaded,
//   cancelled and deleted here) or "Private cloud" (verified models). A
//   configuration stored with another provider keeps it until the user picks
//   one of the two. `modelOnly`: only the list of the current provider, and
//   saving leaves `providerModelMap` alone.
// - `layout` "dialog" bounds the list's height for use inside a dialog.
import { Suspense, lazy, useCallback, useContext, useEffect, useRef, useState, type ReactNode } from 'react';
import { errorText, invoke } from '@/bridge';
import { ConfigContext } from '@/state/ConfigProvider';
import type { ApiKeyProvider, CustomOpenAIConfig, ModelConfig } from '@/state/types';
import { notesModelStrings as S } from '@/strings/notesModel';
import { meetingStrings } from '@/strings/meeting';
import { notify } from '@/ui/toast';
import { DestinationChoice } from '@/notes/verificationView';
import { ApiKeyField } from './ApiKeyField';
import { BuiltinModelManager } from './BuiltinModelManager';
import { DefaultNotPutBack, storePrivateCloudKey } from './cloudKey';
import { CloudModelPicker } from './CloudModelPicker';
import { defaultCloudPick, readProviderModelMap, rememberProviderModel, type BuiltinModel, type CloudModel } from './logic';

export interface ModelSettingsModalProps {
  modelConfig?: ModelConfig;
  setModelConfig?: (next: ModelConfig | ((current: ModelConfig) => ModelConfig)) => void;
  onSave(config: ModelConfig): void | Promise<void>;
  /** Skip reading the stored configuration at mount (the caller's is current). */
  skipInitialFetch?: boolean;
  layout?: 'inline' | 'dialog';
  saveLabel?: string;
  title?: string;
  titleIcon?: ReactNode;
  modelOnly?: boolean;
  /** Put the cursor in the private cloud's API key field at opening. */
  focusKey?: boolean;
}

const KEYED: readonly string[] = ['claude', 'groq', 'openai', 'openrouter'];
// Controls of providers that can only be stored from earlier versions: loaded when one is.
const KeyedProviderFields = lazy(() => import('./OtherProviders').then((m) => ({ default: m.KeyedProviderFields })));
const OllamaSettings = lazy(() => import('./OtherProviders').then((m) => ({ default: m.OllamaSettings })));
const CustomServerFields = lazy(() => import('./CustomServerFields').then((m) => ({ default: m.CustomServerFields })));

const FALLBACK_CONFIG: ModelConfig = { provider: 'builtin-ai', model: '', whisperModel: 'large-v3', ollamaEndpoint: null };

export function ModelSettingsModal({
  modelConfig: givenConfig,
  setModelConfig: givenSetter,
  onSave,
  skipInitialFetch = false,
  layout = 'inline',
  saveLabel = S.save,
  title,
  titleIcon,
  modelOnly = false,
  focusKey = false,
}: ModelSettingsModalProps) {
  const shared = useContext(ConfigContext);
  const config = shared?.modelConfig ?? givenConfig ?? FALLBACK_CONFIG;
  const setConfig = (shared?.setModelConfig ?? givenSetter ?? (() => {})) as (next: ModelConfig | ((c: ModelConfig) => ModelConfig)) => void;
  const configRef = useRef(config);
  configRef.current = config;

  const [cloudModels, setCloudModels] = useState<CloudModel[] | null>(null);
  const [cloudLoading, setCloudLoading] = useState(false);
  const [cloudError, setCloudError] = useState<string | null>(null);
  const [builtinModels, setBuiltinModels] = useState<BuiltinModel[] | null>(null);
  // Keys read from storage at opening, per provider; the custom server's apart.
  const [savedKeys, setSavedKeys] = useState<Record<string, string | null>>({});
  const [customSavedKey, setCustomSavedKey] = useState<string | null>(null);
  const [ollamaPending, setOllamaPending] = useState(false);
  const alive = useRef(true);

  useEffect(() => {
    alive.current = true;
    return () => {
      alive.current = false;
    };
  }, []);

  // First fetch: the stored configuration is the starting point.
  useEffect(() => {
    if (skipInitialFetch) return;
    (async () => {
      try {
        const stored = await invoke<ModelConfig | null>('api_get_model_config');
        if (!stored?.provider || !alive.current) return;
        let next: ModelConfig = { ...configRef.current, ...stored };
        if (stored.provider !== 'ollama' && !stored.apiKey) {
          const key = await invoke<string | null>('api_get_api_key', { provider: stored.provider }).catch(() => null);
          next = { ...next, apiKey: key ?? null };
        }
        next.ollamaEndpoint = stored.ollamaEndpoint ?? null;
        if (alive.current && next.apiKey) setSavedKeys((k) => ({ ...k, [stored.provider]: next.apiKey ?? null }));
        if (stored.provider === 'custom-openai') {
          const custom = await invoke<CustomOpenAIConfig | null>('api_get_custom_openai_config').catch((e) => {
            console.error('[notes model] could not read the custom server', e);
            return null;
          });
          if (custom) {
            if (alive.current) setCustomSavedKey(custom.apiKey ?? null);
            next = {
              ...next,
              customOpenAIEndpoint: custom.endpoint ?? '',
              customOpenAIModel: custom.model ?? '',
              customOpenAIApiKey: custom.apiKey ?? null,
              maxTokens: custom.maxTokens ?? null,
              temperature: custom.temperature ?? null,
              topP: custom.topP ?? null,
            };
          }
        }
        if (alive.current) setConfig(next);
      } catch (e) {
        console.error('[notes model] could not read the stored configuration', e);
      }
    })();
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [skipInitialFetch]);

  const loadCloud = useCallback(async (force: boolean) => {
    if (!force && cloudModels !== null) return;
    setCloudLoading(true);
    setCloudError(null);
    try {
      const answer = await invoke<CloudModel[]>('nearai_list_models');
      if (!alive.current) return;
      const models = Array.isArray(answer) ? answer : [];
      setCloudModels(models);
      const current = configRef.current;
      if (current.provider === 'nearai' && !models.some((m) => m.id === current.model)) {
        const pick = defaultCloudPick(models);
        setConfig((c) => ({ ...c, model: pick }));
      }
    } catch (e) {
      console.error('Error loading NEAR AI models:', e);
      if (alive.current) setCloudError(errorText(e));
    } finally {
      if (alive.current) setCloudLoading(false);
    }
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [cloudModels]);

  useEffect(() => {
    if (config.provider === 'nearai') void loadCloud(false);
    // eslint-disable-next-line react-hooks/exhaustive-deps
  }, [config.provider]);

  const switchProvider = async (provider: 'builtin-ai' | 'nearai') => {
    const current = configRef.current;
    if (current.provider === provider) return;
    shared?.setError('');
    if (current.provider && current.model) rememberProviderModel(current.provider, current.model);
    const map = readProviderModelMap();
    const known = provider === 'nearai' ? (cloudModels ?? []).map((m) => m.id) : (builtinModels ?? []).map((m) => m.name);
    const remembered = map[provider];
    const model = provider === 'nearai' && cloudModels ? (remembered && known.includes(remembered) ? remembered : defaultCloudPick(cloudModels)) : remembered && known.includes(remembered) ? remembered : (known[0] ?? (provider === 'builtin-ai' ? (remembered ?? '') : ''));
    setConfig((c) => ({ ...c, provider, model }));
    if (provider === 'builtin-ai' && builtinModels === null) {
      try {
        const list = await invoke<BuiltinModel[]>('builtin_ai_list_models');
        if (!alive.current) return;
        setBuiltinModels(Array.isArray(list) ? list : []);
        if (!model) {
          const first = (list ?? []).find((m) => m.status?.type === 'available');
          if (first) setConfig((c) => ({ ...c, model: first.name }));
        }
      } catch (e) {
        console.error('[notes model] could not list the built-in models', e);
        notify.error(S.loadLocalModelsFailed);
      }
    }
  };

  const selectModel = useCallback((model: string) => setConfig((c) => ({ ...c, model })), [setConfig]);

  const cloudListed = !!cloudModels?.some((m) => m.id === config.model);
  const storedCloudKey = shared?.providerApiKeys?.nearai || savedKeys.nearai || null;
  // Only a key typed in this dialog is stored; the configuration may carry the saved one.
  const cloudKeyTyped = useRef(false);
  const key = (config.apiKey ?? '').trim();
  const disabled =
    (config.provider === 'nearai' && !cloudListed) ||
    (KEYED.includes(config.provider) && !key) ||
    (config.provider === 'ollama' && ollamaPending) ||
    (config.provider === 'custom-openai' && (!(config.customOpenAIEndpoint ?? '').trim() || !(config.customOpenAIModel ?? '').trim()));

  const save = async () => {
    const c = configRef.current;
    if (c.provider === 'custom-openai') {
      try {
        await invoke('api_save_custom_openai_config', {
          endpoint: (c.customOpenAIEndpoint ?? '').trim(),
          apiKey: (c.customOpenAIApiKey ?? '').trim() || null,
          model: (c.customOpenAIModel ?? '').trim(),
          maxTokens: typeof c.maxTokens === 'number' ? Math.trunc(c.maxTokens) : null,
          temperature: typeof c.temperature === 'number' ? c.temperature : null,
          topP: typeof c.topP === 'number' ? c.topP : null,
        });
      } catch (e) {
        console.error('[notes model] custom server save failed', e);
        notify.error(S.customSaveFailed, { description: errorText(e) });
        return;
      }
      setCustomSavedKey((c.customOpenAIApiKey ?? '').trim() || null);
    }
    const custom = c.provider === 'custom-openai';
    const next: ModelConfig = {
      ...c,
      model: custom ? (c.customOpenAIModel ?? '').trim() : c.model,
      apiKey: (c.apiKey ?? '').trim() || null,
      ollamaEndpoint: c.provider === 'ollama' ? (c.ollamaEndpoint ?? '').trim() || null : c.ollamaEndpoint,
      customOpenAIEndpoint: custom ? c.customOpenAIEndpoint : undefined,
      customOpenAIModel: custom ? c.customOpenAIModel : undefined,
      customOpenAIApiKey: custom ? c.customOpenAIApiKey : null,
      maxTokens: custom ? c.maxTokens : null,
      temperature: custom ? c.temperature : null,
      topP: custom ? c.topP : null,
    };
    // In model-only form the caller stores no key: a new private cloud key is stored here.
    if (modelOnly && next.provider === 'nearai' && cloudKeyTyped.current && next.apiKey && next.apiKey !== storedCloudKey) {
      try {
        await storePrivateCloudKey(next.apiKey, next.model, next.whisperModel);
      } catch (e) {
        if (!(e instanceof DefaultNotPutBack)) {
          notify.error(S.cloudKeySaveFailed, { description: errorText(e) });
          return;
        }
        notify.error(meetingStrings.defaultChanged, { description: meetingStrings.defaultChangedDescription });
      }
      if (!alive.current) return;
    }
    setConfig(next);
    if (!modelOnly) rememberProviderModel(next.provider, next.model);
    if (next.apiKey && !custom && (['claude', 'groq', 'openai', 'openrouter', 'nearai'] as string[]).includes(next.provider)) {
      shared?.updateProviderApiKey(next.provider as ApiKeyProvider, next.apiKey);
      setSavedKeys((k) => ({ ...k, [next.provider]: next.apiKey ?? null }));
    }
    await onSave(next);
  };

  const builtin = <BuiltinModelManager selected={config.provider === 'builtin-ai' ? config.model : ''} onSelect={selectModel} layout={layout} />;
  const cloud = (
    <>
      {cloudError ? (
        <div role="alert" className="space-y-2 text-sm">
          <p>{S.cloudUnreachable}</p>
          <button type="button" className="font-medium text-primary" disabled={cloudLoading} onClick={() => void loadCloud(true)}>
            {S.tryAgain}
          </button>
        </div>
      ) : (
        <CloudModelPicker models={cloudModels ?? []} loading={cloudLoading} selected={config.model} onSelect={selectModel} />
      )}
      <ApiKeyField
        label={S.apiKey}
        placeholder={S.apiKeyPlaceholder}
        value={config.apiKey ?? null}
        savedKey={storedCloudKey}
        onChange={(apiKey) => {
          if (apiKey !== storedCloudKey) cloudKeyTyped.current = true;
          setConfig((c) => ({ ...c, apiKey }));
        }}
        autoFocus={focusKey}
      />
    </>
  );

  return (
    <div className="space-y-4">
      {title && (
        <h2 className="flex items-center gap-2 text-base font-semibold">
          {titleIcon}
          {title}
        </h2>
      )}
      {modelOnly ? (
        config.provider === 'builtin-ai' ? builtin : config.provider === 'nearai' ? cloud : null
      ) : (
        <>
          <DestinationChoice
            value={config.provider === 'builtin-ai' ? 'local' : config.provider === 'nearai' ? 'cloud' : null}
            onChange={(d) => void switchProvider(d === 'local' ? 'builtin-ai' : 'nearai')}
            cloudModel={config.provider === 'nearai' && cloudListed ? config.model : null}
            cloudUnreachable={!!cloudError}
            localModel={config.provider === 'builtin-ai' ? config.model : ''}
            localManager={config.provider === 'builtin-ai' ? builtin : undefined}
          />
          {config.provider === 'nearai' && cloud}
          <Suspense fallback={null}>
            {KEYED.includes(config.provider) && (
              <KeyedProviderFields
                key={config.provider}
                config={config}
                setConfig={setConfig}
                savedKey={shared?.providerApiKeys?.[config.provider as ApiKeyProvider] || savedKeys[config.provider] || null}
              />
            )}
            {config.provider === 'ollama' && <OllamaSettings config={config} setConfig={setConfig} onPendingChange={setOllamaPending} />}
            {config.provider === 'custom-openai' && <CustomServerFields config={config} setConfig={setConfig} savedKey={customSavedKey} />}
          </Suspense>
        </>
      )}
      <div className="flex justify-end">
        <button type="button" className="rounded-md bg-primary px-4 py-1.5 text-sm text-primary-foreground disabled:opacity-50" disabled={disabled} onClick={() => void save()}>
          {saveLabel}
        </button>
      </div>
    </div>
  );
}
