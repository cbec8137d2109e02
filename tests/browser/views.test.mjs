// The pair, devices, device, home and history views against the stand-in
// program: offers, countdown, pairing tags and security words; grouped and
// tagged devices; rows that move through their states with progress, speed
// and time left; the history kept across reloads.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { calls, useBrowser, waitReady } from './harness.mjs';

const withPage = useBrowser();

const emitTag = (page, payload) => page.evaluate((p) => globalThis.__velkrinFake.emit('velkrin://event', p), payload);
const emit = (page, name, payload) => page.evaluate(([n, p]) => globalThis.__velkrinFake.emit(n, p), [name, payload]);
const text = (page, sel) => page.$eval(sel, (el) => el.textContent);
const hidden = (page, sel) => page.$eval(sel, (el) => el.hidden);
const commandsCalled = async (page, name) => (await calls(page)).filter((c) => c.command === name);

const OFFER = {
  pin: '123456',
  qr: 'velkrin://pair?p=abc',
  hosts: ['192.168.1.5', '172.20.10.2'],
  port: 41771,
  expires_in_s: 125,
  qr_svg: '<svg xmlns="http://www.w3.org/2000/svg" width="220" height="220" viewBox="0 0 1 1"><rect width="1" height="1" fill="#fff"/></svg>',
};

describe('pair view', () => {
  test('shows the offer, counts down to 0:00 and never below', async () => {
    await withPage({ clock: true, commands: { open_pairing: OFFER } }, async (page) => {
      await waitReady(page);
      await page.click('#empty-card [data-action="pair"]');
      await page.waitForFunction(() => !document.getElementById('pairing-card').hidden);
      assert.equal(await text(page, '#pair-pin'), '123 456');
      assert.equal(await page.$eval('#pair-qr img', (i) => i.alt), 'QR code for pairing');
      assert.ok((await page.$eval('#pair-qr img', (i) => i.src)).startsWith('data:image/svg+xml,'));
      assert.equal(await text(page, '#pair-status'), 'Expires in 2:05 · \u2068192.168.1.5, 172.20.10.2\u2069');
      await page.clock.runFor(1000);
      assert.match(await text(page, '#pair-status'), /^Expires in 2:04 /);
      await page.clock.runFor(200_000);
      assert.match(await text(page, '#pair-status'), /^Expires in 0:00 /);
    });
  });

  test('paired soon after awaiting_stored never shows finishing; the words are split and "don\'t match" forgets', async () => {
    const peers = [{ device_id: 'PHONE1', name: 'Ann', connected: true, revoked: false, paired_at_ms: 1, last_seen_ms: 1 }];
    await withPage({ clock: true, commands: { open_pairing: OFFER, peers, revoke_peer: null } }, async (page) => {
      await waitReady(page);
      await emit(page, 'velkrin://pair-requested', null);
      await page.waitForFunction(() => !document.getElementById('pairing-card').hidden);
      await emitTag(page, { ev: 'pairing_progress', stage: 'awaiting_stored' });
      await page.clock.runFor(200);
      await emitTag(page, { ev: 'paired', peer_id: 'PHONE1', peer: 'Ann', mode: 'pin', safety_phrase: 'alpha beta-gamma · delta' });
      await page.clock.runFor(400);
      assert.equal(await page.$eval('#pairing-card', (c) => c.classList.contains('finishing')), false);
      assert.equal(await hidden(page, '#words-card'), false);
      assert.equal(await text(page, '#words-title'), 'Paired with Ann');
      assert.deepEqual(await page.$$eval('#words-list li', (l) => l.map((x) => x.textContent)), ['alpha', 'beta', 'gamma', 'delta']);
      await page.click('#words-no-match');
      await page.waitForFunction(() => !document.getElementById('view-devices').hidden);
      assert.deepEqual((await commandsCalled(page, 'revoke_peer')).map((c) => c.args), [{ deviceId: 'PHONE1' }]);
      assert.equal(await hidden(page, '#words-card'), true);
    });
  });

  test('awaiting_stored alone enters finishing after 300 ms; a closed window shows why it ended', async () => {
    await withPage({ clock: true, commands: { open_pairing: OFFER } }, async (page) => {
      await waitReady(page);
      await page.click('#empty-card [data-action="pair"]');
      await page.waitForFunction(() => !document.getElementById('pairing-card').hidden);
      await emitTag(page, { ev: 'pairing_progress', stage: 'awaiting_stored' });
      await page.clock.runFor(250);
      assert.equal(await page.$eval('#pairing-card', (c) => c.classList.contains('finishing')), false);
      await page.clock.runFor(100);
      assert.equal(await page.$eval('#pairing-card', (c) => c.classList.contains('finishing')), true);
      assert.equal(await hidden(page, '#pair-status'), true);
      await page.clock.runFor(50);
      assert.equal(await text(page, '#pair-finishing'), 'Finishing pairing…');
      await emitTag(page, { ev: 'pairing_closed', reason: 'expired' });
      await page.clock.runFor(50);
      assert.equal(await hidden(page, '#pairing-card'), true);
      assert.equal(await hidden(page, '#pair-ended'), false);
      assert.equal(await text(page, '#pair-ended-text'), 'The code expired. Start again to get a new one.');
    });
  });

  test('a 203 session error shows "failed again" and keeps the offer the program still has', async () => {
    await withPage({ clock: true, commands: { open_pairing: OFFER, pairing_state: { ...OFFER, expires_in_s: 61 } } }, async (page) => {
      await waitReady(page);
      await page.click('#empty-card [data-action="pair"]');
      await page.waitForFunction(() => !document.getElementById('pairing-card').hidden);
      await emitTag(page, { ev: 'session_error', error: 'pake failed', code: 203 });
      await page.clock.runFor(50);
      assert.equal(await text(page, '#pair-error'), 'That didn’t work. Check the code and try again.');
      assert.equal(await text(page, '#pair-pin'), '123 456');
      assert.match(await text(page, '#pair-status'), /^Expires in 1:01 /);
      assert.equal((await commandsCalled(page, 'pairing_state')).length, 1);
    });
  });
});

describe('devices', () => {
  const day = 86_400_000;
  const peers = [
    { device_id: 'OLDID', name: 'iPhone', paired_at_ms: 10 * day, last_seen_ms: 0, revoked: false, connected: false, nearby: true, security_words: ['a', 'b', 'c'] },
    { device_id: 'NEWID', name: 'iphone ', paired_at_ms: 20 * day, last_seen_ms: 0, revoked: false, connected: true, link: 'usb', security_words: ['w', 'x', 'y', 'z'], clipboard_read: false },
    { device_id: 'ALONEID1', name: 'Pad', paired_at_ms: 5 * day, last_seen_ms: 0, revoked: false, connected: false },
    { device_id: 'GONE', name: 'Gone', paired_at_ms: 1, revoked: true },
  ];

  test('same names after trimming and case form a group; the older pairing is tagged; revoked ones are left out', async () => {
    await withPage({ commands: { peers } }, async (page) => {
      await waitReady(page);
      await page.click('.nav-item[data-nav="devices"]');
      const rows = await page.$$eval('#devices-list .device-row', (rs) =>
        rs.map((r) => ({ id: r.dataset.device, older: r.classList.contains('older'), tag: r.querySelector('.tag')?.textContent ?? null, status: r.querySelector('.row-status').textContent, sub: r.querySelector('.row-sub').textContent })),
      );
      assert.deepEqual(rows.map((r) => [r.id, r.older, r.tag]), [
        ['OLDID', true, 'Older pairing'],
        ['NEWID', false, null],
        ['ALONEID1', false, null],
      ]);
      assert.equal(rows[0].status, 'Nearby');
      assert.equal(rows[1].status, 'Connected via USB');
      assert.match(rows[0].sub, /^Paired /);
      assert.match(rows[2].sub, /· ALONEID1$/);
    });
  });

  test('the device view shows four words only, and its switch takes the program\'s answer', async () => {
    await withPage({ commands: { peers, set_clipboard_read: true } }, async (page) => {
      await waitReady(page);
      await page.click('.nav-item[data-nav="devices"]');
      await page.click('[data-device-open="OLDID"]');
      await page.waitForFunction(() => !document.getElementById('view-device').hidden);
      assert.equal(await hidden(page, '#device-words-card'), true, 'three words: no card');
      await page.click('.breadcrumb [data-nav="devices"]');
      await page.click('[data-device-open="NEWID"]');
      await page.waitForFunction(() => !document.getElementById('device-words-card').hidden);
      assert.equal(await text(page, '#device-words'), 'w · x · y · z');
      await page.click('#device-clip-switch');
      await page.waitForFunction(async () => globalThis.__velkrinFake.calls.some((c) => c.command === 'set_clipboard_read'));
      assert.deepEqual((await commandsCalled(page, 'set_clipboard_read')).map((c) => c.args), [{ deviceId: 'NEWID', allowed: true }]);
      assert.equal(await page.$eval('#device-clip-switch', (s) => s.checked), true);
    });
  });
});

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
});
