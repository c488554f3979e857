// A stand-in for an outside knowledge service on the loopback interface. It
// speaks the three dialects a source can be set to, each under its own path,
// answers every question with the same few hits (no more than the asked
// limit) and keeps every request it received.
import { listenOnLoopback } from './app_under_test.mjs';

export const HITS = [
  { id: 'hit-1', title: 'Harbour opening hours', content: 'The harbour office opens at 07:30 and closes at 18:00 (pelican-tide).', score: 0.91, url: 'https://harbour.example/hours' },
  { id: 'hit-2', title: 'Mooring fees', content: 'A night at the visitor pontoon costs 24 euros.', score: 0.74, url: 'https://harbour.example/fees' },
  { id: 'hit-3', title: 'Fuel dock', content: 'Diesel is sold at the north pier until noon.', score: 0.52, url: 'https://harbour.example/fuel' },
];

/** Where each dialect finds its results in the answer. */
const ANSWERS = {
  '/standard/search': (hits) => ({ results: hits }),
  '/dify/retrieve': (hits) => ({ records: hits.map((hit) => ({ segment: { content: hit.content }, document: { name: hit.title }, score: hit.score })) }),
  '/fastgpt/search': (hits) => ({ data: { list: hits.map((hit) => ({ q: hit.title, a: hit.content, score: hit.score })) } }),
};

export async function startKnowledgeService() {
  const requests = [];
  const server = await listenOnLoopback((request, body, response) => {
    let parsed = null;
    try {
      parsed = JSON.parse(body);
    } catch {
      parsed = null;
    }
    requests.push({ method: request.method, url: request.url, headers: request.headers, body: parsed });
    const answer = ANSWERS[request.url];
    if (request.method !== 'POST' || !answer || parsed === null) {
      response.writeHead(404, { 'content-type': 'application/json' });
      response.end('{"error":"not found"}');
      return;
    }
    const limit = Number.isInteger(parsed.limit) ? parsed.limit : HITS.length;
    response.writeHead(200, { 'content-type': 'application/json' });
    response.end(JSON.stringify(answer(HITS.slice(0, limit))));
  });
  return { server, requests, url: (path) => `http://127.0.0.1:${server.address().port}${path}` };
}
