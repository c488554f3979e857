import { describe, expect, it } from 'vitest';
import { providerMessage, QUOTED_MESSAGE_LIMIT, readableFailure } from './failure';

describe('a failed reply in words', () => {
  it.each([
    [
      'an OpenAI-style error object',
      'HTTP 500 Internal Server Error: {"error":{"message":"upstream exploded","type":"server_error"}}',
      'The model provider answered with an error (HTTP 500 Internal Server Error): upstream exploded',
      "The problem is on the provider's side; retrying often helps.",
    ],
    [
      'a refused key',
      'HTTP 401 Unauthorized: {"error":{"message":"Incorrect API key provided: sk-****","code":"invalid_api_key"}}',
      'The model provider answered with an error (HTTP 401 Unauthorized): Incorrect API key provided: sk-****',
      'Check the API key of this provider in Settings.',
    ],
    ['an error that is a text', 'HTTP 429 Too Many Requests: {"error":"rate limited"}', 'The model provider answered with an error (HTTP 429 Too Many Requests): rate limited', 'The provider is limiting requests; wait a moment, then retry.'],
    ['a list of errors', 'HTTP 400 Bad Request: [{"error":{"code":400,"message":"model not supported"}}]', 'The model provider answered with an error (HTTP 400 Bad Request): model not supported', ''],
    ['a FastAPI detail', 'HTTP 422 Unprocessable Entity: {"detail":"temperature out of range"}', 'The model provider answered with an error (HTTP 422 Unprocessable Entity): temperature out of range', ''],
    ['a proxy’s HTML page', 'HTTP 502 Bad Gateway: <html><body><h1>502</h1></body></html>', 'The model provider answered with an error (HTTP 502 Bad Gateway).', "The problem is on the provider's side; retrying often helps."],
    ['plain text', 'HTTP 404 Not Found: Not Found', 'The model provider answered with an error (HTTP 404 Not Found): Not Found', "Check the provider's base URL and the model name."],
    ['an empty body', 'HTTP 503 Service Unavailable: ', 'The model provider answered with an error (HTTP 503 Service Unavailable).', "The problem is on the provider's side; retrying often helps."],
  ])('%s', (_what, error, summary, hint) => {
    const failure = readableFailure(error);
    expect(failure).toEqual({ summary, hint, raw: error.trim() });
    // The provider's own text is said once, in the summary; the rest waits behind "details".
    expect(failure.summary.split('upstream exploded').length).toBeLessThanOrEqual(2);
  });

  it('says a failure that is already words as it is, with nothing behind it', () => {
    expect(readableFailure('The model provider sent nothing for 120 seconds; the request was stopped.')).toEqual({
      summary: 'The model provider sent nothing for 120 seconds; the request was stopped.',
      hint: '',
      raw: '',
    });
  });

  it('quotes a long provider message only in part', () => {
    const message = providerMessage(JSON.stringify({ error: { message: 'x '.repeat(400) } }));
    const failure = readableFailure(`HTTP 500 Internal Server Error: ${JSON.stringify({ error: { message } })}`);
    expect(failure.summary.length).toBeLessThan(QUOTED_MESSAGE_LIMIT + 80);
    expect(failure.summary.endsWith('…')).toBe(true);
  });
});
