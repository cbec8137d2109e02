// The main window against the stand-in transport: the stored history, navigation
// between the views and the host's events reaching their views.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { calls, currentNav, useBrowser, visibleViews, waitReady } from './harness.mjs';

const withPage = useBrowser();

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
      assert.deepEqual(subs, ['To iPhone · 1.5 MB', 'From Ann', 'From iPhone · Clipboard', 'To iPhone']);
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
      // showing backup reads its state again (the start-up read it in its one call)
      assert.equal((await calls(page)).filter((c) => c.command === 'backup_state').length, 1);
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

  test('after Cancel on the pair view the focus is on the home view, not the navigation', async () => {
    await withPage({}, async (page) => {
      await waitReady(page);
      await page.evaluate(() => globalThis.__velkrinFake.emit('velkrin://pair-requested', null));
      await page.waitForFunction(() => !document.getElementById('view-pair').hidden);
      await page.focus('#pair-cancel');
      await page.keyboard.press('Enter'); // Cancel: close_pairing, then home
      await page.waitForFunction(() => !document.getElementById('view-home').hidden);
      // The step's new content has the focus, on something that shows it (the
      // home view's heading is for screen readers only): the next Tab goes on in it.
      assert.deepEqual(
        await page.evaluate(() => [document.activeElement.tagName, document.activeElement.closest('[data-view]')?.dataset.view, document.activeElement.getClientRects().length > 0 && document.activeElement.getBoundingClientRect().width > 1]),
        ['BUTTON', 'home', true],
      );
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
      // The start-up read both in its one call.
      assert.equal(await count('peers'), 0);
      for (const ev of ['connected', 'link', 'nearby', 'closed', 'revoked', 'paired']) await emit({ ev, peer_id: 'p' });
      await page.waitForFunction(() => globalThis.__velkrinFake.calls.filter((c) => c.command === 'peers').length === 6);
      await emit({ ev: 'no_such_tag' });
      await emit(null);
      await emit('text');
      // a burst of backup events gives one read, 2 s after the first
      assert.equal(await count('backup_state'), 0);
      for (const ev of ['backup_started', 'backup_item', 'backup_item', 'backup_done']) await emit({ ev });
      await page.clock.runFor(1900);
      assert.equal(await count('backup_state'), 0);
      await page.clock.runFor(200);
      await page.waitForFunction(() => globalThis.__velkrinFake.calls.filter((c) => c.command === 'backup_state').length === 1);
      // the 10-second refresh reloads peers
      await page.clock.runFor(10_000);
      await page.waitForFunction(() => globalThis.__velkrinFake.calls.filter((c) => c.command === 'peers').length === 7);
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

describe('keyboard', () => {
  test('after "They match" the focus is on a visible control of the home view', async () => {
    const peers = [{ device_id: 'PHONE1', name: 'Ann', connected: true, link: 'wifi', revoked: false, paired_at_ms: 1, last_seen_ms: 1 }];
    await withPage({ commands: { peers } }, async (page) => {
      await waitReady(page);
      await page.evaluate(() => globalThis.__velkrinFake.emit('velkrin://event', { ev: 'paired', peer_id: 'PHONE1', peer: 'Ann', safety_phrase: 'a b c d' }));
      await page.waitForFunction(() => !document.getElementById('words-card').hidden);
      await page.focus('#words-match');
      await page.keyboard.press('Enter');
      await page.waitForFunction(() => !document.getElementById('view-home').hidden);
      const focused = await page.evaluate(() => {
        const el = document.activeElement;
        const box = el.getBoundingClientRect();
        return { id: el.id, view: el.closest('[data-view]')?.dataset.view, visible: box.width > 1 && box.height > 1, ring: el.matches(':focus-visible') };
      });
      assert.deepEqual(focused, { id: 'action-send-files', view: 'home', visible: true, ring: true });
    });
  });

  test('the first Tab reaches a skip link that jumps past the navigation to the open view', async () => {
    await withPage({}, async (page) => {
      await waitReady(page);
      await page.keyboard.press('Tab');
      const link = await page.evaluate(() => {
        const el = document.activeElement;
        const box = el.getBoundingClientRect();
        return { id: el.id, text: el.textContent, shown: box.width > 20 && box.height > 10 };
      });
      assert.deepEqual(link, { id: 'skip-link', text: 'Skip to content', shown: true });
      await page.keyboard.press('Enter');
      assert.equal(await page.evaluate(() => document.activeElement.closest('[data-view]')?.dataset.view), 'home');
      await page.keyboard.press('Tab');
      assert.equal(await page.evaluate(() => document.activeElement.closest('.sidebar')), null, 'the next Tab stays in the view');
      assert.equal(await page.evaluate(() => document.getElementById('skip-link').getBoundingClientRect().width <= 1), true, 'hidden again');
    });
  });
});

describe('scroll', () => {
  test('every view opens at its top, whatever the last view was scrolled to', async () => {
    await withPage({}, async (page) => {
      await page.setViewportSize({ width: 1280, height: 400 });
      await waitReady(page);
      for (const [from, to] of [['settings', 'home'], ['home', 'settings'], ['settings', 'history']]) {
        await page.click(`.nav-item[data-nav="${from}"]`);
        await page.evaluate(() => window.scrollTo(0, document.documentElement.scrollHeight));
        assert.ok((await page.evaluate(() => window.scrollY)) > 100, `${from} scrolls`);
        await page.click(`.nav-item[data-nav="${to}"]`);
        assert.equal(await page.evaluate(() => window.scrollY), 0, `${to} after ${from}`);
      }
    });
  });
});
