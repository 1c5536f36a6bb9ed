import { readdirSync, readFileSync, statSync } from 'node:fs';
import { join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { brotliCompressSync, constants } from 'node:zlib';
import { defineConfig, type Plugin } from 'vite';

const outDir = fileURLToPath(new URL('../dist', import.meta.url));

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
      const rows = files(outDir)
        .sort()
        .map((path) => {
          const bytes = readFileSync(path);
          const packed = brotliCompressSync(bytes, {
            params: { [constants.BROTLI_PARAM_QUALITY]: 11, [constants.BROTLI_PARAM_SIZE_HINT]: bytes.length },
          }).length;
          plain += bytes.length;
          stored += packed;
          return `  /${relative(outDir, path)}  ${bytes.length} bytes, ${packed} compressed`;
        });
      console.log(`\nbundle: ${rows.length} files, ${plain} bytes, ${stored} bytes Brotli-compressed`);
      console.log(rows.join('\n'));
    },
  };
}

export default defineConfig({
  base: '/',
  oxc: { jsx: { runtime: 'automatic', importSource: 'preact' } },
  build: {
    outDir,
    emptyOutDir: true,
    // The shell's web view is Chromium 102 (Qt 6.4).
    target: 'chrome102',
    cssTarget: 'chrome102',
    // The logo stays a file of its own: the page names it as its icon.
    assetsInlineLimit: 0,
    modulePreload: { polyfill: false },
  },
  server: { port: 1420, strictPort: true },
  plugins: [bundleSize()],
});
