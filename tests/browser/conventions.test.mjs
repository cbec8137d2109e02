// Toasts, announcements, keyed re-render and keyboard rules of the main window.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { useBrowser, waitReady } from './harness.mjs';

const withPage = useBrowser();

describe('conventions', () => {
  test('a second toast replaces the first and gets the full 2600 ms', async () => {
    await withPage({ clock: true }, async (page) => {
      await waitReady(page);
      const toast = (text) => page.evaluate((t) => globalThis.__velkrinFake.emit('velkrin://server-error', t), text);
      await toast('first');
      assert.equal(await page.isVisible('#toast'), true);
      await page.clock.runFor(2000);
      await toast('second');
      assert.equal(await page.textContent('#toast'), 'Velkrin couldn’t start: second');
      await page.clock.runFor(2000);
      assert.equal(await page.isVisible('#toast'), true, 'still shown 4000 ms after the first');
      await page.clock.runFor(700);
      assert.equal(await page.isVisible('#toast'), false);
    });
  });

  test('announcing the same text twice is heard twice', async () => {
    await withPage({}, async (page) => {
      await waitReady(page);
      const seen = await page.evaluate(async () => {
        const { announce } = await import('./assets/a11y.js');
        const region = document.getElementById('a11y-status');
        const alert = document.getElementById('a11y-alert');
        const texts = [];
        new MutationObserver(() => texts.push(region.textContent)).observe(region, { childList: true, characterData: true, subtree: true });
        announce('Ann: Connected');
        await new Promise((r) => setTimeout(r, 120));
        announce('Ann: Connected');
        await new Promise((r) => setTimeout(r, 120));
        announce('');
        announce('Ann failed', { assertive: true });
        await new Promise((r) => setTimeout(r, 120));
        return { texts, region: region.textContent, alert: alert.textContent };
      });
      assert.deepEqual(seen.texts, ['Ann: Connected', '', 'Ann: Connected']);
      assert.equal(seen.region, 'Ann: Connected', 'an empty text is not announced');
      assert.equal(seen.alert, 'Ann failed');
    });
  });

  test('patchHtml keeps identical markup and the focus across changes', async () => {
    await withPage({}, async (page) => {
      await waitReady(page);
      const result = await page.evaluate(async () => {
        const { patchHtml } = await import('./assets/dom.js');
        const box = document.createElement('div');
        document.body.append(box);
        const rows = (names) => names.map((n) => `<button id="r-${n}">${n}</button>`).join('');
        const keyed = (names) => names.map((n) => `<button data-key="${n}">${n}</button>`).join('');
        const out = {};
        out.first = patchHtml(box, rows(['a', 'b']));
        const node = box.firstChild;
        out.same = patchHtml(box, rows(['a', 'b']));
        out.kept = box.firstChild === node;
        box.append(document.createElement('i')); // changed behind its back
        out.afterOutside = patchHtml(box, rows(['a', 'b']));
        box.querySelector('#r-b').focus();
        patchHtml(box, rows(['c', 'a', 'b']));
        out.focusById = document.activeElement.id;
        out.newNode = document.activeElement !== node;
        patchHtml(box, keyed(['x', 'y']));
        box.querySelector('[data-key="y"]').focus();
        patchHtml(box, keyed(['y', 'z']));
        out.focusByData = document.activeElement.dataset.key;
        patchHtml(box, keyed(['z']));
        out.focusGone = document.activeElement === document.body;
        return out;
      });
      assert.deepEqual(result, {
        first: true, same: false, kept: true, afterOutside: true,
        focusById: 'r-b', newNode: true, focusByData: 'y', focusGone: true,
      });
    });
  });

  test('menus, navigation items and list boxes follow the keyboard rules', async () => {
    await withPage({ commands: { peers: [{ device_id: 'p', name: 'Ann', connected: true }] } }, async (page) => {
      await waitReady(page);
      const active = () => page.evaluate(() => document.activeElement.id || document.activeElement.dataset.nav || document.activeElement.textContent);
      // Down on the closed opener opens the menu and focuses its first item
      await page.focus('#hero-more');
      await page.keyboard.press('ArrowDown');
      await page.waitForFunction(() => document.activeElement.id === 'menu-open-received');
      assert.equal(await page.getAttribute('#hero-more', 'aria-expanded'), 'true');
      await page.keyboard.press('ArrowDown');
      assert.equal(await active(), 'devices');
      await page.keyboard.press('ArrowDown'); // cyclic
      assert.equal(await active(), 'menu-open-received');
      await page.keyboard.press('End');
      assert.equal(await active(), 'devices');
      // Escape closes it and returns to the opener
      await page.keyboard.press('Escape');
      assert.equal(await page.isVisible('#hero-more-menu'), false);
      assert.equal(await active(), 'hero-more');
      assert.equal(await page.getAttribute('#hero-more', 'aria-expanded'), 'false');
      // a click opens it, a click outside closes it
      await page.click('#hero-more');
      assert.equal(await page.isVisible('#hero-more-menu'), true);
      await page.click('#drop-title');
      assert.equal(await page.isVisible('#hero-more-menu'), false);
      // Tab in an open menu closes it; focus moves on from the opener
      await page.focus('#hero-more');
      await page.keyboard.press('ArrowDown');
      await page.waitForFunction(() => document.activeElement.id === 'menu-open-received');
      await page.keyboard.press('Tab');
      assert.equal(await page.isVisible('#hero-more-menu'), false);
      assert.equal(await page.evaluate(() => document.getElementById('hero-more-menu').contains(document.activeElement)), false);
      // navigation items: Up, Down, Home, End
      await page.focus('.nav-item[data-nav="home"]');
      await page.keyboard.press('ArrowDown');
      assert.equal(await active(), 'history');
      await page.keyboard.press('ArrowUp');
      await page.keyboard.press('ArrowUp');
      assert.equal(await active(), 'settings');
      await page.keyboard.press('Home');
      assert.equal(await active(), 'home');
      await page.keyboard.press('Control+End'); // with Ctrl: left alone
      assert.equal(await active(), 'home');
      // a list box keeps one tab stop, redone when its content changes
      const stops = await page.evaluate(async () => {
        const box = document.createElement('div');
        box.setAttribute('role', 'listbox');
        box.innerHTML = '<div role="option" id="o1">1</div><div role="option" id="o2">2</div><div role="option" id="o3">3</div>';
        document.getElementById('view-home').append(box);
        await new Promise((r) => setTimeout(r, 0));
        const first = [...box.children].map((o) => o.tabIndex);
        box.innerHTML = '<div role="option" id="o1">1</div><div role="option" id="o2" aria-selected="true">2</div>';
        await new Promise((r) => setTimeout(r, 0));
        return [first, [...box.children].map((o) => o.tabIndex)];
      });
      assert.deepEqual(stops, [[0, -1, -1], [-1, 0]]);
      await page.focus('#o2');
      await page.keyboard.press('ArrowDown');
      assert.equal(await active(), 'o1');
    });
  });
});
