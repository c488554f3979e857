// Entry of the embedded interface. The bridge goes first so that window.veltrin
// and the event fan-out exist before anything else runs; then the stored
// preferences, the first frame, and the start announcement to the program.

import { render } from 'preact';
import { emit, installBridge, windowAction } from './bridge';
import { announceReady } from './boot';
import { AppFrame } from './frame/AppFrame';
import { installReloadedNotice } from './frame/pageReloaded';
import { loadStartPreferences } from './frame/preferences';
import './styles/tokens.css';
import './styles/base.css';
import './styles/components.css';
import './styles/blocks.css';
import './styles/frame.css';

installBridge();
installReloadedNotice();

async function start(): Promise<void> {
  try {
    await loadStartPreferences();
    const root = document.getElementById('app');
    if (!root) throw new Error('index.html has no #app element');
    render(<AppFrame />, root);
  } finally {
    // Even a page that failed to draw must let the program show its window.
    await announceReady({ windowAction, emit });
  }
}

void start();
