import { describe, expect, it } from 'vitest';
import { openApp, useRig, vaultStatus } from './support/browser';

const rig = useRig();

const MINUTE = 60_000;

async function openUnlocked(options: Parameters<typeof openApp>[1] = {}) {
  const app = await rig.open({ answers: { confidential_vault_status: { value: vaultStatus({ unlocked: true }) } }, ...options });
  await app.page.getByTestId('home-page').waitFor();
  await app.settle();
  return app;
}

const lockCalls = async () => (await rig.app!.mock.calls('confidential_lock_vault')).length;

describe('idle lock', () => {
  it('counts only deliberate input, and waits a full period again after a refusal', async () => {
    const { page, mock } = await openUnlocked({ localStorage: { 'fennelstow.idle-lock-minutes': '5' } });
    await mock.set('confidential_lock_vault', { error: 'Finish or discard pending meeting notes before locking your notebook.' });

    await page.clock.runFor(4 * MINUTE);
    await page.keyboard.press('a');
    await page.mouse.move(300, 300);
    await page.mouse.move(500, 200);
    await page.clock.runFor(5 * MINUTE - 1_000);
    expect(await lockCalls()).toBe(0);
    await page.clock.runFor(1_000);
    await expect.poll(lockCalls).toBe(1);

    // Refused: nothing is shown and a full new period starts.
    await page.clock.runFor(5 * MINUTE - 1_000);
    expect(await lockCalls()).toBe(1);
    await page.clock.runFor(1_000);
    await expect.poll(lockCalls).toBe(2);
    expect(await page.getByRole('alert').count()).toBe(0);
  });

  it('reads an unknown stored value as 15 minutes', async () => {
    const { page } = await openUnlocked({ localStorage: { 'fennelstow.idle-lock-minutes': '10' } });
    await page.clock.runFor(14 * MINUTE);
    expect(await lockCalls()).toBe(0);
    await page.clock.runFor(MINUTE);
    await expect.poll(lockCalls).toBe(1);
  });

  it('restarts the countdown when the setting changes', async () => {
    const { page } = await openUnlocked();
    await page.clock.runFor(10 * MINUTE);
    await page.evaluate(() => {
      localStorage.setItem('fennelstow.idle-lock-minutes', '5');
      window.dispatchEvent(new CustomEvent('fennelstow:idle-lock-changed', { detail: 5 }));
    });
    await rig.app!.settle();
    await page.clock.runFor(5 * MINUTE - 1_000);
    expect(await lockCalls()).toBe(0);
    await page.clock.runFor(1_000);
    await expect.poll(lockCalls).toBe(1);
  });

  it('does not run on the lock screen', async () => {
    const app = await rig.open();
    await app.page.getByTestId('lock-screen').waitFor();
    await app.settle();
    await app.page.clock.runFor(61 * MINUTE);
    expect(await lockCalls()).toBe(0);
  });
});
