import { afterEach, describe, expect, it, vi } from 'vitest';
import { announceReady, loadBootSnapshot, readBootSnapshot, resetBootForTesting, type BootPeer } from './boot';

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
  it('shows and focuses the window, waits until it has drawn, then emits boot-ready', async () => {
    const { steps, peer } = recorder();
    await announceReady(peer, async () => {
      steps.push('drawn');
    });
    expect(steps).toEqual(['window show', 'window focus', 'drawn', 'emit boot-ready']);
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

describe('start-up snapshot', () => {
  it('reads what the program answers and leaves out what it cannot use', () => {
    const flags = { railCollapsed: false, advancedNavExpanded: true, runProgressCollapsed: false };
    expect(
      readBootSnapshot({
        agents: [{ id: 'a' }],
        sessions: [],
        uiLanguage: 'zh-CN',
        runViewMode: 'expert',
        uiPreferences: flags,
        voiceSettings: { autoSend: true },
        lastSessionId: 'session_1',
      }),
    ).toEqual({
      agents: [{ id: 'a' }],
      sessions: [],
      uiLanguage: 'zh-CN',
      runViewMode: 'expert',
      uiPreferences: flags,
      voiceSettings: { autoSend: true },
      lastSessionId: 'session_1',
      systemLanguage: null,
    });
    expect(
      readBootSnapshot({ agents: 'x', uiLanguage: null, runViewMode: 'Expert', uiPreferences: { railCollapsed: 1 }, systemLanguage: ' zh-CN ' }),
    ).toMatchObject({ agents: [], uiLanguage: null, runViewMode: 'normal', uiPreferences: null, lastSessionId: null, systemLanguage: 'zh' });
    expect(readBootSnapshot('snapshot')).toBeNull();
  });

  it('gives up on a program that never answers, within the wait', async () => {
    vi.useFakeTimers();
    vi.spyOn(console, 'info').mockImplementation(() => undefined);
    const pending = loadBootSnapshot(() => new Promise(() => undefined), 1500);
    await vi.advanceTimersByTimeAsync(1500);
    await expect(pending).resolves.toBeNull();
    vi.useRealTimers();
  });
});
