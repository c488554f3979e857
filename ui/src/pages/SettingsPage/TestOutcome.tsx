// The outcome of a connection test: running, the program's success text, or
// what went wrong, announced to assistive technology as it changes. A failure
// the page recognises is said in words, with the program's own text behind
// "Details" (still selectable, for a bug report). It scrolls itself into view
// as it changes: in the provider form at 1040×720 it lay below the fold, and
// pressing Test connection seemed to do nothing.

import type { JSX } from 'preact';
import { useLayoutEffect, useRef } from 'preact/hooks';
import { Icon } from '../../components';
import { t } from '../../i18n';
import { connectionProblem } from './providerModel';

export type TestState =
  | { status: 'idle' }
  | { status: 'running' }
  | { status: 'ok'; text: string }
  | { status: 'failed'; text: string };

export function TestOutcome({ state, testId }: { state: TestState; testId: string }): JSX.Element | null {
  const shown = useRef<HTMLElement | null>(null);
  const text = state.status === 'ok' || state.status === 'failed' ? state.text : '';
  useLayoutEffect(() => {
    shown.current?.scrollIntoView?.({ block: 'nearest' });
  }, [state.status, text]);
  const keep = (node: HTMLElement | null) => {
    shown.current = node;
  };
  if (state.status === 'idle') return null;
  if (state.status === 'running') {
    return (
      <p ref={keep} class="outcome outcome-running" role="status" data-testid={testId} data-state="running">
        <span class="spinner spinner-small" aria-hidden="true" />
        <span>{t('settings.providerTest')}…</span>
      </p>
    );
  }
  const ok = state.status === 'ok';
  const problem = ok ? null : connectionProblem(state.text);
  return (
    <div
      ref={keep}
      class={ok ? 'outcome outcome-ok' : 'outcome outcome-failed'}
      role={ok ? 'status' : 'alert'}
      data-testid={testId}
      data-state={state.status}
    >
      <Icon name={ok ? 'check' : 'alert'} size={16} />
      <div class="outcome-body">
        <p class="outcome-title">{ok ? t('settings.providerTestOk') : t('settings.providerTestFailed')}</p>
        {problem ? (
          <>
            <p class="outcome-text" data-testid={`${testId}-explained`}>
              {'status' in problem ? t(problem.key, { status: problem.status }) : t(problem.key)}
            </p>
            <details class="outcome-details">
              <summary>{t('settings.connection.details')}</summary>
              <pre class="selectable">{state.text}</pre>
            </details>
          </>
        ) : (
          <p class="outcome-text selectable">{state.text}</p>
        )}
      </div>
    </div>
  );
}
