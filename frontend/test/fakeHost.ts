import type { FennelstowHost } from '@/bridge';

type Answer = (args: Record<string, unknown>) => unknown;

/** A host whose answers the test writes; every call is recorded with its parsed arguments. */
export function installHost(answers: Record<string, Answer> = {}) {
  const calls: Array<{ name: string; args: Record<string, unknown>; raw: string }> = [];
  const host: FennelstowHost = {
    async invoke(name, argsJson) {
      const args = JSON.parse(argsJson) as Record<string, unknown>;
      calls.push({ name, args, raw: argsJson });
      const answer = answers[name];
      if (!answer) throw `no answer for ${name}`;
      return JSON.stringify(await answer(args));
    },
  };
  window.__FENNELSTOW__ = host;
  return {
    calls,
    callsOf: (name: string) => calls.filter((c) => c.name === name).map((c) => c.args),
    answers,
  };
}
