// End to end: a conversation holding a 20 MB stored message opens without a
// long frame and with Stop answering, beside a conversation with a short
// message in the same run; the long message shows its beginning folded, its
// copy button copies the whole stored text, and drawn whole it goes on a
// frame at a time. Screenshots of the folded message at the normal and the
// minimum window size, in both languages and both themes, are kept in the
// artifacts folder.
import { after, before, describe, test } from 'node:test';
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import {
  FRAME_READY, findDatabase, invoke, saveScreenshot, setLook, setWindowSize, startApp, startReplyingProvider, stopApp,
  waitForPage, withEvidence,
} from './app_under_test.mjs';
import { waitFor } from './webdriver.mjs';

const UI_TIMEOUT_MS = 30000;
const LONG_MB = 20;
/** No frame of the window waits longer than this while the conversation opens. */
const FRAME_GAP_LIMIT_MS = 200;
/** Stop pressed again and again meanwhile answers within this (tens of ms alone). */
const STOP_LIMIT_MS = 1000;
/** Frames watched after the message is shown: what is drawn after the answer counts too. */
const WATCH_AFTER_SHOWN_MS = 1000;
/** Frames watched while the message is drawn whole (20 MB takes minutes here: see the log line). */
const WATCH_UNFOLDING_MS = 10000;
/**
 * While megabytes are drawn into the page, a frame may wait for the layout of
 * one step's piece: bounded, but above the opening's bound on a loaded machine.
 */
const UNFOLDING_FRAME_GAP_LIMIT_MS = 300;
const LAST_LINE = 'The very last line of the long reply.';
const PASTE_END = 'The end of the long paste.';
// The control: a short reply with the same kinds of blocks as the long one,
// so whatever is done once on first use is paid by the control, and what is
// measured beside it is what the long message's size costs.
const SHORT_REPLY = '## A short answer\n\nDrawn *at once*, with `code` and a [link](https://example.org).\n\n' +
  '- one point\n- another\n\n```js\nfunction short(value) {\n  return value * 2;\n}\n```\n';
/** Words the reply's drawn beginning shows. */
const REPLY_OPENING = 'This part explains step 1 in a few plain sentences';

const SIZES = [
  ['normal', 1280, 820],
  ['minimum', 1040, 720],
];

let app;
let provider;
const ids = {};
let reply = '';
let paste = '';

const exec = (script, args = []) => app.session.execute(script, args);

async function must(name, args) {
  const answer = await invoke(app, name, args);
  assert.ok(answer.ok, `${name}: ${answer.error}`);
  return answer.value;
}

/** A long Markdown reply as a model writes one: headings, paragraphs, lists and code, `megabytes` long. */
function longReply(megabytes) {
  const section = (n) => `## Part ${n}\n\nThis part explains step ${n} in a few plain sentences, with *emphasis*, ` +
    '`inline code` and a [link](https://example.org/docs).\nIt goes on for a second line.\n\n' +
    `- first point of part ${n}\n- second point\n- third point\n\n` +
    '```js\n' + `function part${n}(value) {\n  return value * ${n};\n}\n` + '```\n\n';
  const parts = [];
  let length = 0;
  for (let n = 1; length < megabytes * 1024 * 1024; n++) {
    const next = section(n);
    parts.push(next);
    length += next.length;
  }
  return `${parts.join('')}${LAST_LINE}\n`;
}

/** A long paste: log lines, `megabytes` long. */
function longPaste(megabytes) {
  const line = (n) => `2026-12-17 00:00:${String(n % 60).padStart(2, '0')} worker ${n % 7} handled request ${n} in ${n % 97} ms\n`;
  const lines = [];
  let length = 0;
  for (let n = 1; length < megabytes * 1024 * 1024; n++) {
    const next = line(n);
    lines.push(next);
    length += next.length;
  }
  return `${lines.join('')}${PASTE_END}`;
}

before(async () => {
  app = await startApp('long-stored-message');
  await waitForPage(app, 'the page', FRAME_READY);
  provider = await startReplyingProvider('Noted.');
  await must('create_model_provider', {
    input: { name: 'E2E long', baseUrl: provider.baseUrl, apiKey: 'sk-e2e-long', model: 'e2e-model', temperature: 0.3, isDefault: true },
  });
  const agents = await must('list_agents', {});
  for (const name of ['short', 'reply', 'paste']) {
    ids[name] = (await must('create_session', { agentId: agents[0].id, title: `Stored ${name}` })).id;
  }
  reply = longReply(LONG_MB);
  paste = longPaste(LONG_MB);
  const replyFile = join(app.home, 'reply.md');
  const pasteFile = join(app.home, 'paste.txt');
  writeFileSync(replyFile, reply);
  writeFileSync(pasteFile, paste);
  const database = findDatabase(join(app.home, 'data'));
  execFileSync('sqlite3', ['-cmd', '.timeout 5000', database, `
    INSERT INTO messages (id, session_id, role, content, created_at) VALUES
      ('message_e2e_short_q', '${ids.short}', 'user', 'Is this short?', 1),
      ('message_e2e_short_a', '${ids.short}', 'assistant', '${SHORT_REPLY}', 2),
      ('message_e2e_reply_q', '${ids.reply}', 'user', 'Please write it all out.', 1),
      ('message_e2e_reply_a', '${ids.reply}', 'assistant', CAST(readfile('${replyFile}') AS TEXT), 2),
      ('message_e2e_paste_q', '${ids.paste}', 'user', CAST(readfile('${pasteFile}') AS TEXT), 1),
      ('message_e2e_paste_a', '${ids.paste}', 'assistant', 'Noted.', 2);`]);
  rmSync(replyFile);
  rmSync(pasteFile);
  await exec('window.__e2eBefore = true; location.reload();');
  await waitForPage(app, 'the page again', `!window.__e2eBefore && ${FRAME_READY}`);
  await waitFor('the conversations listed', () => exec('return !!document.querySelector(arguments[0]);',
    [`[data-session-id="${ids.paste}"]`]), { timeoutMs: UI_TIMEOUT_MS });
});

after(async () => {
  await stopApp(app);
  if (provider) provider.server.close();
});

// Runs in the page: opens a conversation by its button and, until `expected`
// is in its history and `watchAfter` ms more, keeps the longest gap between
// two frames and presses Stop again and again. Answers the times in ms.
const OPEN_AND_MEASURE = `
  const [id, expected, watchAfter, limit, done] = arguments;
  (async () => {
    const history = () => document.querySelector('[data-testid=chat-history]');
    const shown = () => !!document.querySelector('[data-session-id="' + id + '"][aria-current="true"]') &&
      !!history() && history().textContent.includes(expected);
    let last = performance.now();
    let longestGap = 0;
    let measuring = true;
    const tick = (now) => {
      longestGap = Math.max(longestGap, now - last);
      last = now;
      if (measuring) requestAnimationFrame(tick);
    };
    await new Promise((resolve) => requestAnimationFrame((now) => { last = now; resolve(); }));
    requestAnimationFrame(tick);
    const clicked = performance.now();
    document.querySelector('[data-session-id="' + id + '"]').click();
    const stops = [];
    let shownMs = null;
    while (shownMs === null || performance.now() - clicked < shownMs + watchAfter) {
      if (shownMs === null && shown()) shownMs = performance.now() - clicked;
      if (performance.now() - clicked > limit) break;
      const sent = performance.now();
      await window.veltrin.invoke('cancel_generation', { requestId: 'e2e-stop' });
      stops.push(performance.now() - sent);
      await new Promise((resolve) => setTimeout(resolve, 20));
    }
    measuring = false;
    done({ shownMs, longestGap, slowestStop: Math.max(...stops), stops: stops.length,
           folded: !!document.querySelector('[data-testid=message-fold]'),
           drawnChars: history() ? history().textContent.length : 0 });
  })().catch((error) => done({ failure: String(error && error.message || error) }));`;

function report(name, seen) {
  console.log(`${name}: shown ${seen.shownMs?.toFixed(0)} ms after the click; longest frame gap ${seen.longestGap.toFixed(0)} ms; ` +
    `${seen.stops} presses of Stop, slowest ${seen.slowestStop.toFixed(1)} ms; ${seen.drawnChars} characters drawn`);
}

describe('a conversation with a 20 MB stored message', () => {
  test('opens as quickly as one with a short message, folded, with Stop answering', () => withEvidence(app, async () => {
    const control = await app.session.executeAsync(OPEN_AND_MEASURE, [ids.short, 'Drawn at once, with code', WATCH_AFTER_SHOWN_MS, UI_TIMEOUT_MS]);
    assert.equal(control.failure, undefined, control.failure);
    report('short conversation (control)', control);
    assert.equal(control.folded, false, 'a short message was folded');

    for (const [name, id, expected] of [['20 MB reply', ids.reply, REPLY_OPENING], ['20 MB paste', ids.paste, paste.slice(0, 40)]]) {
      const seen = await app.session.executeAsync(OPEN_AND_MEASURE, [id, expected, WATCH_AFTER_SHOWN_MS, UI_TIMEOUT_MS]);
      assert.equal(seen.failure, undefined, seen.failure);
      report(name, seen);
      assert.notEqual(seen.shownMs, null, `the ${name} was never shown`);
      assert.ok(seen.folded, `the ${name} was not folded`);
      assert.ok(seen.drawnChars < 100000, `the ${name} drew ${seen.drawnChars} characters at opening`);
      assert.ok(seen.longestGap < FRAME_GAP_LIMIT_MS, `a frame waited ${seen.longestGap} ms while the ${name} opened`);
      assert.ok(seen.slowestStop < STOP_LIMIT_MS, `Stop took ${seen.slowestStop} ms while the ${name} opened`);
    }
  }));

  test('copies the whole stored text, and is drawn whole a frame at a time', () => withEvidence(app, async () => {
    const opened = await app.session.executeAsync(OPEN_AND_MEASURE, [ids.reply, REPLY_OPENING, 0, UI_TIMEOUT_MS]);
    assert.equal(opened.failure, undefined, opened.failure);
    const copied = await app.session.executeAsync(`
      const done = arguments[arguments.length - 1];
      const seen = [];
      Object.defineProperty(navigator, 'clipboard', { configurable: true, value: { writeText: async (text) => { seen.push(text); } } });
      const reply = [...document.querySelectorAll('.chat-message-assistant')].find((item) => item.querySelector('[data-testid=message-fold]'));
      reply.querySelector('[data-testid=chat-copy-message]').click();
      setTimeout(() => done(seen.map((text) => ({ length: text.length, end: text.slice(-60) }))), 500);`);
    assert.deepEqual(copied, [{ length: reply.length, end: reply.slice(-60) }], 'the copy button did not copy the whole stored reply');

    const unfolding = await app.session.executeAsync(`
      const [watch, done] = arguments;
      (async () => {
        const item = [...document.querySelectorAll('.chat-message-assistant')].find((node) => node.querySelector('[data-testid=message-fold]'));
        // Read from the drawn blocks' count and the fold's note: reading the
        // text of megabytes drawn would itself hold the frames measured.
        const blocks = () => item.querySelectorAll('.md-block').length;
        const whole = () => !!item.querySelector('[data-drawn=whole]');
        // Its beginning drawn to the fold first: what folding again draws.
        while (!item.querySelector('[data-drawn=beginning]')) await new Promise((resolve) => setTimeout(resolve, 20));
        const before = blocks();
        let last = performance.now();
        let longestGap = 0;
        let measuring = true;
        const tick = (now) => { longestGap = Math.max(longestGap, now - last); last = now; if (measuring) requestAnimationFrame(tick); };
        await new Promise((resolve) => requestAnimationFrame((now) => { last = now; resolve(); }));
        requestAnimationFrame(tick);
        const started = performance.now();
        item.querySelector('[data-testid=message-unfold]').click();
        const stops = [];
        while (!whole() && performance.now() - started < watch) {
          const sent = performance.now();
          await window.veltrin.invoke('cancel_generation', { requestId: 'e2e-stop' });
          stops.push(performance.now() - sent);
          await new Promise((resolve) => setTimeout(resolve, 50));
        }
        measuring = false;
        const wholeMs = performance.now() - started;
        const after = blocks();
        const note = item.querySelector('.md-fold-note').textContent;
        item.querySelector('[data-testid=message-refold]').click();
        await new Promise((resolve) => setTimeout(resolve, 1000));
        done({ before, after, longestGap, slowestStop: Math.max(...stops), note, wholeMs, refolded: blocks() });
      })().catch((error) => done({ failure: String(error && error.message || error) }));`, [WATCH_UNFOLDING_MS]);
    assert.equal(unfolding.failure, undefined, unfolding.failure);
    console.log(`drawing the 20 MB reply whole: ${unfolding.before} blocks before, ${unfolding.after} after ` +
      `${unfolding.wholeMs.toFixed(0)} ms ("${unfolding.note}"); longest frame gap ${unfolding.longestGap.toFixed(0)} ms; ` +
      `slowest Stop ${unfolding.slowestStop.toFixed(1)} ms`);
    assert.ok(unfolding.after > unfolding.before * 5, 'drawing the whole message made no headway');
    assert.ok(unfolding.longestGap < UNFOLDING_FRAME_GAP_LIMIT_MS, `a frame waited ${unfolding.longestGap} ms while the message was drawn whole`);
    assert.ok(unfolding.slowestStop < STOP_LIMIT_MS, `Stop took ${unfolding.slowestStop} ms while the message was drawn whole`);
    assert.equal(unfolding.refolded, unfolding.before, 'Show less did not fold the message again');
  }));

  test('the folded message in both sizes, languages and themes', () => withEvidence(app, async () => {
    for (const language of ['en', 'zh']) {
      for (const theme of ['light', 'dark']) {
        await setLook(app, { language, theme });
        await waitFor('the conversations listed', () => exec('return !!document.querySelector(arguments[0]);',
          [`[data-session-id="${ids.reply}"]`]), { timeoutMs: UI_TIMEOUT_MS });
        for (const id of [ids.reply, ids.paste]) {
          await exec('document.querySelector(arguments[0]).click();', [`[data-session-id="${id}"]`]);
          await waitFor('the folded message', () => exec(`
            return !!document.querySelector('[data-session-id="' + arguments[0] + '"][aria-current="true"]') &&
              !!document.querySelector('[data-testid=message-unfold]');`, [id]), { timeoutMs: UI_TIMEOUT_MS });
          // The fold's bar at the end of the shown beginning.
          await exec(`const bar = document.querySelector('[data-testid=message-fold]');
            bar.scrollIntoView({ block: 'center' });`);
          for (const [size, width, height] of SIZES) {
            await setWindowSize(app, width, height);
            await exec(`document.querySelector('[data-testid=message-fold]').scrollIntoView({ block: 'center' });`);
            await saveScreenshot(app, `long-stored-message-${id === ids.reply ? 'reply' : 'paste'}-${size}-${language}-${theme}`);
          }
        }
        const text = await exec("return document.querySelector('[data-testid=message-unfold]').textContent;");
        assert.equal(text.trim(), language === 'zh' ? '显示完整消息' : 'Show the whole message');
      }
    }
    await setLook(app, { language: 'en', theme: 'light' });
  }));
});
