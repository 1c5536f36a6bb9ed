import { defineConfig } from 'vitest/config';

// Unit tests of the interface's core and its sample back end, in a simulated
// DOM. The time zone is fixed (one with no daylight saving, far from UTC) so
// that local days differ from UTC days.
export default defineConfig({
  oxc: { jsx: { runtime: 'automatic', importSource: 'preact' } },
  test: {
    environment: 'happy-dom',
    include: ['tests/unit/**/*.test.{ts,tsx}'],
    env: { TZ: 'Asia/Tokyo' },
  },
});
