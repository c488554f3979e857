// @vitest-environment jsdom
import { beforeAll, describe, expect, it } from 'vitest';
import { loadMath, mathStore } from './math';
import { GrowingMarkdown, LIVE_MARKDOWN_LIMIT, keepRendered, renderMarkdown, renderMarkdownBlocks } from './render';
import { MATH_LENGTH_LIMIT_EM, mathStyle, sanitizeHtml } from './sanitize';

function dom(html: string): HTMLElement {
  const root = document.createElement('div');
  root.innerHTML = html;
  return root;
}

/** Nothing in the rendered tree can run script, load from elsewhere or leave the page. */
function expectInert(root: HTMLElement): void {
  expect(root.querySelector('script, style, iframe, object, embed, form, link, meta, math, base, textarea, select, use, image, foreignObject')).toBeNull();
  for (const drawing of root.querySelectorAll('svg')) expect(drawing.closest('.katex'), 'a drawing outside a formula').not.toBeNull();
  for (const element of root.querySelectorAll('*')) {
    for (const attribute of element.getAttributeNames()) {
      expect(attribute.startsWith('on'), `${element.tagName} has ${attribute}`).toBe(false);
      if (element.closest('svg')) expect(attribute, `${element.tagName} links elsewhere`).not.toMatch(/href/i);
    }
    const style = element.getAttribute('style') ?? '';
    expect(style, `${element.tagName} style`).not.toMatch(/url|expression|position|@import|\\/i);
    const href = element.getAttribute('href');
    if (href !== null) expect(href).toMatch(/^(https?:|mailto:|tel:)/i);
    const src = element.getAttribute('src');
    if (src !== null) expect(src).toMatch(/^data:image\/(png|jpe?g|gif|webp);base64,/i);
  }
}

const PNG = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';

describe('markdown renderer', () => {
  it.each([
    ['a heading', '# Title\n\n## Part', (r: HTMLElement) => {
      expect(r.querySelector('h1')?.textContent).toBe('Title');
      expect(r.querySelector('h2')?.textContent).toBe('Part');
    }],
    ['emphasis and strikethrough', '**bold** *it* ~~gone~~ `code`', (r: HTMLElement) => {
      expect(r.querySelector('strong')?.textContent).toBe('bold');
      expect(r.querySelector('em')?.textContent).toBe('it');
      expect(r.querySelector('s')?.textContent).toBe('gone');
      expect(r.querySelector('p > code')?.textContent).toBe('code');
    }],
    ['nested lists', '- one\n  - inner\n- two\n\n1. first\n2. second', (r: HTMLElement) => {
      expect(r.querySelector('ul > li > ul > li')?.textContent).toBe('inner');
      expect(r.querySelectorAll('ol > li')).toHaveLength(2);
    }],
    ['a table with alignment', '| Name | Count |\n|:-----|------:|\n| a | 1 |\n| b | 2 |', (r: HTMLElement) => {
      expect([...r.querySelectorAll('th')].map((n) => n.textContent)).toEqual(['Name', 'Count']);
      expect(r.querySelectorAll('tbody tr')).toHaveLength(2);
      expect(r.querySelector('td:last-child')?.getAttribute('style')).toBe('text-align:right');
    }],
    ['a task list', '- [x] done\n- [ ] open', (r: HTMLElement) => {
      const boxes = [...r.querySelectorAll<HTMLInputElement>('input[type=checkbox]')];
      expect(boxes.map((box) => [box.checked, box.disabled])).toEqual([[true, true], [false, true]]);
    }],
    ['fenced code with a language', '```python\ndef f():\n    return 1\n```', (r: HTMLElement) => {
      const code = r.querySelector('.md-code pre code');
      expect(code?.className).toBe('hljs language-python');
      expect(code?.querySelector('.hljs-keyword')?.textContent).toBe('def');
      expect(code?.textContent).toBe('def f():\n    return 1\n');
      expect(r.querySelector('.md-code-lang')?.textContent).toBe('python');
      expect(r.querySelector('.md-code button[data-copy]')?.getAttribute('type')).toBe('button');
    }],
    ['fenced code without a language', '```\n<b>not bold</b>\n```', (r: HTMLElement) => {
      const code = r.querySelector('.md-code pre code');
      expect(code?.className).toBe('hljs');
      expect(code?.children).toHaveLength(0);
      expect(code?.textContent).toBe('<b>not bold</b>\n');
    }],
    ['a web link, opened outside', '[site](https://example.com/a?b=1) and https://bare.example.org', (r: HTMLElement) => {
      const links = [...r.querySelectorAll('a')];
      expect(links.map((a) => a.getAttribute('href'))).toEqual(['https://example.com/a?b=1', 'https://bare.example.org']);
      expect(links.every((a) => a.getAttribute('target') === '_blank' && a.getAttribute('rel')?.includes('noopener'))).toBe(true);
    }],
    ['file names and bare domains as text, addresses with their scheme as links',
      'Look at main.py, setup.py, install.sh and README.md; www.example.com, mail me@example.com, ' +
      'visit https://example.com or [the docs](https://example.org/docs) and <https://example.net>.',
      (r: HTMLElement) => {
        expect([...r.querySelectorAll('a')].map((a) => a.getAttribute('href'))).toEqual([
          'https://example.com', 'https://example.org/docs', 'https://example.net',
        ]);
        expect(r.textContent).toContain('main.py, setup.py, install.sh and README.md');
      }],
    ['a link inside the app', '[settings](/settings) [top](#/chat)', (r: HTMLElement) => {
      expect(r.querySelectorAll('a[href]')).toHaveLength(0);
      expect(r.textContent).toContain('settings');
    }],
    ['raw HTML, shown as text', '<b onclick="steal()">hi</b> <div style="position:fixed">x</div>', (r: HTMLElement) => {
      expect(r.querySelector('b, div[style]')).toBeNull();
      expect(r.textContent).toContain('<b onclick="steal()">hi</b>');
    }],
    ['a script tag', 'before\n\n<script>window.veltrin.invoke("delete_session")</script>\n\nafter', (r: HTMLElement) => {
      expect(r.querySelector('script')).toBeNull();
      expect(r.textContent).toContain('after');
    }],
    ['an image with an error handler', '<img src=x onerror="alert(1)">', (r: HTMLElement) => {
      expect(r.querySelector('img')).toBeNull();
    }],
    ['a javascript: link', '[click](javascript:alert(1)) [tab](JaVaScRiPt:alert(2)) <javascript:alert(3)>', (r: HTMLElement) => {
      expect(r.querySelectorAll('a[href]')).toHaveLength(0);
    }],
    ['a data: link', '[doc](data:text/html;base64,PHNjcmlwdD5hbGVydCgxKTwvc2NyaXB0Pg==) [pic](data:image/png;base64,iVBORw0KGgo=)', (r: HTMLElement) => {
      expect(r.querySelectorAll('a[href]')).toHaveLength(0);
    }],
    ['a picture from elsewhere', '![tracker](https://tracker.example/p.png)', (r: HTMLElement) => {
      expect(r.querySelector('img')).toBeNull();
      expect(r.querySelector('.md-image-blocked')?.textContent).toBe('tracker');
    }],
    ['a picture carried in the text', `![dot](${PNG})`, (r: HTMLElement) => {
      expect(r.querySelector('img')?.getAttribute('src')).toBe(PNG);
      expect(r.querySelector('img')?.getAttribute('alt')).toBe('dot');
    }],
  ])('renders %s', (_what, source, check) => {
    const root = dom(renderMarkdown(source));
    check(root);
    expectInert(root);
  });

  it('keeps finished blocks unchanged while the last one grows', () => {
    const head = '# Report\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n';
    const early = renderMarkdownBlocks(`${head}The total is`);
    const later = renderMarkdownBlocks(`${head}The total is **three**.`);
    expect(later.slice(0, -1)).toEqual(early.slice(0, -1));
    expect(later.at(-1)).not.toEqual(early.at(-1));
    expect(renderMarkdownBlocks('')).toEqual([]);
  });

  it('renders a growing reply piece by piece exactly as it renders the whole text', () => {
    const text = [
      '# Plan\n\nIntro line\nsecond line\n===\n\n',
      '- one\n- two\n\n  still two\n- three\n\n',
      '```ts\nconst x = 1;\n\nconst y = 2;\n```\n\n',
      '| a | b |\n|---|---|\n| 1 | 2 |\n\n> quote\ncontinued\n\n1. first\n2. second\n\nEnd **bold**.',
    ].join('');
    const growing = new GrowingMarkdown();
    for (let at = 1; at <= text.length; at++) {
      const prefix = text.slice(0, at);
      expect(growing.render(prefix), `after ${at} characters`).toEqual(renderMarkdownBlocks(prefix));
    }
    expect(growing.render(text)).toEqual(renderMarkdownBlocks(text));
    expect(growing.render('Something else')).toEqual(renderMarkdownBlocks('Something else'));
    // Every prefix of the text is rendered twice: hundreds of renders, which a
    // busy machine cannot finish within the default five seconds.
  }, 60_000);

  it('hands a finished live render to the stored copy, unless a reference definition needs the whole text', () => {
    const growing = new GrowingMarkdown();
    const text = `# Done ${Date.now()}\n\nSome **text** and code:\n\n\`\`\`js\nlet a = 1;\n\`\`\`\n`;
    let blocks: string[] = [];
    for (let at = 8; at <= text.length; at += 8) blocks = growing.render(text.slice(0, at));
    blocks = growing.render(text);
    keepRendered(text, blocks);
    expect(renderMarkdownBlocks(text)).toBe(blocks);
    const referenced = `See [the docs][d] ${Date.now()}.\n\n[d]: https://example.org/docs\n`;
    const early = new GrowingMarkdown().render(referenced);
    keepRendered(referenced, early);
    expect(renderMarkdownBlocks(referenced)).not.toBe(early);
  });

  it('draws an endless live paragraph as its escaped plain end, and the finished text as Markdown again', () => {
    const growing = new GrowingMarkdown();
    const head = '# Title\n\nA settled paragraph.\n\n';
    let paragraph = '';
    let blocks: string[] = [];
    while (paragraph.length <= 3 * LIVE_MARKDOWN_LIMIT) {
      paragraph += `word **bold** <b>tag</b> ${paragraph.length} `.repeat(200);
      blocks = growing.render(head + paragraph);
    }
    const text = head + paragraph + 'the end';
    blocks = growing.render(text);
    expect(growing.whole).toBe(false);
    // The settled blocks stay Markdown; the endless one is plain, bounded and escaped.
    expect(blocks.slice(0, 2)).toEqual(renderMarkdownBlocks(head));
    const plain = dom(blocks[2]).querySelector('p.md-live-plain');
    expect(plain?.textContent?.endsWith('the end')).toBe(true);
    expect(plain?.textContent?.length).toBeLessThanOrEqual(LIVE_MARKDOWN_LIMIT + 2);
    expect(blocks[2]).not.toContain('<b>');
    expect(blocks[2]).not.toContain('<strong>');
    // An endless word gets places to wrap that do not change its text.
    const word = 'x&'.repeat(LIVE_MARKDOWN_LIMIT);
    const wrapped = new GrowingMarkdown();
    wrapped.render('x');
    const plainWord = dom(wrapped.render(word)[0]).querySelector('p.md-live-plain');
    expect(plainWord?.querySelectorAll('wbr').length).toBeGreaterThan(LIVE_MARKDOWN_LIMIT / 64 - 2);
    expect(plainWord?.textContent).toBe(word.slice(-LIVE_MARKDOWN_LIMIT).replace(/^/, '\u2026 '));
    // A plain end is never handed on as the whole render; the finished render is.
    expect(growing.render(text, true)).toEqual(renderMarkdownBlocks(text));
    expect(growing.whole).toBe(true);
    // A few hundred kilobytes parsed a few times: more than the default five
    // seconds on a busy machine.
  }, 60_000);

  it('gives very long words places to wrap without changing the text', () => {
    const key = 'A'.repeat(1000);
    const source = `Key: ${key}\n\n\`\`\`\n${key}\n\`\`\`\n\nA [link](https://example.org/${key}) and short words.`;
    const root = dom(renderMarkdown(source));
    const paragraph = root.querySelector('p');
    expect(paragraph?.textContent).toBe(`Key: ${key}`);
    expect(paragraph?.querySelectorAll('wbr').length).toBe(Math.ceil(1000 / 64) - 1);
    expect(root.querySelector('.md-code code')?.textContent).toBe(`${key}\n`);
    const link = root.querySelector('a');
    expect(link?.getAttribute('href')).toBe(`https://example.org/${key}`);
    expect(dom(renderMarkdown('Only short words here.')).querySelector('wbr')).toBeNull();
  });

  it('shows an unfinished code fence as code while it streams', () => {
    const root = dom(renderMarkdown('Here:\n\n```js\nconst a = 1;'));
    expect(root.querySelector('.md-code code')?.textContent).toBe('const a = 1;');
  });
});

describe('sanitiser', () => {
  it('strips active content that reaches it by any road', () => {
    const root = dom(
      sanitizeHtml(
        '<a href="javascript:x()" onclick="y()">a</a><iframe src="https://x"></iframe><img src="https://x/p.png" onerror="z()">' +
          '<svg onload="w()"><circle/></svg><form action="https://x"><input type="text" name="q"></form>' +
          '<td style="background:url(https://x)">c</td><button onclick="v()">b</button><p style="text-align:left">p</p>',
      ),
    );
    expectInert(root);
    expect(root.querySelector('img')?.hasAttribute('src')).toBe(false);
    expect(root.querySelector('p')?.hasAttribute('style')).toBe(false);
    expect(root.querySelector('input')?.hasAttribute('disabled')).toBe(true);
    expect(root.querySelector('button')?.getAttribute('type')).toBe('button');
  });
});

describe('math', () => {
  it('shows a formula as its source until the typesetter has loaded, then typesets it', async () => {
    const before = dom(renderMarkdown('Energy: $E = mc^2$'));
    expect(before.querySelector('.md-math-source')?.textContent).toBe('$E = mc^2$');
    expect(before.querySelector('.katex')).toBeNull();
    const version = mathStore.get();
    await loadMath();
    expect(mathStore.get()).toBe(version + 1);
    const after = dom(renderMarkdown('Energy: $E = mc^2$'));
    expect(after.querySelector('.md-math .katex')).not.toBeNull();
    expect(after.querySelector('.md-math')?.getAttribute('aria-label')).toBe('E = mc^2');
  });
});

describe('math once typeset', () => {
  beforeAll(() => loadMath());

  it.each([
    ['inline dollars', 'so $x^2$ holds', (r: HTMLElement) => expect(r.querySelector('p > .md-math:not(.md-math-display) .katex')).not.toBeNull()],
    ['inline brackets', 'so \\(x^2\\) holds', (r: HTMLElement) => expect(r.querySelector('p .md-math .katex')).not.toBeNull()],
    ['a display formula', '$$\n\\sum_{i=1}^n i = \\frac{n(n+1)}{2}\n$$', (r: HTMLElement) => {
      expect(r.querySelector('div.md-math-display .katex-display .mfrac')).not.toBeNull();
    }],
    ['a square root drawn with a stroke', '$\\sqrt{a+b}$', (r: HTMLElement) => {
      const path = r.querySelector('.katex svg path');
      expect(path?.getAttribute('d')).toBeTruthy();
    }],
    ['prices, which are not math', 'It costs $5 and $10 now.', (r: HTMLElement) => {
      expect(r.querySelector('.md-math')).toBeNull();
      expect(r.textContent).toBe('It costs $5 and $10 now.');
    }],
    ['dollars inside code', 'Use `$HOME` and `$x$`.\n\n```sh\necho "$a$b"\n```', (r: HTMLElement) => {
      expect(r.querySelector('.md-math')).toBeNull();
      expect(r.querySelector('p code')?.textContent).toBe('$HOME');
    }],
    ['a formula that does not parse, shown as an error in place', '$\\frac{1}{$', (r: HTMLElement) => {
      expect(r.querySelector('.katex-error')?.textContent).toContain('\\frac');
    }],
  ])('renders %s', (_what, source, check) => {
    const root = dom(renderMarkdown(source));
    check(root);
    expectInert(root);
  });

  // A formula is outside input too: whatever it asks for, it can only draw.
  it.each([
    ['a link', '$\\href{javascript:alert(1)}{click}$ $\\url{https://x.example}$'],
    ['a picture', '$\\includegraphics{https://tracker.example/p.png}$'],
    ['classes, ids, styles and data', '$\\htmlClass{md-copy}{a} \\htmlId{x}{b} \\htmlStyle{position:fixed;top:0}{c} \\htmlData{copy=code}{d}$'],
    ['a colour that tries to add a style', '$\\color{red;background:url(https://x.example/a)}{x}$ $\\textcolor{expression(alert(1))}{y}$'],
    ['mark-up in the source', '$</span><img src=x onerror="window.__owned=1"><span>$ and $$<script>window.__owned=2</script>$$'],
    ['a macro that expands forever', '$$\\def\\a{\\a\\a}\\a$$'],
    ['sizes far beyond the line', '$\\rule{5000em}{5000em}\\raisebox{-5000em}{x}\\kern{-9000em}y$'],
    ['hidden direction controls', '$\\text{abc\u202Efdp.exe}$'],
  ])('hostile math: %s', (_what, source) => {
    const root = dom(renderMarkdown(source));
    expectInert(root);
    expect(root.querySelector('img, a, [id], [data-copy]')).toBeNull();
    expect(root.querySelector('.md-copy')).toBeNull();
    for (const element of root.querySelectorAll<HTMLElement>('[style]')) {
      for (const size of element.getAttribute('style')!.match(/-?[\d.]+em/g) ?? []) expect(Math.abs(parseFloat(size))).toBeLessThanOrEqual(MATH_LENGTH_LIMIT_EM);
    }
    expect(root.textContent).not.toContain('\u202E');
  });

  it('keeps only layout declarations in a formula\'s style', () => {
    expect(mathStyle('height:0.8em;vertical-align:-0.2em;color:#cc0000')).toBe('height:0.8em;vertical-align:-0.2em;color:#cc0000');
    expect(mathStyle('position:fixed;top:0;background:url(x);color:var(--x);width:calc(1px)')).toBe('top:0');
    expect(mathStyle('height:5000em;margin-right:-9000.5em')).toBe('height:100em;margin-right:-100em');
  });
});

describe('hidden characters in replies', () => {
  it('spells out direction and zero-width controls in prose and in code', () => {
    const root = dom(renderMarkdown('Open invoice\u202Egnp.exe now\n\n`a\u200Bb`\n\n```\nx\u2067y\n```'));
    expect(root.querySelector('p')?.textContent).toBe('Open invoice[U+202E]gnp.exe now');
    expect(root.querySelector('p + p code, p code')?.textContent).toBe('a[U+200B]b');
    expect(root.querySelector('pre code')?.textContent).toBe('x[U+2067]y\n');
  });

  it('leaves joiner emoji whole, with a selector or skin tone before the joiner too', () => {
    const emoji = '\u{1F3F3}\uFE0F\u200D\u{1F308} \u2764\uFE0F\u200D\u{1F525} \u{1F469}\u{1F3FD}\u200D\u{1F4BB} \u{1F441}\uFE0F\u200D\u{1F5E8}\uFE0F';
    const root = dom(renderMarkdown(`Proud ${emoji}\n\n**${emoji}**`));
    expect(root.textContent).not.toContain('[U+');
    expect(root.querySelector('p')?.textContent).toBe(`Proud ${emoji}`);
  });
});
