// The remote-control consent dialog and banner against the stand-in program:
// a phone's request opens the dialog with the focus on Deny, the answers and
// Escape reach the program, a withdrawn question closes it, and the banner
// follows the phone's live state and stops it.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { calls, useBrowser, waitReady } from './harness.mjs';

const withPage = useBrowser();

const emitTag = (page, payload) => page.evaluate((p) => globalThis.__velkrinFake.emit('velkrin://event', p), payload);
const text = (page, sel) => page.$eval(sel, (el) => el.textContent);
const dialogOpen = (page) => page.$eval('#remote-dialog', (d) => d.open);
const commandsCalled = async (page, name) => (await calls(page)).filter((c) => c.command === name).map((c) => c.args);

const peers = [{ device_id: 'PHONE1', name: 'Ann', connected: true, revoked: false, paired_at_ms: 1, last_seen_ms: 1 }];
const commands = {
  peers,
  remote_state: { permissions: {}, active: [], supported: true },
  set_remote_permission: null,
  stop_remote: null,
};

describe('remote-control consent', () => {
  test('Allow, Deny and Escape each answer once for the device asked about', async () => {
    const answers = [
      ['#remote-allow', true],
      ['#remote-deny', false],
      ['Escape', false],
    ];
    for (const [how, allowed] of answers) {
      await withPage({ commands }, async (page) => {
        await waitReady(page);
        await emitTag(page, { ev: 'remote_ask', peer_id: 'PHONE1', peer: 'Ann' });
        await page.waitForFunction(() => document.getElementById('remote-dialog').open);
        assert.equal(await text(page, '#remote-dialog-title'), 'Let Ann control this PC?');
        assert.equal(await page.evaluate(() => document.activeElement?.id), 'remote-deny');
        if (how === 'Escape') await page.keyboard.press('Escape');
        else await page.click(how);
        await page.waitForFunction(() => !document.getElementById('remote-dialog').open);
        assert.deepEqual(await commandsCalled(page, 'set_remote_permission'), [{ deviceId: 'PHONE1', allowed }], how);
      });
    }
  });

  test('a withdrawn question closes the dialog only for its own device', async () => {
    await withPage({ commands }, async (page) => {
      await waitReady(page);
      await emitTag(page, { ev: 'remote_ask', peer_id: 'PHONE2', peer: 'Bob' });
      await page.waitForFunction(() => document.getElementById('remote-dialog').open);
      // A device not in the list is named as the phone in general.
      assert.equal(await text(page, '#remote-dialog-title'), 'Let Your iPhone control this PC?');
      await emitTag(page, { ev: 'remote_ask_done', peer_id: 'PHONE1' });
      await page.waitForTimeout(100);
      assert.equal(await dialogOpen(page), true);
      await emitTag(page, { ev: 'remote_ask_done', peer_id: 'PHONE2' });
      await page.waitForFunction(() => !document.getElementById('remote-dialog').open);
      assert.deepEqual(await commandsCalled(page, 'set_remote_permission'), []);
    });
  });
});

describe('remote-control banner', () => {
  test('follows the live state and stops the phone', async () => {
    await withPage({ commands }, async (page) => {
      await waitReady(page);
      const banner = () => page.$eval('#remote-banner', (b) => ({ hidden: b.hidden, paused: b.classList.contains('paused') }));
      assert.deepEqual(await banner(), { hidden: true, paused: false });
      const states = [
        ['allowed', 'Ann is controlling this PC', false],
        ['paused', 'Ann is paused', true],
        ['secure_desktop', 'Ann can’t control a Windows security screen', true],
      ];
      for (const [state, words, paused] of states) {
        await emitTag(page, { ev: 'remote_state', peer_id: 'PHONE1', state, pause_ms: null });
        await page.waitForFunction((w) => document.getElementById('remote-banner-text').textContent === w, words);
        assert.deepEqual(await banner(), { hidden: false, paused }, state);
      }
      await page.click('#remote-stop');
      await page.waitForFunction(() => globalThis.__velkrinFake.calls.some((c) => c.command === 'stop_remote'));
      assert.deepEqual(await commandsCalled(page, 'stop_remote'), [{ deviceId: 'PHONE1' }]);
      await emitTag(page, { ev: 'remote_state', peer_id: 'PHONE1', state: 'closed', pause_ms: null });
      await page.waitForFunction(() => document.getElementById('remote-banner').hidden);
      // A closed connection also ends it.
      await emitTag(page, { ev: 'remote_state', peer_id: 'PHONE1', state: 'allowed', pause_ms: null });
      await page.waitForFunction(() => !document.getElementById('remote-banner').hidden);
      await emitTag(page, { ev: 'closed', peer_id: 'PHONE1', why: 'disconnected' });
      await page.waitForFunction(() => document.getElementById('remote-banner').hidden);
    });
  });
});

describe('the device view\'s remote-control switch', () => {
  test('switching on without permission asks instead; the program\'s answer moves the switch', async () => {
    await withPage({ commands }, async (page) => {
      await waitReady(page);
      await page.click('.nav-item[data-nav="devices"]');
      await page.click('[data-device-open="PHONE1"]');
      await page.waitForFunction(() => document.getElementById('device-remote-label').textContent !== '');
      assert.equal(await text(page, '#device-remote-label'), 'Let Ann control this PC');
      const sw = () => page.$eval('#device-remote-switch', (s) => ({ checked: s.checked, disabled: s.disabled }));
      assert.deepEqual(await sw(), { checked: false, disabled: false });
      await page.click('#device-remote-switch');
      await page.waitForFunction(() => document.getElementById('remote-dialog').open);
      assert.deepEqual(await sw(), { checked: false, disabled: false });
      assert.deepEqual(await commandsCalled(page, 'set_remote_permission'), []);
      await page.click('#remote-allow');
      await page.waitForFunction(() => globalThis.__velkrinFake.calls.some((c) => c.command === 'set_remote_permission'));
      assert.deepEqual(await commandsCalled(page, 'set_remote_permission'), [{ deviceId: 'PHONE1', allowed: true }]);
      await emitTag(page, { ev: 'remote_permission', peer_id: 'PHONE1', allowed: true });
      await page.waitForFunction(() => document.getElementById('device-remote-switch').checked);
      // Now switching off goes straight to the program.
      await page.click('#device-remote-switch');
      await page.waitForFunction(() => globalThis.__velkrinFake.calls.filter((c) => c.command === 'set_remote_permission').length === 2);
      assert.deepEqual((await commandsCalled(page, 'set_remote_permission'))[1], { deviceId: 'PHONE1', allowed: false });
    });
  });

  test('is off and disabled where remote control is not supported, even for an allowed phone', async () => {
    const unsupported = { ...commands, remote_state: { permissions: { PHONE1: 'allowed' }, active: [], supported: false } };
    await withPage({ commands: unsupported }, async (page) => {
      await waitReady(page);
      await page.click('.nav-item[data-nav="devices"]');
      await page.click('[data-device-open="PHONE1"]');
      await page.waitForFunction(() => document.getElementById('device-remote-switch').disabled);
      assert.equal(await page.$eval('#device-remote-switch', (s) => s.checked), false);
    });
  });
});
