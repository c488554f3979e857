import { describe, expect, it } from 'vitest';
import { parseRoute, routeHash, PAGE_IDS } from './routes';

describe('routes', () => {
  it.each([
    ['', '/', 'chat', []],
    ['', '/index.html', 'chat', []],
    ['#/agents', '/', 'agents', []],
    ['#/logs', '/index.html', 'logs', []],
    ['#agents', '/', 'agents', []],
    ['#!/skills', '/', 'skills', []],
    ['#/knowledge/kb_default/doc%201', '/', 'knowledge', ['kb_default', 'doc 1']],
    ['#/statistics?range=30', '/', 'statistics', []],
    ['#/nope', '/', 'chat', []],
    ['#/Agents', '/', 'chat', []],
    ['', '/tasks', 'tasks', []],
    ['', '/avatar/', 'avatar', []],
    ['', '/bolli/poses/', 'chat', []],
    ['#/settings', '/tasks', 'settings', []],
    ['#/nope', '/tasks', 'tasks', []],
    ['#/logs/%E0%A4%A', '/', 'logs', ['%E0%A4%A']],
  ])('hash %j at path %j opens %s %j', (hash, path, page, rest) => {
    expect(parseRoute(hash, path)).toEqual({ page, rest });
  });

  it('every page survives a round trip through its hash', () => {
    for (const page of PAGE_IDS) {
      expect(parseRoute(routeHash(page, ['a/b', 'c d']))).toEqual({ page, rest: ['a/b', 'c d'] });
    }
  });
});
