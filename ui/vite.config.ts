// Build and test configuration of the embedded interface.
// The program serves the output from memory under one origin, so the base is "/"
// and every script and style sheet lands in /assets/ with a content hash.
import { defineConfig } from 'vitest/config';

export default defineConfig({
  base: '/',
  esbuild: {
    jsx: 'automatic',
    jsxImportSource: 'preact',
  },
  build: {
    outDir: 'dist',
    assetsDir: 'assets',
    // Small images stay separate files: the pose images must keep their fixed paths.
    assetsInlineLimit: 0,
    sourcemap: false,
    target: 'es2022',
  },
  test: {
    environment: 'node',
    setupFiles: ['src/test-support/webCrypto.ts'],
    include: ['src/**/*.test.ts', 'src/**/*.test.tsx', 'art/**/*.test.ts'],
  },
});
