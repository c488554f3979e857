// Build and test configuration of the embedded interface.
// The program serves the output from memory under one origin, so the base is "/"
// and every script and style sheet lands in /assets/ with a content hash.
import { defineConfig, type Plugin } from 'vitest/config';

/**
 * The math style sheet offers every font as woff2, woff and ttf; the web view
 * reads woff2, so the other two would only make the program larger.
 */
function mathFontsWoff2Only(): Plugin {
  return {
    name: 'math-fonts-woff2-only',
    enforce: 'pre',
    transform(code, id) {
      if (!/katex\/dist\/katex(\.min)?\.css$/.test(id)) return null;
      return code.replace(/,\s*url\([^)]*\.woff\)\s*format\("woff"\)|,\s*url\([^)]*\.ttf\)\s*format\("truetype"\)/g, '');
    },
  };
}

export default defineConfig({
  base: '/',
  plugins: [mathFontsWoff2Only()],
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
