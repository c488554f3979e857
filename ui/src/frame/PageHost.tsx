// Loads a page's module on first visit and keeps it for later visits. While a
// module loads the previous page stays on screen, so the frame does not flash.

import type { ComponentType, JSX } from 'preact';
import { useEffect, useState } from 'preact/hooks';
import { ErrorState, LoadingState } from '../components/States';
import { errorText } from '../bridge';
import { pageEntry } from './pages';
import type { PageId, PageProps } from './routes';

const loaded = new Map<PageId, ComponentType<PageProps>>();

type HostState =
  | { status: 'ready'; id: PageId; Page: ComponentType<PageProps> }
  | { status: 'loading'; id: PageId }
  | { status: 'error'; id: PageId; text: string };

function initial(id: PageId): HostState {
  const Page = loaded.get(id);
  return Page ? { status: 'ready', id, Page } : { status: 'loading', id };
}

export function PageHost(props: PageProps): JSX.Element {
  const id = props.route.page;
  const [state, setState] = useState<HostState>(() => initial(id));
  const [attempt, setAttempt] = useState(0);

  useEffect(() => {
    const cached = loaded.get(id);
    if (cached) {
      setState({ status: 'ready', id, Page: cached });
      return;
    }
    let current = true;
    pageEntry(id)
      .load()
      .then(
        (module) => {
          loaded.set(id, module.default);
          if (current) setState({ status: 'ready', id, Page: module.default });
        },
        (reason) => current && setState({ status: 'error', id, text: errorText(reason) }),
      );
    return () => {
      current = false;
    };
  }, [id, attempt]);

  if (state.status === 'error' && state.id === id) {
    return <ErrorState text={state.text} onRetry={() => setAttempt((n) => n + 1)} />;
  }
  if (state.status === 'ready') {
    const { Page } = state;
    // The key remounts a page when the route moves to another page.
    return <Page key={state.id} {...props} route={state.id === id ? props.route : { page: state.id, rest: [] }} />;
  }
  return <LoadingState />;
}
