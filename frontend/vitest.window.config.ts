import { defineConfig } from 'vitest/config';

// The walk through the real application window (WebKitGTK through WebKitWebDriver).
export default defineConfig({
  test: {
    environment: 'node',
    include: ['e2e/window/**/*.window.ts'],
    fileParallelism: false,
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
