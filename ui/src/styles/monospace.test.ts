// Code and other fixed-width text keep a monospace font in both languages.
// In a Chinese locale the system's font configuration answers a family it
// neither has nor knows as monospace (ui-monospace, a font not installed)
// with a proportional Chinese font, and the engine takes it; so the list
// starts with a family known as monospace, and every rule that wants fixed
// width takes the list rather than a name of its own (the browser's
// defaults for code, pre, kbd and samp included). tests/e2e/monospace
// measures it in the real window.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';

const here = dirname(fileURLToPath(import.meta.url));
const root = join(here, '..');
const GENERIC = new Set(['monospace', 'ui-monospace', 'sans-serif', 'serif', 'system-ui']);

function cssFiles(folder: string): string[] {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    if (statSync(path).isDirectory()) return cssFiles(path);
    return name.endsWith('.css') ? [path] : [];
  });
}

function monoFamilies(): string[] {
  const tokens = readFileSync(join(here, 'tokens.css'), 'utf8');
  const declared = /--font-mono:\s*([^;]+);/.exec(tokens);
  expect(declared).not.toBeNull();
  return declared![1].split(',').map((family) => family.trim().replace(/^'(.*)'$/, '$1'));
}

describe('monospace font list', () => {
  const families = monoFamilies();

  it('starts with a family the font configuration knows as monospace, and ends with the generic fallback', () => {
    // In a Chinese locale a first family the system neither has nor knows
    // as monospace is answered with a proportional Chinese font.
    expect(families[0]).toBe('DejaVu Sans Mono');
    expect(families.at(-1)).toBe('monospace');
    expect(families.slice(0, -1).filter((family) => GENERIC.has(family))).toEqual([]);
  });

  it('takes Chinese characters from a CJK monospace family', () => {
    const cjk = families.findIndex((family) => /Mono CJK|Zen Hei Mono|Han Mono/.test(family));
    expect(cjk).toBeGreaterThan(0);
    const latin = families.findIndex((family) => family === 'DejaVu Sans Mono');
    expect(latin).toBeGreaterThanOrEqual(0);
    expect(latin).toBeLessThan(cjk);
  });

  it('is what every fixed-width rule uses', () => {
    const stray: string[] = [];
    for (const file of cssFiles(root)) {
      if (relative(root, file) === join('styles', 'tokens.css')) continue;
      const css = readFileSync(file, 'utf8');
      for (const match of css.matchAll(/font-family:\s*([^;]+);/g)) {
        const value = match[1].trim();
        if (/mono/i.test(value) && value !== 'var(--font-mono)') stray.push(`${relative(root, file)}: ${value}`);
      }
    }
    expect(stray).toEqual([]);
  });

  it('covers the elements the browser would give its own monospace', () => {
    const base = readFileSync(join(here, 'base.css'), 'utf8');
    const rule = /((?:[a-z.]+,\s*)+[a-z.]+)\s*\{\s*font-family:\s*var\(--font-mono\)/.exec(base);
    expect(rule).not.toBeNull();
    const selectors = rule![1].split(',').map((selector) => selector.trim());
    expect(selectors).toEqual(expect.arrayContaining(['code', 'pre', 'kbd', 'samp']));
  });
});
