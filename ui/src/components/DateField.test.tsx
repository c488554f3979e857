// @vitest-environment jsdom
import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setLanguage } from '../i18n';
import { DateField } from './DateField';

let root: HTMLElement;
let picked: string[];

function show(value: string): void {
  act(() => render(<DateField label="From" value={value} onValue={(day) => picked.push(day)} />, root));
}

function key(name: string): void {
  const target = root.querySelector<HTMLElement>('[data-focus=true]')!;
  act(() => void target.dispatchEvent(new KeyboardEvent('keydown', { key: name, bubbles: true, cancelable: true })));
}

beforeEach(() => {
  root = document.createElement('div');
  document.body.appendChild(root);
  picked = [];
});

afterEach(() => {
  act(() => render(null, root));
  root.remove();
  setLanguage('en');
});

describe('a date field', () => {
  it('shows the day as the interface language writes it, never as the system does', () => {
    setLanguage('zh');
    show('2024-05-01');
    expect(root.querySelector('.date-field-value')!.textContent).toBe('2024/05/01');
    setLanguage('en');
    show('2024-05-01');
    expect(root.querySelector('.date-field-value')!.textContent).toBe('05/01/2024');
  });

  it('opens on the chosen day, moves by day, week and month from the keyboard and picks with Enter', () => {
    setLanguage('zh');
    show('2024-01-31');
    act(() => root.querySelector<HTMLButtonElement>('.date-field-button')!.click());
    expect(root.querySelector('.date-field-month')!.textContent).toBe('2024年1月');
    expect(root.querySelector('[data-focus=true]')!.getAttribute('data-day')).toBe('2024-01-31');
    key('ArrowRight');
    key('ArrowDown');
    expect(root.querySelector('.date-field-month')!.textContent).toBe('2024年2月');
    key('PageDown');
    expect(root.querySelector('[data-focus=true]')!.getAttribute('data-day')).toBe('2024-03-08');
    key('Enter');
    expect(picked).toEqual(['2024-03-08']);
    expect(root.querySelector('.date-field-popover')).toBeNull();
  });

  it('closes without a change on Escape and on a click outside', () => {
    show('2024-05-01');
    act(() => root.querySelector<HTMLButtonElement>('.date-field-button')!.click());
    key('Escape');
    expect(root.querySelector('.date-field-popover')).toBeNull();
    act(() => root.querySelector<HTMLButtonElement>('.date-field-button')!.click());
    act(() => void document.body.dispatchEvent(new MouseEvent('mousedown', { bubbles: true })));
    expect(root.querySelector('.date-field-popover')).toBeNull();
    expect(picked).toEqual([]);
  });
});
