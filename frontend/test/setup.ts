import { cleanup, configure } from '@testing-library/react';
import { afterEach } from 'vitest';

// Screens loaded on demand (React.lazy) are transformed on first import, on
// the real clock: on a busy machine that takes longer than the library's
// one-second default for the findBy and waitFor helpers.
configure({ asyncUtilTimeout: 15_000 });

afterEach(() => {
  cleanup();
  delete window.__FENNELSTOW__;
  localStorage.clear();
  sessionStorage.clear();
});
