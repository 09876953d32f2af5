import { readFile } from 'node:fs/promises';
import { join } from 'node:path';
import { describe, expect, it } from 'vitest';
import { distDir, useRig, vaultStatus } from './support/browser';

const rig = useRig();

const UNLOCKED = { confidential_vault_status: { value: vaultStatus({ unlocked: true }) } };

describe('packaged page', () => {
  it('has no inline scripts; every script is a file the policy can hash', async () => {
    const html = await readFile(join(distDir, 'index.html'), 'utf8');
    const scripts = [...html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/g)];
    expect(scripts.length).toBeGreaterThan(0);
    for (const [, attrs, body] of scripts) {
      expect(attrs).toMatch(/\bsrc="\/[^"]+\.js"/);
      expect(body.trim()).toBe('');
    }
    expect(html).not.toMatch(/\son[a-z]+=/i);
  });
});

describe('routes', () => {
  it.each([
    { path: '/settings.html', pathname: '/settings', testId: 'settings-page' },
    { path: '/settings/', pathname: '/settings', testId: 'settings-page' },
    { path: '/index.html', pathname: '/', testId: 'home-page' },
    { path: '/does-not-exist', pathname: '/does-not-exist', testId: 'home-page' },
    { path: '/meeting-details?id=abc', pathname: '/meeting-details', testId: 'meeting-details-page' },
  ])('$path shows $testId', async ({ path, pathname, testId }) => {
    const app = await rig.open({ answers: UNLOCKED, path });
    await app.page.getByTestId(testId).waitFor();
    expect(await app.page.evaluate(() => location.pathname)).toBe(pathname);
  });

  it('/404 shows the not-found text', async () => {
    const app = await rig.open({ answers: UNLOCKED, path: '/404' });
    await app.page.getByText('This page could not be found.').waitFor();
  });
});

describe('page-wide behaviour', () => {
  it('suppresses the browser context menu everywhere', async () => {
    const app = await rig.open({ answers: UNLOCKED });
    await app.page.getByTestId('home-page').waitFor();
    const prevented = await app.page.evaluate(() => {
      const e = new MouseEvent('contextmenu', { bubbles: true, cancelable: true });
      document.querySelector('main')!.dispatchEvent(e);
      return e.defaultPrevented;
    });
    expect(prevented).toBe(true);
  });

  it('renders with defaults when web storage throws', async () => {
    const app = await rig.open({ storageThrows: true });
    await app.page.getByTestId('lock-screen').waitFor();
    // Without storage the intro cannot remember it played, so it plays.
    await app.page.getByTestId('launch-intro').waitFor();
  });
});

describe('look', () => {
  it('stays light in a dark system, with the palette and faces in place', async () => {
    const app = await rig.open({ colorScheme: 'dark', answers: { confidential_vault_status: { value: vaultStatus({ supported: false }) } } });
    const { page } = app;
    await page.getByTestId('lock-screen').waitFor();
    await page.evaluate(async () => {
      await document.fonts.ready;
    });
    const look = await page.evaluate(() => {
      const submit = [...document.querySelectorAll('button')].find((b) => b.textContent === 'Unlock')!;
      return {
        body: getComputedStyle(document.body).backgroundColor,
        text: getComputedStyle(document.body).color,
        primary: getComputedStyle(submit).backgroundColor,
        disabledOpacity: getComputedStyle(submit).opacity,
        sans: document.fonts.check('16px "Source Sans 3 Variable"'),
        serif: document.fonts.check('46px "Instrument Serif"'),
        family: getComputedStyle(document.body).fontFamily,
      };
    });
    expect(look).toMatchObject({
      body: 'rgb(252, 250, 248)',
      text: 'rgb(17, 24, 39)',
      primary: 'rgb(34, 55, 103)',
      disabledOpacity: '0.45',
      sans: true,
      serif: true,
    });
    expect(look.family).toMatch(/^"Source Sans 3 Variable", "Source Sans 3 Fallback"/);
  });

  it('keeps only the spinning loading icons moving with reduced motion', async () => {
    const app = await rig.open({ reducedMotion: 'reduce', answers: { confidential_unlock_vault: { hold: true } } });
    const { page } = app;
    await page.getByLabel('Notebook passphrase').fill('correct horse');
    await page.getByRole('button', { name: 'Unlock' }).click();
    await page.getByRole('button', { name: 'Opening…' }).waitFor();
    const running = await page.evaluate(() =>
      document.getAnimations().map((a) => ({
        name: (a as CSSAnimation).animationName ?? a.constructor.name,
        spinner: (a.effect as KeyframeEffect | null)?.target instanceof Element
          ? ((a.effect as KeyframeEffect).target as Element).classList.contains('animate-spin')
          : false,
      })),
    );
    expect(running.length).toBeGreaterThan(0);
    expect(running.every((a) => a.spinner && a.name === 'spin')).toBe(true);
    await app.mock.resolve('confidential_unlock_vault', null);
  });
});
