import type { FennelstowHost } from '@/bridge';

// Lets `vite dev` run without a back end: a fresh notebook that opens with any
// passphrase of eight or more characters. Never part of a production build.
export function installDevHost(): void {
  const state = { exists: false, unlocked: false, passphrase: '' };
  const answers: Record<string, (args: Record<string, unknown>) => unknown> = {
    get_onboarding_status: () => ({ completed: true }),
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
      window.location.reload();
      return null;
    },
    send_feedback: ({ message }) => {
      if (typeof message !== 'string' || message.trim() === '') throw 'Write a message first.';
      return null;
    },
  };
  const host: FennelstowHost = {
    async invoke(name, argsJson) {
      const answer = answers[name];
      if (!answer) throw `No development answer for ${name}`;
      return JSON.stringify(answer(JSON.parse(argsJson) as Record<string, unknown>) ?? null);
    },
  };
  window.__FENNELSTOW__ = Object.freeze(host);
}
