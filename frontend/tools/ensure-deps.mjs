// Brings node_modules in line with package.json and package-lock.json: runs
// `npm ci` only when the recorded fingerprint differs or the install looks
// broken. Several build trees share this folder, so the build runs this under
// a file lock, and the fingerprint is written only after a successful install.
import { spawnSync } from 'node:child_process';
import { createHash } from 'node:crypto';
import { existsSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { fileURLToPath } from 'node:url';

const root = fileURLToPath(new URL('..', import.meta.url));
const mark = join(root, 'node_modules', '.fennelstow-installed');

const fingerprint = createHash('sha256')
  .update(readFileSync(join(root, 'package.json')))
  .update(readFileSync(join(root, 'package-lock.json')))
  .update(process.version)
  .digest('hex');

const healthy = ['vite', 'vitest', 'tsc'].every((bin) => existsSync(join(root, 'node_modules', '.bin', bin)));
if (healthy && existsSync(mark) && readFileSync(mark, 'utf8') === fingerprint) process.exit(0);

rmSync(mark, { force: true });
const npm = process.platform === 'win32' ? 'npm.cmd' : 'npm';
const result = spawnSync(npm, ['ci', '--no-audit', '--no-fund'], { cwd: root, stdio: 'inherit' });
if (result.status !== 0) {
  console.error('npm ci failed; node_modules is incomplete');
  process.exit(result.status ?? 1);
}
writeFileSync(mark, fingerprint);
