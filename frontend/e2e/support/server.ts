import { createHash } from 'node:crypto';
import { readFile, readdir, stat } from 'node:fs/promises';
import { createServer, type Server } from 'node:http';
import { dirname, extname, join, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import type { AddressInfo } from 'node:net';

// Serves a built front end the way the window shell does: exact file, then
// ".html", then "/index.html", then the home page; HTML carries the
// content-security policy completed with the hashes of every script file.

const MIME: Record<string, string> = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.txt': 'text/plain; charset=utf-8',
  '.woff2': 'font/woff2',
  '.png': 'image/png',
  '.svg': 'image/svg+xml',
  '.ico': 'image/x-icon',
  '.json': 'application/json',
};

async function listFiles(dir: string, prefix = ''): Promise<string[]> {
  const out: string[] = [];
  for (const entry of await readdir(dir, { withFileTypes: true })) {
    const rel = `${prefix}/${entry.name}`;
    if (entry.isDirectory()) out.push(...(await listFiles(join(dir, entry.name), rel)));
    else out.push(rel);
  }
  return out;
}

export async function scriptHashes(distDir: string): Promise<string[]> {
  const files = (await listFiles(distDir)).filter((f) => f.endsWith('.js')).sort();
  return Promise.all(
    files.map(async (f) => `'sha256-${createHash('sha256').update(await readFile(join(distDir, f))).digest('base64')}'`),
  );
}

// The directives the window serves, read from the one list the executable is built with.
const DIRECTIVES_FILE = resolve(dirname(fileURLToPath(import.meta.url)), '../../../src/shell/csp_directives.def');

export async function baseDirectives(file = DIRECTIVES_FILE): Promise<Array<[string, string[]]>> {
  const text = await readFile(file, 'utf8');
  const directives: Array<[string, string[]]> = [];
  for (const line of text.split('\n')) {
    const m = /^CSP_DIRECTIVE\((.*)\)\s*$/.exec(line.trim());
    if (!m) continue;
    const [name, ...sources] = JSON.parse(`[${m[1]}]`) as string[];
    directives.push([name, sources]);
  }
  if (directives.length === 0) throw new Error(`no policy directives in ${file}`);
  return directives;
}

/** The policy of one page, completed as the window completes it: script-src last, 'self' and the script hashes. */
export function policy(directives: Array<[string, string[]]>, hashes: string[]): string {
  const all = directives.map(([name, sources]) => [name, [...sources]] as [string, string[]]);
  if (hashes.length > 0) {
    let script = all.find(([name]) => name === 'script-src');
    if (!script) {
      script = ['script-src', []];
      all.push(script);
    }
    if (!script[1].includes("'self'")) script[1].push("'self'");
    script[1].push(...hashes);
  }
  return all.map(([name, sources]) => [name, ...sources].join(' ')).join('; ');
}

export interface StaticServer {
  origin: string;
  close(): Promise<void>;
}

export async function serveDist(distDir: string): Promise<StaticServer> {
  const root = resolve(distDir);
  const csp = policy(await baseDirectives(), await scriptHashes(root));

  const exists = async (rel: string) => {
    const full = resolve(root, `.${rel}`);
    if (full !== root && !full.startsWith(root + sep)) return null;
    try {
      return (await stat(full)).isFile() ? full : null;
    } catch {
      return null;
    }
  };

  const server: Server = createServer(async (req, res) => {
    try {
      let path = new URL(req.url ?? '/', 'http://x').pathname;
      if (path.length > 1 && path.endsWith('/')) path = path.slice(0, -1);
      path = decodeURIComponent(path);
      if (path === '' || path === '/') path = '/index.html';
      const file =
        (await exists(path)) ?? (await exists(`${path}.html`)) ?? (await exists(`${path}/index.html`)) ?? (await exists('/index.html'));
      if (!file) {
        res.writeHead(404).end();
        return;
      }
      const ext = extname(file);
      const headers: Record<string, string> = { 'Content-Type': MIME[ext] ?? 'application/octet-stream', 'Cache-Control': 'no-store' };
      if (ext === '.html') headers['Content-Security-Policy'] = csp;
      res.writeHead(200, headers).end(await readFile(file));
    } catch {
      res.writeHead(500).end();
    }
  });
  await new Promise<void>((ok) => server.listen(0, '127.0.0.1', ok));
  const { port } = server.address() as AddressInfo;
  return {
    origin: `http://127.0.0.1:${port}`,
    close: () => new Promise<void>((ok) => server.close(() => ok())),
  };
}
