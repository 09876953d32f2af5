import { cleanup } from '@testing-library/react';
import { afterEach } from 'vitest';

afterEach(() => {
  cleanup();
  delete window.__FENNELSTOW__;
  localStorage.clear();
  sessionStorage.clear();
});
