import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { brotliCompressSync, constants } from 'node:zlib';
import { defineConfig, type Plugin } from 'vite';

// The program embeds app/dist, built without the sample back end: inside the
// shell it is never loaded. The browser tests and `vite preview` use a second
// build with it (mode "sample"), kept under build/ and never embedded.
export const shellOutDir = fileURLToPath(new URL('../dist', import.meta.url));
export const sampleOutDir = fileURLToPath(new URL('../../build/web-sample', import.meta.url));

function files(dir: string): string[] {
  return readdirSync(dir).flatMap((name) => {
    const path = join(dir, name);
    return statSync(path).isDirectory() ? files(path) : [path];
  });
}

// The program stores the bundle Brotli-compressed, so that is the size that
// counts; printed after every production build.
function bundleSize(): Plugin {
  return {
    name: 'fernhold-bundle-size',
    apply: 'build',
    closeBundle() {
      let plain = 0;
      let stored = 0;
      const rows = files(shellOutDir)
        .sort()
        .map((path) => {
          const bytes = readFileSync(path);
          const packed = brotliCompressSync(bytes, {
            params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_SIZE_HINT]: bytes.length },
          }).length;
          plain += bytes.length;
          stored += packed;
          return `  /${relative(shellOutDir, path)}  ${bytes.length} bytes, ${packed} compressed`;
        });
      console.log(`\nbundle: ${rows.length} files, ${plain} bytes, ${stored} bytes Brotli-compressed`);
      console.log(rows.join('\n'));
    },
  };
}

export default defineConfig(({ mode }) => ({
  base: '/',
  oxc: { jsx: { runtime: 'automatic', importSource: 'preact' } },
  build: {
    outDir: mode === 'sample' ? sampleOutDir : shellOutDir,
    emptyOutDir: true,
    // The shell's web view is Chromium 102 (Qt 6.4).
    target: 'chrome102',
    cssTarget: 'chrome102',
    // The logo stays a file of its own: the page names it as its icon.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
  },
  server: { port: 1420, strictPort: true },
  plugins: mode === 'sample' ? [] : [bundleSize()],
}));
