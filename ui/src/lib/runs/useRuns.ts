// Components read the run store through these hooks and re-render when a run changes.

import { useEffect, useState } from 'preact/hooks';
import { allRuns, runOfSession, runsVersion, subscribeRuns, type ActiveRun } from './runStore';

function useRunsVersion(): number {
  const [seen, setSeen] = useState(runsVersion());
  useEffect(() => {
    setSeen(runsVersion());
    return subscribeRuns(() => setSeen(runsVersion()));
  }, []);
  return seen;
}

/** The session's run (see runOfSession), kept current. */
export function useSessionRun(sessionId: string): ActiveRun | null {
  useRunsVersion();
  return runOfSession(sessionId);
}

/** Every run in the store, kept current. */
export function useAllRuns(): ActiveRun[] {
  useRunsVersion();
  return allRuns();
}

/** Ids of the sessions with a run, sorted; re-renders only when that set changes. */
export function useRunningSessionIds(): string[] {
  const read = () => [...new Set(allRuns().map((run) => run.sessionId))].sort().join('\n');
  const [key, setKey] = useState(read);
  useEffect(() => {
    setKey(read());
    return subscribeRuns(() => setKey(read()));
  }, []);
  return key === '' ? [] : key.split('\n');
}
