// Every command the program answers is one the interface uses: a command no
// page calls is a feature the user cannot reach. The program's table is read
// from its source, so a command added there without a caller here fails.
import { readdirSync, readFileSync, statSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { COMMANDS } from './commands';

const here = dirname(fileURLToPath(import.meta.url));
const TABLE = join(here, '..', '..', 'src', 'app', 'command_table.cpp');

function programCommands(): string[] {
  const source = readFileSync(TABLE, 'utf8');
  return [...source.matchAll(/\{"([a-z0-9_]+)",\s*Mode::/g)].map((match) => match[1]);
}

/** The interface's own code: no tests, and not the list of names itself. */
function sourceFiles(folder: string): string[] {
  return readdirSync(folder).flatMap((name) => {
    const path = join(folder, name);
    if (statSync(path).isDirectory()) return sourceFiles(path);
    if (!/\.tsx?$/.test(name) || /\.test\.tsx?$/.test(name)) return [];
    return relative(here, path) === 'commands.ts' ? [] : [path];
  });
}

describe('command table and interface', () => {
  const table = programCommands();

  it('reads the whole table', () => {
    expect(table.length).toBeGreaterThan(100);
    expect(new Set(table).size).toBe(table.length);
  });

  it('name the same commands on both sides', () => {
    expect(Object.keys(COMMANDS).sort()).toEqual([...table].sort());
  });

  it('leave no command of the program without a caller in the interface', () => {
    const code = sourceFiles(here)
      .map((path) => readFileSync(path, 'utf8'))
      .join('\n');
    const named = (command: string) => new RegExp(`['"\`]${command}['"\`]`).test(code);
    expect(table.filter((command) => !named(command))).toEqual([]);
  });
});
