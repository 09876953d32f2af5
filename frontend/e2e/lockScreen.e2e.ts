import { describe, expect, it } from 'vitest';
import { screenshot, useRig, vaultStatus } from './support/browser';

const rig = useRig();

const CREATE = { confidential_vault_status: { value: vaultStatus({ exists: false }) } };

async function open(answers = {}, extra = {}) {
  const app = await rig.open({ answers, ...extra });
  await app.page.getByTestId('lock-screen').waitFor();
  return app;
}

describe('create mode', () => {
  it('shows the rules and both fields, and keeps focus on the passphrase', async () => {
    const { page } = await open(CREATE);
    await page.getByRole('heading', { name: 'Create your notebook' }).waitFor();
    await page.getByText('Use at least 8 characters; we recommend 16 or more').waitFor();
    await page.getByLabel('Confirm passphrase').waitFor();
    expect(await page.getByLabel('Notebook passphrase').getAttribute('autocomplete')).toBe('new-password');
    expect(await page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe('Notebook passphrase');
    await screenshot(page, 'lock-screen-create');
  });

  it.each([
    { name: 'seven characters', pass: 'abcdefg', confirm: 'abcdefg', error: 'Use at least 8 characters.' },
    { name: 'a confirmation that differs', pass: 'abcdefgh-long-enough', confirm: 'abcdefgh-long-enougH', error: 'The passphrases do not match.' },
  ])('refuses $name before sending anything', async ({ pass, confirm, error }) => {
    const { page, mock } = await open(CREATE);
    await page.getByLabel('Notebook passphrase').fill(pass);
    await page.getByLabel('Confirm passphrase').fill(confirm);
    await page.getByRole('button', { name: 'Create notebook' }).click();
    await page.getByRole('alert').filter({ hasText: error }).waitFor();
    expect(await mock.calls('confidential_unlock_vault')).toEqual([]);
  });

  it('counts code points: eight emoji are enough, and still earn the hint', async () => {
    const { page, mock } = await open(CREATE);
    const emoji = '😀'.repeat(8);
    await page.getByLabel('Notebook passphrase').fill(emoji);
    await page
      .getByTestId('weak-hint')
      .filter({ hasText: 'This passphrase is 8 of the recommended 16 characters. Shorter passphrases are easier to guess if someone copies your notebook.' })
      .waitFor();
    await page.getByLabel('Confirm passphrase').fill(emoji);
    await page.getByRole('button', { name: 'Create notebook' }).click();
    await expect.poll(() => mock.calls('confidential_unlock_vault')).toEqual([{ passphrase: emoji }]);
  });

  it('accepts a twelve-character passphrase with the hint and opens the application', async () => {
    const { page, mock } = await open(CREATE);
    await page.getByLabel('Notebook passphrase').fill('twelve-chars');
    await page.getByText('This passphrase is 12 of the recommended 16 characters.', { exact: false }).waitFor();
    await page.getByLabel('Confirm passphrase').fill('twelve-chars');
    await mock.set('confidential_vault_status', { value: vaultStatus({ unlocked: true }) });
    await page.getByRole('button', { name: 'Create notebook' }).click();
    await page.getByRole('button', { name: 'Opening…' }).waitFor();
    // The screen fades for 200 ms before the application appears.
    await page.clock.runFor(250);
    await page.getByTestId('home-page').waitFor();
    expect(await mock.calls('confidential_unlock_vault')).toEqual([{ passphrase: 'twelve-chars' }]);
    await page.mouse.move(900, 10);
    await screenshot(page, 'home-shell');
  });
});

describe('unlock mode', () => {
  it('turns "wrong-passphrase" into the inline alert and empties the field', async () => {
    const { page } = await open({ confidential_unlock_vault: { error: 'wrong-passphrase' } });
    const field = page.getByLabel('Notebook passphrase');
    expect(await field.getAttribute('autocomplete')).toBe('current-password');
    expect(await page.getByLabel('Confirm passphrase').count()).toBe(0);
    await field.fill('not it');
    await page.getByRole('button', { name: 'Unlock' }).click();
    await page.getByRole('alert').filter({ hasText: "That passphrase didn't match. Check Caps Lock." }).waitFor();
    expect(await field.getAttribute('aria-invalid')).toBe('true');
    expect(await field.inputValue()).toBe('');
    await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe('Notebook passphrase');
    await screenshot(page, 'lock-screen-wrong-passphrase');
    await field.pressSequentially('x');
    expect(await field.getAttribute('aria-invalid')).toBeNull();
    expect(await page.getByText("That passphrase didn't match.").count()).toBe(0);
  });

  it('sends a short passphrase as typed and shows any other error text verbatim', async () => {
    const text = 'Could not open your notebook. It may be damaged or unavailable.';
    const { page, mock } = await open({ confidential_unlock_vault: { error: text } });
    await page.getByLabel('Notebook passphrase').fill('abc');
    await page.getByRole('button', { name: 'Unlock' }).click();
    await page.getByRole('alert').filter({ hasText: text }).waitFor();
    expect(await mock.calls('confidential_unlock_vault')).toEqual([{ passphrase: 'abc' }]);
    expect(await page.getByLabel('Notebook passphrase').inputValue()).toBe('');
    // A status is known, so there is nothing to retry.
    expect(await page.getByRole('button', { name: 'Retry' }).count()).toBe(0);
  });

  it('does not submit an empty field', async () => {
    const { page, mock } = await open();
    await page.getByRole('button', { name: 'Unlock' }).click();
    await page.clock.runFor(100);
    expect(await mock.calls('confidential_unlock_vault')).toEqual([]);
  });

  it('shows the older-files notice beside the form', async () => {
    const { page } = await open({ confidential_vault_status: { value: vaultStatus({ legacy_plaintext_exists: true }) } });
    await page.getByText('Older unencrypted meeting files were found.', { exact: false }).waitFor();
    await page.getByRole('heading', { name: 'Welcome back' }).waitFor();
    await screenshot(page, 'lock-screen-unlock');
  });

  it('offers nothing to submit on an unsupported system', async () => {
    const { page } = await open({ confidential_vault_status: { value: vaultStatus({ supported: false }) } });
    await page.getByRole('alert').filter({ hasText: 'This hardened build doesn’t support this system.' }).waitFor();
    expect(await page.getByRole('button', { name: 'Unlock' }).isDisabled()).toBe(true);
  });
});

describe('reset', () => {
  it('sets the old notebook aside and switches to create mode with the notice', async () => {
    const { page, mock } = await open();
    await page.getByRole('button', { name: 'Forgot passphrase?' }).click();
    const dialog = page.getByRole('dialog', { name: "We can't reset it for you" });
    await dialog.waitFor();
    await dialog.getByText('The passphrase never leaves this device', { exact: false }).waitFor();
    await screenshot(page, 'lock-screen-reset-dialog');
    await mock.set('confidential_vault_status', { value: vaultStatus({ exists: false }) });
    await dialog.getByRole('button', { name: 'New notebook' }).click();
    await page.getByRole('heading', { name: 'Create your notebook' }).waitFor();
    await page.getByText('Your old notebook is still encrypted, in a folder named vault-set-aside-… in the app\'s data folder. Moving its files back restores it.').waitFor();
    expect(await page.getByRole('dialog').count()).toBe(0);
    expect((await mock.calls('confidential_start_new_vault')).length).toBe(1);
    await screenshot(page, 'lock-screen-set-aside');
  });

  it('closes the dialog and shows the back end\'s text when it fails', async () => {
    const text = 'Could not set the old notebook aside. Your notebook was left as it was.';
    const { page } = await open({ confidential_start_new_vault: { error: text } });
    await page.getByRole('button', { name: 'Forgot passphrase?' }).click();
    await page.getByRole('button', { name: 'New notebook' }).click();
    await page.getByRole('alert').filter({ hasText: text }).waitFor();
    await expect.poll(() => page.getByRole('dialog').count()).toBe(0);
    await page.getByRole('heading', { name: 'Welcome back' }).waitFor();
  });
});

describe('status query', () => {
  it('gives up after 10 s, ignores the late answer and asks again on Retry', async () => {
    const app = await rig.open({ answers: { confidential_vault_status: { hold: true } } });
    const { page, mock } = app;
    // The shell's own query comes first; answering it mounts the gate, whose query then waits.
    await expect.poll(() => mock.heldCount('confidential_vault_status')).toBe(1);
    await mock.resolve('confidential_vault_status', vaultStatus());
    await page.getByRole('button', { name: 'Checking notebook…' }).waitFor();
    await expect.poll(() => mock.heldCount('confidential_vault_status')).toBe(1);
    await page.clock.runFor(9_900);
    expect(await page.getByText('Could not check your notebook.').count()).toBe(0);
    await page.clock.runFor(200);
    await page.getByRole('alert').filter({ hasText: 'Could not check your notebook.' }).waitFor();
    expect((await mock.calls('confidential_window_painted')).length).toBe(1);

    await mock.resolve('confidential_vault_status', vaultStatus({ exists: false }));
    await page.clock.runFor(100);
    expect(await page.getByRole('heading', { name: 'Create your notebook' }).count()).toBe(0);
    await screenshot(page, 'lock-screen-status-timeout');

    await mock.set('confidential_vault_status', { value: vaultStatus() });
    await page.getByRole('button', { name: 'Retry' }).click();
    await page.getByRole('button', { name: 'Unlock' }).waitFor();
    expect(await page.getByText('Could not check your notebook.').count()).toBe(0);
    expect((await mock.calls('confidential_vault_status')).length).toBe(3);
  });

  it('shows the form and the error after a lock restart when the query fails', async () => {
    const { page } = await open({ confidential_vault_status: { error: 'Cannot locate your notebook' } });
    await page.getByRole('alert').filter({ hasText: 'Could not check your notebook.' }).waitFor();
    await page.getByLabel('Notebook passphrase').waitFor();
  });
});

describe('after a lock restart', () => {
  it('greets with one focused Unlock button, then shows the form', async () => {
    const { page, mock } = await open({ confidential_vault_status: { value: vaultStatus({ restarted_by_lock: true }) } });
    await page.getByRole('heading', { name: 'Notebook locked' }).waitFor();
    await page.getByText('Your notes are encrypted on this device.').waitFor();
    expect(await page.getByLabel('Notebook passphrase').count()).toBe(0);
    expect(await page.evaluate(() => document.activeElement?.textContent)).toBe('Unlock');
    expect((await mock.calls('confidential_window_painted')).length).toBe(1);
    await screenshot(page, 'lock-screen-locked-greeting');
    await page.keyboard.press('Enter');
    await page.getByRole('heading', { name: 'Welcome back' }).waitFor();
    await expect.poll(() => page.evaluate(() => document.activeElement?.getAttribute('aria-label'))).toBe('Notebook passphrase');
  });
});
