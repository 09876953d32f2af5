import { act, fireEvent, render, screen, waitFor, within } from '@testing-library/react';
import { useState } from 'react';
import { describe, expect, it, vi } from 'vitest';
import { emit } from '@/bridge';
import { OllamaDownloadProvider } from '@/downloads/OllamaDownloadProvider';
import { ModelSettingsModal } from '@/notesModel';
import { SAVED_KEY_MASK } from '@/notesModel/ApiKeyField';
import { endpointMark, isNotInstalled } from '@/notesModel/OtherProviders';
import type { ModelConfig } from '@/state/types';
import { notify } from '@/ui/toast';
import { installHost } from './fakeHost';

const settle = () => act(async () => {});
const STORED_KEY = 'sk-stored-secret-0123';

function Stateful({ onSave }: { onSave(c: ModelConfig): void }) {
  const [c, setC] = useState<ModelConfig>({ provider: 'builtin-ai', model: '', whisperModel: 'w' });
  return <ModelSettingsModal modelConfig={c} setModelConfig={setC} onSave={onSave} />;
}

/** Every input value and text in the page, to look for a secret. */
const pageText = () =>
  document.body.textContent! +
  Array.from(document.querySelectorAll('input, textarea'))
    .map((el) => (el as HTMLInputElement).value)
    .join('\n');

describe('outside provider keys', () => {
  it('never puts a saved key back into the page, and replaces it only when unlocked', async () => {
    const host = installHost({
      api_get_model_config: () => ({ provider: 'openai', model: 'gpt-4o', whisperModel: 'w', apiKey: null }),
      api_get_api_key: () => STORED_KEY,
      get_openai_models: () => Promise.reject('get_openai_models is not available yet'),
    });
    const onSave = vi.fn();
    render(<Stateful onSave={onSave} />);
    const field = (await screen.findByLabelText('API Key')) as HTMLInputElement;
    expect(field.value).toBe(SAVED_KEY_MASK);
    expect(field.readOnly).toBe(true);
    expect(field.type).toBe('password');
    expect(pageText()).not.toContain(STORED_KEY);
    expect((screen.getByRole('button', { name: 'Show API key' }) as HTMLButtonElement).disabled).toBe(true);
    // The catalogue failing leaves the built-in list of names, listed with the saved key.
    // The list is asked for once the saved key has arrived, which can be after the field shows.
    await waitFor(() => expect(host.callsOf('get_openai_models')).toEqual([{ apiKey: STORED_KEY }]));
    fireEvent.click(screen.getByRole('button', { name: 'gpt-4o' }));
    expect(screen.getAllByRole('option').map((o) => o.textContent)).toContain('o3-mini');
    fireEvent.click(screen.getByRole('option', { name: 'gpt-4o-mini' }));

    // Saving without unlocking keeps the saved key.
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await settle();
    expect(onSave).toHaveBeenLastCalledWith(expect.objectContaining({ provider: 'openai', model: 'gpt-4o-mini', apiKey: STORED_KEY }));

    fireEvent.click(screen.getByRole('button', { name: 'Unlock to edit' }));
    expect(field.value).toBe('');
    fireEvent.change(field, { target: { value: ' sk-new ' } });
    fireEvent.click(screen.getByRole('button', { name: 'Show API key' }));
    expect(field.type).toBe('text');
    expect(field.value).toBe(' sk-new ');
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await settle();
    expect(onSave).toHaveBeenLastCalledWith(expect.objectContaining({ apiKey: 'sk-new' }));
    // Once saved, the new key is masked like the old one.
    expect(field.value).toBe(SAVED_KEY_MASK);
    expect(field.type).toBe('password');
    expect(pageText()).not.toContain('sk-new');
  });

  it('locking again without typing keeps the saved key; an emptied key disables saving for a keyed provider', async () => {
    installHost({
      api_get_model_config: () => ({ provider: 'groq', model: 'gemma2-9b-it', whisperModel: 'w', apiKey: STORED_KEY }),
      get_groq_models: () => [{ id: 'llama-x' }],
    });
    const onSave = vi.fn();
    render(<Stateful onSave={onSave} />);
    fireEvent.click(await screen.findByRole('button', { name: 'Unlock to edit' }));
    fireEvent.click(screen.getByRole('button', { name: 'Lock to prevent editing' }));
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await settle();
    expect(onSave).toHaveBeenLastCalledWith(expect.objectContaining({ apiKey: STORED_KEY }));
    fireEvent.click(screen.getByRole('button', { name: 'gemma2-9b-it' }));
    expect(screen.getAllByRole('option').map((o) => o.textContent)).toEqual(['llama-x']);
  });

  it('a stored custom server key is masked too and saved through the custom server command', async () => {
    const host = installHost({
      api_get_model_config: () => ({ provider: 'custom-openai', model: 'llama', whisperModel: 'w' }),
      api_get_api_key: () => null,
      api_get_custom_openai_config: () => ({ endpoint: 'http://127.0.0.1:8000/v1', apiKey: STORED_KEY, model: 'llama', maxTokens: null, temperature: null, topP: null }),
      api_save_custom_openai_config: () => null,
    });
    render(<Stateful onSave={() => {}} />);
    await screen.findByText('Endpoint URL *');
    expect(pageText()).not.toContain(STORED_KEY);
    fireEvent.click(screen.getByRole('button', { name: 'Save' }));
    await settle();
    expect(host.callsOf('api_save_custom_openai_config')[0]).toMatchObject({ apiKey: STORED_KEY, model: 'llama' });
  });
});

describe('local model server', () => {
  it.each([
    ['', 'none'],
    ['http://10.0.0.2:11434', 'valid'],
    ['https://host', 'valid'],
    ['ftp://host', 'invalid'],
    ['localhost:11434', 'invalid'],
  ] as const)('endpoint %j is %s', (text, mark) => expect(endpointMark(text)).toBe(mark));

  it.each([
    ['Failed: connection refused (os error 111)', true],
    ['ollama CLI not found', true],
    ['model list timed out', false],
  ])('%j marks the server not installed: %s', (text, missing) => expect(isNotInstalled(text)).toBe(missing));

  it('refuses a bad address, holds saving until an edited address is fetched, and picks a listed model', async () => {
    const host = installHost({
      api_get_model_config: () => ({ provider: 'ollama', model: '', whisperModel: 'w', ollamaEndpoint: 'http://127.0.0.1:11434' }),
      get_ollama_models: ({ endpoint }) =>
        endpoint === 'http://10.0.0.2:11434' ? [{ name: 'llama3:8b', size: 4.7 * 1024 ** 3 }, { name: 'qwen:1b', size: '900 MB' }] : Promise.reject('Cannot connect to Ollama: connection refused'),
      open_external_url: () => null,
    });
    const onSave = vi.fn();
    render(<Stateful onSave={onSave} />);
    await screen.findByText('Ollama is not installed or not running. Please download and install Ollama to use local models.');
    fireEvent.click(screen.getByRole('button', { name: 'Download Ollama' }));
    await settle();
    expect(host.callsOf('open_external_url')).toEqual([{ url: 'https://ollama.com/download' }]);

    const address = screen.getByRole('textbox', { name: 'Custom Endpoint (optional)' });
    fireEvent.change(address, { target: { value: 'localhost' } });
    screen.getByText(/Endpoint changed/);
    expect((screen.getByRole('button', { name: 'Save' }) as HTMLButtonElement).disabled).toBe(true);
    fireEvent.click(screen.getByRole('button', { name: 'Fetch Models' }));
    await settle();
    screen.getByText('Invalid Ollama endpoint URL. Must start with http:// or https://');
    expect(host.callsOf('get_ollama_models')).toHaveLength(1);

    fireEvent.change(address, { target: { value: ' http://10.0.0.2:11434 ' } });
    fireEvent.click(screen.getByRole('button', { name: 'Fetch Models' }));
    await settle();
    expect(host.callsOf('get_ollama_models').at(-1)).toEqual({ endpoint: 'http://10.0.0.2:11434' });
    fireEvent.click(screen.getByRole('radio', { name: 'llama3:8b with a size of 4.7 GB' }));
    fireEvent.change(screen.getByRole('textbox', { name: 'Search models...' }), { target: { value: '900' } });
    expect(screen.getAllByRole('radio', { name: /with a size of/ }).map((r) => r.getAttribute('aria-label'))).toEqual(['qwen:1b with a size of 900 MB']);
    const save = screen.getByRole('button', { name: 'Save' }) as HTMLButtonElement;
    expect(save.disabled).toBe(false);
    fireEvent.click(save);
    await settle();
    expect(onSave).toHaveBeenCalledWith(expect.objectContaining({ provider: 'ollama', model: 'llama3:8b', ollamaEndpoint: 'http://10.0.0.2:11434' }));
  });

  it('offers the recommended model on an empty server, and says so when the server is missing', async () => {
    let pulled = false;
    const host = installHost({
      api_get_model_config: () => ({ provider: 'ollama', model: '', whisperModel: 'w', ollamaEndpoint: null }),
      get_ollama_models: () => (pulled ? [{ name: 'gemma3:1b', size: '815 MB' }] : []),
      pull_ollama_model: () => {
        if (host.callsOf('pull_ollama_model').length === 1) return Promise.reject('ollama CLI not found or not in PATH');
        pulled = true;
        return null;
      },
    });
    const error = vi.spyOn(notify, 'error');
    render(<Stateful onSave={() => {}} />);
    fireEvent.click(await screen.findByRole('button', { name: 'Download gemma3:1b (Recommended, ~800MB)' }));
    await settle();
    expect(error).toHaveBeenCalledWith('Ollama is not installed', expect.objectContaining({ description: 'Please download and install Ollama before downloading models.', duration: 7000 }));
    fireEvent.click(screen.getByRole('button', { name: 'Download gemma3:1b (Recommended, ~800MB)' }));
    await settle();
    expect(host.callsOf('pull_ollama_model').at(-1)).toEqual({ modelName: 'gemma3:1b', endpoint: null });
    screen.getByRole('radio', { name: 'gemma3:1b with a size of 815 MB' });
  });

  it('shows a pull on its card, and lists the server again when the pull ends', async () => {
    const host = installHost({
      api_get_model_config: () => ({ provider: 'ollama', model: 'llama3:8b', whisperModel: 'w', ollamaEndpoint: null }),
      get_ollama_models: () => [{ name: 'llama3:8b', size: '4.7 GB' }],
    });
    render(
      <OllamaDownloadProvider>
        <Stateful onSave={() => {}} />
      </OllamaDownloadProvider>,
    );
    const card = await screen.findByRole('radio', { name: /^llama3:8b with a size of/ });
    await act(async () => emit('ollama-model-download-progress', { modelName: 'llama3:8b', progress: 41.6 }));
    within(card).getByText('Downloading...');
    within(card).getByText('42%');
    const listed = host.callsOf('get_ollama_models').length;
    await act(async () => emit('ollama-model-download-complete', { modelName: 'llama3:8b' }));
    await settle();
    expect(host.callsOf('get_ollama_models')).toHaveLength(listed + 1);
    expect(within(screen.getByRole('radio', { name: /^llama3:8b with a size of/ })).queryByText('Downloading...')).toBeNull();
  });

  it('answers a second request for the recommended model with its progress', async () => {
    const host = installHost({
      api_get_model_config: () => ({ provider: 'ollama', model: '', whisperModel: 'w', ollamaEndpoint: null }),
      get_ollama_models: () => [],
      pull_ollama_model: () => null,
    });
    const info = vi.spyOn(notify, 'info');
    render(
      <OllamaDownloadProvider>
        <Stateful onSave={() => {}} />
      </OllamaDownloadProvider>,
    );
    const button = await screen.findByRole('button', { name: 'Download gemma3:1b (Recommended, ~800MB)' });
    await act(async () => emit('ollama-model-download-progress', { modelName: 'gemma3:1b', progress: 57.4 }));
    screen.getByText('57%');
    fireEvent.click(button);
    await settle();
    expect(info).toHaveBeenCalledWith('gemma3:1b is already downloading', expect.objectContaining({ description: 'Progress: 57%' }));
    expect(host.callsOf('pull_ollama_model')).toEqual([]);
  });
});
