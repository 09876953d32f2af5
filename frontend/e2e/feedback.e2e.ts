import { describe, expect, it } from 'vitest';
import { screenshot, useRig, vaultStatus } from './support/browser';

const rig = useRig();

async function openDialog(answers = {}) {
  const app = await rig.open({ answers: { confidential_vault_status: { value: vaultStatus({ unlocked: true }) }, ...answers } });
  const { page } = app;
  await page.getByRole('button', { name: 'Give feedback' }).click();
  const dialog = page.getByRole('dialog', { name: 'Give feedback' });
  await dialog.waitFor();
  return { ...app, dialog };
}

describe('feedback dialog', () => {
  it('cannot send blank text; sends exactly 5,000 characters and a blank e-mail as null', async () => {
    const { page, mock, dialog } = await openDialog({ send_feedback: { hold: true } });
    const message = dialog.getByLabel('Message');
    const send = dialog.getByRole('button', { name: 'Send' });
    expect(await page.evaluate(() => document.activeElement?.tagName)).toBe('TEXTAREA');
    // The limit counts characters; the browser's maxlength would count UTF-16 units.
    expect(await message.getAttribute('maxlength')).toBeNull();
    await message.fill('     ');
    expect(await send.isDisabled()).toBe(true);

    const text = `${'a'.repeat(4_999)}b`;
    await message.fill(text);
    await dialog.getByLabel('Email').fill('   ');
    await screenshot(page, 'feedback-dialog');
    await send.click();
    await dialog.getByRole('button', { name: 'Sending…' }).waitFor();
    expect(await message.isDisabled()).toBe(true);
    expect(await dialog.getByRole('button', { name: 'Cancel' }).isDisabled()).toBe(true);

    // Nothing closes it while the message is on its way.
    await page.keyboard.press('Escape');
    await page.mouse.click(10, 10);
    await page.clock.runFor(300);
    expect(await dialog.count()).toBe(1);

    expect(await mock.calls('send_feedback')).toEqual([{ message: text, email: null }]);
    await mock.resolve('send_feedback', null);
    // Notices are put up on the next timer turn.
    await page.clock.runFor(1);
    await page.getByRole('status').filter({ hasText: 'Thanks, your feedback was sent.' }).waitFor();
    await dialog.waitFor({ state: 'detached' });
  });

  it('takes 5,000 characters outside the basic plane and cuts the 5,001st', async () => {
    const { mock, dialog } = await openDialog();
    const message = dialog.getByLabel('Message');
    const send = dialog.getByRole('button', { name: 'Send' });
    await message.fill(`${'😀'.repeat(4_999)}😀😀`);
    expect(await message.inputValue()).toBe('😀'.repeat(5_000));
    const text = `${'𝄞'.repeat(4_998)}é😀`;
    await message.fill(text);
    expect(await message.inputValue()).toBe(text);
    expect(await send.isEnabled()).toBe(true);
    await send.click();
    await dialog.waitFor({ state: 'detached' });
    expect(await mock.calls('send_feedback')).toEqual([{ message: text, email: null }]);
  });

  it('keeps the e-mail for the page and empties the message after a send', async () => {
    const { page, mock, dialog } = await openDialog();
    await dialog.getByLabel('Message').fill('  The lock screen is lovely.  ');
    await dialog.getByLabel('Email').fill('  ada@example.org ');
    await dialog.getByRole('button', { name: 'Send' }).click();
    await dialog.waitFor({ state: 'detached' });
    expect(await mock.calls('send_feedback')).toEqual([{ message: '  The lock screen is lovely.  ', email: 'ada@example.org' }]);

    await page.getByRole('button', { name: 'Give feedback' }).click();
    const again = page.getByRole('dialog', { name: 'Give feedback' });
    await again.waitFor();
    expect(await again.getByLabel('Message').inputValue()).toBe('');
    expect(await again.getByLabel('Email').inputValue()).toBe('ada@example.org');
  });

  it('shows the back end\'s text on failure and keeps the message for another try', async () => {
    const reason = 'Couldn’t reach the feedback service. Check your connection and try again.';
    const { page, dialog } = await openDialog({ send_feedback: { error: reason } });
    await dialog.getByLabel('Message').fill('Crash on start');
    await dialog.getByRole('button', { name: 'Send' }).click();
    await page.clock.runFor(1);
    const notice = page.getByRole('alert').filter({ hasText: 'Couldn’t send feedback' });
    await notice.waitFor();
    expect(await notice.textContent()).toContain(reason);
    expect(await dialog.getByLabel('Message').inputValue()).toBe('Crash on start');
    expect(await dialog.getByRole('button', { name: 'Send' }).isEnabled()).toBe(true);
    await screenshot(page, 'feedback-failure');
  });

  it('closes on Escape when nothing is being sent', async () => {
    const { page, dialog } = await openDialog();
    await page.keyboard.press('Escape');
    await dialog.waitFor({ state: 'detached' });
  });
});
