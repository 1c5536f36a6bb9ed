// Serves the bundle built with the sample back end (`vite build --mode
// sample`, part of `npm run build`) with `vite preview` on a free port of this
// computer for the whole browser test run.
import { existsSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import { preview } from 'vite';
import type { TestProject } from 'vitest/node';

declare module 'vitest' {
  export interface ProvidedContext {
    origin: string;
  }
}

export default async function serve(project: TestProject) {
  const root = fileURLToPath(new URL('../..', import.meta.url));
  if (!existsSync(fileURLToPath(new URL('../../../../build/web-sample/index.html', import.meta.url)))) {
    throw new Error('no bundle in build/web-sample: run `npm run build` (or `make web`) first');
  }
  const server = await preview({
    root,
    mode: 'sample',
    configFile: `${root}/vite.config.ts`,
    logLevel: 'warn',
    preview: { host: '127.0.0.1', port: 0, strictPort: false, open: false },
  });
  const url = server.resolvedUrls?.local[0];
  if (!url) throw new Error('vite preview gave no address');
  project.provide('origin', new URL(url).origin);
  return async () => {
    await server.close();
  };
}
