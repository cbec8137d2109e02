// The main window's start-up and navigation against the stand-in transport.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { calls, currentNav, useBrowser, visibleViews, waitReady } from './harness.mjs';

const withPage = useBrowser();

// The commands of the main window's start-up, in order.
const STARTUP_ORDER = [
  'ui_env', 'browse_view', 'server_info', 'settings', 'capture_settings', 'print_jobs', 'captures', 'update_state',
  'sync_notes', 'sync_clips', 'sync_settings', 'sync_live', 'backup_state', 'outbox', 'peers', 'server_info',
  'notifications', 'remote_state', 'edits', 'stream_subscribe', 'stream_list', 'camera_state',
];

describe('start-up', () => {
  test('runs its steps, shows home and becomes ready', async () => {
    await withPage({}, async (page) => {
      await waitReady(page);
      const order = (await calls(page)).map((c) => c.command);
      assert.deepEqual(order, STARTUP_ORDER);
      const subscribed = await page.evaluate(() => globalThis.__velkrinFake.subscribed);
      for (const name of [
        'velkrin://server', 'velkrin://server-error', 'velkrin://outbox', 'velkrin://transfer',
        'velkrin://pair-requested', 'velkrin://about-requested', 'velkrin://event', 'velkrin://dropped',
        'velkrin://clip-history', 'velkrin://backup',
      ]) {
        assert.ok(subscribed.includes(name), name);
      }
      assert.deepEqual(await visibleViews(page), ['home']);
      assert.deepEqual(await currentNav(page), [['home', 'page']]);
      const root = await page.evaluate(() => {
        const r = document.documentElement;
        return [r.lang, r.dir, r.dataset.locale, r.classList.contains('mica')];
      });
      assert.deepEqual(root, ['en', 'ltr', 'en', false]);
      assert.equal(await page.textContent('.nav-item[data-nav="backup"] .nav-label'), 'Photo backup');
      assert.equal(await page.textContent('#drop-title'), 'Drop files here to send them to your iPhone');
      assert.equal(await page.$$eval('[data-icon]:not(svg)', (els) => els.length), 0, 'icon placeholders replaced');
      assert.equal(await page.getAttribute('.nav-item[data-nav="home"] svg', 'data-icon'), 'home_filled');
    });
  });

  test('a failing start-up read shows its error and the page still becomes ready', async () => {
    for (const failing of ['server_info', 'settings', 'outbox', 'peers']) {
      await withPage({ commands: { [failing]: { $error: `${failing} is not ready` } } }, async (page) => {
        await waitReady(page);
        assert.equal(await page.textContent('#toast'), `${failing} is not ready`, failing);
        const order = (await calls(page)).map((c) => c.command);
        assert.deepEqual(order, STARTUP_ORDER, failing);
        assert.deepEqual(await visibleViews(page), ['home'], failing);
        if (failing === 'server_info') assert.equal(await page.textContent('#about-list'), 'StatusStarting…');
      });
    }
  });

  test('an event the page cannot listen to shows its error and the page still becomes ready', async () => {
    // One event of each listening step: the main events, the backup view's, the late ones.
    for (const refused of ['velkrin://server', 'velkrin://backup', 'velkrin://clip-history']) {
      await withPage({ refusedEvents: { [refused]: `${refused} is refused` } }, async (page) => {
        await waitReady(page);
        assert.equal(await page.textContent('#toast'), `${refused} is refused`, refused);
        const order = (await calls(page)).map((c) => c.command);
        assert.deepEqual(order, STARTUP_ORDER, refused);
        // The other events of the same step are still listened to.
        const subscribed = await page.evaluate(() => globalThis.__velkrinFake.subscribed);
        for (const name of ['velkrin://event', 'velkrin://dropped', 'velkrin://backup']) {
          assert.ok(subscribed.includes(name), `${refused}: ${name}`);
        }
        assert.deepEqual(await visibleViews(page), ['home'], refused);
      });
    }
  });

  test('ui_env failing keeps the defaults and the web view languages decide', async () => {
    await withPage({ commands: { ui_env: { $error: 'not yet' } } }, async (page) => {
      await waitReady(page);
      assert.equal(await page.getAttribute('html', 'lang'), 'en');
      assert.equal(await page.getAttribute('html', 'class'), 'vk-windows');
    });
  });

  test('mica, stored view and the About list before and after the host listens', async () => {
    await withPage(
      { commands: { ui_env: { mica: true, languages: ['en'], language: null }, server_info: null } },
      async (page) => {
        await waitReady(page);
        assert.equal(await page.evaluate(() => document.documentElement.classList.contains('mica')), true);
        assert.equal(await page.textContent('#about-list'), 'StatusStarting…');
        await page.evaluate(() =>
          globalThis.__velkrinFake.emit('velkrin://server', { name: 'PC', device_id: 'id1', spki_sha256: 'ab', keystore: 'k', tcp: '1.2.3.4:1', http: ':2' }),
        );
        await page.waitForFunction(() => document.getElementById('about-list').textContent.includes('TCP 1 · HTTPS 2'));
        const peersReads = (await calls(page)).filter((c) => c.command === 'peers').length;
        assert.equal(peersReads, 2, 'velkrin://server reloads peers');
      },
    );
  });

  test('a current phone shows the hero instead of the pairing card', async () => {
    const peers = [
      { device_id: 'a', name: 'Old', connected: false, last_seen_ms: 5 },
      { device_id: 'b', name: 'Gone', connected: true, revoked: true },
      { device_id: 'c', name: 'Ann’s iPhone', connected: false, last_seen_ms: 9 },
    ];
    await withPage({ commands: { peers } }, async (page) => {
      await waitReady(page);
      assert.equal(await page.isVisible('#hero'), true);
      assert.equal(await page.isVisible('#empty-card'), false);
      assert.equal(await page.textContent('#hero-name'), 'Ann’s iPhone');
      assert.equal(await page.textContent('#drop-title'), 'Drop files here to send them to Ann’s iPhone');
    });
  });
});

describe('stored history', () => {
  const rows = (page, id) => page.$$eval(`#${id} .row-title`, (els) => els.map((e) => e.textContent));

  test('reloads the stored list without arriving, waiting or retry state', async () => {
    const hostile = '<img src=x onerror="window.__pwned=1">';
    const items = [
      { key: 'p1:f', dir: 'from', kind: 'file', title: 'arriving.mov', state: 'receiving', at: 5 },
      { key: 't7', dir: 'to', kind: 'file', title: hostile, state: 'failed', reason: 'partial_unsafe', retryId: 7, at: 4, size: 1500000 },
      { key: 't8', dir: 'to', kind: 'text', title: 'next one', state: 'next', at: 3 },
      { key: 'r1', dir: 'from', kind: 'text', title: 'hello', state: 'received', at: 2, peer: 'Ann' },
      { key: 'r2', dir: 'from', kind: 'clipboard', title: 'clip', state: 'received', at: 1 },
      { key: 'r3', dir: 'to', kind: 'file', title: 'a.pdf', state: 'delivered', at: 0 },
      null,
      { title: 'no key' },
    ];
    await withPage({ local: { 'velkrin.recent.v1': JSON.stringify(items) } }, async (page) => {
      await waitReady(page);
      assert.deepEqual(await rows(page, 'recent-list'), [hostile, 'hello', 'clip', 'a.pdf']);
      assert.equal(await page.evaluate(() => document.querySelectorAll('img').length), 0);
      const subs = await page.$$eval('#recent-list .row-sub', (els) => els.map((e) => e.textContent));
      assert.deepEqual(subs, ['To iPhone · 1.5 MB', 'From Ann', 'Clipboard from iPhone', 'To iPhone']);
      const loaded = await page.evaluate(async () => (await import('./assets/state.js')).state.items);
      assert.equal(loaded.length, 4);
      assert.ok(loaded.every((it) => !('retryId' in it)));
    });
  });

  test('a stored list that is not a JSON array starts empty', async () => {
    await withPage({}, async (page) => {
      for (const stored of ['{not json', '{"a":1}', '', '[1, "x"]']) {
        await page.evaluate((v) => localStorage.setItem('velkrin.recent.v1', v), stored);
        await page.reload();
        await waitReady(page);
        assert.deepEqual(
          await page.$$eval('#history-list .row', (els) => els.map((e) => e.textContent)),
          ['Nothing sent or received yet.'],
          stored,
        );
      }
    });
  });
});

describe('navigation', () => {
  test('each view shows alone with its item marked current', async () => {
    await withPage({}, async (page) => {
      await waitReady(page);
      for (const view of ['history', 'clipboard', 'notes', 'notifications', 'devices', 'camera', 'backup', 'settings', 'home']) {
        await page.click(`.nav-item[data-nav="${view}"]`);
        assert.deepEqual(await visibleViews(page), [view]);
        assert.deepEqual(await currentNav(page), [[view, 'page']]);
        const icons = await page.$$eval('.nav-item svg', (svgs) => svgs.map((s) => s.dataset.icon));
        assert.equal(icons.filter((n) => n.endsWith('_filled')).length, view === 'backup' ? 0 : 1, view);
      }
      // showing backup reads its state again
      assert.equal((await calls(page)).filter((c) => c.command === 'backup_state').length, 2);
      // "View all" and the pair view, which marks the devices item
      await page.click('button[data-nav="history"].link-button');
      assert.deepEqual(await visibleViews(page), ['history']);
      await page.click('.nav-item[data-nav="devices"]');
      await page.click('#view-devices [data-action="pair"]');
      assert.deepEqual(await visibleViews(page), ['pair']);
      assert.deepEqual(await currentNav(page), [['devices', 'page']]);
      assert.ok((await calls(page)).some((c) => c.command === 'open_pairing'));
    });
  });

  test('focus in a view that is hidden moves to the current navigation item', async () => {
    await withPage({}, async (page) => {
      await waitReady(page);
      await page.evaluate(() => globalThis.__velkrinFake.emit('velkrin://pair-requested', null));
      await page.waitForFunction(() => !document.getElementById('view-pair').hidden);
      await page.focus('#pair-cancel');
      await page.keyboard.press('Enter'); // Cancel: close_pairing, then home
      await page.waitForFunction(() => !document.getElementById('view-home').hidden);
      assert.equal(await page.evaluate(() => document.activeElement.dataset.nav), 'home');
      assert.ok((await calls(page)).some((c) => c.command === 'close_pairing'));
    });
  });
});

describe('events', () => {
  test('host event tags reach their handlers; unknown tags are ignored', async () => {
    await withPage({ clock: true }, async (page) => {
      await waitReady(page);
      const count = async (command) => (await calls(page)).filter((c) => c.command === command).length;
      const emit = (ev) => page.evaluate((e) => globalThis.__velkrinFake.emit('velkrin://event', e), ev);
      assert.equal(await count('peers'), 1);
      for (const ev of ['connected', 'link', 'nearby', 'closed', 'revoked', 'paired']) await emit({ ev, peer_id: 'p' });
      await page.waitForFunction(() => globalThis.__velkrinFake.calls.filter((c) => c.command === 'peers').length === 7);
      await emit({ ev: 'no_such_tag' });
      await emit(null);
      await emit('text');
      // a burst of backup events gives one read, 2 s after the first
      assert.equal(await count('backup_state'), 1);
      for (const ev of ['backup_started', 'backup_item', 'backup_item', 'backup_done']) await emit({ ev });
      await page.clock.runFor(1900);
      assert.equal(await count('backup_state'), 1);
      await page.clock.runFor(200);
      await page.waitForFunction(() => globalThis.__velkrinFake.calls.filter((c) => c.command === 'backup_state').length === 2);
      // the 10-second refresh reloads peers
      await page.clock.runFor(10_000);
      await page.waitForFunction(() => globalThis.__velkrinFake.calls.filter((c) => c.command === 'peers').length === 8);
    });
  });

  test('events that open views', async () => {
    await withPage({}, async (page) => {
      await waitReady(page);
      const emit = (name) => page.evaluate((n) => globalThis.__velkrinFake.emit(n, null), name);
      await emit('velkrin://clip-history');
      assert.deepEqual(await visibleViews(page), ['clipboard']);
      assert.equal(await page.evaluate(() => document.activeElement.id), 'clip-search');
      await emit('velkrin://about-requested');
      await page.waitForFunction(() => document.getElementById('about-version').textContent !== '');
      assert.equal(await page.textContent('#about-version'), 'Version 1.2.3 (core 4.5.6)');
      await page.click('#about-dialog [data-action="close-dialog"]');
      assert.equal(await page.evaluate(() => document.getElementById('about-dialog').open), false);
      await page.evaluate(() => document.getElementById('drop-zone').classList.add('over'));
      await emit('velkrin://dropped');
      assert.equal(await page.evaluate(() => document.getElementById('drop-zone').classList.contains('over')), false);
    });
  });
});
