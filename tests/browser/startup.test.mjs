// The main window's start-up and navigation against the stand-in transport.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { calls, currentNav, useBrowser, visibleViews, waitReady } from './harness.mjs';

const withPage = useBrowser();

// The reads of the main window's start-up, in order.
const STARTUP_READS = [
  'ui_env', 'browse_view', 'server_info', 'settings', 'capture_settings', 'print_jobs', 'captures', 'update_state',
  'sync_notes', 'sync_clips', 'sync_settings', 'sync_live', 'backup_state', 'outbox', 'peers', 'notifications',
  'remote_state', 'edits', 'stream_list', 'camera_state',
];
// The same asked one by one, when the one start-up call fails.
const STEP_ORDER = [
  'ui_env', 'browse_view', 'server_info', 'settings', 'capture_settings', 'print_jobs', 'captures', 'update_state',
  'sync_notes', 'sync_clips', 'sync_settings', 'sync_live', 'backup_state', 'outbox', 'peers', 'server_info',
  'notifications', 'remote_state', 'edits', 'stream_list', 'camera_state',
];
const STARTUP_EVENTS = [
  'velkrin://server', 'velkrin://server-error', 'velkrin://outbox', 'velkrin://transfer', 'velkrin://pair-requested',
  'velkrin://about-requested', 'velkrin://event', 'velkrin://dropped', 'velkrin://clip-history', 'velkrin://backup',
  'velkrin://browse', 'velkrin://capture-toast', 'velkrin://pick-in-browser', 'velkrin://notifications',
];

// The commands the page asked, once the camera's media channel (asked after
// the page shows) is among them.
async function allCalls(page) {
  await page.waitForFunction(() => globalThis.__velkrinFake.calls.some((c) => c.command === 'stream_subscribe'));
  return calls(page);
}

describe('start-up', () => {
  test('asks everything in one call, shows home and becomes ready', async () => {
    await withPage({}, async (page) => {
      await waitReady(page);
      const asked = await allCalls(page);
      assert.deepEqual(asked.map((c) => c.command), ['start_up', 'stream_subscribe']);
      assert.deepEqual(asked[0].args.reads, STARTUP_READS);
      assert.deepEqual([...asked[0].args.events].sort(), [...STARTUP_EVENTS].sort());
      const subscribed = await page.evaluate(() => globalThis.__velkrinFake.subscribed);
      assert.deepEqual([...subscribed].sort(), [...STARTUP_EVENTS].sort(), 'nothing listened to twice');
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
        const order = (await allCalls(page)).map((c) => c.command);
        assert.deepEqual(order, ['start_up', 'stream_subscribe'], failing);
        assert.deepEqual(await visibleViews(page), ['home'], failing);
        if (failing === 'server_info') assert.equal(await page.textContent('#about-list'), 'StatusStarting…');
      });
    }
  });

  test('when the one call fails the page asks step by step, each failure shown', async () => {
    const commands = { start_up: { $error: 'no such command' }, peers: { $error: 'peers is not ready' } };
    await withPage({ commands }, async (page) => {
      await waitReady(page);
      assert.equal(await page.textContent('#toast'), 'peers is not ready');
      const order = (await allCalls(page)).map((c) => c.command);
      assert.deepEqual(order, ['start_up', ...STEP_ORDER, 'stream_subscribe']);
      const subscribed = await page.evaluate(() => globalThis.__velkrinFake.subscribed);
      assert.deepEqual([...subscribed].sort(), [...STARTUP_EVENTS].sort());
      assert.deepEqual(await visibleViews(page), ['home']);
    });
  });

  test('what the program sends while it reads is shown after what it read', async () => {
    // Sent before the reads' answer: without holding them back the page
    // would have no handler yet, and the server read (null) would hide them.
    const info = { name: 'PC', device_id: 'id1', spki_sha256: 'ab', keystore: 'k', tcp: '1.2.3.4:1', http: ':2' };
    const damaged = { ev: 'settings_damaged', file: '/c/sync-settings.json', aside: '/c/sync-settings.json.bad' };
    const startUpEvents = [['velkrin://server', info], ['velkrin://event', damaged]];
    await withPage({ commands: { server_info: null }, startUpEvents }, async (page) => {
      await waitReady(page);
      assert.equal(await page.textContent('#about-list dd[dir="ltr"]'), 'PC');
      assert.match(await page.textContent('#about-list'), /TCP 1 · HTTPS 2/);
      assert.match(await page.textContent('#file-notices .notice-text'), /sync-settings\.json/);
      // The server event reloads the phones, after the page has started.
      await page.waitForFunction(() => globalThis.__velkrinFake.calls.some((c) => c.command === 'peers'));
    });
  });

  test('an event the page cannot listen to shows its error and the page still becomes ready', async () => {
    // One event of each listening step: the main events, the backup view's, the
    // late ones. The program would refuse the one call: the page asks step by step.
    for (const refused of ['velkrin://server', 'velkrin://backup', 'velkrin://clip-history']) {
      await withPage({ refusedEvents: { [refused]: `${refused} is refused` } }, async (page) => {
        await waitReady(page);
        assert.equal(await page.textContent('#toast'), `${refused} is refused`, refused);
        const order = (await allCalls(page)).map((c) => c.command);
        assert.deepEqual(order, ['start_up', ...STEP_ORDER, 'stream_subscribe'], refused);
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
        assert.equal(peersReads, 1, 'velkrin://server reloads peers');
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
