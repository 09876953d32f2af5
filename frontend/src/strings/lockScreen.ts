export const lockScreenStrings = {
  titleLocked: 'Notebook locked',
  titleCreate: 'Create your notebook',
  titleWelcome: 'Welcome back',
  subtitleLocked: 'Your notes are encrypted on this device.',
  subtitleCreate: 'Choose a passphrase to encrypt your notes on this device.',
  subtitleUnlock: 'Enter your passphrase',
  unlock: 'Unlock',
  unsupported: 'This hardened build doesn’t support this system.',
  legacyPlaintext:
    'Older unencrypted meeting files were found. This notebook protects new meetings; those older files are not imported or erased.',
  setAsideBefore: 'Your old notebook is still encrypted, in a folder named ',
  setAsideFolder: 'vault-set-aside-…',
  setAsideAfter: " in the app's data folder. Moving its files back restores it.",
  createRules:
    'Use at least {minimum} characters; we recommend {recommended} or more, such as several unrelated words. There is no password reset; losing this passphrase means losing access to your notes.',
  passphraseLabel: 'Notebook passphrase',
  passphrasePlaceholder: 'Passphrase',
  wrongPassphrase: "That passphrase didn't match. Check Caps Lock.",
  weakHint:
    'This passphrase is {length} of the recommended {recommended} characters. Shorter passphrases are easier to guess if someone copies your notebook.',
  confirmLabel: 'Confirm passphrase',
  retry: 'Retry',
  submitBusy: 'Opening…',
  submitCreate: 'Create notebook',
  submitUnlock: 'Unlock',
  submitChecking: 'Checking notebook…',
  forgot: 'Forgot passphrase?',
  footer: 'Audio in. Notes out. Nothing else kept.',
  checkFailed: 'Could not check your notebook.',
  tooShort: 'Use at least {minimum} characters.',
  mismatch: 'The passphrases do not match.',
  resetTitle: "We can't reset it for you",
  resetDescription:
    "The passphrase never leaves this device, so it can't be recovered. You can start a new, empty notebook instead. Your existing notes stay encrypted.",
  resetBack: 'Back',
  resetConfirm: 'New notebook',
  idleLockHour: 'After 1 hour',
  idleLockMinutes: 'After {n} minutes',
} as const;

export const PASSPHRASE_MINIMUM = 8;
export const PASSPHRASE_RECOMMENDED = 16;
export const PASSPHRASE_MAX_LENGTH = 4096;
