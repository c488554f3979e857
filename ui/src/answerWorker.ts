// Joins and parses the long answers the bridge takes in parts, away from the
// page's own thread: parsing 30 MB there held Stop's answer and the frames
// for some 50 ms at the end of every such answer. The page sends each part
// as it arrives ({job, index, text}), then the count ({job, parts}); the
// worker answers {job, value} or {job, error}. The value crosses back as a
// structured clone, which keeps the order of keys.

export interface PartMessage {
  job: number;
  index: number;
  text: string;
}

export interface EndMessage {
  job: number;
  parts: number;
}

export type ParsedMessage = { job: number; value: unknown } | { job: number; error: string };

interface WorkerScope {
  onmessage: ((event: MessageEvent<PartMessage | EndMessage>) => void) | null;
  postMessage(message: ParsedMessage): void;
}

const scope = self as unknown as WorkerScope;
const jobs = new Map<number, { texts: string[]; received: number }>();

scope.onmessage = ({ data }) => {
  const found = jobs.get(data.job) ?? { texts: [], received: 0 };
  jobs.set(data.job, found);
  if ('text' in data) {
    if (found.texts[data.index] === undefined) found.received++;
    found.texts[data.index] = data.text;
    return;
  }
  jobs.delete(data.job);
  if (found.received !== data.parts) {
    scope.postMessage({ job: data.job, error: `the answer came in ${found.received} of its ${data.parts} parts` });
    return;
  }
  const text = found.texts.join('');
  try {
    scope.postMessage({ job: data.job, value: JSON.parse(text) });
  } catch {
    scope.postMessage({ job: data.job, error: `The program answered with text that is not JSON: ${text.slice(0, 200)}` });
  }
};
