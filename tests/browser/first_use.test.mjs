// What a new user meets in the main window, against the stand-in program:
// readable security words that take the focus, a consent that waits for
// them, errors in the page's language, controls that cannot work shown
// disabled with their reason, and layouts that hold at 700 px.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { calls, useBrowser, waitReady } from './harness.mjs';
import { COMMANDS } from './window_fixtures.mjs';

const withPage = useBrowser();

const emitTag = (page, payload) => page.evaluate((p) => globalThis.__velkrinFake.emit('velkrin://event', p), payload);
const emit = (page, name, payload) => page.evaluate(([n, p]) => globalThis.__velkrinFake.emit(n, p), [name, payload]);
const text = (page, sel) => page.$eval(sel, (el) => el.textContent);
const commandsCalled = async (page, name) => (await calls(page)).filter((c) => c.command === name).map((c) => c.args);

const ANN = { device_id: 'PHONE1', name: 'Ann', connected: true, revoked: false, paired_at_ms: 1, last_seen_ms: 1 };
const OFFER = { pin: '123456', qr: 'velkrin://pair?p=abc', hosts: ['192.168.1.5'], port: 41771, expires_in_s: 125 };

// Boxes of the elements matched by sel, in page pixels.
// A new pairing's words on screen, and a remote-control ask of that phone
// handled (remote_state read, after the start-up's read in its one call) behind them.
const ASKING = { open_pairing: OFFER, peers: [ANN], remote_state: { permissions: {}, active: [], supported: true }, set_remote_permission: null };
async function wordsCardWithAsk(page) {
  await waitReady(page);
  await emit(page, 'velkrin://pair-requested', null);
  await page.waitForFunction(() => !document.getElementById('pairing-card').hidden);
  await emitTag(page, { ev: 'paired', peer_id: 'PHONE1', peer: 'Ann', safety_phrase: 'a b c d' });
  await page.waitForFunction(() => !document.getElementById('words-card').hidden);
  await emitTag(page, { ev: 'remote_ask', peer_id: 'PHONE1' });
  await page.waitForFunction(() => globalThis.__velkrinFake.calls.filter((c) => c.command === 'remote_state').length >= 1);
}

const boxes = (page, sel) =>
  page.$$eval(sel, (els) =>
    els.map((el) => {
      const r = el.getBoundingClientRect();
      return { left: r.left, right: r.right, top: r.top, bottom: r.bottom, width: r.width };
    }),
  );

const overlaps = (a, b) => a.left < b.right - 0.5 && b.left < a.right - 0.5 && a.top < b.bottom - 0.5 && b.top < a.bottom - 0.5;

describe('security words', () => {
  for (const width of [1280, 900, 700]) {
    test(`at ${width} px the four numbered words do not overlap, take the focus and are announced`, async () => {
      await withPage({ commands: { open_pairing: OFFER, peers: [ANN] } }, async (page) => {
        await page.setViewportSize({ width, height: 800 });
        await waitReady(page);
        await emit(page, 'velkrin://pair-requested', null);
        await page.waitForFunction(() => !document.getElementById('pairing-card').hidden);
        await emitTag(page, { ev: 'paired', peer_id: 'PHONE1', peer: 'Ann', safety_phrase: 'yarn sixfold · quartz-ember' });
        await page.waitForFunction(() => !document.getElementById('words-card').hidden);
        // The marker ("1.") is part of each word's box, so boxes that do not
        // overlap mean the numbers and words do not run into each other.
        const words = await boxes(page, '#words-list li');
        assert.equal(words.length, 4);
        for (let i = 0; i < words.length; i++) {
          for (let j = i + 1; j < words.length; j++) assert.ok(!overlaps(words[i], words[j]), `word ${i} overlaps word ${j}`);
        }
        const markerInside = await page.$eval('#words-list li', (li) => getComputedStyle(li).listStylePosition);
        assert.equal(markerInside, 'inside');
        assert.equal(await page.evaluate(() => document.activeElement?.id), 'words-title');
        await page.waitForFunction(() => document.getElementById('a11y-alert').textContent !== '');
        assert.equal(
          await text(page, '#a11y-alert'),
          'Confirm pairing with Ann. Check that your iPhone shows these four words, in this order. If they differ, the pairing isn’t safe. yarn, sixfold, quartz, ember',
        );
      });
    });
  }

  test('a remote-control ask waits until the words are answered, then opens', async () => {
    await withPage({ commands: ASKING }, async (page) => {
      await wordsCardWithAsk(page);
      await page.waitForTimeout(100);
      assert.equal(await page.$eval('#remote-dialog', (d) => d.open), false);
      await page.click('#words-match');
      await page.waitForFunction(() => document.getElementById('remote-dialog').open);
      assert.equal(await page.evaluate(() => document.activeElement?.id), 'remote-deny');
    });
  });

  test('Cancel on the words card answers as "they don\'t match", and the ask of that phone never opens', async () => {
    const commands = { ...ASKING, close_pairing: null, revoke_peer: null };
    await withPage({ commands }, async (page) => {
      await wordsCardWithAsk(page);
      await page.click('#pair-cancel');
      await page.waitForFunction(() => !document.getElementById('view-devices').hidden);
      const called = (name) => page.evaluate((n) => globalThis.__velkrinFake.calls.filter((c) => c.command === n).map((c) => c.args), name);
      assert.deepEqual(await called('revoke_peer'), [{ deviceId: 'PHONE1' }]);
      assert.equal(await text(page, '#toast'), 'The iPhone was forgotten. Pair again to be safe.');
      assert.equal(await page.$eval('#words-card', (c) => c.hidden), true);
      await page.waitForTimeout(100);
      assert.equal(await page.$eval('#remote-dialog', (d) => d.open), false);
      assert.deepEqual(await called('set_remote_permission'), []);
    });
  });

  test('an ask withdrawn while the words are shown never opens', async () => {
    const commands = { open_pairing: OFFER, peers: [ANN], remote_state: { permissions: {}, active: [], supported: true } };
    await withPage({ commands }, async (page) => {
      await waitReady(page);
      await emit(page, 'velkrin://pair-requested', null);
      await page.waitForFunction(() => !document.getElementById('pairing-card').hidden);
      await emitTag(page, { ev: 'paired', peer_id: 'PHONE1', peer: 'Ann', safety_phrase: 'a b c d' });
      await emitTag(page, { ev: 'remote_ask', peer_id: 'PHONE1' });
      await page.waitForFunction(() => globalThis.__velkrinFake.calls.filter((c) => c.command === 'remote_state').length >= 1);
      await emitTag(page, { ev: 'remote_ask_done', peer_id: 'PHONE1' });
      await page.click('#words-match');
      await page.waitForTimeout(100);
      assert.equal(await page.$eval('#remote-dialog', (d) => d.open), false);
      assert.equal(await page.evaluate(() => document.activeElement?.closest('[data-view]')?.dataset.view), 'home');
    });
  });
});

// A switch and what it says about itself: on, disabled and the reason read with it.
const switchState = (page, sel) =>
  page.$eval(sel, (s) => ({
    checked: s.checked,
    disabled: s.disabled,
    why: document.getElementById(s.getAttribute('aria-describedby') ?? '')?.textContent ?? null,
  }));

describe('what cannot work is not offered', () => {
  test('autostart this system cannot do is off and disabled with the reason; one it can do is a plain switch', async () => {
    const cases = [
      [{ autostart: true, autostart_available: false }, { checked: false, disabled: true, why: 'Velkrin can’t start with your PC on this system.' }],
      [{ autostart: true, autostart_available: true }, { checked: true, disabled: false, why: null }],
      // An older program that does not tell: the switch works as before.
      [{ autostart: false }, { checked: false, disabled: false, why: null }],
    ];
    for (const [settings, expected] of cases) {
      const base = { clipboard_watch: false, clipboard_autocopy: true, open_links_auto: true, version: '1.0.0' };
      await withPage({ commands: { settings: { ...base, ...settings } } }, async (page) => {
        await waitReady(page);
        await page.click('.nav-item[data-nav="settings"]');
        assert.deepEqual(await switchState(page, '#setting-autostart'), expected, JSON.stringify(settings));
      });
    }
  });

  test('the remote-control switch on a PC without remote control is off, even after allowing, and says why', async () => {
    for (const [supported, expected] of [
      [false, { checked: false, disabled: true, why: 'Remote control isn’t available on this PC.' }],
      [true, { checked: true, disabled: false, why: null }],
    ]) {
      const commands = { peers: [ANN], remote_state: { permissions: { PHONE1: 'allowed' }, active: [], supported } };
      await withPage({ commands }, async (page) => {
        await waitReady(page);
        await page.click('.nav-item[data-nav="devices"]');
        await page.click('[data-device-open="PHONE1"]');
        await page.waitForFunction(() => document.getElementById('device-remote-label').textContent !== '');
        assert.deepEqual(await switchState(page, '#device-remote-switch'), expected);
      });
    }
  });

  test('notification switches are off limits while this PC has no Bluetooth LE', async () => {
    const notifications = (status) => ({
      status,
      device: null,
      settings: { enabled: true, toasts: true, hide_previews: true, muted_apps: [] },
      groups: [],
    });
    for (const [status, expected] of [
      ['unsupported', { checked: false, disabled: true, why: 'This PC has no Bluetooth LE' }],
      ['bluetooth_off', { checked: true, disabled: false, why: null }],
    ]) {
      await withPage({ commands: { notifications: notifications(status) } }, async (page) => {
        await waitReady(page);
        await page.click('.nav-item[data-nav="notifications"]');
        assert.deepEqual(await switchState(page, '#notify-toasts'), expected, status);
        assert.deepEqual(await switchState(page, '#notify-hide'), expected, status);
        // Bluetooth settings are offered only where there is Bluetooth.
        const offered = await page.$$eval('#notify-onboarding [data-ob="bluetooth"]', (b) => b.length);
        assert.equal(offered, status === 'unsupported' ? 0 : 1, status);
      });
    }
  });

  test('a program without folder choosers offers none of its folder buttons, and says why', async () => {
    const ids = ['share-add', 'watch-change', 'backup-change', 'capture-choose'];
    const read = (page) =>
      page.evaluate((list) => list.map((id) => {
        const b = document.getElementById(id);
        return [id, b?.disabled ?? null, document.getElementById(`${id}-reason`)?.textContent ?? null];
      }), ids);
    for (const [dialogs, disabled, why] of [
      [false, true, 'Velkrin can’t open a file chooser on this system.'],
      [true, false, null],
    ]) {
      const env = { os: { build: 0, label: 'Windows', virtual_camera: false, untested: false }, mica: false, hotspot: false, file_dialogs: dialogs, languages: ['en-US'], language: null };
      await withPage({ commands: { ui_env: env } }, async (page) => {
        await waitReady(page);
        assert.deepEqual(await read(page), ids.map((id) => [id, disabled, why]), `file_dialogs: ${dialogs}`);
      });
    }
  });

  test('About says what this build is when it is not running on Windows', async () => {
    const linux = { os: { build: 0, label: 'Windows', virtual_camera: false, untested: false }, mica: false, hotspot: false, languages: ['en-US'], language: null };
    for (const [env, expected] of [
      [linux, ['This build', 'A test build for Linux: the Windows parts (tray, dialogs, autostart, Bluetooth, remote control) are stand-ins or not available.']],
      [undefined, null],
    ]) {
      await withPage({ commands: env ? { ui_env: env } : {} }, async (page) => {
        await waitReady(page);
        await page.click('.nav-item[data-nav="settings"]');
        const rows = await page.$$eval('#about-list .about-row', (rs) => rs.map((r) => [r.querySelector('dt').textContent, r.querySelector('dd').textContent]));
        assert.deepEqual(rows.find(([dt]) => dt === 'This build') ?? null, expected);
      });
    }
  });

  test('photo and scan wait for a paired phone, and say so; pairing one turns them on', async () => {
    const commands = {
      capture_settings: { hotkey: true, original_photos: false, printing: true, destination: { mode: 'insert' } },
      captures: [],
      print_jobs: [],
      peers: [],
    };
    await withPage({ commands }, async (page) => {
      await waitReady(page);
      const buttons = () => page.$$eval('#capture-photo, #capture-scan, #capture-more', (b) => b.map((x) => x.disabled));
      assert.deepEqual(await buttons(), [true, true, true]);
      assert.equal(await text(page, '#capture-hint'), 'Pair your iPhone first to take photos and scan documents.');
      assert.equal(await page.$eval('#capture-photo', (b) => b.getAttribute('aria-describedby')), 'capture-hint');
      // The phone pairs: the next peers read lists it.
      await page.evaluate((ann) => {
        globalThis.__velkrinFixtures.commands.peers = [ann];
      }, ANN);
      await emitTag(page, { ev: 'connected', peer_id: 'PHONE1' });
      await page.waitForFunction(() => !document.getElementById('capture-photo').disabled);
      assert.deepEqual(await buttons(), [false, false, false]);
      assert.equal(await text(page, '#capture-hint'), 'Take a photo or scan a document with your iPhone and it lands in the app you’re working in.');
    });
  });
});

describe('transfers', () => {
  const transfer = (page, t) => emit(page, 'velkrin://transfer', t);
  const rows = (page) =>
    page.$$eval('#history-list li.row', (l) => l.map((r) => [r.querySelector('.row-title').textContent, r.querySelector('.row-status').textContent]));

  test('files sent together show one total line; progress keeps rows in place; a stall names the phone that went away', async () => {
    await withPage({ clock: true, commands: { peers: [ANN] } }, async (page) => {
      await waitReady(page);
      await page.click('.nav-item[data-nav="history"]');
      await transfer(page, { id: 1, kind: 'file', label: 'a.bin', size: 1_000_000, file_id: 'f1', state: 'sending' });
      assert.equal(await page.$eval('#history-list', (l) => l.previousElementSibling.hidden), true, 'one file: no total');
      await transfer(page, { id: 2, kind: 'file', label: 'b.bin', size: 3_000_000, file_id: 'f2', state: 'sending' });
      await emitTag(page, { ev: 'progress', direction: 'send', file_id: 'f1', bytes_done: 500_000, bytes_total: 1_000_000 });
      await emitTag(page, { ev: 'progress', direction: 'send', file_id: 'f2', bytes_done: 1_000_000, bytes_total: 3_000_000 });
      await page.clock.runFor(200);
      assert.equal(await page.$eval('#history-list', (l) => l.previousElementSibling.textContent), 'Sending 2 files… · 1.5 of 4.0 MB');
      // The older row got progress last and still sits below the newer one.
      assert.deepEqual((await rows(page)).map((r) => r[0]), ['b.bin', 'a.bin']);
      // Steady progress for two seconds: the total gets the slowest file's time left.
      for (let t = 1; t <= 4; t++) {
        await page.clock.runFor(500);
        await emitTag(page, { ev: 'progress', direction: 'send', file_id: 'f1', bytes_done: 500_000 + t * 50_000, bytes_total: 1_000_000 });
        await emitTag(page, { ev: 'progress', direction: 'send', file_id: 'f2', bytes_done: 1_000_000 + t * 100_000, bytes_total: 3_000_000 });
      }
      await page.clock.runFor(200);
      // b.bin has 1.6 MB left at about 200 kB/s, a.bin 300 kB at 100 kB/s:
      // the total's clock is b.bin's, the later one.
      const [b, a] = (await rows(page)).map((r) => /(\d+:\d\d) left$/.exec(r[1])?.[1]);
      assert.ok(a < b, `${a} < ${b}`);
      assert.equal(await page.$eval('#history-list', (l) => l.previousElementSibling.textContent), `Sending 2 files… · 2.1 of 4.0 MB · ${b} left`);

      // The phone goes away and nothing moves for 5 s.
      await page.evaluate((ann) => {
        globalThis.__velkrinFixtures.commands.peers = [{ ...ann, connected: false }];
      }, ANN);
      await emitTag(page, { ev: 'closed', peer_id: ANN.device_id });
      await page.clock.runFor(6_500);
      assert.deepEqual((await rows(page)).map((r) => r[1]), ['Paused: Ann isn’t connected', 'Paused: Ann isn’t connected']);
    });
  });

  test('a document the phone sent to print finishes its row when the print job is reported', async () => {
    await withPage({ commands: { peers: [ANN] } }, async (page) => {
      await waitReady(page);
      await page.click('.nav-item[data-nav="history"]');
      await emitTag(page, { ev: 'progress', direction: 'receive', peer_id: 'PHONE1', peer: 'Ann', file_id: 'x', name: 'Doc.pdf', bytes_done: 560, bytes_total: 560 });
      await page.waitForFunction(() => document.querySelector('#history-list li.row')?.dataset.state === 'receiving');
      await emitTag(page, { ev: 'print', job_id: 4, peer_id: 'PHONE1', peer: 'Ann', name: 'Doc.pdf', printer: 'HP', state: 'queued', copies: 1 });
      await page.waitForFunction(() => document.querySelector('#history-list li.row')?.dataset.state === 'received');
      assert.deepEqual(await rows(page), [['Doc.pdf', 'Received']]);
    });
  });
});

describe('layout', () => {
  test('row times line up at the right edge whatever the action; switches are drawn as switches; a lone button keeps its width', async () => {
    const RECENT = [
      { key: 'r1', dir: 'from', kind: 'file', title: 'a.jpg', state: 'received', at: Date.now(), path: 'C:\\a.jpg' },
      { key: 'r2', dir: 'from', kind: 'text', title: 'hi', text: 'hi', state: 'received', at: Date.now() },
      { key: 'r3', dir: 'to', kind: 'file', title: 'b.pdf', state: 'delivered', at: Date.now() },
    ];
    await withPage({ commands: { peers: [ANN] }, local: { 'velkrin.recent.v1': JSON.stringify(RECENT) } }, async (page) => {
      await waitReady(page);
      await page.click('.nav-item[data-nav="history"]');
      const times = await boxes(page, '#history-list .row-time');
      assert.equal(times.length, 3);
      assert.ok(times.every((t) => Math.abs(t.right - times[0].right) < 1), JSON.stringify(times));
      assert.equal(await page.$eval('#setting-autocopy', (s) => getComputedStyle(s).appearance), 'none');
      await page.click('.nav-item[data-nav="backup"]');
      const [button] = await boxes(page, '#backup-open');
      const [view] = await boxes(page, '#view-backup');
      assert.ok(button.width < view.width / 2, `${button.width} of ${view.width}`);
    });
  });

  test('a long note title ends inside the notes list, its dot beside it; a long German name leaves its count whole', async () => {
    const ui_env = { languages: ['de'], language: null, os: { build: 22631 } };
    await withPage({ commands: { ...COMMANDS, ui_env } }, async (page) => {
      await page.setViewportSize({ width: 1280, height: 800 });
      await waitReady(page);
      const [nav] = await boxes(page, '.sidebar');
      const [badge] = await boxes(page, '.nav-item[data-nav="notifications"] .badge');
      assert.ok(badge.right <= nav.right && badge.left >= nav.left, `badge ${JSON.stringify(badge)} in ${JSON.stringify(nav)}`);
      await page.click('.nav-item[data-nav="notes"]');
      await page.waitForSelector('#notes-list .note-row .note-dot');
      const long = '#notes-list .note-row:has(.note-dot)';
      const [list] = await boxes(page, '#notes-list');
      const [title] = await boxes(page, `${long} .row-title`);
      const [dot] = await boxes(page, `${long} .note-dot`);
      assert.ok(title.right <= list.right, `title ${JSON.stringify(title)} in ${JSON.stringify(list)}`);
      assert.ok(dot.top < title.bottom && title.top < dot.bottom, 'the dot sits on the title\'s line');
    });
  });

  test('the navigation stays put while Settings scrolls; at 700 px it shows named icons, and an icon-only More keeps its name', async () => {
    await withPage({ commands: { peers: [ANN] } }, async (page) => {
      await page.setViewportSize({ width: 1280, height: 600 });
      await waitReady(page);
      await page.click('.nav-item[data-nav="settings"]');
      await page.mouse.wheel(0, 2000);
      await page.waitForFunction(() => window.scrollY > 0);
      const [settings] = await boxes(page, '.nav-item[data-nav="settings"]');
      assert.ok(settings.bottom <= 600 && settings.top >= 0, JSON.stringify(settings));

      await page.setViewportSize({ width: 700, height: 800 });
      await page.click('.nav-item[data-nav="home"]');
      const [home] = await boxes(page, '.nav-item[data-nav="home"]');
      assert.ok(home.width <= 56, `icon sidebar: ${home.width}`);
      // Narrower still, where the hero's buttons would take three lines,
      // they become icons: More is one too.
      await page.setViewportSize({ width: 340, height: 800 });
      await page.waitForFunction(() => document.getElementById('hero-actions').classList.contains('compact'));
      const more = await page.$eval('#hero-more', (b) => ({ icon: b.querySelector('svg.vk-icon') !== null, width: b.getBoundingClientRect().width }));
      assert.ok(more.icon && more.width > 20, JSON.stringify(more));
      const names = await page.$$eval('#hero-actions > .button', (list) => list.map((b) => b.textContent.trim()));
      assert.deepEqual(names, ['Send files', 'Send clipboard', 'Send text', 'More']);
    });
  });
});
