import { describe, expect, it } from 'vitest';
import { openApp, screenshot, useRig, vaultStatus } from './support/browser';

const rig = useRig();

const intro = () => rig.app!.page.getByTestId('launch-intro');
const phase = () => intro().getAttribute('data-phase');

async function openWithIntro(extra: Parameters<typeof openApp>[1] = {}) {
  const app = await rig.open({ introPlayed: false, ...extra });
  await intro().waitFor();
  await app.settle();
  return app;
}

describe('launch intro', () => {
  it('ignores modifier keys, and Enter skips it without reaching the page', async () => {
    const { page, mock } = await openWithIntro();
    await page.evaluate(() => {
      (window as any).__keys = [];
      document.addEventListener('keydown', (e) => (window as any).__keys.push(e.key));
    });
    await page.clock.runFor(500);
    await page.keyboard.press('Shift');
    await page.keyboard.press('Meta+K');
    await page.keyboard.press('Control+Alt+K');
    // A skip would start the fade within 150 ms.
    await page.clock.runFor(400);
    expect(await phase()).toBe('playing');
    expect(await intro().getAttribute('data-skipped')).toBeNull();

    await page.clock.runFor(2_400);
    await screenshot(page, 'launch-intro');

    await page.keyboard.press('Enter');
    await page.locator('[data-testid="launch-intro"][data-skipped]').waitFor();
    const keys = (await page.evaluate(() => (window as any).__keys)) as string[];
    expect(keys).not.toContain('Enter');
    expect(keys).toContain('Shift');
    expect(await mock.calls('confidential_unlock_vault')).toEqual([]);

    await page.clock.runFor(140);
    expect(await phase()).toBe('playing');
    await page.clock.runFor(20);
    await page.locator('[data-testid="launch-intro"][data-phase="fading"]').waitFor();
    // The fade began at 150 ms and lasts 200 ms; now at 160 ms.
    await page.clock.runFor(180);
    expect(await intro().count()).toBe(1);
    await page.clock.runFor(20);
    await intro().waitFor({ state: 'detached' });
    await page.getByTestId('lock-screen').waitFor();
  });

  it('fades at once when it plays to the end, and not again after a reload', async () => {
    const { page } = await openWithIntro();
    await page.clock.runFor(4_300);
    expect(await phase()).toBe('playing');
    await page.clock.runFor(100);
    await page.locator('[data-testid="launch-intro"][data-phase="fading"]').waitFor();
    await page.clock.runFor(200);
    await intro().waitFor({ state: 'detached' });

    await page.reload();
    await page.getByTestId('lock-screen').waitFor();
    await page.clock.runFor(100);
    expect(await intro().count()).toBe(0);
  });

  it('is passed over by a pointer press', async () => {
    const { page } = await openWithIntro();
    await page.mouse.click(100, 100);
    await page.locator('[data-testid="launch-intro"][data-skipped]').waitFor();
    await page.clock.runFor(150);
    await page.locator('[data-testid="launch-intro"][data-phase="fading"]').waitFor();
    await page.clock.runFor(200);
    await intro().waitFor({ state: 'detached' });
  });

  it('shows the finished logo for 600 ms with reduced motion', async () => {
    const { page } = await openWithIntro({ reducedMotion: 'reduce' });
    expect(await intro().getAttribute('data-done')).toBe('true');
    await page.getByRole('img', { name: 'Fennelstow' }).getByText('Fennelstow').waitFor();
    await page.clock.runFor(590);
    expect(await intro().count()).toBe(1);
    await page.clock.runFor(20);
    await intro().waitFor({ state: 'detached' });
  });

  it('is absent after a lock restart', async () => {
    const app = await rig.open({
      introPlayed: false,
      answers: { confidential_vault_status: { value: vaultStatus({ restarted_by_lock: true }) } },
    });
    await app.page.getByRole('heading', { name: 'Notebook locked' }).waitFor();
    expect(await intro().count()).toBe(0);
  });

  it('is absent in the first-run flow, also when onboarding cannot be read', async () => {
    const app = await rig.open({
      introPlayed: false,
      answers: {
        get_onboarding_status: { error: 'store unavailable' },
        confidential_vault_status: { value: vaultStatus({ exists: false }) },
      },
    });
    const { page } = app;
    await page.getByTestId('first-run').waitFor();
    expect(await intro().count()).toBe(0);
    expect(await page.evaluate(() => sessionStorage.getItem('fennelstow.launch-intro-played'))).toBe('1');
  });
});
