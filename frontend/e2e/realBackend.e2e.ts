import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { afterAll, afterEach, beforeAll, describe, expect, it } from 'vitest';
import { openApp, screenshot, startRig, type App, type Rig } from './support/browser';
import { harnessPath, startHarness, type Harness } from './support/harness';

// The same flows against the real back end: pages from the executable's
// packaged files, commands and events through the harness. Runs when
// FENNELSTOW_HARNESS names the harness executable.
describe.skipIf(!harnessPath)('real back end', () => {
  let rig: Rig;
  let harness: Harness | null = null;
  let app: App | null = null;
  let dataDir = '';

  beforeAll(async () => {
    rig = await startRig();
  });
  afterAll(async () => {
    await rig?.close();
  });
  afterEach(async () => {
    await app?.finish();
    app = null;
    await harness?.close();
    harness = null;
    if (dataDir) await rm(dataDir, { recursive: true, force: true });
    dataDir = '';
  });

  /** The back end answers on its own time; the page's clock is stepped until the screen shows. */
  async function until(testId: string) {
    await expect
      .poll(
        async () => {
          await app!.page.clock.runFor(50);
          return app!.page.getByTestId(testId).count();
        },
        { timeout: 30_000 },
      )
      .toBe(1);
  }

  it('lets the first-run flow through on a fresh data folder', async () => {
    harness = await startHarness();
    app = await openApp(rig, { harness });
    await until('first-run');
  });

  it('creates the notebook from the lock screen once onboarding is done', async () => {
    dataDir = await mkdtemp(join(tmpdir(), 'fennelstow-notebook-'));
    const setup = await startHarness(dataDir);
    // Onboarding recorded as completed, no notebook yet: the gate offers to create one.
    const completed = {
      version: '2.0',
      completed: true,
      current_step: 4,
      model_status: { parakeet: 'downloaded', summary: 'downloaded', selected_summary_model: 'qwen3.5:2b' },
      last_updated: '2026-03-02T09:00:00+00:00',
      system_audio_skipped: false,
    };
    expect(await setup.call('save_onboarding_status_cmd', { status: completed })).toEqual({ ok: true, value: 'null' });
    await setup.close();

    harness = await startHarness(dataDir);
    app = await openApp(rig, { harness });
    const { page } = app;
    await page.getByRole('heading', { name: 'Create your notebook' }).waitFor({ timeout: 30_000 });
    await until('lock-screen');
    await screenshot(page, 'real-backend-lock-screen-create');

    await page.getByLabel('Notebook passphrase').fill('correct horse battery staple');
    await page.getByLabel('Confirm passphrase').fill('correct horse battery staple');
    await page.getByRole('button', { name: 'Create notebook' }).click();
    await until('home-page');
    await screenshot(page, 'real-backend-home-created');

    const status = await harness.call('confidential_vault_status', {});
    expect(status.ok).toBe(true);
    expect(JSON.parse((status as { value: string }).value)).toMatchObject({ exists: true, unlocked: true });
  });

  it('unlocks an existing notebook, refusing a wrong passphrase first', async () => {
    dataDir = await mkdtemp(join(tmpdir(), 'fennelstow-notebook-'));
    const setup = await startHarness(dataDir);
    expect(await setup.call('confidential_unlock_vault', { passphrase: 'correct horse battery' })).toEqual({ ok: true, value: 'null' });
    expect((await setup.call('complete_onboarding', { model: 'qwen3.5:2b' })).ok).toBe(true);
    await setup.close();

    harness = await startHarness(dataDir);
    app = await openApp(rig, { harness });
    const { page } = app;
    await page.getByRole('heading', { name: 'Welcome back' }).waitFor({ timeout: 30_000 });
    await screenshot(page, 'real-backend-lock-screen');
    await page.getByLabel('Notebook passphrase').fill('not the right one');
    await page.getByRole('button', { name: 'Unlock' }).click();
    await page.getByRole('alert').filter({ hasText: "That passphrase didn't match. Check Caps Lock." }).waitFor({ timeout: 30_000 });
    expect(await page.getByLabel('Notebook passphrase').inputValue()).toBe('');

    await page.getByLabel('Notebook passphrase').fill('correct horse battery');
    await page.getByRole('button', { name: 'Unlock' }).click();
    await until('home-page');
    await screenshot(page, 'real-backend-home');
  });
});
