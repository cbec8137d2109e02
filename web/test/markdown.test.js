import assert from 'node:assert/strict';
import { test } from 'node:test';

import {
  bold,
  code,
  enterInList,
  italic,
  link,
  linePrefix,
  renderMarkdown,
  toggleChecklistLine,
} from '../assets/markdown.js';

// "a «b» c": the text with the selection marked, as a result reads.
const show = (r) => r && `${r.text.slice(0, r.start)}«${r.text.slice(r.start, r.end)}»${r.text.slice(r.end)}`;
// The selection written into the text: "a «b» c" → ["a b c", 2, 3].
function sel(marked) {
  const start = marked.indexOf('«');
  const end = marked.indexOf('»') - 1;
  return [marked.replace('«', '').replace('»', ''), start, end];
}

test('inline markers toggle around the selection and the selection follows', () => {
  const cases = [
    [bold, 'a «word» b', 'a **«word»** b'],
    [bold, 'a **«word»** b', 'a «word» b'],
    [bold, 'a **«word» b', 'a ****«word»** b'], // a marker on one side only is added, not removed
    [italic, 'x «y» z', 'x *«y»* z'],
    [italic, 'x *«y»* z', 'x «y» z'],
    [bold, '«»', '**«»**'],
    [code, 'run «ls» now', 'run `«ls»` now'],
    [code, 'run `«ls»` now', 'run «ls» now'],
  ];
  for (const [op, input, want] of cases) assert.equal(show(op(...sel(input))), want, `${op.name} ${input}`);
});

test('code over several lines is fenced and the selection moves by four', () => {
  const r = code('x\nab\ncd\ny', 2, 7);
  assert.equal(r.text, 'x\n```\nab\ncd\n```\ny');
  assert.equal(r.text.slice(r.start, r.end), 'ab\ncd');
  assert.deepEqual([r.start, r.end], [6, 11]);
});

test('line tools add, replace or remove the prefix of every touched line', () => {
  const cases = [
    ['heading', '«a»\nb', '«# a»\nb'],
    ['heading', '«# a»', '«a»'],
    ['list', 'x\n«a\nb»\ny', 'x\n«- a\n- b»\ny'],
    ['list', '«- a\n- b»', '«a\nb»'],
    ['list', '«- a\nb»', '«- a\n- b»'], // not every line has it: each gets it once
    ['numbered', '«a\nb\nc»', '«1. a\n2. b\n3. c»'],
    ['numbered', '«- a\n- [ ] b»', '«1. a\n2. b»'], // list prefixes are replaced
    ['numbered', '«7. a\n12. b»', '«a\nb»'],
    ['check', '«- a\n3. b»', '«- [ ] a\n- [ ] b»'],
    ['check', '«- [x] a\n- [ ] b»', '«a\nb»'],
    ['list', '# «t»', '«- # t»'], // a heading is not a list prefix
    ['heading', '«- a»', '«# a»'],
  ];
  for (const [tool, input, want] of cases) assert.equal(show(linePrefix(...sel(input), tool)), want, `${tool} ${input}`);
  // A caret touches its one line.
  assert.equal(show(linePrefix('a\nbc\nd', 3, 3, 'list')), 'a\n«- bc»\nd');
});

test('link puts the selection in brackets and selects the placeholder address', () => {
  assert.equal(show(link(...sel('see «docs» now'))), 'see [docs](«https://») now');
  const empty = link('go ', 3, 3);
  assert.equal(empty.text, 'go [](https://)');
  assert.deepEqual([empty.start, empty.end], [4, 4]);
});

test('Enter continues a list, ends an empty item and leaves other lines alone', () => {
  const caret = (text) => [text.replace('|', ''), text.indexOf('|'), text.indexOf('|')];
  const cases = [
    ['- [x] milk|', '- [x] milk\n- [ ] |'],
    ['- [ ] milk|', '- [ ] milk\n- [ ] |'],
    ['  - item|', '  - item\n  - |'],
    ['* star|', '* star\n* |'],
    ['9. nine|', '9. nine\n10. |'],
    ['a\n1. |', 'a\n|'], // an item holding only its prefix ends the list
    ['  - |tail', '|tail'],
    ['- ab|cd', '- ab\n- |cd'],
    ['plain|', null],
    ['-nospace|', null],
  ];
  for (const [input, want] of cases) {
    const r = enterInList(...caret(input));
    const got = r && `${r.text.slice(0, r.start)}|${r.text.slice(r.start)}`;
    assert.equal(got, want, input);
  }
});

test('a checklist click toggles its line and keeps the indentation', () => {
  assert.equal(toggleChecklistLine('a\n  - [ ] b\nc', 1), 'a\n  - [x] b\nc');
  assert.equal(toggleChecklistLine('- [x] b', 0), '- [ ] b');
  assert.equal(toggleChecklistLine('- [X] b', 0), '- [ ] b');
  assert.equal(toggleChecklistLine('- b', 0), null);
  assert.equal(toggleChecklistLine('a', 4), null);
});

test('the preview builds its markup from the escaped body only', () => {
  const cases = [
    ['<img src=x onerror=alert(1)>', '<p>&lt;img src=x onerror=alert(1)&gt;</p>'],
    ['# A\n## B\n### C\n#### D', '<h3>A</h3><h4>B</h4><h5>C</h5><p>#### D</p>'],
    ['- [ ] a\n- [x] b\n\nx', /^<ul class="md-checklist"><li class="md-check" data-line="0">.*aria-checked="false".* a<\/li><li class="md-check done" data-line="1">.*aria-checked="true".* b<\/li><\/ul><p>x<\/p>$/],
    ['- a\n* b\n1. c\n2. d', '<ul><li>a</li><li>b</li></ul><ol><li>c</li><li>d</li></ol>'],
    ['> quoted <b>', '<blockquote>quoted &lt;b&gt;</blockquote>'],
    ['```\n<b>**x**</b>\n```\nafter\n```\nopen to the end', '<pre><code>&lt;b&gt;**x**&lt;/b&gt;</code></pre><p>after</p><pre><code>open to the end</code></pre>'],
    ['`a*b*` **s** *e* a*b*c ** x**', '<p><code>a*b*</code> <strong>s</strong> <em>e</em> a*b*c ** x**</p>'],
    ['``', '<p>``</p>'],
    [
      '[site](https://e.com/?a=1&b) [m](mailto:x@y.z)',
      '<p><a href="https://e.com/?a=1&amp;b" target="_blank" rel="noopener noreferrer">site</a> <a href="mailto:x@y.z" target="_blank" rel="noopener noreferrer">m</a></p>',
    ],
    ['[x](javascript:alert(1)) [y](data:text/html,hi) [z](https://a b)', '<p>[x](javascript:alert(1)) [y](data:text/html,hi) [z](https://a b)</p>'],
    ['[q](https://e.com/"onmouseover="x)', '<p><a href="https://e.com/&quot;onmouseover=&quot;x" target="_blank" rel="noopener noreferrer">q</a></p>'],
    ['a\u00000\u0000b `c`', '<p>a0b <code>c</code></p>'],
  ];
  for (const [body, want] of cases) {
    const html = renderMarkdown(body);
    if (want instanceof RegExp) assert.match(html, want, body);
    else assert.equal(html, want, body);
  }
});
