// The general switches, the update card and the report-a-problem row against
// the real program, the update offered by the scripted test phone.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { before, describe, test } from 'node:test';

import { invoke, PATIENCE, useProgramPage, VELKRIN_UPDATE_TEST, WITH_PROGRAM } from './program.mjs';

const card = (page) =>
  page.$eval('#update-card', (c) => ({
    hidden: c.hidden,
    title: document.getElementById('update-title').textContent,
    body: document.getElementById('update-body').textContent,
    button: document.getElementById('update-action').hidden ? null : document.getElementById('update-action').textContent,
    later: !document.getElementById('update-later').hidden,
    progress: document.getElementById('update-progress').hidden ? null : document.getElementById('update-progress').value,
  }));

const waitCard = (page, title) =>
  page.waitForFunction(
    (t) => !document.getElementById('update-card').hidden && document.getElementById('update-title').textContent === t,
    title,
    { timeout: 60_000 },
  );

const switches = (page) =>
  page.$$eval('input[data-setting]', (list) => Object.fromEntries(list.map((s) => [s.id, s.checked])));

describe('settings, update and report with the real program', WITH_PROGRAM, () => {
  const run = useProgramPage('velkrin-settings-', {
    timeout: PATIENCE,
    consoleErrors: false,
    binary: VELKRIN_UPDATE_TEST,
  });
  const { problems } = run;
  let page;
  let place;

  const ready = async () => {
    await page.waitForFunction(() => document.documentElement.dataset.ready === '1', null, { timeout: PATIENCE });
  };

  before(() => {
    ({ page, place } = run);
  });

  test('switches show the stored settings everywhere, survive a reload, and a refused one flips back', async () => {
    await page.click('.nav-item[data-nav="settings"]');
    const before = await switches(page);
    assert.deepEqual(before, {
      'home-autocopy': true,
      'setting-autostart': false,
      'setting-autosend': false,
      'setting-autocopy': true,
      'setting-open-links': true,
    });

    await page.click('#setting-autosend');
    await page.click('#setting-open-links');
    await page.waitForFunction(async () => {
      const s = await (await import('/assets/bridge.js')).invoke('settings');
      return s.clipboard_watch === true && s.open_links_auto === false;
    });
    // Auto-copy from the home card: the settings view's switch follows.
    await page.click('.nav-item[data-nav="home"]');
    await page.click('#home-autocopy');
    await page.waitForFunction(() => document.getElementById('setting-autocopy').checked === false);
    assert.equal((await invoke(page, 'settings')).clipboard_autocopy, false);

    await page.reload();
    await ready();
    assert.deepEqual(await switches(page), {
      'home-autocopy': false,
      'setting-autostart': false,
      'setting-autosend': true,
      'setting-autocopy': false,
      'setting-open-links': false,
    });

    // This system cannot start the program with the session: the switch is
    // off and disabled, with the reason in plain words; asked anyway, the
    // program answers the same words, not the shell's own.
    await page.click('.nav-item[data-nav="settings"]');
    const reason = 'Velkrin can’t start with your PC on this system.';
    assert.deepEqual(
      await page.$eval('#setting-autostart', (s) => ({
        checked: s.checked,
        disabled: s.disabled,
        why: document.getElementById(s.getAttribute('aria-describedby'))?.textContent,
      })),
      { checked: false, disabled: true, why: reason },
    );
    assert.equal((await invoke(page, 'settings')).autostart_available, false);
    await assert.rejects(invoke(page, 'set_autostart', { enabled: true }), (e) => String(e.message ?? e).includes(reason));
    assert.equal((await invoke(page, 'settings')).autostart, false);
  });

  test('a folder chooser this system lacks is not offered, and the command answers in plain words', async () => {
    const words = 'Velkrin can’t open a file chooser on this system.';
    await page.click('.nav-item[data-nav="settings"]');
    assert.deepEqual(
      await page.$eval('#share-add', (b) => ({ disabled: b.disabled, why: document.getElementById('share-add-reason')?.textContent })),
      { disabled: true, why: words },
    );
    await assert.rejects(invoke(page, 'share_pick'), (e) => String(e.message ?? e).includes(words));
  });

  test('the report row saves a report, names it and shows it', async () => {
    await page.click('.nav-item[data-nav="settings"]');
    await page.click('#report-button');
    await page.waitForFunction(() => !document.getElementById('report-show').hidden);
    const status = await page.$eval('#report-status', (s) => s.textContent);
    const m = /^Saved (\S+\.zip)$/.exec(status);
    assert.ok(m, status);
    assert.equal(await page.evaluate(() => document.activeElement?.id), 'report-show');
    const reports = path.join(place.root, 'data', 'app.velkrin.companion', 'reports');
    assert.deepEqual([...readFileSync(path.join(reports, m[1])).subarray(0, 4)], [0x50, 0x4b, 0x03, 0x04]);
    // The named file is one the program takes as its report.
    assert.equal(await invoke(page, 'reveal_report', { path: path.join(reports, m[1]) }), null);
    await page.click('#report-show');
  });

  test('the update card follows an offer from the phone through its states', async () => {
    await page.click('.nav-item[data-nav="home"]');
    assert.equal((await card(page)).hidden, true);
    const phone = await run.pairingPhone('update_phone.py', [place.root]);
    assert.deepEqual(await phone.next(), { ready: true });
    // Pairing took the page to its own view; the card is on the home view.
    // The offer goes over the phone's second session, once the program has it.
    await page.waitForFunction(async () => {
      const peers = await (await import('/assets/bridge.js')).invoke('peers');
      return peers.length === 1 && peers[0].connected === true;
    });
    await page.click('.nav-item[data-nav="home"]');
    // Every update tag the page gets, to know that one has come.
    await page.evaluate(async () => {
      globalThis.__updates = [];
      await (await import('/assets/bridge.js')).listen('velkrin://event', ({ payload }) => {
        if (payload?.ev === 'update') globalThis.__updates.push(payload);
      });
    });

    await phone.send('offer 1.4.0');
    await waitCard(page, 'Update available');
    assert.deepEqual(await card(page), {
      hidden: false,
      title: 'Update available',
      body: 'Velkrin 1.4.0 can be downloaded from Test phone.',
      button: 'Download',
      later: true,
      progress: null,
    });

    // Later: the same version stays hidden after further tags, a newer one shows.
    await page.click('#update-later');
    assert.equal((await card(page)).hidden, true);
    await page.evaluate(() => {
      globalThis.__updates.length = 0;
    });
    await phone.send('offer 1.4.0');
    await page.waitForFunction(() => globalThis.__updates.some((u) => u.state === 'available' && u.version === '1.4.0'));
    // The page's own handler ran in the same task as the listener above.
    assert.equal((await card(page)).hidden, true);
    await phone.send('offer 1.5.0');
    await waitCard(page, 'Update available');
    assert.equal((await card(page)).body, 'Velkrin 1.5.0 can be downloaded from Test phone.');

    // Download: part of it, then the phone goes away.
    await page.click('#update-action');
    // A slow phone, so that the program reports its progress on the way.
    await phone.send('serve 1048576 0.3');
    await page.waitForFunction(() => Number(document.getElementById('update-progress').value) > 0 && !document.getElementById('update-progress').hidden);
    const downloading = await card(page);
    assert.equal(downloading.title, 'Update available');
    assert.match(downloading.body, /^Downloading… \S+ of 2(\.0)? MB$/);
    assert.ok(downloading.progress > 0 && downloading.progress < 100, String(downloading.progress));
    assert.equal(downloading.button, null);
    assert.equal(downloading.later, false);

    // The phone leaves mid-way: the download fails with the offer gone, and a
    // failure without a version shows no card.
    await phone.send('drop');
    await page.waitForFunction(() => document.getElementById('update-card').hidden);
    const failed = await invoke(page, 'update_state');
    assert.equal(failed.state, 'failed');
    assert.equal(failed.version, null);

    // Back again: the download fetches the rest, and the card offers the restart.
    await phone.send('connect');
    await phone.send('offer 1.5.0');
    await waitCard(page, 'Update available');
    await page.click('#update-action');
    await phone.send('serve');
    await waitCard(page, 'Update ready');
    assert.deepEqual(await card(page), {
      hidden: false,
      title: 'Update ready',
      body: 'Velkrin 1.5.0 is downloaded and checked. Restart to install it.',
      button: 'Restart and update',
      later: false,
      progress: null,
    });
    // This system starts no installer: the failure is shown, the card stays.
    await page.click('#update-action');
    await page.waitForFunction(() => !document.getElementById('toast').hidden);
    assert.equal((await card(page)).title, 'Update ready');
    assert.deepEqual(problems, []);
  });
});
