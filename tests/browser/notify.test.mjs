// The notifications view against the stand-in transport: search, hidden
// previews, actions, muting, the badge, onboarding by status, and switches
// that wait for the saved settings.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { calls, useBrowser, waitReady } from './harness.mjs';

const withPage = useBrowser();

const emit = (page, name, payload) => page.evaluate(([n, p]) => globalThis.__velkrinFake.emit(n, p), [name, payload]);
const commandsCalled = async (page, name) => (await calls(page)).filter((c) => c.command === name);

const row = (uid, fields) => ({
  uid,
  app_id: 'com.apple.MobileSMS',
  app_name: 'Messages',
  category: 'social',
  title: '',
  subtitle: '',
  message: '',
  date: '',
  positive: null,
  negative: null,
  hidden: false,
  ...fields,
});

const STATE = {
  status: 'connected',
  device: 'Ann’s iPhone',
  settings: { enabled: true, toasts: true, hide_previews: false, muted_apps: ['com.mail'] },
  groups: [
    {
      app_id: 'com.apple.MobileSMS',
      app_name: 'Messages',
      muted: false,
      rows: [
        row(1, { title: 'Bob', subtitle: 'Dinner Plans', message: 'at eight', negative: 'Clear', positive: 'Reply' }),
        row(2, { title: 'Carol', message: 'hello' }),
      ],
    },
    { app_id: 'com.mail', app_name: 'Mail', muted: true, rows: [row(3, { hidden: true, app_id: 'com.mail', app_name: 'Mail' })] },
  ],
  apps: [],
};

const rowTitles = (page) =>
  page.$$eval('#notify-groups li.row .vk-windows-body-strong', (l) => l.map((x) => x.textContent));

describe('notifications view', () => {
  test('search, hidden previews, actions, muting and the badge', async () => {
    await withPage({ commands: { notifications: STATE, notification_action: true, mute_app: null, set_notify_settings: null } }, async (page) => {
      await waitReady(page);
      await page.click('.nav-item[data-nav="notifications"]');
      await page.waitForFunction(() => document.querySelectorAll('#notify-groups li.row').length === 3);
      assert.equal(await page.$eval('#notify-badge', (b) => b.textContent), '3');
      assert.equal(await page.$eval('#notify-onboarding', (c) => c.hidden), true);
      assert.deepEqual(await rowTitles(page), ['Bob', 'Carol', 'Preview hidden']);

      // A lower-case word finds a capitalised subtitle; a hidden row matches on its app only.
      await page.fill('#notify-search', 'dinner');
      assert.deepEqual(await rowTitles(page), ['Bob']);
      await page.fill('#notify-search', 'mail');
      assert.deepEqual(await rowTitles(page), ['Preview hidden']);
      await page.fill('#notify-search', 'zzz');
      assert.equal(await page.$eval('#notify-empty', (c) => c.hidden), false);
      await page.press('#notify-search', 'Escape');
      assert.equal((await rowTitles(page)).length, 3);
      assert.equal(await page.$eval('#notify-badge', (b) => b.textContent), '3');

      await page.click('#notify-groups li.row[data-uid="1"] button[data-positive="0"]');
      await page.click('#notify-groups [data-mute="com.mail"]');
      await page.click('#notify-hide');
      assert.deepEqual((await commandsCalled(page, 'notification_action')).map((c) => c.args), [{ uid: 1, positive: false }]);
      assert.deepEqual((await commandsCalled(page, 'mute_app')).map((c) => c.args), [{ appId: 'com.mail', muted: false }]);
      // The whole record, saved muted apps included.
      assert.deepEqual((await commandsCalled(page, 'set_notify_settings')).map((c) => c.args), [
        { settings: { enabled: true, toasts: true, hide_previews: true, muted_apps: ['com.mail'] } },
      ]);

      // Without a negative action anywhere, clear all is disabled.
      await emit(page, 'velkrin://notifications', { ...STATE, groups: [STATE.groups[0]].map((g) => ({ ...g, rows: [g.rows[1]] })) });
      assert.equal(await page.$eval('#notify-clear', (b) => b.disabled), true);
      assert.equal(await page.$eval('#notify-badge', (b) => b.textContent), '1');
    });
  });

  test('onboarding follows the status; a switch before the first read sends nothing', async () => {
    await withPage({ commands: { set_notify_settings: null, retry_notifications: false, notifications: { $error: 'not yet' } } }, async (page) => {
      await waitReady(page);
      await page.click('.nav-item[data-nav="notifications"]');
      assert.equal(await page.$eval('#notify-onboarding', (c) => c.hidden), false);
      assert.equal(await page.$eval('#notify-onboarding [aria-current="step"] .ob-mark', (m) => m.textContent), '1');
      await page.click('#notify-toasts');
      assert.deepEqual(await commandsCalled(page, 'set_notify_settings'), []);
      assert.equal(await page.$eval('#notify-toasts', (s) => s.checked), true);  // back to the shown state

      await emit(page, 'velkrin://notifications', { ...STATE, status: 'needs_permission', device: 'iPhone', groups: [] });
      assert.equal(await page.$eval('#notify-onboarding [aria-current="step"] .ob-mark', (m) => m.textContent), '2');
      assert.match(await page.$eval('#notify-onboarding', (c) => c.textContent), /DESKTOP-1/);
      await page.click('#notify-onboarding [data-ob="retry"]');
      assert.equal((await commandsCalled(page, 'retry_notifications')).length, 1);
    });
  });

  test('row times follow the chosen language, not the browser\'s', async () => {
    const groups = [{ ...STATE.groups[0], rows: [row(1, { title: 'Bob', message: 'hi', date: '20250301T093000' })] }];
    await withPage(
      { commands: { ui_env: { languages: ['en-US'], language: 'de' }, notifications: { ...STATE, groups } } },
      async (page) => {
        await waitReady(page);
        await page.click('.nav-item[data-nav="notifications"]');
        await page.waitForFunction(() => document.querySelectorAll('#notify-groups li.row').length === 1);
        assert.equal(await page.$eval('#notify-groups .row-time', (t) => t.textContent), '1. März');
      },
    );
  });
});
