// The mirror and laser pages, and the bridge seam itself.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { calls, useBrowser, waitReady } from './harness.mjs';

const withPage = useBrowser();

describe('mirror page', () => {
  test('starts in the chosen language', async () => {
    await withPage({ path: '/mirror.html?stream=s1', commands: { ui_env: { languages: ['en'], language: 'qps-plocm' } } }, async (page) => {
      await waitReady(page);
      assert.equal(await page.title(), '[îÞĥöñé šçŕééñ — Ṽéļķŕîñ ļöŕéɱ îþšûɱ]');
      assert.equal(await page.getAttribute('html', 'dir'), 'rtl');
      assert.equal(await page.getAttribute('html', 'class'), 'vk-windows mirror-page');
      assert.equal(await page.getAttribute('#toolbar', 'aria-label'), '[Ṁîŕŕöŕ çöñţŕöļš ļöŕéɱ îþšûɱ]');
      assert.equal(await page.$$eval('[data-icon]:not(svg)', (els) => els.length), 0);
      assert.deepEqual((await calls(page)).map((c) => c.command), ['ui_env', 'stream_subscribe']);
    });
  });
});

describe('laser page', () => {
  const dotX = (page) =>
    page.evaluate(() => {
      const m = /translate\(([-\d.]+)px, ([-\d.]+)px\)/.exec(document.getElementById('dot').style.transform);
      return m ? [Number(m[1]) / innerWidth, Number(m[2]) / innerHeight] : null;
    });

  test('the dot jumps on its first showing, then glides, fades and runs one loop', async () => {
    await withPage({ path: '/laser.html', clock: true }, async (page) => {
      await waitReady(page);
      // the nonce'd style element applies under the page's policy
      assert.equal(await page.$eval('#dot', (d) => getComputedStyle(d).width), '18px');
      assert.equal(await page.$eval('#dot', (d) => d.getAttribute('aria-hidden')), 'true');
      const laser = (p) => page.evaluate((x) => globalThis.__velkrinFake.emit('velkrin://laser', x), p);
      await page.evaluate(() => {
        const raf = window.requestAnimationFrame.bind(window);
        window.__frames = 0;
        window.requestAnimationFrame = (cb) => {
          window.__frames++;
          return raf(cb);
        };
      });
      await laser({ x: 0.2, y: 0.4, visible: true });
      await laser({ x: 0.2, y: 0.4, visible: true });
      await laser({ x: 0.2, y: 0.4, visible: true });
      assert.equal(await page.evaluate(() => window.__frames), 1, 'one loop for a burst of events');
      await page.clock.runFor(20);
      assert.deepEqual(await dotX(page), [0.2, 0.4]);
      assert.deepEqual(await page.$eval('#dot', (d) => [...d.classList]), ['on', 'was']);
      await laser({ x: 0.9, y: 0.1, visible: false });
      assert.deepEqual(await page.$eval('#dot', (d) => [...d.classList]), ['was']);
      await page.clock.runFor(100);
      assert.deepEqual(await dotX(page), [0.2, 0.4], 'fades out where it is');
      await laser({ x: 0.6, y: 0.4, visible: true });
      // Frames fall every 16 ms at a phase the test does not know, and a 16 ms
      // span can hold two: step a millisecond at a time up to the first move.
      let x = 0.2;
      for (let ms = 0; ms < 40 && Math.abs(x - 0.2) < 1e-6; ms++) {
        await page.clock.runFor(1);
        [x] = await dotX(page);
      }
      assert.ok(Math.abs(x - (0.2 + 0.55 * 0.4)) < 1e-3, `glides: ${x}`);
      await page.clock.runFor(1000);
      assert.ok(Math.abs((await dotX(page))[0] - 0.6) < 1e-3);
    });
  });
});

describe('bridge', () => {
  test('invoke, listen, unlisten and channels', async () => {
    await withPage({ path: '/laser.html', commands: { echo: 1, fails: { $error: 'Velkrin isn’t ready yet.' } } }, async (page) => {
      await waitReady(page);
      const result = await page.evaluate(async () => {
        const bridge = await import('./assets/bridge.js');
        const fake = globalThis.__velkrinFake;
        const out = {};
        const got = [];
        const ch = bridge.channel((data) => got.push([...new Uint8Array(data)]));
        out.answer = await bridge.invoke('echo', { streamId: 's', onMedia: ch, when: new Date(0) });
        out.args = fake.calls.at(-1).args;
        out.channelId = ch.id;
        try {
          await bridge.invoke('fails');
        } catch (e) {
          out.error = e;
        }
        try {
          await bridge.invoke('unknown');
        } catch (e) {
          out.unknown = e;
        }
        fake.send(ch.id, [1, 2]);
        fake.send(ch.id, [3]);
        fake.send(ch.id + 100, [9]); // no such channel
        out.messages = got;
        const events = [];
        const stop = await bridge.listen('velkrin://x', (e) => events.push(e));
        await bridge.listen('velkrin://x', (e) => events.push(['second', e.payload]));
        fake.emit('velkrin://x', { a: 1 });
        stop();
        fake.emit('velkrin://x', 2);
        bridge.unlisten('velkrin://nothing', () => {});
        out.events = events;
        out.subscribed = fake.subscribed.filter((n) => n === 'velkrin://x').length;
        return out;
      });
      assert.deepEqual(result, {
        answer: 1,
        args: { streamId: 's', onMedia: { __channel: result.channelId }, when: '1970-01-01T00:00:00.000Z' },
        channelId: result.channelId,
        error: 'Velkrin isn’t ready yet.',
        unknown: 'no fixture for unknown',
        messages: [[1, 2], [3]],
        events: [{ event: 'velkrin://x', payload: { a: 1 } }, ['second', { a: 1 }], ['second', 2]],
        subscribed: 1,
      });
    });
  });
});

describe('content security policy', () => {
  for (const path of ['/index.html', '/mirror.html', '/laser.html']) {
    test(`${path} refuses inline script, inline style and foreign sources`, async () => {
      const opened = await withPage.open({ path });
      try {
        await waitReady(opened.page);
        assert.deepEqual(await opened.check(), []);
        await opened.page.evaluate(() => {
          const s = document.createElement('script');
          s.textContent = 'window.__inline = 1';
          document.body.append(s);
          document.body.insertAdjacentHTML('beforeend', '<div id="styled" style="color: rgb(1, 2, 3)"></div>');
          const ext = document.createElement('script');
          ext.src = 'http://127.0.0.1:9/x.js'; // another origin: port 9, where nothing listens
          document.body.append(ext);
        });
        await opened.page.waitForFunction(() => globalThis.__cspViolations.length >= 3);
        assert.equal(await opened.page.evaluate(() => window.__inline ?? null), null);
        assert.notEqual(await opened.page.$eval('#styled', (d) => getComputedStyle(d).color), 'rgb(1, 2, 3)');
        const seen = (await opened.check()).filter((p) => p.startsWith('CSP:')).sort();
        assert.deepEqual(seen, [
          'CSP: script-src-elem http://127.0.0.1:9/x.js',
          'CSP: script-src-elem inline',
          'CSP: style-src-attr inline',
        ]);
      } finally {
        await opened.context.close();
      }
    });
  }
});

describe('module preloads', () => {
  // A module found only when its importer arrives costs the first show one
  // more round trip: every module a page loads is named by a preload link of
  // the page (or is its own script).
  for (const path of ['/index.html', '/mirror.html', '/laser.html']) {
    test(`${path} preloads every module it loads`, async () => {
      await withPage({ path }, async (page) => {
        await waitReady(page);
        const { loaded, named } = await page.evaluate(() => ({
          loaded: performance.getEntriesByType('resource').map((e) => e.name).filter((n) => n.endsWith('.js')),
          named: [
            ...[...document.querySelectorAll('link[rel="modulepreload"]')].map((l) => l.href),
            ...[...document.querySelectorAll('script[type="module"]')].map((s) => s.src),
          ],
        }));
        assert.ok(loaded.length > 0, 'the page loads modules');
        assert.deepEqual(loaded.filter((url) => !named.includes(url)), [], path);
      });
    });
  }
});
