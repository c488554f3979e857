import { afterEach, describe, expect, it, vi } from 'vitest';
import { announceReady, resetBootForTesting, type BootPeer } from './boot';

function recorder(failing: string[] = []) {
  const steps: string[] = [];
  const peer: BootPeer = {
    windowAction: async (action) => {
      steps.push(`window ${action}`);
      if (failing.includes(action)) throw 'window action refused';
    },
    emit: async (event) => {
      steps.push(`emit ${event}`);
    },
  };
  return { steps, peer };
}

afterEach(() => resetBootForTesting());

describe('start announcement', () => {
  it('waits for the first frame, then shows, focuses and emits boot-ready', async () => {
    const { steps, peer } = recorder();
    await announceReady(peer, async () => {
      steps.push('drawn');
    });
    expect(steps).toEqual(['drawn', 'window show', 'window focus', 'emit boot-ready']);
  });

  it('announces only once however often it is called', async () => {
    const { steps, peer } = recorder();
    const drawn = async () => undefined;
    await Promise.all([announceReady(peer, drawn), announceReady(peer, drawn)]);
    await announceReady(peer, drawn);
    expect(steps.filter((s) => s === 'emit boot-ready')).toHaveLength(1);
  });

  it('still emits boot-ready when showing the window fails', async () => {
    vi.spyOn(console, 'warn').mockImplementation(() => undefined);
    const { steps, peer } = recorder(['show', 'focus']);
    await announceReady(peer, async () => undefined);
    expect(steps).toEqual(['window show', 'window focus', 'emit boot-ready']);
  });
});
