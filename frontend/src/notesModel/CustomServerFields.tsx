// Fields of an OpenAI-compatible server, shown only for a configuration
// already stored with one (new ones cannot be chosen here).
import { useState } from 'react';
import { errorText, invoke } from '@/bridge';
import type { ModelConfig } from '@/state/types';
import { notesModelStrings as S } from '@/strings/notesModel';
import { notify } from '@/ui/toast';
import { ApiKeyField } from './ApiKeyField';

type Setter = (next: ModelConfig | ((c: ModelConfig) => ModelConfig)) => void;
const numberOrNull = (v: string) => (v.trim() === '' || Number.isNaN(Number(v)) ? null : Number(v));
const field = 'w-full rounded-md border px-2 py-1 text-sm';

export function CustomServerFields({ config, setConfig, savedKey }: { config: ModelConfig; setConfig: Setter; savedKey: string | null }) {
  const [advanced, setAdvanced] = useState(false);
  const [testing, setTesting] = useState(false);
  const endpoint = (config.customOpenAIEndpoint ?? '').trim();
  const model = (config.customOpenAIModel ?? '').trim();
  const set = (patch: Partial<ModelConfig>) => setConfig((c) => ({ ...c, ...patch }));

  const test = async () => {
    if (!endpoint || !model) {
      notify.error(S.needEndpointAndModel);
      return;
    }
    setTesting(true);
    try {
      const answer = await invoke<{ message?: string } | null>('api_test_custom_openai_connection', {
        endpoint,
        apiKey: (config.customOpenAIApiKey ?? '').trim() || null,
        model,
      });
      notify.success(answer?.message || S.connectionOk);
    } catch (e) {
      notify.error(errorText(e));
    } finally {
      setTesting(false);
    }
  };

  return (
    <div className="space-y-3 text-sm">
      <label className="block space-y-1">
        <span>{S.endpointUrl}</span>
        <input className={field} value={config.customOpenAIEndpoint ?? ''} placeholder={S.endpointPlaceholder} onChange={(e) => set({ customOpenAIEndpoint: e.target.value })} />
        <span className="block text-xs text-muted-foreground">{S.endpointHint}</span>
      </label>
      <label className="block space-y-1">
        <span>{S.modelName}</span>
        <input className={field} value={config.customOpenAIModel ?? ''} placeholder={S.modelNamePlaceholder} onChange={(e) => set({ customOpenAIModel: e.target.value })} />
        <span className="block text-xs text-muted-foreground">{S.modelNameHint}</span>
      </label>
      <ApiKeyField label={S.customKey} placeholder={S.customKeyHint} value={config.customOpenAIApiKey ?? null} savedKey={savedKey} onChange={(k) => set({ customOpenAIApiKey: k })} />
      <button type="button" className="text-xs font-medium text-primary" aria-expanded={advanced} onClick={() => setAdvanced((a) => !a)}>
        {S.advanced}
      </button>
      {advanced && (
        <div className="grid grid-cols-3 gap-2">
          <label className="space-y-1">
            <span>{S.maxTokens}</span>
            <input className={field} type="number" value={config.maxTokens ?? ''} placeholder={S.maxTokensPlaceholder} onChange={(e) => set({ maxTokens: numberOrNull(e.target.value) })} />
          </label>
          <label className="space-y-1">
            <span>{S.temperature}</span>
            <input className={field} type="number" step={0.1} value={config.temperature ?? ''} placeholder={S.temperaturePlaceholder} onChange={(e) => set({ temperature: numberOrNull(e.target.value) })} />
          </label>
          <label className="space-y-1">
            <span>{S.topP}</span>
            <input className={field} type="number" step={0.1} value={config.topP ?? ''} placeholder={S.topPPlaceholder} onChange={(e) => set({ topP: numberOrNull(e.target.value) })} />
          </label>
        </div>
      )}
      <button type="button" className="rounded-md border px-3 py-1 text-sm disabled:opacity-50" disabled={testing || !endpoint || !model} onClick={() => void test()}>
        {testing ? S.testing : S.testConnection}
      </button>
    </div>
  );
}
