import { execFileSync } from 'node:child_process';
import { mkdtemp, readFile, writeFile } from 'node:fs/promises';
import { createServer, type Server } from 'node:https';
import { type AddressInfo } from 'node:net';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterEach, describe, expect, it } from 'vitest';
import { screenshot } from './support/browser';
import { harnessPath, startHarness } from './support/harness';
import { useRealBackend } from './support/realBackend';

// The feedback dialog against the real back end: the harness posts to a
// form server on loopback (HTTPS with a root made for this test), named in
// its --test-config.

interface Received {
  path: string;
  body: string;
}

/** A test root and a certificate for 127.0.0.1 signed by it, made with openssl. */
function makeCertificates(dir: string) {
  const run = (args: string[]) => execFileSync('openssl', args, { cwd: dir, stdio: 'ignore' });
  run(['req', '-x509', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', 'root.key',
    '-out', 'root.pem', '-days', '2', '-subj', '/CN=Fennelstow Test Root',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign']);
  run(['req', '-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:P-256', '-nodes', '-keyout', 'leaf.key',
    '-out', 'leaf.csr', '-subj', '/CN=127.0.0.1']);
  return writeFile(join(dir, 'leaf.ext'), 'subjectAltName=IP:127.0.0.1\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n').then(() => {
    run(['x509', '-req', '-in', 'leaf.csr', '-CA', 'root.pem', '-CAkey', 'root.key', '-CAcreateserial', '-out', 'leaf.pem',
      '-days', '2', '-extfile', 'leaf.ext']);
  });
}

describe.skipIf(!harnessPath)('feedback against the real back end', () => {
  const real = useRealBackend();
  let server: Server | null = null;
  afterEach(async () => {
    await new Promise<void>((done) => (server ? server.close(() => done()) : done()));
    server = null;
  });

  it('sends the message to the configured form service and shows its refusal', async () => {
    const dir = (real.dir = await mkdtemp(join(tmpdir(), 'fennelstow-feedback-')));
    await makeCertificates(dir);
    const received: Received[] = [];
    let status = 200;
    server = createServer({ key: await readFile(join(dir, 'leaf.key')), cert: await readFile(join(dir, 'leaf.pem')) }, (request, response) => {
      let body = '';
      request.on('data', (piece: Buffer) => (body += piece.toString('utf8')));
      request.on('end', () => {
        received.push({ path: request.url ?? '', body });
        response.writeHead(status, { 'Content-Type': 'application/json' });
        response.end(status === 200 ? '{"ok":true}' : '{"ok":false,"errors":[{"message":"no"}]}');
      });
    });
    await new Promise<void>((done) => server!.listen(0, '127.0.0.1', () => done()));
    const port = (server.address() as AddressInfo).port;
    const config = join(dir, 'test-config.json');
    await writeFile(config, JSON.stringify({ feedback_service: `https://127.0.0.1:${port}`, ca_file: join(dir, 'root.pem') }));

    const data = join(dir, 'data');
    const setup = await startHarness(data);
    expect(await setup.call('confidential_unlock_vault', { passphrase: 'correct horse battery' })).toEqual({ ok: true, value: 'null' });
    expect((await setup.call('complete_onboarding', { model: 'qwen3.5:2b' })).ok).toBe(true);
    await setup.close();

    const harness = (real.harness = await startHarness(data, {}, ['--test-config', config]));
    const app = await real.open({ harness });
    const { page } = app;
    await page.getByRole('heading', { name: 'Welcome back' }).waitFor({ timeout: 30_000 });
    await page.getByLabel('Notebook passphrase').fill('correct horse battery');
    await page.getByRole('button', { name: 'Unlock' }).click();
    await real.stepUntil(real.shown('home-page'));

    await page.getByRole('button', { name: 'Give feedback' }).click();
    const dialog = page.getByRole('dialog', { name: 'Give feedback' });
    await dialog.waitFor();
    await dialog.getByLabel('Message').fill('  The lock screen is lovely.  ');
    await dialog.getByLabel('Email').fill(' ada@example.org ');
    await dialog.getByRole('button', { name: 'Send' }).click();
    await real.stepUntil(async () => (await page.getByRole('status').filter({ hasText: 'Thanks, your feedback was sent.' }).count()) > 0);
    await dialog.waitFor({ state: 'detached' });
    expect(received).toEqual([
      {
        path: '/f/fennelstow-beta',
        body: JSON.stringify({
          _subject: 'Fennelstow beta feedback (v0.1.2)',
          email: 'ada@example.org',
          message: 'The lock screen is lovely.',
          app_version: '0.1.2',
          platform: 'linux x86_64',
        }),
      },
    ]);

    // A refusal comes back as the dialog's error notice; the message stays.
    await real.stepUntil(async () => (await page.getByText('Thanks, your feedback was sent.').count()) === 0);
    status = 422;
    await page.getByRole('button', { name: 'Give feedback' }).click();
    await dialog.waitFor();
    await dialog.getByLabel('Message').fill('Second thought');
    await dialog.getByRole('button', { name: 'Send' }).click();
    const refused = 'The feedback service refused the message (422 Unprocessable Entity).';
    await real.stepUntil(async () => (await page.getByText(refused).count()) > 0);
    await page.getByText('Couldn’t send feedback').first().waitFor();
    expect(await dialog.getByLabel('Message').inputValue()).toBe('Second thought');
    await screenshot(page, 'real-backend-feedback-refused');
    expect(received).toHaveLength(2);
  });
});
