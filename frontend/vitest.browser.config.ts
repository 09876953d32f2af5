import { defineConfig } from 'vitest/config';

// Flows against the built pages in Debian's chromium with the scripted host.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['e2e/**/*.e2e.ts'],
    // One browser per file; on a small machine running files one after the
    // other is faster and steadier than running them side by side.
    fileParallelism: false,
    testTimeout: 60_000,
    hookTimeout: 60_000,
  },
});
