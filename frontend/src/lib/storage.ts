// Web storage that never throws to the caller: an unavailable or failing store
// reads as absent and drops writes.

type Kind = 'local' | 'session';

function store(kind: Kind): Storage | null {
  try {
    return kind === 'local' ? window.localStorage : window.sessionStorage;
  } catch {
    return null;
  }
}

function make(kind: Kind) {
  return {
    get(key: string): string | null {
      try {
        return store(kind)?.getItem(key) ?? null;
      } catch {
        return null;
      }
    },
    set(key: string, value: string): void {
      try {
        store(kind)?.setItem(key, value);
      } catch {
        /* dropped */
      }
    },
    remove(key: string): void {
      try {
        store(kind)?.removeItem(key);
      } catch {
        /* dropped */
      }
    },
  };
}

export const localStore = make('local');
export const sessionStore = make('session');
