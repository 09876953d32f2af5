import { describe, expect, it } from 'vitest';
import { screenshot, useRig, vaultStatus, type App, type MockAnswer } from './support/browser';

const rig = useRig();

const whisper = (name: string, status: unknown = 'Missing') => ({ name, size_mb: 100, speed: 'Medium', accuracy: 'High', status });
const WHISPER_MODELS = [
  whisper('small'),
  whisper('medium-q5_0'),
  whisper('large-v3-turbo', 'Available'),
  whisper('large-v3-turbo-q5_0'),
  whisper('base'),
];

const BASE: Record<string, MockAnswer> = {
  confidential_vault_status: { value: vaultStatus({ unlocked: true }) },
  parakeet_has_available_models: { value: false },
  whisper_get_available_models: { value: WHISPER_MODELS },
};

async function step(a: App, ms = 1) {
  for (let i = 0; i < 3; i++) {
    await a.page.clock.runFor(ms);
    await a.settle();
  }
}

/** Start without a ready model: Home opens the model dialog with the chooser. */
async function openChooser(answers: Record<string, MockAnswer> = {}, localStorage?: Record<string, string>) {
  const a = await rig.open({ answers: { ...BASE, ...answers }, localStorage });
  await a.page.getByTestId('idle-stage').waitFor();
  await a.settle();
  await a.page.getByRole('button', { name: 'Start session' }).click();
  const dialog = a.page.getByRole('dialog', { name: 'Speech Recognition Setup Required' });
  await dialog.waitFor();
  await dialog.getByTestId('speech-model-chooser').waitFor();
  return { a, dialog };
}

const row = (scope: ReturnType<App['page']['locator']>, label: string) => scope.locator(`[data-model="${label}"]`);

describe('speech model chooser', () => {
  it('a finished Whisper download becomes the saved choice, without the "Switched to" notice', async () => {
    const { a, dialog } = await openChooser();
    const { page, mock } = a;
    await dialog.getByRole('radio', { name: 'Parakeet' }).waitFor();
    expect(await dialog.getByRole('radio', { name: 'Parakeet' }).getAttribute('aria-checked')).toBe('true');
    // Arrow keys move round the engines; switching alone saves nothing.
    await dialog.getByRole('radio', { name: 'Parakeet' }).focus();
    await page.keyboard.press('ArrowLeft');
    expect(await dialog.getByRole('radio', { name: 'Whisper' }).getAttribute('aria-checked')).toBe('true');
    await dialog.getByText('Slower, and lets you set the language each session.').waitFor();
    expect(await mock.calls('api_save_transcript_config')).toEqual([]);

    await row(dialog, 'Small').getByRole('button', { name: 'Download' }).click();
    await expect.poll(() => mock.calls('whisper_download_model')).toEqual([{ modelName: 'small' }]);
    expect(await page.evaluate(() => localStorage.getItem('downloading-models'))).toBe('["small"]');
    await screenshot(page, 'speech-model-downloading');
    await mock.emit('model-download-complete', { modelName: 'small' });
    await step(a);
    await expect.poll(() => mock.calls('api_save_transcript_config')).toEqual([{ provider: 'localWhisper', model: 'small', apiKey: null }]);
    await dialog.waitFor({ state: 'detached' });
    expect(await page.locator('[data-sonner-toast]').filter({ hasText: 'Switched to' }).count()).toBe(0);
    expect(await page.evaluate(() => localStorage.getItem('downloading-models'))).toBe('[]');
  });

  it('choosing an installed model saves it and says so; the groups and badges', async () => {
    const { a, dialog } = await openChooser();
    const { page, mock } = a;
    await dialog.getByRole('radio', { name: 'Whisper' }).click();
    const turbo = row(dialog, 'Large V3 Turbo');
    await turbo.getByText('Recommended').waitFor();
    await turbo.getByText('Medium speed · High accuracy').waitFor();
    // The rest waits behind a link.
    const more = dialog.getByRole('button', { name: 'Show 2 more models' });
    await more.click();
    const moreGroup = dialog.getByRole('region', { name: 'More Whisper models' });
    await row(moreGroup, 'Whisper large-v3-turbo-q5_0').getByText('Balanced', { exact: true }).waitFor();
    await dialog.getByRole('button', { name: 'Show fewer models' }).waitFor();

    await turbo.getByRole('button', { name: /Large V3 Turbo/ }).click();
    await expect.poll(() => mock.calls('api_save_transcript_config')).toEqual([{ provider: 'localWhisper', model: 'large-v3-turbo', apiKey: null }]);
    await step(a);
    await page.locator('[data-sonner-toast]').filter({ hasText: 'Switched to Large V3 Turbo' }).waitFor();
  });

  it('progress at 1 % every 100 ms shows about every 300 ms', async () => {
    const { a, dialog } = await openChooser();
    const { mock } = a;
    await dialog.getByRole('radio', { name: 'Whisper' }).click();
    await row(dialog, 'Small').getByRole('button', { name: 'Download' }).click();
    const bar = row(dialog, 'Small').getByRole('progressbar');
    await bar.waitFor();
    const seen: string[] = [];
    for (let p = 1; p <= 9; p++) {
      await mock.emit('model-download-progress', { modelName: 'small', progress: p });
      await a.settle();
      seen.push((await bar.getAttribute('aria-valuenow')) ?? '');
      await a.page.clock.runFor(100);
    }
    // The first shows at once; then one of every three or four.
    expect(seen[0]).toBe('1');
    expect(new Set(seen).size).toBeGreaterThanOrEqual(3);
    expect(new Set(seen).size).toBeLessThanOrEqual(4);
  });

  it('after a reload a stored download shows at 0 %, and a missing one is forgotten', async () => {
    const { a, dialog } = await openChooser(
      {
        api_get_transcript_config: { value: { provider: 'localWhisper', model: 'large-v3-turbo', apiKey: null } },
        whisper_has_available_models: { value: false },
        // The start's readiness check sees nothing downloading; the chooser's list does.
        whisper_get_available_models: {
          sequence: [
            { value: [whisper('small'), whisper('medium-q5_0'), whisper('large-v3-turbo')] },
            { value: [whisper('small'), whisper('medium-q5_0', { Downloading: { progress: 40 } }), whisper('large-v3-turbo', 'Available')] },
          ],
        },
      },
      { 'downloading-models': '["medium-q5_0","small"]' },
    );
    await dialog.getByRole('radio', { name: 'Whisper' }).waitFor();
    const bar = row(dialog, 'Medium').getByRole('progressbar');
    await bar.waitFor();
    expect(await bar.getAttribute('aria-valuenow')).toBe('0');
    await row(dialog, 'Small').getByRole('button', { name: 'Download' }).waitFor();
    expect(await a.page.evaluate(() => localStorage.getItem('downloading-models'))).toBe('["medium-q5_0"]');
  });

  it('a Whisper cancel is watched until the list settles, then says so once', async () => {
    const downloading = [whisper('small', { Downloading: { progress: 30 } }), whisper('large-v3-turbo', 'Available')];
    const { a, dialog } = await openChooser({
      whisper_get_available_models: {
        sequence: [
          { value: WHISPER_MODELS },
          { value: downloading },
          { value: downloading },
          { value: [whisper('small'), whisper('large-v3-turbo', 'Available')] },
        ],
      },
    });
    const { page, mock } = a;
    await dialog.getByRole('radio', { name: 'Whisper' }).click();
    const small = row(dialog, 'Small');
    await small.getByRole('button', { name: 'Download' }).click();
    await mock.emit('model-download-progress', { modelName: 'small', progress: 30 });
    await small.getByRole('button', { name: 'Cancel' }).click();
    await expect.poll(() => mock.calls('whisper_cancel_download')).toEqual([{ modelName: 'small' }]);
    await step(a);
    await page.locator('[data-sonner-toast]').filter({ hasText: 'Cancelling Small…' }).waitFor();
    // Re-listed at once, then every second while it still downloads.
    await page.clock.runFor(1_000);
    await a.settle();
    expect(await page.locator('[data-sonner-toast]').filter({ hasText: 'download cancelled' }).count()).toBe(0);
    await page.clock.runFor(1_000);
    await step(a);
    await small.getByRole('button', { name: 'Download' }).waitFor();
    expect((await mock.calls('whisper_get_available_models')).length).toBe(4);
    await page.locator('[data-sonner-toast]').filter({ hasText: 'Small download cancelled' }).waitFor();
    expect(await page.locator('[data-sonner-toast]').filter({ hasText: 'download cancelled' }).count()).toBe(1);
    expect(await page.evaluate(() => localStorage.getItem('downloading-models'))).toBe('[]');
  });

  it('a Parakeet cancel returns the row to "Download" when the back end reports it', async () => {
    const { a, dialog } = await openChooser();
    const { mock } = a;
    const compact = row(dialog, 'Compact');
    await compact.getByRole('button', { name: 'Download' }).click();
    await expect.poll(() => mock.calls('parakeet_download_model')).toEqual([{ modelName: 'parakeet-tdt-0.6b-v2-int8' }]);
    await compact.getByRole('button', { name: 'Cancel' }).click();
    await expect.poll(() => mock.calls('parakeet_cancel_download')).toEqual([{ modelName: 'parakeet-tdt-0.6b-v2-int8' }]);
    await mock.emit('parakeet-model-download-progress', { modelName: 'parakeet-tdt-0.6b-v2-int8', progress: 4, status: 'cancelled' });
    await step(a);
    await compact.getByRole('button', { name: 'Download' }).waitFor();
    await a.page.locator('[data-sonner-toast]').filter({ hasText: 'Compact download cancelled' }).waitFor();
  });
});
