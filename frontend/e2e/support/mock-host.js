// The scripted back end for browser tests: installed at document start, it
// speaks the same host contract as the window shell (see src/bridge/README.md).
// Answers come from window.__FENNELSTOW_MOCK_CONFIG__.answers and can be
// changed from the test through window.__mock.
// Before the test's own answers come the shared sound defaults
// (src/dev/hostDefaults.json, handed in as window.__FENNELSTOW_MOCK_DEFAULTS__),
// so a screen that calls one more command on mount breaks no other flow.
(() => {
  const shared = {};
  for (const [name, value] of Object.entries(window.__FENNELSTOW_MOCK_DEFAULTS__ || {})) shared[name] = { value };
  const defaults = {
    ...shared,
    get_onboarding_status: { value: { version: '1.0', completed: true, current_step: 4 } },
    confidential_vault_status: {
      value: { exists: true, legacy_plaintext_exists: false, supported: true, restarted_by_lock: false, unlocked: false },
    },
    confidential_window_painted: { value: null },
    confidential_unlock_vault: { value: null },
    confidential_start_new_vault: { value: null },
    confidential_lock_vault: { value: null },
    send_feedback: { value: null },
    'plugin:window|is_focused': { value: true },
    'plugin:os|platform': { value: 'linux' },
  };
  const config = window.__FENNELSTOW_MOCK_CONFIG__ || {};
  const answers = Object.assign({}, defaults, config.answers || {});
  const calls = [];
  const held = [];
  const unknown = [];

  const answer = (name) => {
    const reply = answers[name];
    if (reply && Array.isArray(reply.sequence)) {
      return reply.sequence.length > 1 ? reply.sequence.shift() : reply.sequence[0];
    }
    return reply;
  };

  window.__mock = {
    calls,
    unknown,
    callsOf: (name) => calls.filter((c) => c.name === name).map((c) => c.args),
    set: (name, reply) => {
      answers[name] = reply;
    },
    emit: (name, payload) => window.__fennelstowDeliver && window.__fennelstowDeliver(name, payload),
    heldCount: (name) => held.filter((h) => h.name === name).length,
    resolve: (name, value) => {
      const i = held.findIndex((h) => h.name === name);
      if (i < 0) throw new Error(`no held call of ${name}`);
      held.splice(i, 1)[0].resolve(JSON.stringify(value === undefined ? null : value));
    },
    reject: (name, error) => {
      const i = held.findIndex((h) => h.name === name);
      if (i < 0) throw new Error(`no held call of ${name}`);
      held.splice(i, 1)[0].reject(error);
    },
  };

  window.__FENNELSTOW__ = Object.freeze({
    invoke(name, argsJson) {
      calls.push({ name, args: JSON.parse(argsJson) });
      const reply = answer(name);
      if (!reply) {
        unknown.push(name);
        return Promise.reject(`mock: no answer for ${name}`);
      }
      if (reply.hold) return new Promise((resolve, reject) => held.push({ name, resolve, reject }));
      if ('error' in reply) return Promise.reject(reply.error);
      return Promise.resolve(JSON.stringify(reply.value === undefined ? null : reply.value));
    },
  });
})();
