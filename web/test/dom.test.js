import assert from 'node:assert/strict';
import { test } from 'node:test';

import { errorText, escapeHtml } from '../assets/dom.js';

test('escapeHtml replaces the five markup characters and nothing else', () => {
  const cases = [
    ['a & b', 'a &amp; b'],
    ['<img src=x onerror=alert(1)>', '&lt;img src=x onerror=alert(1)&gt;'],
    ['" onmouseover="x', '&quot; onmouseover=&quot;x'],
    ["' onfocus='x", '&#39; onfocus=&#39;x'],
    ['&amp;', '&amp;amp;'], // escaped once more, never decoded
    ['plain — ünïcödé \u2068x\u2069', 'plain — ünïcödé \u2068x\u2069'],
    ['', ''],
    [null, ''],
    [undefined, ''],
    [42, '42'],
  ];
  for (const [input, want] of cases) assert.equal(escapeHtml(input), want, String(input));
});

test('errorText shows what a command rejected with', () => {
  assert.equal(errorText('Velkrin isn’t ready yet.'), 'Velkrin isn’t ready yet.');
  assert.equal(errorText(new Error('boom')), 'boom');
  assert.equal(errorText(undefined), '');
  assert.equal(errorText(7), '7');
});
