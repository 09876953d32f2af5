import type { FennelstowHost } from '@/bridge';
import defaults from './hostDefaults.json';

// Lets `vite dev` run without a back end: a fresh install that walks through
// the first run and a notebook that opens with any passphrase of eight or
// more characters. Every other command gets the shared sound default that
// the browser tests' scripted host starts from too. Never part of a
// production build.
export function installDevHost(): void {
  // Kept in the window session, so the reload that ends the first run finds it.
  const KEY = 'fennelstow.dev-host';
  const state = { exists: false, unlocked: false, passphrase: '', onboarding: null as Record<string, unknown> | null };
  try {
    Object.assign(state, JSON.parse(sessionStorage.getItem(KEY) ?? '{}'));
  } catch {
    /* a fresh install */
  }
  const keep = () => {
    try {
      sessionStorage.setItem(KEY, JSON.stringify(state));
    } catch {
      /* dropped */
    }
  };
  const answers: Record<string, (args: Record<string, unknown>) => unknown> = {
    get_onboarding_status: () => state.onboarding,
    save_onboarding_status_cmd: ({ status }) => {
      if (state.onboarding?.completed !== true) state.onboarding = status as Record<string, unknown>;
      return null;
    },
    complete_onboarding: ({ model }) => {
      state.onboarding = {
        ...(state.onboarding ?? {}),
        version: '2.0',
        completed: true,
        current_step: 4,
        model_status: { parakeet: 'downloaded', summary: 'downloaded', selected_summary_model: model },
        last_updated: new Date().toISOString(),
      };
      return null;
    },
    confidential_vault_status: () => ({
      exists: state.exists,
      legacy_plaintext_exists: false,
      supported: true,
      restarted_by_lock: false,
      unlocked: state.unlocked,
    }),
    confidential_window_painted: () => null,
    confidential_unlock_vault: ({ passphrase }) => {
      if (typeof passphrase !== 'string' || passphrase === '') throw 'Enter a passphrase.';
      if (state.exists && passphrase !== state.passphrase) throw 'wrong-passphrase';
      Object.assign(state, { exists: true, unlocked: true, passphrase });
      return null;
    },
    confidential_start_new_vault: () => {
      if (state.unlocked) throw 'Lock your notebook before starting a new one.';
      Object.assign(state, { exists: false, passphrase: '' });
      return null;
    },
    confidential_lock_vault: () => {
      state.unlocked = false;
      keep();
      window.location.reload();
      return null;
    },
    // Served by no back end yet: the same refusal the core gives.
    ...Object.fromEntries(
      ['nearai_verify_model', 'get_openai_models', 'get_anthropic_models', 'get_groq_models'].map((name) => [
        name,
        () => {
          throw `${name} is not available yet`;
        },
      ]),
    ),
    send_feedback: ({ message }) => {
      if (typeof message !== 'string' || message.trim() === '') throw 'Write a message first.';
      return null;
    },
  };
  const shared = defaults as Record<string, unknown>;
  const host: FennelstowHost = {
    async invoke(name, argsJson) {
      const answer = answers[name];
      if (answer) {
        const result = JSON.stringify(answer(JSON.parse(argsJson) as Record<string, unknown>) ?? null);
        keep();
        return result;
      }
      if (name in shared) return JSON.stringify(shared[name]);
      throw `No development answer for ${name}`;
    },
  };
  window.__FENNELSTOW__ = Object.freeze(host);
}
