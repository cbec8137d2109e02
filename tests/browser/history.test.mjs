// The home and history views against the stand-in program: rows that move
// through their states with progress, speed and time left; the history kept
// across reloads.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { calls, useBrowser, waitReady } from './harness.mjs';

const withPage = useBrowser();

const emitTag = (page, payload) => page.evaluate((p) => globalThis.__velkrinFake.emit('velkrin://event', p), payload);
const emit = (page, name, payload) => page.evaluate(([n, p]) => globalThis.__velkrinFake.emit(n, p), [name, payload]);
const text = (page, sel) => page.$eval(sel, (el) => el.textContent);
const commandsCalled = async (page, name) => (await calls(page)).filter((c) => c.command === name);

describe('home and history', () => {
  const transfer = (id, state, extra = {}) => ({ id, kind: 'text', label: 'hello', size: null, file_id: null, state, reason: null, local: null, retry: false, ...extra });

  test('a queued, then sent, then delivered item keeps one row and only delivered is announced', async () => {
    await withPage({ clock: true }, async (page) => {
      await waitReady(page);
      for (const s of ['queued', 'sending']) await emit(page, 'velkrin://transfer', transfer(7, s));
      await page.clock.runFor(100);
      assert.equal(await text(page, '#a11y-status'), '');
      await emit(page, 'velkrin://transfer', transfer(7, 'delivered'));
      await page.clock.runFor(100);
      assert.equal(await text(page, '#a11y-status'), 'hello: Delivered');
      assert.deepEqual(await page.$$eval('#recent-list .row', (rs) => rs.map((r) => [r.dataset.key, r.dataset.state])), [['t7', 'delivered']]);
    });
  });

  test('files received in the same millisecond keep a row each', async () => {
    await withPage({ clock: true }, async (page) => {
      await waitReady(page);
      await emitTag(page, { ev: 'file', peer_id: 'P', file_id: 'f1', path: 'C:\\in\\a.png', size: 3, blake3: '', resumed_from: 0 });
      await emitTag(page, { ev: 'file', peer_id: 'P', file_id: 'f2', path: '/in/b.mov', size: 4, blake3: '', resumed_from: 0 });
      await page.clock.runFor(10);
      const rows = await page.$$eval('#recent-list .row', (rs) => rs.map((r) => [r.querySelector('.row-title').textContent, r.dataset.kind]));
      assert.deepEqual(rows, [['b.mov', 'video'], ['a.png', 'image']]);
    });
  });

  test('a receiving file shows no estimate in its first second, then time left, pauses after 5 s and resumes', async () => {
    const MB = 1_000_000;
    await withPage({ clock: true }, async (page) => {
      await waitReady(page);
      const progress = (done) => emitTag(page, { ev: 'progress', direction: 'receive', peer_id: 'P', file_id: 'F', name: 'big.bin', bytes_done: done, bytes_total: 10 * MB });
      const line = () => page.$eval('#recent-list .row[data-key="pP:F"] .row-line', (l) => l.textContent);
      await progress(0);
      await page.clock.runFor(500);
      await progress(MB / 2);
      await page.clock.runFor(10);
      assert.doesNotMatch(await line(), /left/);
      await page.clock.runFor(500);
      await progress(MB);
      await page.clock.runFor(10);
      const first = await line();
      assert.match(first, /left$/);
      await page.clock.runFor(990);
      await progress(2 * MB);
      await page.clock.runFor(10);
      const clockOf = (t) => t.match(/(\d+):(\d\d) left$/).slice(1).map(Number).reduce((m, s) => m * 60 + s);
      assert.ok(clockOf(await line()) < clockOf(first), 'the clock falls');
      const bar = await page.$eval('#recent-list .row[data-key="pP:F"] [role="progressbar"]', (b) => [b.getAttribute('aria-valuenow'), b.getAttribute('aria-valuetext')]);
      assert.equal(bar[0], '20');
      assert.match(bar[1], /^20%, \d+ seconds? left$/);
      await page.clock.runFor(6500);
      assert.equal(await line(), 'Paused');
      await progress(3 * MB);
      await page.clock.runFor(10);
      assert.notEqual(await line(), 'Paused');
    });
  });

  test('history survives a reload without rows still arriving or retries, and keeps at most 50', async () => {
    await withPage({}, async (page) => {
      await waitReady(page);
      for (let i = 0; i < 51; i++) await emit(page, 'velkrin://transfer', transfer(i, 'delivered', { label: `t${i}` }));
      await emit(page, 'velkrin://transfer', { ...transfer(100, 'failed', { kind: 'file', label: 'x.txt', reason: 'partial_unsafe', retry: true }) });
      await emitTag(page, { ev: 'progress', direction: 'receive', peer_id: 'P', file_id: 'F', name: 'part.bin', bytes_done: 1, bytes_total: 10 });
      await page.waitForFunction(() => document.querySelectorAll('#history-list .row').length === 50);
      assert.equal(await page.$$eval('#history-list [data-row-retry]', (b) => b.length), 1);
      await page.reload();
      await waitReady(page);
      const stored = await page.evaluate(() => JSON.parse(localStorage.getItem('velkrin.recent.v1')));
      const keys = await page.$$eval('#history-list .row', (rs) => rs.map((r) => r.dataset.key));
      assert.equal(keys.includes('pP:F'), false);
      assert.equal(keys.includes('t0'), false, 'the oldest went when the list was full');
      assert.equal(keys.includes('t100'), true);
      assert.equal(stored.some((i) => 'done' in i || 'total' in i || 'eta' in i), false, 'progress is never stored');
      await page.click('.nav-item[data-nav="history"]');
      assert.equal(await page.$$eval('#history-list [data-row-retry]', (b) => b.length), 0);
      assert.equal(keys.length, 49);
    });
  });

  test('the clipboard card shows the newest text from the phone, and Copy puts it on the PC clipboard', async () => {
    await withPage({ clock: true, commands: { copy_text: null } }, async (page) => {
      await waitReady(page);
      const none = await text(page, '#home-clip');
      assert.ok(none.length > 0);
      await emitTag(page, { ev: 'clipboard', peer_id: 'P', peer: 'Ann', text: '', mime: 'text/plain' });
      await page.clock.runFor(10);
      assert.equal(await text(page, '#home-clip'), none, 'an empty clipboard is no item');
      await emitTag(page, { ev: 'text', peer_id: 'P', peer: 'Ann', text: 'first' });
      await emitTag(page, { ev: 'file', peer_id: 'P', file_id: 'f', path: '/in/x.pdf', size: 1 });
      await emitTag(page, { ev: 'clipboard', peer_id: 'P', peer: 'Ann', text: 'https://example.com/a', mime: 'text/plain' });
      await page.clock.runFor(10);
      assert.equal(await text(page, '#home-clip .row-title'), 'https://example.com/a');
      await page.click('#home-clip [data-row-copy]');
      await page.clock.runFor(10);
      assert.deepEqual((await commandsCalled(page, 'copy_text')).map((c) => c.args), [{ text: 'https://example.com/a' }]);
      assert.equal(await text(page, '#toast'), 'Copied');
      const kinds = await page.$$eval('#recent-list .row', (rs) => rs.map((r) => r.dataset.kind));
      assert.deepEqual(kinds, ['link', 'document', 'text_description']);
    });
  });

  test('the hero sends files and text; a blank text is not sent', async () => {
    const peers = [{ device_id: 'PHONE1', name: 'Ann', connected: true, link: 'usb', revoked: false, paired_at_ms: 1, last_seen_ms: 1 }];
    await withPage({ commands: { peers, pick_files: null, send_text: null } }, async (page) => {
      await waitReady(page);
      assert.equal(await text(page, '#hero-line'), 'Connected · USB · Encrypted');
      await page.click('#action-send-files');
      await page.click('#action-text');
      await page.fill('#send-text-area', '   ');
      await page.click('#send-text-send');
      await page.click('#action-text');
      assert.equal(await page.$eval('#send-text-area', (a) => a.value), '');
      await page.fill('#send-text-area', ' hi ');
      await page.click('#send-text-send');
      await page.waitForFunction(() => globalThis.__velkrinFake.calls.some((c) => c.command === 'send_text'));
      assert.equal((await commandsCalled(page, 'pick_files')).length, 1);
      assert.deepEqual((await commandsCalled(page, 'send_text')).map((c) => c.args), [{ text: ' hi ' }]);
    });
  });

  test('a file the phone declined or had no room for says so, names the phone, and stays in history', async () => {
    await withPage({}, async (page) => {
      await waitReady(page);
      const cases = [
        [1, 'declined', false, 'Ann’s iPhone', 'Declined on Ann’s iPhone'],
        [2, 'no_space', false, 'Ann’s iPhone', 'Not enough space on Ann’s iPhone'],
        [3, 'no_space', true, null, 'Didn’t send — this PC is out of space'.replace('this PC', 'your iPhone')],
      ];
      for (const [id, reason, local, peer] of cases) {
        await emit(page, 'velkrin://transfer', transfer(id, 'failed', { kind: 'file', label: `f${id}.txt`, reason, local, peer }));
      }
      const statuses = () => page.$$eval('#history-list .row', (rs) => rs.map((r) => [r.dataset.key, r.dataset.state, r.querySelector('.row-status').textContent]));
      const expected = cases.map(([id, , , , words]) => [`t${id}`, 'failed', words]).reverse();
      assert.deepEqual(await statuses(), expected);
      await page.reload();
      await waitReady(page);
      assert.deepEqual(await statuses(), expected, 'history keeps them');
    });
  });

  test('a moving row shows a bar whose fill follows the bytes', async () => {
    await withPage({ clock: true }, async (page) => {
      await waitReady(page);
      const MB = 1_000_000;
      await emit(page, 'velkrin://transfer', transfer(9, 'sending', { kind: 'file', label: 'big.mov', size: 10 * MB, file_id: 'ab' }));
      const measure = () =>
        page.$eval('#recent-list .row[data-key="t9"] .progress', (bar) => {
          const fill = bar.querySelector('.progress-fill').getBoundingClientRect();
          const box = bar.getBoundingClientRect();
          return { height: box.height, width: box.width, fill: fill.width, shown: getComputedStyle(bar).visibility === 'visible' };
        });
      for (const done of [MB, 4 * MB, 9 * MB]) {
        await emitTag(page, { ev: 'progress', direction: 'send', peer_id: 'P', file_id: 'ab', bytes_done: done, bytes_total: 10 * MB });
        await page.clock.runFor(200);
        const bar = await measure();
        assert.ok(bar.shown && bar.height >= 2, `the bar is ${bar.height} px high`);
        assert.ok(bar.width >= 80, `the bar is ${bar.width} px wide`);
        assert.ok(Math.abs(bar.fill / bar.width - done / (10 * MB)) < 0.02, `fill ${bar.fill} of ${bar.width} for ${done}`);
      }
    });
  });

  test('a sending row has Cancel beside its bar; waiting, failed and stuck rows have Remove', async () => {
    await withPage({ clock: true, commands: { cancel_send: null } }, async (page) => {
      await waitReady(page);
      await emit(page, 'velkrin://transfer', transfer(1, 'sending', { kind: 'file', label: 'moving.bin', size: 10, file_id: 'aa' }));
      await emit(page, 'velkrin://transfer', transfer(2, 'queued', { label: 'waiting' }));
      await emit(page, 'velkrin://transfer', transfer(3, 'failed', { kind: 'file', label: 'declined.pdf', reason: 'declined' }));
      await emit(page, 'velkrin://transfer', transfer(4, 'delivered', { label: 'done' }));
      await emitTag(page, { ev: 'progress', direction: 'receive', peer_id: 'P', file_id: 'F', name: 'stuck.bin', bytes_done: 1, bytes_total: 10 });
      await page.clock.runFor(7000);
      const buttons = () =>
        page.$$eval('#history-list .row', (rs) => rs.map((r) => [r.dataset.key, r.querySelector('[data-row-stop]')?.textContent ?? null]));
      await page.click('.nav-item[data-nav="history"]');
      assert.deepEqual(await buttons(), [
        ['pP:F', 'Remove'],
        ['t4', null],
        ['t3', 'Remove'],
        ['t2', 'Remove'],
        ['t1', 'Cancel'],
      ]);
      for (const key of ['t1', 't2', 't3', 'pP:F']) {
        await page.click(`#history-list .row[data-key="${key}"] [data-row-stop]`);
        await page.clock.runFor(10);
      }
      const asked = (await commandsCalled(page, 'cancel_send')).map((c) => c.args);
      assert.deepEqual(asked, [{ id: 1 }, { id: 2 }], 'only what is still under way is asked of the program');
      assert.deepEqual((await buttons()).map(([k]) => k), ['t4']);
      // The program's own report of the cancel does not bring the row back.
      await emit(page, 'velkrin://transfer', transfer(1, 'cancelled', { kind: 'file', label: 'moving.bin' }));
      await page.clock.runFor(10);
      assert.deepEqual((await buttons()).map(([k]) => k), ['t4']);
    });
  });

  test('a cancel the program refuses keeps the row and says why', async () => {
    await withPage({ commands: { cancel_send: { $error: 'This send has already ended.' } } }, async (page) => {
      await waitReady(page);
      await emit(page, 'velkrin://transfer', transfer(5, 'sending', { kind: 'file', label: 'late.bin', size: 10, file_id: 'bb' }));
      await page.click('#recent-list .row[data-key="t5"] [data-row-stop]');
      await page.waitForFunction(() => document.getElementById('toast')?.textContent.includes('already ended'));
      assert.equal(await page.$$eval('#recent-list .row[data-key="t5"]', (r) => r.length), 1);
    });
  });

  test('before any phone is paired, a drop or "browse files" is refused with a word and nothing is sent', async () => {
    await withPage({ commands: { peers: [], pick_files: null } }, async (page) => {
      await waitReady(page);
      await page.evaluate(() => {
        const transfer = new DataTransfer();
        transfer.items.add(new File(['x'], 'early.txt'));
        document.body.dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
      });
      assert.equal(await text(page, '#toast'), 'Pair an iPhone first. Files are sent only to a paired iPhone.');
      await page.evaluate(() => (document.getElementById('toast').textContent = ''));
      await page.click('#drop-browse');
      assert.equal(await text(page, '#toast'), 'Pair an iPhone first. Files are sent only to a paired iPhone.');
      assert.deepEqual(await commandsCalled(page, 'pick_files'), []);
    });
  });

  test('in "Send text" Enter adds a line and Ctrl+Enter sends; the field fills the dialog', async () => {
    const peers = [{ device_id: 'PHONE1', name: 'Ann', connected: true, link: 'wifi', revoked: false, paired_at_ms: 1, last_seen_ms: 1 }];
    await withPage({ commands: { peers, send_text: null } }, async (page) => {
      await waitReady(page);
      await page.click('#action-text');
      const widths = await page.evaluate(() => {
        const dialog = document.getElementById('send-text-dialog');
        const style = getComputedStyle(dialog);
        const inner = dialog.clientWidth - parseFloat(style.paddingLeft) - parseFloat(style.paddingRight);
        return { field: document.getElementById('send-text-area').getBoundingClientRect().width, inner };
      });
      assert.ok(widths.field >= widths.inner - 1, `the field is ${widths.field} of ${widths.inner} px`);
      await page.keyboard.type('line one');
      await page.keyboard.press('Enter');
      await page.keyboard.type('line two');
      assert.deepEqual(await commandsCalled(page, 'send_text'), [], 'Enter alone sends nothing');
      await page.keyboard.press('Control+Enter');
      await page.waitForFunction(() => globalThis.__velkrinFake.calls.some((c) => c.command === 'send_text'));
      assert.deepEqual((await commandsCalled(page, 'send_text')).map((c) => c.args), [{ text: 'line one\nline two' }]);
      assert.equal(await page.$eval('#send-text-dialog', (d) => d.open), false);
    });
  });

  test('"Send clipboard" with nothing to send says so', async () => {
    const peers = [{ device_id: 'PHONE1', name: 'Ann', connected: true, link: 'wifi', revoked: false, paired_at_ms: 1, last_seen_ms: 1 }];
    const nothing = { $error: 'There’s no text on the clipboard to send.' };
    await withPage({ commands: { peers, send_clipboard: nothing } }, async (page) => {
      await waitReady(page);
      await page.click('#action-send-clipboard');
      await page.waitForFunction(() => document.getElementById('toast').textContent !== '');
      assert.equal(await text(page, '#toast'), 'There’s no text on the clipboard to send.');
    });
  });

  test('files sent together show one total line while they go one after another', async () => {
    const MB = 1_000_000;
    await withPage({ clock: true }, async (page) => {
      await waitReady(page);
      const file = (id, state, size, extra = {}) => transfer(id, state, { kind: 'file', label: `f${id}.bin`, size, file_id: `id${id}`, ...extra });
      const total = () => page.$eval('#recent-list ~ .transfer-total, .transfer-total', (el) => (el.hidden ? '' : el.textContent));
      await emit(page, 'velkrin://transfer', file(1, 'sending', 10 * MB));
      await page.clock.runFor(10);
      assert.equal(await total(), '', 'one file alone has its own row');
      await emit(page, 'velkrin://transfer', file(2, 'next', 10 * MB));
      await emit(page, 'velkrin://transfer', file(3, 'next', 5 * MB));
      await page.clock.runFor(10);
      assert.match(await total(), /^Sending 3 files… · 0(\.0)? of 25 MB$/);
      for (let s = 1; s <= 3; s++) {
        await emitTag(page, { ev: 'progress', direction: 'send', peer_id: 'P', file_id: 'id1', bytes_done: s * 2 * MB, bytes_total: 10 * MB });
        await page.clock.runFor(1000);
      }
      assert.match(await total(), /^Sending 3 files… · 6\.0 of 25 MB · 0:\d\d left$/);
      await emit(page, 'velkrin://transfer', file(1, 'delivered', 10 * MB));
      await emit(page, 'velkrin://transfer', file(2, 'sending', 10 * MB));
      await page.clock.runFor(10);
      assert.match(await total(), /^Sending 3 files… · 10 of 25 MB/, 'the delivered file still counts');
      await emit(page, 'velkrin://transfer', file(2, 'delivered', 10 * MB));
      await emit(page, 'velkrin://transfer', file(3, 'sending', 5 * MB));
      await page.clock.runFor(10);
      assert.match(await total(), /^Sending 3 files… · 20 of 25 MB/, 'the last file still shows the whole batch');
      await emit(page, 'velkrin://transfer', file(3, 'delivered', 5 * MB));
      await page.clock.runFor(10);
      assert.equal(await total(), '');
    });
  });

  test('the phone is named one way, by its paired name, and a text it sent is not shown as its clipboard', async () => {
    const peers = [{ device_id: 'PHONE1', name: 'Ann’s iPhone', connected: true, link: 'wifi', revoked: false, paired_at_ms: 1, last_seen_ms: 1 }];
    await withPage({ commands: { peers }, clock: true }, async (page) => {
      await waitReady(page);
      await page.clock.runFor(10);
      await emitTag(page, { ev: 'text', peer_id: 'PHONE1', peer: 'Ann’s iPhone', text: 'a message' });
      await page.clock.runFor(10);
      assert.match(await text(page, '#home-clip'), /^Nothing received/, 'a text is not the phone’s clipboard');
      await emitTag(page, { ev: 'clipboard', peer_id: 'PHONE1', text: 'copied on the phone', mime: 'text/plain' });
      await emit(page, 'velkrin://transfer', transfer(1, 'delivered', { label: 'to the phone' }));
      await emit(page, 'velkrin://transfer', transfer(2, 'delivered', { kind: 'clipboard', label: 'my clipboard' }));
      await page.clock.runFor(10);
      const subs = await page.$$eval('#recent-list .row-sub', (els) => els.map((e) => e.textContent));
      assert.deepEqual(subs, ['To Ann’s iPhone · Clipboard', 'To Ann’s iPhone', 'From Ann’s iPhone · Clipboard', 'From Ann’s iPhone']);
      assert.match(await text(page, '#home-clip .row-sub'), /^From Ann’s iPhone · /);
      assert.equal(await text(page, '#home-clip .row-title'), 'copied on the phone');
    });
  });
});
