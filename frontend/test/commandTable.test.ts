// Every command the pages invoke must be one the back end serves, with only
// the argument keys its table declares; a mismatch would only surface as a
// refused call in the real window.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative, resolve } from 'node:path';
import { describe, expect, it } from 'vitest';

const frontend = resolve(__dirname, '..');
const repo = resolve(frontend, '..');

interface TableEntry {
  keys: Set<string>;
}

/** Closing index of the bracket that opens at `start`, skipping string and template literals. */
function closing(text: string, start: number, open: string, close: string): number {
  let depth = 0;
  for (let i = start; i < text.length; i++) {
    const c = text[i];
    if (c === '"' || c === "'" || c === '`') {
      for (i++; i < text.length && text[i] !== c; i++) if (text[i] === '\\') i++;
      continue;
    }
    if (c === open) depth++;
    else if (c === close && --depth === 0) return i;
  }
  throw new Error(`unbalanced ${open}${close} at ${start}`);
}

/** The back end's command table: entries `{"name", Mode::…, {arg("key", …), opt("key", …), managed(…)}, …}`. */
export function readCommandTable(dir = join(repo, 'src/commands')): Map<string, TableEntry> {
  const table = new Map<string, TableEntry>();
  for (const file of readdirSync(dir).filter((f) => f.endsWith('.cpp'))) {
    const text = readFileSync(join(dir, file), 'utf8');
    for (const m of text.matchAll(/\{"([^"]+)",\s*Mode::\w+,\s*\{/g)) {
      const open = m.index! + m[0].length - 1;
      const params = text.slice(open, closing(text, open, '{', '}') + 1);
      const keys = new Set([...params.matchAll(/\b(?:arg|opt)\("(\w+)"/g)].map((k) => k[1]));
      table.set(m[1], { keys });
    }
  }
  return table;
}

/** Operations of the window shell itself ("plugin:…"); they read their own arguments. */
function readShellOperations(): Set<string> {
  const dir = join(repo, 'src/shell');
  const names = new Set<string>();
  for (const file of readdirSync(dir).filter((f) => f.endsWith('.cpp')))
    for (const m of readFileSync(join(dir, file), 'utf8').matchAll(/\badd(?:_inline|_task)?\("([^"]+)"/g)) names.add(m[1]);
  return names;
}

function sources(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    if (statSync(path).isDirectory()) return name === 'dev' ? [] : sources(path);
    return /\.tsx?$/.test(name) ? [path] : [];
  });
}

interface Call {
  where: string;
  name: string | null;
  keys: string[] | null;
}

/** Top-level keys of an object literal's text; null when a spread makes them unknowable. */
export function literalKeys(body: string): string[] | null {
  const inner = body.slice(1, -1);
  const keys: string[] = [];
  let depth = 0;
  let part = '';
  const parts: string[] = [];
  for (let i = 0; i < inner.length; i++) {
    const c = inner[i];
    if (c === '"' || c === "'" || c === '`') {
      const end = (() => {
        let j = i + 1;
        for (; j < inner.length && inner[j] !== c; j++) if (inner[j] === '\\') j++;
        return j;
      })();
      part += inner.slice(i, end + 1);
      i = end;
      continue;
    }
    if ('{[('.includes(c)) depth++;
    if ('}])'.includes(c)) depth--;
    if (c === ',' && depth === 0) {
      parts.push(part);
      part = '';
    } else part += c;
  }
  parts.push(part);
  for (const raw of parts.map((p) => p.trim()).filter(Boolean)) {
    if (raw.startsWith('...')) return null;
    const m = /^(?:'([^']+)'|"([^"]+)"|([A-Za-z_$][\w$]*))\s*(?::|$)/.exec(raw);
    if (!m) return null;
    keys.push(m[1] ?? m[2] ?? m[3]);
  }
  return keys;
}

/** Every `invoke(…)` / `invoke<…>(…)` call with its literal name and argument keys where they are written out. */
export function invokeCalls(text: string, where: string): Call[] {
  const calls: Call[] = [];
  for (const m of text.matchAll(/\binvoke\s*(?=[<(])/g)) {
    let i = m.index! + m[0].length;
    if (text[i] === '<') i = closing(text, i, '<', '>') + 1;
    if (text[i] !== '(') continue;
    const end = closing(text, i, '(', ')');
    const args = text.slice(i + 1, end).trim();
    const name = /^'([^']+)'|^"([^"]+)"/.exec(args);
    const line = text.slice(0, m.index).split('\n').length;
    if (!name) {
      calls.push({ where: `${where}:${line}`, name: null, keys: null });
      continue;
    }
    const rest = args.slice(name[0].length).trim();
    let keys: string[] | null = [];
    if (rest.startsWith(',')) {
      const second = rest.slice(1).trim();
      keys = second.startsWith('{') ? literalKeys(second.slice(0, closing(second, 0, '{', '}') + 1)) : null;
    }
    calls.push({ where: `${where}:${line}`, name: name[1] ?? name[2], keys });
  }
  return calls;
}

// Snake-case texts in the pages that are values, not command names.
const NOT_COMMANDS = new Set([
  'local_fallback',
  'normalization_fallback',
  'not_determined',
  'not_downloaded',
  'show_recording_notification',
  'summary_json',
]);

describe('front-end calls against the back end command table', () => {
  const table = readCommandTable();
  const shellOps = readShellOperations();
  const files = sources(join(frontend, 'src'));
  const known = (name: string) => table.has(name) || shellOps.has(name);

  it('reads a table of real size', () => {
    expect(table.size).toBeGreaterThan(100);
    expect(table.get('api_search_transcripts')?.keys).toEqual(new Set(['query', 'authToken']));
  });

  it('invokes only commands the table serves, with declared argument keys', () => {
    const problems: string[] = [];
    let literalCalls = 0;
    for (const file of files) {
      const where = relative(frontend, file);
      for (const call of invokeCalls(readFileSync(file, 'utf8'), where)) {
        if (call.name === null) continue;
        literalCalls++;
        if (!known(call.name)) {
          problems.push(`${call.where}: "${call.name}" is not a back-end command`);
          continue;
        }
        const entry = table.get(call.name);
        if (!entry || call.keys === null) continue;
        for (const key of call.keys)
          if (!entry.keys.has(key)) problems.push(`${call.where}: "${call.name}" does not take "${key}" (takes ${[...entry.keys].join(', ') || 'nothing'})`);
      }
    }
    expect(literalCalls).toBeGreaterThan(50);
    expect(problems).toEqual([]);
  });

  // Names chosen at run time (per-engine tables, a command picked by kind) are
  // written as plain string literals somewhere in the pages.
  it('every command-like name written in the pages is served', () => {
    const problems: string[] = [];
    for (const file of files) {
      if (file.includes(`${join('src', 'strings')}`)) continue;
      for (const m of readFileSync(file, 'utf8').matchAll(/'([a-z][a-z0-9]*(?:_[a-z0-9]+)+)'/g))
        if (!NOT_COMMANDS.has(m[1]) && !known(m[1])) problems.push(`${relative(frontend, file)}: "${m[1]}"`);
    }
    expect(problems).toEqual([]);
  });

  it('the readers catch an unknown key and an unknown name', () => {
    const calls = invokeCalls(
      "invoke<Array<{ a: 1 }> | null>('api_search_transcripts', { query, limit: 3 }); invoke(name, {}); invoke('nope', { ...x })",
      'sample',
    );
    expect(calls.map((c) => [c.name, c.keys])).toEqual([
      ['api_search_transcripts', ['query', 'limit']],
      [null, null],
      ['nope', null],
    ]);
  });
});
