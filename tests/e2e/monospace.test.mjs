// End to end: code keeps a fixed-width font in the real window, in the
// Chinese interface as in the English one. The engine resolves the generic
// font names through the system's settings, which in a Chinese locale can
// answer with a proportional Chinese font; the page's list names monospace
// families first. Measured in the page: narrow and wide Latin letters take
// the same width, and a Chinese character the width of a whole number of
// them or a fixed one of its own. Screenshots in both languages are left in
// the artifacts.
import { after, test } from 'node:test';
import assert from 'node:assert/strict';
import { writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { FRAME_READY, artifacts, startApp, stopApp, waitForPage, withEvidence } from './app_under_test.mjs';

const started = [];
after(async () => {
  for (const app of started) await stopApp(app);
});

/** Widths of runs of letters in a code element, a pre block and a kbd, as the engine lays them out. */
const MEASURE = `
  const holder = document.createElement('div');
  holder.id = 'mono-probe';
  holder.style.cssText = 'position:fixed;left:24px;top:24px;z-index:9999;background:var(--bg, #fff);padding:12px';
  holder.innerHTML = '<p><code>iiiiiiiiii</code> <code>MMMMMMMMMM</code> <code>汉字汉字汉字</code></p>' +
    '<pre>const 名字 = "value"; // 注释\\nllll|WWWW|</pre><p><kbd>iiii</kbd><kbd>MMMM</kbd></p>';
  document.body.appendChild(holder);
  const width = (element) => element.getBoundingClientRect().width;
  const codes = [...holder.querySelectorAll('code')];
  const keys = [...holder.querySelectorAll('kbd')];
  return {
    narrow: width(codes[0]),
    wide: width(codes[1]),
    chinese: width(codes[2]),
    keysNarrow: width(keys[0]),
    keysWide: width(keys[1]),
    family: getComputedStyle(codes[0]).fontFamily,
    preFamily: getComputedStyle(holder.querySelector('pre')).fontFamily,
  };`;

for (const [language, locale] of [
  ['zh', 'zh_CN.UTF-8'],
  ['en', 'en_US.UTF-8'],
]) {
  test(`code is fixed-width in the ${language} interface`, async () => {
    const app = await startApp(`monospace-${language}`, { env: () => ({ LANG: locale, LC_ALL: '', LC_MESSAGES: '' }) });
    started.push(app);
    await withEvidence(app, async () => {
      await waitForPage(app, 'the page to boot', FRAME_READY);
      const lang = await app.session.execute('return document.documentElement.lang;');
      assert.equal(lang, language === 'zh' ? 'zh-CN' : 'en');
      const seen = await app.session.execute(MEASURE);
      await new Promise((resolve) => setTimeout(resolve, 300));
      writeFileSync(join(artifacts, `monospace-${language}.png`), Buffer.from(await app.session.screenshot(), 'base64'));
      assert.ok(!/^\s*(ui-monospace|monospace)\b/.test(seen.family), seen.family);
      assert.equal(seen.preFamily, seen.family);
      // Ten narrow letters as wide as ten wide ones: a proportional font
      // makes "i" a fraction of "M".
      assert.ok(Math.abs(seen.narrow - seen.wide) < 1, JSON.stringify(seen));
      assert.ok(Math.abs(seen.keysNarrow - seen.keysWide) < 1, JSON.stringify(seen));
      // Six Chinese characters take a fixed width of their own, wider than
      // six Latin letters.
      assert.ok(seen.chinese > (seen.wide / 10) * 6, JSON.stringify(seen));
    });
  });
}
