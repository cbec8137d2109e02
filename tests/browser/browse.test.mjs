// The shared-folders and send-to-phone cards of the settings view against
// the stand-in transport: rows, chips, the watch card's folder and status
// line, and the commands each control sends.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { calls, useBrowser, waitReady } from './harness.mjs';

const withPage = useBrowser();
const commandsCalled = async (page, name) => (await calls(page)).filter((c) => c.command === name);

const WATCH = { enabled: false, folder: '', after: 'move', waiting: 0, sending: [], sent_total: 0, last_sent: null, last_sent_ms: null, error: null };
const VIEW = {
  shared: [
    { path: 'C:\\Users\\me\\Work', name: 'Work', include_hidden: false, ok: true },
    { path: 'D:\\Gone', name: 'Gone', include_hidden: true, ok: false },
  ],
  suggestions: [{ label: 'Documents', path: 'C:\\Users\\me\\Documents' }],
  watch: { ...WATCH, enabled: true, folder: 'C:\\Users\\me\\Documents\\Velkrin\\Send to iPhone', sending: ['a.txt', 'b.txt'] },
};

describe('shared folders and the send-to-phone card', () => {
  test('rows, chips, the folder and the status line; each control sends its command', async () => {
    const after = { ...VIEW, shared: [VIEW.shared[0]], watch: { ...VIEW.watch, sending: [], error: 'The folder is gone' } };
    await withPage({ commands: { browse_view: VIEW, unshare_folder: after, share_folder: VIEW, set_share_hidden: VIEW, set_watch_after: VIEW } }, async (page) => {
      await waitReady(page);
      await page.click('.nav-item[data-nav="settings"]');
      assert.equal(await page.$$eval('#share-list li', (l) => l.length), 2);
      assert.match(await page.$eval('#share-list li.missing', (r) => r.textContent), /D:\\Gone/);
      assert.equal(await page.$eval('#share-none', (p) => p.hidden), true);
      assert.equal(await page.$eval('#share-suggestions [data-share]', (c) => c.textContent), 'Documents');
      assert.equal(await page.$eval('#watch-folder', (f) => f.textContent), '… › Documents › Velkrin › Send to iPhone');
      assert.equal(await page.$eval('#watch-status', (s) => s.className), 'status-line tone-busy');

      await page.click('#share-suggestions [data-share]');
      await page.click('#share-list input[data-hidden="C:\\\\Users\\\\me\\\\Work"]');
      await page.selectOption('#watch-after', 'keep');
      await page.click('#share-list [data-unshare="D:\\\\Gone"]');
      await page.waitForFunction(() => document.querySelectorAll('#share-list li').length === 1);
      assert.deepEqual((await commandsCalled(page, 'share_folder')).map((c) => c.args), [{ path: 'C:\\Users\\me\\Documents' }]);
      assert.deepEqual((await commandsCalled(page, 'set_share_hidden')).map((c) => c.args), [{ path: 'C:\\Users\\me\\Work', on: true }]);
      assert.deepEqual((await commandsCalled(page, 'set_watch_after')).map((c) => c.args), [{ after: 'keep' }]);
      assert.deepEqual((await commandsCalled(page, 'unshare_folder')).map((c) => c.args), [{ path: 'D:\\Gone' }]);
      // The answer is rendered: the error leads the status line.
      assert.equal(await page.$eval('#watch-status', (s) => s.className), 'status-line tone-error');
      assert.equal(await page.$eval('#watch-status', (s) => s.textContent), 'The folder is gone');
    });
  });

  test('a refused switch is toasted and the card shows the last view again', async () => {
    await withPage({ commands: { set_watch: { $error: 'Couldn’t create X: denied' } } }, async (page) => {
      await waitReady(page);
      await page.click('.nav-item[data-nav="settings"]');
      assert.equal(await page.$eval('#share-none', (p) => p.hidden), false);
      assert.equal(await page.$eval('#watch-details', (d) => d.hidden), true);
      await page.click('#watch-switch');
      await page.waitForFunction(() => document.getElementById('toast').textContent.includes('denied'));
      assert.equal(await page.$eval('#watch-switch', (s) => s.checked), false);
    });
  });
});
