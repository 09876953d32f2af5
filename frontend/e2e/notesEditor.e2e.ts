import { mkdtemp, readdir, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium, type Browser } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { distDir, openApp, screenshot, useRig, vaultStatus } from './support/browser';
import { serveDist, type StaticServer } from './support/server';

const here = dirname(fileURLToPath(import.meta.url));
const frontendDir = resolve(here, '..');
const EDITOR_CHUNK = /\/assets\/(blockEditor|NotesEditor|NotesView)-[^/]*\.(js|css)$/;

const HOSTILE = [
  '# Notes',
  '',
  'Raw <b onmouseover="window.__xss=1">bold</b> and <img src=x onerror="window.__xss=1;alert(1)">',
  '',
  '<script>window.__xss = 1; alert(2)</script>',
  '',
  '<iframe src="https://example.invalid/frame"></iframe>',
  '',
  '[click me](javascript:window.__xss=1;alert(3)) and [fine](https://example.com/a)',
  '',
  '![pixel](https://example.invalid/a.png)',
  '',
  '<a href="javascript:alert(4)">html link</a>',
  '',
  // Where a simple guess at code spans differs from the converter's.
  'Escaped \\`<img src=x onerror="window.__xss=1;alert(5)">` tick',
  '',
  'Runs `<img src=x onerror="window.__xss=1;alert(6)">`` differ',
  '',
  '```',
  'fenced',
  '``` not a close',
  '```',
  '<img src=x onerror="window.__xss=1;alert(7)">',
  '```',
].join('\n');

describe('notes editor loading', () => {
  const rig = useRig();

  it('the home page requests no editor chunk', async () => {
    const built = await readdir(join(distDir, 'assets'));
    expect(built.some((f) => /^blockEditor-.*\.js$/.test(f))).toBe(true);
    const app = await openApp(rig, { answers: { confidential_vault_status: { value: vaultStatus({ unlocked: true }) } } });
    const requested: string[] = [];
    app.page.on('request', (r) => requested.push(r.url()));
    await app.page.clock.runFor(2_000);
    await app.settle();
    const loaded = await app.page.evaluate(() => performance.getEntriesByType('resource').map((e) => e.name));
    expect([...loaded, ...requested].filter((u) => EDITOR_CHUNK.test(new URL(u).pathname))).toEqual([]);
    await app.finish();
  });
});

describe('hostile notes in the editor', () => {
  let out: string;
  let server: StaticServer;
  let browser: Browser;

  beforeAll(async () => {
    out = await mkdtemp(join(tmpdir(), 'fennelstow-editor-'));
    const { build } = await import('vite');
    const { default: react } = await import('@vitejs/plugin-react');
    const { default: tailwindcss } = await import('@tailwindcss/vite');
    await build({
      configFile: false,
      logLevel: 'warn',
      root: join(frontendDir, 'e2e/fixtures'),
      base: '/',
      plugins: [react(), tailwindcss()],
      resolve: { alias: { '@': join(frontendDir, 'src') } },
      build: { outDir: out, emptyOutDir: true, assetsInlineLimit: 0, modulePreload: { polyfill: false }, target: 'es2022', rollupOptions: { input: join(frontendDir, 'e2e/fixtures/editorHarness.html') } },
    });
    server = await serveDist(out);
    browser = await chromium.launch({ executablePath: process.env.FENNELSTOW_CHROMIUM ?? '/usr/bin/chromium', headless: true, args: ['--disable-gpu', '--no-first-run', '--disable-background-networking'] });
  }, 120_000);
  afterAll(async () => {
    await browser?.close();
    await server?.close();
    if (out) await rm(out, { recursive: true, force: true });
  });

  it('causes no dialog, no navigation, no request and no markup', async () => {
    const context = await browser.newContext({ locale: 'en-US', timezoneId: 'UTC' });
    const dialogs: string[] = [];
    const requests: string[] = [];
    const violations: string[] = [];
    const errors: string[] = [];
    await context.exposeBinding('__violation', (_s, t: string) => violations.push(t));
    await context.addInitScript((notes: string) => {
      (window as unknown as { __notes: string }).__notes = notes;
      document.addEventListener('securitypolicyviolation', (e) => (window as any).__violation(`${e.violatedDirective} ${e.blockedURI}`));
    }, HOSTILE);
    const page = await context.newPage();
    page.on('dialog', (d) => {
      dialogs.push(d.message());
      void d.dismiss();
    });
    page.on('request', (r) => requests.push(r.url()));
    page.on('pageerror', (e) => errors.push(e.message));
    const navigations: string[] = [];
    page.on('framenavigated', (f) => navigations.push(f.url()));

    await page.goto(`${server.origin}/editorHarness.html`);
    const editor = page.locator('.bn-editor');
    await editor.waitFor();
    await page.getByText('fine').waitFor();
    const start = page.url();
    await screenshot(page, 'notes-editor-hostile');

    // Hover and click everything the notes could have turned into something live.
    await page.getByText('bold').hover();
    await page.getByText('click me').click();
    await page.getByText('html link').click();
    await page.getByText('pixel').click();
    await page.waitForTimeout(300);

    expect(dialogs).toEqual([]);
    expect(errors).toEqual([]);
    expect(violations).toEqual([]);
    expect(page.url()).toBe(start);
    expect(navigations.filter((u) => u !== start)).toEqual([]);
    expect(requests.filter((u) => !u.startsWith(server.origin))).toEqual([]);
    expect(await page.evaluate(() => (window as { __xss?: unknown }).__xss)).toBeUndefined();
    expect(await editor.locator('img, script, iframe, [onerror], [onmouseover]').count()).toBe(0);
    const hrefs = await editor.locator('a').evaluateAll((as) => as.map((a) => a.getAttribute('href')));
    expect(hrefs.every((h) => /^https:\/\//.test(h ?? ''))).toBe(true);
    expect(await editor.textContent()).toContain('<script>');
    for (const n of [5, 6, 7]) expect(await editor.textContent()).toContain(`alert(${n})">`);
    await context.close();
  }, 60_000);

  it('opening notes is no edit; typing is; typing during a save stays unsaved', async () => {
    const context = await browser.newContext({ locale: 'en-US', timezoneId: 'UTC' });
    await context.addInitScript(() => {
      (window as any).__view = { markdown: '# Decisions\n\n- Ship on Friday' };
    });
    const page = await context.newPage();
    const errors: string[] = [];
    page.on('pageerror', (e) => errors.push(e.message));
    await page.goto(`${server.origin}/editorHarness.html`);
    await page.locator('[data-notes-format="markdown"][data-ready="true"]').waitFor();
    expect(await page.evaluate(() => (window as any).__dirty)).toEqual([]);
    expect(await page.evaluate(() => (window as any).__handle.current.isDirty())).toBe(false);

    await page.getByText('Ship on Friday').click();
    await page.keyboard.press('End');
    await page.keyboard.type(' morning');
    await expect.poll(() => page.evaluate(() => (window as any).__dirty)).toEqual([true]);

    await page.evaluate(() => {
      (window as any).__saving = (window as any).__handle.current.saveSummary();
    });
    await expect.poll(() => page.evaluate(() => (window as any).__saves.length)).toBe(1);
    const saved = await page.evaluate(() => (window as any).__saves[0]);
    expect(Array.isArray(saved.summary_json)).toBe(true);
    expect(saved.markdown).toContain('Ship on Friday morning');
    await page.keyboard.type('!');
    await page.evaluate(async () => {
      (window as any).__finishSave();
      await (window as any).__saving;
    });
    expect(await page.evaluate(() => (window as any).__handle.current.isDirty())).toBe(true);
    expect(await page.evaluate(() => (window as any).__handle.current.getMarkdown())).toContain('Ship on Friday morning!');

    // A save with nothing typed meanwhile clears the mark.
    await page.evaluate(() => {
      (window as any).__saving = (window as any).__handle.current.saveSummary();
    });
    await expect.poll(() => page.evaluate(() => (window as any).__saves.length)).toBe(2);
    await page.evaluate(async () => {
      (window as any).__finishSave();
      await (window as any).__saving;
    });
    expect(await page.evaluate(() => (window as any).__dirty)).toEqual([true, false]);
    expect(errors).toEqual([]);
    await context.close();
  }, 60_000);
});
