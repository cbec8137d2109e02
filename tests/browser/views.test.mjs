// The pair, devices and device views against the stand-in program: offers,
// countdown, pairing tags and security words; grouped and tagged devices.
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
      assert.equal(await text(page, '#words-title'), 'Confirm pairing with Ann');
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
      // The answer comes back after the call: the switch follows it.
      await page.waitForFunction(() => document.getElementById('device-clip-switch').checked === true);
    });
  });
});
