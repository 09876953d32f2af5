import { act, fireEvent, render, screen, within } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { emit } from '@/bridge';
import { ModelSettingsModal } from '@/notesModel';
import { CloudModelPicker } from '@/notesModel/CloudModelPicker';
import { cloudModelDetails, contextSize, defaultCloudPick, formatSize, rememberedPick } from '@/notesModel/logic';
import type { ModelConfig } from '@/state/types';
import { notify } from '@/ui/toast';
import { installHost } from './fakeHost';

afterEach(() => localStorage.clear());

const cloud = [
  { id: 'small', displayName: 'Small', contextLength: 131072, inputPrice: 0.1, outputPrice: 0.4, suggestion: null },
  { id: 'rec', displayName: 'Rec', contextLength: 1048576, inputPrice: null, outputPrice: 1, suggestion: { label: 'Recommended', reason: 'Best notes' } },
];

function Harness(props: { initial: ModelConfig; onSave?: (c: ModelConfig) => void; modelOnly?: boolean }) {
  const [config, setConfig] = useState(props.initial);
  return (
    <>
      <output data-testid="config">{JSON.stringify(config)}</output>
      <ModelSettingsModal modelConfig={config} setModelConfig={setConfig} onSave={props.onSave ?? (() => {})} skipInitialFetch modelOnly={props.modelOnly} />
    </>
  );
}
const shown = () => JSON.parse(screen.getByTestId('config').textContent!) as ModelConfig;
const settle = () => act(async () => {});

describe('notes model rules', () => {
  it('picks the recommended model when the stored default is gone', () => {
    expect(defaultCloudPick(cloud, 'gone')).toBe('rec');
    expect(defaultCloudPick(cloud, 'small')).toBe('small');
    expect(defaultCloudPick([cloud[0]], null)).toBe('small');
    expect(defaultCloudPick([], null)).toBe('');
  });

  it.each([
    [131072, '128K'],
    [1048576, '1M'],
    [999_999, '977K'],
    [1_000_000, '1M'],
  ])('context %i reads %s', (n, text) => expect(contextSize(n)).toBe(text));

  it('shows prices only when both are known, and sizes with a non-breaking space', () => {
    expect(cloudModelDetails(cloud[0])).toBe('128K context · $0.10 in · $0.40 out per 1M tokens');
    expect(cloudModelDetails(cloud[1])).toBe('1M context');
    expect(formatSize(1536)).toBe('1.5\u00a0GB');
    expect(formatSize(812.4)).toBe('812\u00a0MB');
  });
});

describe('lists that change under the configured model', () => {
  it('take the model last chosen for the provider, and only when the list holds it', () => {
    localStorage.setItem('providerModelMap', JSON.stringify({ 'builtin-ai': 'b' }));
    expect(rememberedPick('builtin-ai', 'gone', ['a', 'b'])).toBe('b');
    expect(rememberedPick('builtin-ai', 'a', ['a', 'b'])).toBeNull();
    expect(rememberedPick('builtin-ai', 'gone', ['a'])).toBeNull();
    expect(rememberedPick('builtin-ai', 'gone', [])).toBeNull();
    expect(rememberedPick('claude', 'gone', ['b'])).toBeNull();
  });

  it('open the second private cloud group when the chosen model is in it, once the list has come', () => {
    const extra = { id: 'extra', displayName: 'Extra', contextLength: 70000, inputPrice: null, outputPrice: null, suggestion: null };
    const { rerender } = render(<CloudModelPicker models={[]} loading selected="extra" onSelect={() => {}} />);
    rerender(<CloudModelPicker models={[...cloud, extra]} loading={false} selected="extra" onSelect={() => {}} />);
    within(screen.getByRole('radiogroup', { name: 'More private cloud models' })).getByText('Extra');
    fireEvent.click(screen.getByRole('button', { name: 'Show fewer models' }));
    expect(screen.queryByRole('radiogroup', { name: 'More private cloud models' })).toBeNull();
  });
});

describe('ModelSettingsModal', () => {
  it('choosing the private cloud with a stale stored default selects the recommended model', async () => {
    localStorage.setItem('nearaiDefaultModel', 'gone');
    installHost({ builtin_ai_list_models: () => [], nearai_list_models: () => cloud });
    render(<Harness initial={{ provider: 'builtin-ai', model: 'qwen', whisperModel: 'w' }} />);
    await settle();
    fireEvent.click(screen.getByRole('radio', { name: 'Private cloud' }));
    await settle();
    await settle();
    expect(shown()).toMatchObject({ provider: 'nearai', model: 'rec' });
    expect(screen.getByText('Recommended')).toBeTruthy();
    expect(screen.getByText('1M context')).toBeTruthy();
  });

  it('downloads a built-in model to "Installed"; the selected model has no delete button', async () => {
    let downloaded = false;
    const models = () => [
      { name: 'a', display_name: 'Model A', description: 'Fast', context_size: 32768, size_mb: 2048, status: { type: 'available' } },
      { name: 'b', display_name: 'Model B', description: 'Small', context_size: 8192, size_mb: 512, status: { type: downloaded ? 'available' : 'not_downloaded' } },
    ];
    let finish!: () => void;
    const host = installHost({
      builtin_ai_list_models: models,
      builtin_ai_download_model: () => new Promise<null>((r) => (finish = () => r(null))),
    });
    render(<Harness initial={{ provider: 'builtin-ai', model: 'a', whisperModel: 'w' }} />);
    // With a model chosen, the local models sit behind the local option's "Advanced".
    expect(screen.queryByText('Local models')).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Advanced' }));
    await settle();
    expect(document.body.textContent).toContain('Fast · 32,768 token context · 2.0\u00a0GB');
    expect(screen.queryByRole('button', { name: 'Delete Model A' })).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Download' }));
    await settle();
    expect(host.callsOf('builtin_ai_download_model')).toEqual([{ modelName: 'b' }]);
    await act(async () => emit('builtin-ai-download-progress', { model: 'b', progress: 50, status: 'downloading' }));
    expect(document.body.textContent).toContain('Downloading · 256\u00a0MB of 512\u00a0MB');
    downloaded = true;
    await act(async () => emit('builtin-ai-download-progress', { model: 'b', progress: 100, status: 'completed' }));
    finish();
    await settle();
    const rowB = document.querySelector('[data-model="Model B"]') as HTMLElement;
    expect(within(rowB).getByText('Installed')).toBeTruthy();
    expect(within(rowB).getByRole('button', { name: 'Delete Model B' })).toBeTruthy();
  });

  it('a cancelled download raises no notice; another failure does', async () => {
    const error = vi.spyOn(notify, 'error').mockReturnValue('n');
    let failure = 'CANCELLED: by user';
    installHost({
      builtin_ai_list_models: () => [{ name: 'b', size_mb: 10, status: { type: 'not_downloaded' } }],
      builtin_ai_download_model: () => Promise.reject(failure),
    });
    render(<Harness initial={{ provider: 'builtin-ai', model: '', whisperModel: 'w' }} />);
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Download' }));
    await settle();
    expect(error).not.toHaveBeenCalled();
    await act(async () => emit('builtin-ai-download-progress', { model: 'b', progress: 0, status: 'cancelled' }));
    await settle();
    failure = 'Download timeout - No data received for 30 seconds';
    fireEvent.click(screen.getByRole('button', { name: 'Download' }));
    await settle();
    expect(error).toHaveBeenCalledWith('Couldn’t download b', expect.objectContaining({ description: 'Network error. Check your internet connection.' }));
  });

  it('a model-only save leaves the provider map alone; a full save records the model', async () => {
    localStorage.setItem('providerModelMap', JSON.stringify({ nearai: 'small' }));
    installHost({ nearai_list_models: () => cloud });
    const onSave = vi.fn();
    const { unmount } = render(<Harness initial={{ provider: 'nearai', model: 'rec', whisperModel: 'w', apiKey: 'k' }} onSave={onSave} modelOnly />);
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await settle();
    expect(onSave).toHaveBeenCalledWith(expect.objectContaining({ provider: 'nearai', model: 'rec', apiKey: 'k' }));
    expect(JSON.parse(localStorage.getItem('providerModelMap')!)).toEqual({ nearai: 'small' });
    unmount();
    render(<Harness initial={{ provider: 'nearai', model: 'rec', whisperModel: 'w' }} onSave={onSave} />);
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await settle();
    expect(JSON.parse(localStorage.getItem('providerModelMap')!)).toEqual({ nearai: 'rec' });
  });

  it('an unreachable private cloud offers "Try again" and keeps save disabled', async () => {
    let fail = true;
    installHost({ nearai_list_models: () => (fail ? Promise.reject('offline') : cloud) });
    render(<Harness initial={{ provider: 'nearai', model: 'rec', whisperModel: 'w' }} />);
    await settle();
    expect(screen.getByText("Couldn't reach your private cloud. Check your connection and try again.")).toBeTruthy();
    expect((screen.getByRole('button', { name: 'Save' }) as HTMLButtonElement).disabled).toBe(true);
    fail = false;
    fireEvent.click(screen.getByRole('button', { name: 'Try again' }));
    await settle();
    expect((screen.getByRole('button', { name: 'Save' }) as HTMLButtonElement).disabled).toBe(false);
  });
});

describe('a stored custom server', () => {
  it('opens with its fields filled and keeps save disabled while the model name is empty', async () => {
    installHost({
      api_get_model_config: () => ({ provider: 'custom-openai', model: 'llama', whisperModel: 'w' }),
      api_get_api_key: () => null,
      api_get_custom_openai_config: () => ({ endpoint: 'http://127.0.0.1:8000/v1', apiKey: null, model: 'llama', maxTokens: 4096, temperature: 0.7, topP: null }),
      api_save_custom_openai_config: () => null,
    });
    const onSave = vi.fn();
    function Stateful() {
      const [c, setC] = useState<ModelConfig>({ provider: 'builtin-ai', model: '', whisperModel: 'w' });
      return <ModelSettingsModal modelConfig={c} setModelConfig={setC} onSave={onSave} />;
    }
    render(<Stateful />);
    // The custom server's fields are their own chunk.
    const endpoint = (await screen.findByPlaceholderText('http://localhost:8000/v1')) as HTMLInputElement;
    const model = screen.getByPlaceholderText('gpt-4, llama-3-70b, etc.') as HTMLInputElement;
    expect(endpoint.value).toBe('http://127.0.0.1:8000/v1');
    expect(model.value).toBe('llama');
    const save = screen.getByRole('button', { name: 'Save' }) as HTMLButtonElement;
    expect(save.disabled).toBe(false);
    fireEvent.change(model, { target: { value: '  ' } });
    expect(save.disabled).toBe(true);
    fireEvent.change(model, { target: { value: ' mistral ' } });
    fireEvent.click(save);
    await settle();
    expect(onSave).toHaveBeenCalledWith(expect.objectContaining({ provider: 'custom-openai', model: 'mistral', maxTokens: 4096 }));
  });
});
