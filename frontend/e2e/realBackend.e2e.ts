import { mkdtemp } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { distDir, screenshot } from './support/browser';
import { baseDirectives, policy, scriptHashes } from './support/server';
import { harnessPath, startHarness } from './support/harness';
import { startPulse } from './support/pulse';
import { NO_DOWNLOADS, useRealBackend } from './support/realBackend';

// The same flows against the real back end: pages from the executable's
// packaged files, commands and events through the harness. Runs when
// FENNELSTOW_HARNESS names the harness executable.

describe.skipIf(!harnessPath)('real back end', () => {
  const real = useRealBackend();

  /** Steps the page's clock until the check holds. */
  async function stepUntil(check: () => Promise<boolean>) {
    await expect
      .poll(
        async () => {
          await real.app!.page.clock.runFor(50);
          return check();
        },
        { timeout: 30_000 },
      )
      .toBe(true);
  }

  /** The back end answers on its own time; the page's clock is stepped until the screen shows. */
  async function until(testId: string) {
    await expect
      .poll(
        async () => {
          await real.app!.page.clock.runFor(50);
          return real.app!.page.getByTestId(testId).count();
        },
        { timeout: 30_000 },
      )
      .toBe(1);
  }

  it('walks a fresh data folder through the first run into the application', async () => {
    // The microphone's permission is read from the audio server, as on a desktop.
    const dataDir = (real.dir = await mkdtemp(join(tmpdir(), 'fennelstow-first-run-')));
    const pulse = (real.pulse = await startPulse(join(dataDir, 'pulse')));
    const harness = (real.harness = await startHarness(undefined, pulse.env));
    const app = await real.open({ harness, harnessRefuses: NO_DOWNLOADS });
    const { page } = app;
    await until('welcome-step');
    await page.clock.runFor(4_500);
    await page.getByRole('button', { name: 'Get started' }).click();

    // On this platform the back end grants the microphone without a prompt.
    await until('permissions-step');
    await stepUntil(() => page.getByRole('button', { name: 'Continue' }).isEnabled());
    await page.getByText('Your voice. The sound server allows it without a prompt.').waitFor();
    await screenshot(page, 'real-backend-first-run-permissions');
    await page.getByRole('button', { name: 'Continue' }).click();

    await until('notebook-step');
    await page.getByLabel('Passphrase', { exact: true }).fill('correct horse battery staple');
    await page.getByLabel('Confirm passphrase').fill('correct horse battery staple');
    await page.getByRole('button', { name: 'Create notebook' }).click();
    await until('done-step');
    // The downloads could not run here: the flow finishes all the same.
    await stepUntil(async () => (await page.getByText('Models: finish in Settings').count()) === 1);
    await screenshot(page, 'real-backend-first-run-done');

    const saved = await harness.call('get_onboarding_status', {});
    expect(JSON.parse((saved as { value: string }).value)).toMatchObject({ version: '2.0', completed: false, current_step: 4 });

    await page.getByRole('button', { name: 'Start your first session' }).click();
    // The page reloads into the application; the notebook stays open in this process.
    await until('home-page');
    expect(await page.getByTestId('first-run').count()).toBe(0);
    await screenshot(page, 'real-backend-home-after-first-run');

    const done = await harness.call('get_onboarding_status', {});
    expect(JSON.parse((done as { value: string }).value)).toMatchObject({
      version: '2.0',
      completed: true,
      current_step: 4,
      model_status: { parakeet: 'downloaded', summary: 'downloaded' },
    });
    const speech = await harness.call('api_get_transcript_config', {});
    expect(JSON.parse((speech as { value: string }).value)).toMatchObject({ provider: 'parakeet', model: 'parakeet-tdt-0.6b-v3-int8' });
  });

  it('serves the policy the scripted rig serves', async () => {
    const harness = (real.harness = await startHarness());
    const page = await harness.asset('/');
    expect(page.ok).toBe(true);
    const { csp } = JSON.parse((page as { value: string }).value) as { csp: string };
    expect(csp).toBe(policy(await baseDirectives(), await scriptHashes(distDir)));
  });

  it('creates the notebook from the lock screen once onboarding is done', async () => {
    const dataDir = (real.dir = await mkdtemp(join(tmpdir(), 'fennelstow-notebook-')));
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

    const harness = (real.harness = await startHarness(dataDir));
    const app = await real.open({ harness });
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
    const dataDir = (real.dir = await mkdtemp(join(tmpdir(), 'fennelstow-notebook-')));
    const setup = await startHarness(dataDir);
    expect(await setup.call('confidential_unlock_vault', { passphrase: 'correct horse battery' })).toEqual({ ok: true, value: 'null' });
    expect((await setup.call('complete_onboarding', { model: 'qwen3.5:2b' })).ok).toBe(true);
    await setup.close();

    const harness = (real.harness = await startHarness(dataDir));
    const app = await real.open({ harness });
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
