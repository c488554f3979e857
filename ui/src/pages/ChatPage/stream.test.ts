import { describe, expect, it } from 'vitest';
import { newRequestId } from '../../lib/runs/runStore';
import { canSend, isSendKey, isStopKey } from './stream';

describe('composer rules', () => {
  it('names requests with the request prefix', () => {
    expect(newRequestId(() => 'abc')).toBe('request_abc');
    expect(newRequestId()).toMatch(/^request_[0-9a-f-]{36}$/);
  });

  it('sends text or files alone, never while a reply is being written', () => {
    expect(canSend('  hi ', 0, false)).toBe(true);
    expect(canSend(' \n ', 0, false)).toBe(false);
    expect(canSend('', 2, false)).toBe(true);
    expect(canSend('hi', 1, true)).toBe(false);
  });

  it('sends on Enter only', () => {
    expect(isSendKey({ key: 'Enter', shiftKey: false })).toBe(true);
    expect(isSendKey({ key: 'Enter', shiftKey: true })).toBe(false);
    expect(isSendKey({ key: 'Enter', shiftKey: false, isComposing: true })).toBe(false);
    expect(isSendKey({ key: 'a', shiftKey: false })).toBe(false);
  });

  it('stops on Esc unless something else took the key', () => {
    expect(isStopKey({ key: 'Escape' })).toBe(true);
    expect(isStopKey({ key: 'Escape', isComposing: true })).toBe(false);
    expect(isStopKey({ key: 'Escape', defaultPrevented: true })).toBe(false);
    expect(isStopKey({ key: 'Enter' })).toBe(false);
  });
});
