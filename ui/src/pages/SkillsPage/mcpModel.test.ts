import { describe, expect, test } from 'vitest';
import {
  argumentsText,
  commandLine,
  draftOf,
  draftReady,
  jsonTextProblem,
  newDraft,
  parseArguments,
  readBuiltins,
  readServers,
  readTestResult,
  serverInput,
} from './mcpModel';

const LISTED = {
  id: 'mcp_server_1',
  name: 'Files',
  enabled: true,
  transport: 'stdio',
  command: 'node',
  argsJson: '["server.mjs","--root","My Files"]',
  envJson: '{"API_KEY":"••••••••WXYZ"}',
  url: null,
  permissionLevel: 'read_only',
  source: 'custom',
  builtinKey: null,
  createdAt: 1,
  updatedAt: 2,
};

describe('reading the program answers', () => {
  test('servers keep their JSON texts as written and drop records without an id', () => {
    const [server, ...rest] = readServers([LISTED, { name: 'no id' }, 'junk']);
    expect(rest).toEqual([]);
    expect(server.argsJson).toBe(LISTED.argsJson);
    expect(server.envJson).toBe(LISTED.envJson);
    expect(server.url).toBeNull();
    expect(server.permissionLevel).toBe('read_only');
  });

  test('a test answer falls back to the tools it lists when the count is missing', () => {
    const result = readTestResult({ ok: true, message: 'Connected. 1 tools discovered.', tools: [{ name: 'echo', inputSchema: '{}' }] });
    expect(result.toolCount).toBe(1);
    expect(result.tools[0]).toMatchObject({ name: 'echo', skillId: null, enabled: null });
    expect(readTestResult('nonsense')).toEqual({ ok: false, message: '', toolCount: 0, tools: [] });
  });

  test('a built-in entry is installed only when its server is a record with an id', () => {
    const [missing, installed] = readBuiltins([
      { key: 'codegraph', name: 'CodeGraph', server: null },
      { key: 'other', name: 'Other', server: LISTED },
    ]);
    expect(missing.server).toBeNull();
    expect(installed.server?.id).toBe('mcp_server_1');
  });
});

describe('the editor', () => {
  test('a draft of a listed server goes back unchanged, masked secrets included', () => {
    const input = serverInput(draftOf(readServers([LISTED])[0]));
    expect(input).toEqual({
      name: 'Files',
      enabled: true,
      transport: 'stdio',
      command: 'node',
      argsJson: LISTED.argsJson,
      envJson: LISTED.envJson,
      url: null,
      permissionLevel: 'read_only',
    });
  });

  test('a blank address is sent as none; a written one as it is', () => {
    expect(serverInput({ ...newDraft(), url: '   ' }).url).toBeNull();
    expect(serverInput({ ...newDraft(), url: ' http://x ' }).url).toBe(' http://x ');
  });

  test.each([
    ['', 'array', null],
    ['["a", 1]', 'array', null],
    ['{"a": 1}', 'array', 'notArray'],
    ['[1,', 'array', 'invalid'],
    ['{"A": "1"}', 'object', null],
    ['[]', 'object', 'notObject'],
    ['null', 'object', 'notObject'],
  ] as const)('JSON text %s as %s: %s', (value, expected, problem) => {
    expect(jsonTextProblem(value, expected)).toBe(problem);
  });

  // A plain path is what people type first; a JSON list still works.
  test.each([
    ['/home/me/server.py', ['/home/me/server.py']],
    ['  /srv/mcp/server.py   --port 8080 ', ['/srv/mcp/server.py', '--port', '8080']],
    ['--root "My Files" "it\'s" \'a "b"\' plain\\ space', ['--root', 'My Files', "it's", 'a "b"', 'plain space']],
    ['"" -x', ['', '-x']],
    ['"a \\"quoted\\" word"', ['a "quoted" word']],
    ['["-y", "some-server", 3]', ['-y', 'some-server', 3]],
    ['', []],
  ])('the arguments %j are %j', (typed, args) => {
    expect(parseArguments(typed)).toEqual({ args });
  });

  test.each([
    ['--name "unfinished', 'unclosedQuote'],
    ["it's", 'unclosedQuote'],
    ['["-y", ', 'invalid'],
  ])('the arguments %j are refused as %s', (typed, problem) => {
    expect(parseArguments(typed)).toEqual({ problem });
  });

  test('stored arguments show as a command line that reads back the same, and are sent as a JSON list', () => {
    for (const args of [['server.mjs', '--root', 'My Files'], ['[x]', 'a"b', 'c\\d', '', "it's"], []]) {
      const shown = argumentsText(JSON.stringify(args));
      expect(parseArguments(shown)).toEqual({ args });
    }
    expect(argumentsText('[1, {"a": 2}]')).toBe('[1, {"a": 2}]');
    expect(serverInput({ ...newDraft(), args: '/home/me/server.py' }).argsJson).toBe('["/home/me/server.py"]');
  });

  test('a draft is ready once it has a name, a command and readable JSON texts', () => {
    const ready = { ...newDraft(), name: 'S', command: 'node' };
    expect(draftReady(ready)).toBe(true);
    expect(draftReady({ ...ready, name: '  ' })).toBe(false);
    expect(draftReady({ ...ready, command: '' })).toBe(false);
    expect(draftReady({ ...ready, envJson: '[' })).toBe(false);
    expect(draftReady({ ...ready, args: '/srv/server.py' })).toBe(true);
    expect(draftReady({ ...ready, args: '"open' })).toBe(false);
  });
});

test('the command line quotes arguments with blanks and shows unreadable arguments as written', () => {
  expect(commandLine('node', LISTED.argsJson)).toBe('node server.mjs --root "My Files"');
  expect(commandLine('codegraph', '["serve","--mcp","--path","."]')).toBe('codegraph serve --mcp --path .');
  expect(commandLine('x', 'not json')).toBe('x not json');
});
