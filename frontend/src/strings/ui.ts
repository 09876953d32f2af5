export const uiStrings = {
  close: 'Close',
} as const;
