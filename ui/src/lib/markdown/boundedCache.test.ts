import { describe, expect, it } from 'vitest';
import { BoundedCache } from './boundedCache';

describe('a bounded cache', () => {
  it('drops the least recently used entries past its count or its weight, and never keeps one heavier than itself', () => {
    const cache = new BoundedCache<string>(3, 10, (_key, value) => value.length);
    cache.set('a', 'xx');
    cache.set('b', 'xx');
    cache.set('c', 'xx');
    expect(cache.get('a')).toBe('xx'); // a is now the most recent
    cache.set('d', 'xx');
    expect([cache.get('b'), cache.size]).toEqual([undefined, 3]);
    cache.set('e', 'xxxxxx'); // weight 2 + 2 + 2 + 6 > 10: the oldest go
    expect(cache.totalWeight).toBeLessThanOrEqual(10);
    expect(cache.get('e')).toBe('xxxxxx');
    cache.set('huge', 'x'.repeat(11));
    expect(cache.get('huge')).toBeUndefined();
    cache.set('e', 'y');
    expect(cache.totalWeight).toBe([...'acde'].reduce((sum, key) => sum + (cache.get(key)?.length ?? 0), 0));
  });
});
