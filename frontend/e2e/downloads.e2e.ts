import { describe, expect, it } from 'vitest';
import { screenshot, useRig, vaultStatus, type App, type MockAnswer } from './support/browser';

const rig = useRig();

const LIGHTNING = 'parakeet-tdt-0.6b-v3-int8';
const BASE: Record<string, MockAnswer> = {
  confidential_vault_status: { value: vaultStatus({ unlocked: true }) },
};

async function openApp(answers: Record<string, MockAnswer> = {}) {
  const app = await rig.open({ answers: { ...BASE, ...answers } });
  await app.page.getByTestId('rail').waitFor();
  await app.settle();
  return app;
}

async function step(a: App) {
  for (let i = 0; i < 3; i++) {
    await a.page.clock.runFor(1);
    await a.settle();
  }
}

const toastWith = (a: App, text: string) => a.page.locator('[data-sonner-toast]').filter({ hasText: text });

describe('download notices', () => {
  it('sticky progress out of the default total; cancel silences progress until the cancel lands', async () => {
    const a = await openApp();
    const { page, mock } = a;
    await mock.emit('parakeet-model-download-progress', { modelName: LIGHTNING, progress: 10, downloaded_mb: 67, status: 'downloading' });
    await step(a);
    const progress = toastWith(a, 'Downloading Lightning');
    await progress.getByText('Stays until resolved').waitFor();
    const bar = progress.getByRole('progressbar', { name: 'Downloading Lightning' });
    expect(await bar.getAttribute('aria-valuetext')).toBe('67 MB of 670 MB');
    expect(await progress.locator('svg.lucide-download').count()).toBe(1);
    expect(await progress.getByRole('button', { name: 'Close' }).count()).toBe(0);
    // Sticky: no time-out.
    await page.clock.runFor(60_000);
    await progress.waitFor();
    await screenshot(page, 'download-progress');

    await progress.getByRole('button', { name: 'Cancel' }).click();
    await expect.poll(() => mock.calls('parakeet_cancel_download')).toEqual([{ modelName: LIGHTNING }]);
    await step(a);
    await toastWith(a, 'Cancelling Lightning…').waitFor();
    await mock.emit('parakeet-model-download-progress', { modelName: LIGHTNING, progress: 12, downloaded_mb: 80, status: 'downloading' });
    await step(a);
    expect(await toastWith(a, 'Downloading Lightning').count()).toBe(0);
    await mock.emit('parakeet-model-download-progress', { modelName: LIGHTNING, progress: 12, status: 'cancelled' });
    await step(a);
    await toastWith(a, 'Lightning download cancelled').waitFor();
  });

  it('a late progress event within 2 s of the end is ignored; a cancel that never lands lets progress back after 15 s', async () => {
    const a = await openApp();
    const { page, mock } = a;
    await mock.emit('parakeet-model-download-complete', { modelName: LIGHTNING });
    await step(a);
    await toastWith(a, 'Model Lightning downloaded').getByText('Ready to use on this computer.').waitFor();
    await page.clock.runFor(1_500);
    await mock.emit('parakeet-model-download-progress', { modelName: LIGHTNING, progress: 99, downloaded_mb: 660, status: 'downloading' });
    await step(a);
    expect(await toastWith(a, 'Downloading Lightning').count()).toBe(0);

    // Whisper: a cancel whose outcome never arrives.
    await mock.emit('model-download-progress', { modelName: 'large-v3-turbo', progress: 50 });
    await step(a);
    const whisper = toastWith(a, 'Downloading Large V3 Turbo');
    expect(await whisper.getByRole('progressbar').getAttribute('aria-valuetext')).toBe('775 MB of 1.5 GB');
    await mock.set('whisper_cancel_download', { hold: true });
    await whisper.getByRole('button', { name: 'Cancel' }).click();
    await expect.poll(() => mock.heldCount('whisper_cancel_download')).toBe(1);
    await page.clock.runFor(14_000);
    await mock.emit('model-download-progress', { modelName: 'large-v3-turbo', progress: 55 });
    await step(a);
    expect(await whisper.count()).toBe(0);
    await page.clock.runFor(1_100);
    await mock.emit('model-download-progress', { modelName: 'large-v3-turbo', progress: 56 });
    await step(a);
    await whisper.waitFor();
    await mock.resolve('whisper_cancel_download', 'cancelled');
    await step(a);
    await toastWith(a, 'Large V3 Turbo download cancelled').waitFor();
  });

  it('a notes-model failure is classified and a retry cancelled by the user raises nothing new', async () => {
    const a = await openApp({ builtin_ai_download_model: { error: 'CANCELLED: by the user' } });
    const { mock } = a;
    await mock.emit('builtin-ai-download-progress', { model: 'qwen3.5:2b', progress: 10, downloaded_mb: 1300, status: 'downloading' });
    await step(a);
    const progress = toastWith(a, 'Downloading qwen3.5:2b');
    expect(await progress.getByRole('progressbar').getAttribute('aria-valuetext')).toBe('1.3 GiB of 1.2 GiB');
    await mock.emit('builtin-ai-download-progress', { model: 'qwen3.5:2b', status: 'error', error: 'download failed: status: 503' });
    await step(a);
    const failed = toastWith(a, 'Couldn’t download qwen3.5:2b');
    await failed.getByText('Server error. The download is temporarily unavailable.').waitFor();
    await failed.getByRole('button', { name: 'Retry' }).click();
    await expect.poll(() => mock.calls('builtin_ai_download_model')).toEqual([{ modelName: 'qwen3.5:2b' }]);
    await a.page.mouse.move(0, 0);
    for (let i = 0; i < 12; i++) {
      await a.page.clock.runFor(1_000);
      await a.settle();
    }
    await failed.waitFor({ state: 'detached' });
  });
});
