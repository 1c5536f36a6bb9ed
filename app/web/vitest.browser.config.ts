import { defineConfig } from 'vitest/config';

// Browser tests: Chromium drives the production bundle built with the sample
// back end, served by `vite preview` from build/web-sample. Build first.
export default defineConfig({
  test: {
    environment: 'node',
    include: ['tests/browser/**/*.test.ts'],
    globalSetup: ['tests/browser/serve.ts'],
    // One Chromium at a time: CI has two cores.
    fileParallelism: false,
    testTimeout: 30000,
    hookTimeout: 60000,
  },
});
