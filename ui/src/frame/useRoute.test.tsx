// @vitest-environment jsdom
// Leaving a page while an editor holds unsaved edits: the address goes back
// to the page shown and the frame's question decides; without edits a move
// happens at once, and moves inside a page are never held.

import { render } from 'preact';
import { act } from 'preact/test-utils';
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { holdUnsavedEdits } from '../lib/unsavedEdits';
import type { Route } from './routes';
import { useRoute } from './useRoute';

let root: HTMLElement;
let shown: Route | null = null;
let asked: Array<() => void> = [];
let release: (() => void) | null = null;

function Probe(): null {
  const [route] = useRoute((step) => asked.push(step));
  shown = route;
  return null;
}

/** Moves the address as a rail link or a page's navigate does, then lets the page catch up. */
async function go(hash: string): Promise<void> {
  await act(async () => {
    location.hash = hash;
    await new Promise((resolve) => setTimeout(resolve, 0));
  });
}

beforeEach(async () => {
  history.replaceState(null, '', '/#/agents');
  root = document.createElement('div');
  document.body.append(root);
  asked = [];
  await act(async () => render(<Probe />, root));
});

afterEach(() => {
  release?.();
  release = null;
  render(null, root);
  root.remove();
});

describe('a move to another page', () => {
  it('happens at once when nothing is unsaved', async () => {
    await go('#/chat');
    expect(shown?.page).toBe('chat');
    expect(asked).toHaveLength(0);
  });

  it('waits for the question while an editor holds edits, and the address stays on the page', async () => {
    release = holdUnsavedEdits();
    await go('#/settings');
    expect(shown?.page).toBe('agents');
    expect(location.hash).toBe('#/agents');
    expect(asked).toHaveLength(1);

    // The user keeps editing: nothing more happens.
    await go('#/agents/x');
    expect(asked).toHaveLength(1);

    // Asked again and agreed: the move goes through, once.
    await go('#/settings');
    expect(asked).toHaveLength(2);
    await act(async () => {
      asked[1]();
      await new Promise((resolve) => setTimeout(resolve, 0));
    });
    expect(shown?.page).toBe('settings');
    expect(location.hash).toBe('#/settings');
    expect(asked).toHaveLength(2);
  });
});
