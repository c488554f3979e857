// End to end: after one answered message (a small OpenAI-compatible server of
// this test on 127.0.0.1 reports its token usage), the Statistics page draws
// every day of the last week, six of them empty, with axis labels inside the
// chart and the local chat named, not shown by its key. Its range, and a
// task's run time, read and are picked in the interface language.
import { after, before, test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  FRAME_READY, artifacts, elementHelpers, invoke as invokeIn, listenOnLoopback, saveScreenshot, setLook, setWindowSize, startApp, stopApp,
  waitForPage, withEvidence,
} from './app_under_test.mjs';
import { waitFor } from './webdriver.mjs';

/** Saves a screenshot once the window has drawn what the last step changed. */
async function shot(session, name) {
  await new Promise((resolve) => setTimeout(resolve, 300));
  writeFileSync(join(artifacts, name), Buffer.from(await session.screenshot(), 'base64'));
}

const UI_TIMEOUT_MS = 20000;
const USAGE = { prompt_tokens: 120, completion_tokens: 30, total_tokens: 150 };

let app;
let session;
let provider;
const { click, textOf } = elementHelpers(() => app, UI_TIMEOUT_MS);

function startProvider() {
  return listenOnLoopback((request, body, response) => {
    const parsed = body ? JSON.parse(body) : {};
    if (request.url === '/v1/chat/completions' && parsed.stream === true) {
      response.writeHead(200, { 'content-type': 'text/event-stream' });
      response.write(`data: ${JSON.stringify({ choices: [{ index: 0, delta: { role: 'assistant', content: 'Counted.' } }] })}\n\n`);
      response.write(`data: ${JSON.stringify({ choices: [], usage: USAGE })}\n\n`);
      response.end('data: [DONE]\n\n');
      return;
    }
    response.writeHead(200, { 'content-type': 'application/json' });
    response.end(JSON.stringify({ choices: [{ index: 0, message: { role: 'assistant', content: 'OK' } }], usage: USAGE }));
  });
}

function invoke(name, args) {
  return invokeIn(app, name, args);
}

function localDay(date) {
  const pad = (n) => String(n).padStart(2, '0');
  return `${date.getFullYear()}-${pad(date.getMonth() + 1)}-${pad(date.getDate())}`;
}

/** The bars of the chart as drawn: label, total, and whether each lies inside the plot. */
function bars() {
  return session.execute(`return [...document.querySelectorAll('[data-testid=stats-chart] rect.stats-bar')].map((r) => ({
    label: r.getAttribute('data-label'), total: Number(r.getAttribute('data-total')), height: Number(r.getAttribute('height')),
  }));`);
}

before(async () => {
  provider = await startProvider();
  app = await startApp('statistics');
  session = app.session;
  await waitForPage(app, 'the page to boot', FRAME_READY);
});

after(async () => {
  await stopApp(app);
  if (provider) provider.close();
});

test('one day of usage draws seven bars, six of them empty', () => withEvidence(app, sevenBars));

async function sevenBars() {
  const port = provider.address().port;
  const added = await invoke('create_model_provider', {
    input: { name: 'E2E usage', baseUrl: `http://127.0.0.1:${port}/v1`, apiKey: 'sk-e2e-stats', model: 'e2e-model', temperature: 0.3, isDefault: true },
  });
  assert.ok(added.ok, added.error);
  const agents = await invoke('list_agents', {});
  const created = await invoke('create_session', { agentId: agents.value[0].id, title: 'Usage' });
  assert.ok(created.ok, created.error);
  const sent = await invoke('send_message', { sessionId: created.value.id, content: 'Count me', requestId: 'e2e-stats-1' });
  assert.ok(sent.ok, sent.error);

  await click('a[href="#/statistics"]');
  const drawn = await waitFor('the chart of the last seven days', async () => {
    const list = await bars();
    return list.length > 0 ? list : null;
  }, { timeoutMs: UI_TIMEOUT_MS });
  assert.equal(drawn.length, 7, `seven days, got ${drawn.map((b) => b.label).join(', ')}`);
  const today = localDay(new Date());
  assert.equal(drawn.at(-1).label, today);
  assert.deepEqual(drawn.map((b) => b.total), [0, 0, 0, 0, 0, 0, USAGE.total_tokens]);
  assert.ok(drawn.at(-1).height > drawn[0].height, 'the day with usage stands above the empty ones');

  // Every axis label lies inside the drawing, none cut at an edge.
  const outside = await session.execute(`const svg = document.querySelector('[data-testid=stats-chart]');
    const box = svg.getBoundingClientRect();
    return [...svg.querySelectorAll('text')].filter((t) => {
      const r = t.getBoundingClientRect();
      return r.left < box.left - 0.5 || r.right > box.right + 0.5 || r.top < box.top - 0.5 || r.bottom > box.bottom + 0.5;
    }).map((t) => t.textContent);`);
  assert.deepEqual(outside, []);

  // The local chat is named once, in words.
  const channels = await textOf('.stats-ranked-grid');
  assert.match(channels, /Local/);
  assert.doesNotMatch(channels, /Local\s*local/);
  await shot(session, 'statistics-days.png');

  // By hour: every hour of the week, the one with usage among them.
  await session.execute(`[...document.querySelectorAll('.stats-controls .segment')].find((b) => /hour/i.test(b.textContent)).click();`);
  const hours = await waitFor('the chart by hour', async () => {
    const list = await bars();
    return list.length > 100 ? list : null;
  }, { timeoutMs: UI_TIMEOUT_MS });
  assert.ok(hours.length >= 7 * 24 - 1 && hours.length <= 7 * 24 + 1, `about 168 hours, got ${hours.length}`);
  assert.equal(hours.filter((b) => b.total > 0).length, 1);
  await shot(session, 'statistics-hours.png');
}

test('the range reads and is picked in the interface language, not the system\'s', () => withEvidence(app, datesInTheLanguage));

async function datesInTheLanguage() {
  const pad = (n) => String(n).padStart(2, '0');
  const now = new Date();
  const weekAgo = new Date(now.getFullYear(), now.getMonth(), now.getDate() - 6);
  // The program runs with LANG=C.UTF-8, whose dates are written the US way.
  const written = {
    zh: (d) => `${d.getFullYear()}/${pad(d.getMonth() + 1)}/${pad(d.getDate())}`,
    en: (d) => `${pad(d.getMonth() + 1)}/${pad(d.getDate())}/${d.getFullYear()}`,
  };
  for (const [language, theme] of [['zh', 'dark'], ['en', 'light']]) {
    await setLook(app, { language, theme });
    await setWindowSize(app, 1400, 900);
    await click('a[href="#/statistics"]');
    const shown = await waitFor('the range drawn', () => session.execute(`const value = (id) => document.querySelector('[data-testid=' + id + '] .date-field-value')?.textContent ?? null;
      return document.querySelector('[data-testid=stats-chart]') ? [value('stats-from'), value('stats-to')] : null;`), { timeoutMs: UI_TIMEOUT_MS });
    assert.deepEqual(shown, [written[language](weekAgo), written[language](now)], language);

    // The calendar is the language's too, and a day picked in it sets the range.
    await click('[data-testid=stats-from] .date-field-button');
    const calendar = await waitFor('the calendar open', () => session.execute(`const popover = document.querySelector('.date-field-popover');
      return popover ? { month: popover.querySelector('.date-field-month').textContent,
        weekdays: [...popover.querySelectorAll('.date-field-weekday')].map((n) => n.textContent) } : null;`), { timeoutMs: UI_TIMEOUT_MS });
    assert.equal(calendar.month, language === 'zh' ? `${weekAgo.getFullYear()}年${weekAgo.getMonth() + 1}月` : weekAgo.toLocaleDateString('en', { month: 'long', year: 'numeric' }));
    assert.equal(calendar.weekdays[0], language === 'zh' ? '一' : 'Su');
    await setWindowSize(app, 1040, 720);
    await saveScreenshot(app, `statistics-calendar-${language}-${theme}-minimum`);
    const dayBefore = new Date(weekAgo.getFullYear(), weekAgo.getMonth(), weekAgo.getDate() - 1);
    const dayText = `${dayBefore.getFullYear()}-${pad(dayBefore.getMonth() + 1)}-${pad(dayBefore.getDate())}`;
    if (dayBefore.getMonth() !== weekAgo.getMonth()) await click('.date-field-popover .date-field-step:first-child');
    await click(`.date-field-popover [data-day="${dayText}"]`);
    await waitFor('eight days drawn', async () => ((await bars()).length === 8 ? true : null), { timeoutMs: UI_TIMEOUT_MS });
    assert.equal(await textOf('[data-testid=stats-from] .date-field-value'), written[language](dayBefore));
    await saveScreenshot(app, `statistics-dates-${language}-${theme}-minimum`);
  }
}

test('a task\'s run time is picked as a day in the interface language and a time', () => withEvidence(app, async () => {
  await setLook(app, { language: 'zh', theme: 'light' });
  await setWindowSize(app, 1040, 720);
  await click('a[href="#/tasks"]');
  await click('[data-testid=task-new]');
  await session.execute(`const select = document.querySelector('[data-testid=task-trigger-type]');
    select.value = 'once_at'; select.dispatchEvent(new Event('change', { bubbles: true }));`);
  await click('[data-testid=task-run-at-day] .date-field-button');
  const next = new Date();
  next.setDate(next.getDate() + 1);
  const pad = (n) => String(n).padStart(2, '0');
  if (next.getDate() === 1) await click('.date-field-popover .date-field-step:last-child');
  await click(`.date-field-popover [data-day="${next.getFullYear()}-${pad(next.getMonth() + 1)}-${pad(next.getDate())}"]`);
  const picked = await session.execute(`return {
    day: document.querySelector('[data-testid=task-run-at-day] .date-field-value').textContent,
    time: document.querySelector('[data-testid=task-run-at-time]').value,
    error: document.querySelector('[data-testid=task-trigger] .field-message-error')?.textContent ?? null,
  };`);
  assert.deepEqual(picked, { day: `${next.getFullYear()}/${pad(next.getMonth() + 1)}/${pad(next.getDate())}`, time: '09:00', error: null });
  await saveScreenshot(app, 'tasks-run-at-zh-minimum');
}));
