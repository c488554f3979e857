// @vitest-environment jsdom
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { Button, SPINNER_DELAY_MS } from './Button';

let root: HTMLElement;

function show(busy: boolean): HTMLButtonElement {
  act(() => render(<Button icon="send" busy={busy}>Send</Button>, root));
  return root.querySelector('button')!;
}

beforeEach(() => {
  vi.useFakeTimers();
  root = document.createElement('div');
});

afterEach(() => {
  act(() => render(null, root));
  vi.useRealTimers();
});

describe('a busy button', () => {
  it('is disabled and marked busy at once, and shows its spinner only once the work has lasted', () => {
    let button = show(true);
    expect(button.disabled).toBe(true);
    expect(button.getAttribute('aria-busy')).toBe('true');
    expect(button.querySelector('.spinner')).toBeNull();

    act(() => void vi.advanceTimersByTime(SPINNER_DELAY_MS - 1));
    expect(root.querySelector('.spinner')).toBeNull();
    act(() => void vi.advanceTimersByTime(1));
    expect(root.querySelector('.spinner')).not.toBeNull();

    button = show(false);
    expect(button.disabled).toBe(false);
    expect(button.querySelector('.spinner')).toBeNull();
  });

  it('shows no spinner for work that ends before the delay, nor later for a new short stretch', () => {
    show(true);
    act(() => void vi.advanceTimersByTime(SPINNER_DELAY_MS / 2));
    show(false);
    show(true);
    act(() => void vi.advanceTimersByTime(SPINNER_DELAY_MS / 2));
    expect(root.querySelector('.spinner')).toBeNull();
  });
});
