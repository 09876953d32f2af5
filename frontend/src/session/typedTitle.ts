// The new-session form's typed title, page-wide, so a start from the sidebar
// or the tray names the session as the form says. Cleared when the form goes.
let typed = '';

export const typedTitle = {
  get: (): string => typed,
  set: (value: string): void => {
    typed = value;
  },
  clear: (): void => {
    typed = '';
  },
};
