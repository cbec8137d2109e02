// The home view's open-on-PC notice and editing list, and the notices of
// damaged or missing files, against the stand-in transport.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { CLOCK_NOW, calls, defaultCommands, useBrowser, waitReady } from './harness.mjs';

const withPage = useBrowser();

const emitTag = (page, payload) => page.evaluate((p) => globalThis.__velkrinFake.emit('velkrin://event', p), payload);
const called = async (page, name) => (await calls(page)).filter((c) => c.command === name);
const notice = (page) =>
  page.$eval('#open-notice', (n) => ({
    hidden: n.hidden,
    text: n.querySelector('.notice-text')?.textContent ?? '',
    tone: n.dataset.tone,
    open: !!n.querySelector('[data-open-action="open"]'),
  }));
const request = (fields) => ({ ev: 'open_request', id: 'o1', peer_id: 'P', peer: 'Ann', kind: 'url', target: 'https://x.test/', via: 'session', ...fields });

describe('open-on-PC notice', () => {
  test('asked stays with Open, which opens the remembered request; the others go after 6 s', async () => {
    await withPage({ clock: true, commands: { open_pending: null, dismiss_open: null } }, async (page) => {
      await waitReady(page);
      await emitTag(page, request({ result: 'asked', target: 'HTTPS://user:pw@Example.COM:8443/a?b#c' }));
      await page.waitForFunction(() => !document.getElementById('open-notice').hidden);
      assert.deepEqual(await notice(page), { hidden: false, text: 'Ann wants to open a link to example.com', tone: 'ok', open: true });
      await page.clock.runFor(10_000);
      assert.equal((await notice(page)).hidden, false, 'a question stays');
      await page.click('#open-notice [data-open-action="open"]');
      assert.equal((await notice(page)).hidden, true);
      await page.waitForFunction(() => globalThis.__velkrinFake.calls.some((c) => c.command === 'open_pending'));
      assert.deepEqual((await called(page, 'open_pending')).map((c) => c.args), [{ id: 'o1' }]);

      const cases = [
        [{ result: 'opened', kind: 'file', target: 'report.pdf', peer: '' }, 'Opened report.pdf from Your iPhone', 'ok'],
        [{ result: 'blocked', kind: 'file', target: 'setup.exe' }, 'setup.exe is a program, so it wasn’t opened', 'warn'],
        [{ result: 'failed', target: 'http://[FE80::1]:80/x' }, 'Couldn’t open the link to [fe80::1]', 'warn'],
        [{ result: 'denied' }, 'Opening from iPhone is turned off', 'warn'],
      ];
      for (const [fields, text, tone] of cases) {
        await emitTag(page, request({ id: 'o2', ...fields }));
        await page.waitForFunction((t) => document.querySelector('#open-notice .notice-text')?.textContent === t, text);
        assert.deepEqual(await notice(page), { hidden: false, text, tone, open: false });
        await page.clock.runFor(6_100);
        assert.equal((await notice(page)).hidden, true, text);
      }
      // A result the view does not know shows nothing; closing a notice
      // without a question asks the host nothing.
      await emitTag(page, request({ result: 'other' }));
      await emitTag(page, request({ result: 'opened' }));
      await page.waitForFunction(() => !document.getElementById('open-notice').hidden);
      await page.click('#open-notice [data-open-action="close"]');
      assert.equal((await notice(page)).hidden, true);
      assert.equal((await called(page, 'dismiss_open')).length, 0);
    });
  });
});

describe('editing list', () => {
  const now = CLOCK_NOW;
  const session = (id, fields) => ({
    id,
    name: `${id}.docx`,
    path: `C:\\Edit\\${id}.docx`,
    peer_id: 'P',
    peer: 'Ann',
    app: 'Word',
    opened_ms: now - 5 * 60_000,
    saved_ms: null,
    synced_ms: null,
    state: 'opened',
    missing: false,
    ...fields,
  });

  test('rows by status, the tag replaces the list, stop asks first and reads the list again', async () => {
    const sessions = [
      session('a', {}),
      session('b', { state: 'waiting', saved_ms: now - 2 * 3_600_000 }),
      session('c', { state: 'saved', saved_ms: now - 10_000, synced_ms: now - 5_000, peer: null, app: '' }),
      session('d', { missing: true, state: 'sending' }),
    ];
    await withPage({ clock: true, commands: { edits: sessions, stop_edit: { stopped: true } } }, async (page) => {
      await waitReady(page);
      assert.equal(await page.$eval('#editing-card', (c) => c.hidden), false);
      const rows = await page.$$eval('#editing-list li.row', (l) =>
        l.map((r) => [
          r.querySelector('.row-title').textContent,
          r.querySelector('.row-title').title,
          r.querySelector('.row-sub').textContent,
          r.querySelector('.row-status').dataset.tone,
          r.querySelector('.row-status span').textContent,
        ]),
      );
      assert.deepEqual(rows, [
        ['a.docx', 'C:\\Edit\\a.docx', 'Word · from Ann', 'ok', 'Opened 5 minutes ago'],
        ['b.docx', 'C:\\Edit\\b.docx', 'Word · from Ann', 'wait', 'Saved 2 hours ago · waiting for the iPhone'],
        ['c.docx', 'C:\\Edit\\c.docx', 'from iPhone', 'ok', 'Saved just now · on the iPhone'],
        ['d.docx', 'C:\\Edit\\d.docx', 'Word · from Ann', 'warn', 'File missing'],
      ]);

      const before = (await called(page, 'edits')).length;
      let asked = '';
      page.once('dialog', (d) => {
        asked = d.message();
        d.dismiss();
      });
      await page.click('#editing-list li[data-edit="c"] [data-edit-action="stop"]');
      assert.equal(asked, 'Stop editing c.docx? Changes you save from now on won’t go back to your iPhone.');
      assert.equal((await called(page, 'stop_edit')).length, 0);
      page.once('dialog', (d) => d.accept());
      await page.click('#editing-list li[data-edit="a"] [data-edit-action="stop"]');
      await page.waitForFunction((n) => globalThis.__velkrinFake.calls.filter((c) => c.command === 'edits').length > n, before);
      assert.deepEqual((await called(page, 'stop_edit')).map((c) => c.args), [{ id: 'a' }]);

      await emitTag(page, { ev: 'edits', sessions: [] });
      await page.waitForFunction(() => document.getElementById('editing-card').hidden);
    });
  });
});

describe('hero actions', () => {
  test('wrapping actions show their icons only, and get their labels back when there is room', async () => {
    const phone = { device_id: 'P', name: 'Ann', connected: true, revoked: false, link: 'wifi', last_seen_ms: 0 };
    await withPage({ commands: { peers: [phone] } }, async (page) => {
      await waitReady(page);
      await page.waitForFunction(() => !document.getElementById('hero').hidden);
      const compact = () => page.$eval('#hero-actions', (r) => r.classList.contains('compact'));
      const lines = () =>
        page.$$eval('#hero-actions > .button', (l) => new Set(l.map((b) => b.offsetTop)).size);
      await page.setViewportSize({ width: 1280, height: 800 });
      await page.waitForFunction(() => !document.getElementById('hero-actions').classList.contains('compact'));
      assert.equal(await lines(), 1);
      await page.setViewportSize({ width: 420, height: 800 });
      await page.waitForFunction(() => document.getElementById('hero-actions').classList.contains('compact'));
      assert.equal(await compact(), true);
      await page.setViewportSize({ width: 1280, height: 800 });
      await page.waitForFunction(() => !document.getElementById('hero-actions').classList.contains('compact'));
    });
  });
});

describe('damaged and missing files', () => {
  const fileNotices = (page) =>
    page.$eval('#file-notices', (box) => ({
      hidden: box.hidden,
      texts: [...box.querySelectorAll('.notice-text')].map((t) => t.textContent),
    }));
  const trust = { error: 'protocol error MalformedFrame: trust store: x', problem: 'trust_damaged', file: '/cfg/trusted.json', folder: '/cfg/trusted.json' };
  const trustText =
    'Velkrin couldn’t start The list of paired phones, “/cfg/trusted.json”, is damaged. Move it out of its folder and start Velkrin again, then pair your phones again.';
  const browseText = (aside) =>
    `The settings file “/cfg/browse-settings.json” was damaged, so its settings are back to their defaults. The damaged file was kept as “${aside}”.`;

  test('what ui_env names shows until closed; a closed notice does not come back', async () => {
    const env = {
      ...defaultCommands().ui_env,
      start_failure: trust,
      damaged_files: [{ file: '/cfg/browse-settings.json', aside: '/cfg/browse-settings.json.bad' }],
    };
    await withPage({ commands: { ui_env: env } }, async (page) => {
      await waitReady(page);
      assert.deepEqual(await fileNotices(page), { hidden: false, texts: [trustText, browseText('browse-settings.json.bad')] });
      await page.click('[data-file-notice^="settings:"] [data-file-notice-close]');
      assert.deepEqual(await fileNotices(page), { hidden: false, texts: [trustText] });
      await emitTag(page, { ev: 'settings_damaged', file: '/cfg/browse-settings.json', aside: '/cfg/browse-settings.json.bad' });
      await page.click('[data-file-notice^="start:"] [data-file-notice-close]');
      assert.deepEqual(await fileNotices(page), { hidden: true, texts: [] });
    });
  });

  test('a start failure naming a file adds its notice beside the toast; one that names none only toasts', async () => {
    await withPage({}, async (page) => {
      await waitReady(page);
      assert.equal((await fileNotices(page)).hidden, true);
      const serverError = (p) => page.evaluate((x) => globalThis.__velkrinFake.emit('velkrin://server-error', x), p);
      await serverError({ error: 'i/o: Address already in use', problem: null, file: null, folder: null });
      await page.waitForFunction(() => !document.getElementById('toast').hidden);
      assert.equal(await page.textContent('#toast'), 'Velkrin couldn’t start: i/o: Address already in use');
      await serverError('plain text');
      assert.equal((await fileNotices(page)).hidden, true);
      await serverError({ ...trust, problem: 'protect_key_missing', file: '/p/protect.key', folder: '/cfg/keys' });
      await page.waitForFunction(() => !document.getElementById('file-notices').hidden);
      assert.deepEqual((await fileNotices(page)).texts, [
        'Velkrin couldn’t start The protection key “/p/protect.key” is missing, so the keys in “/cfg/keys” can’t be opened. Put it back if you have a copy; otherwise move “/cfg/keys” somewhere else, start Velkrin again and pair your phones again.',
      ]);
      assert.equal(await page.textContent('#toast'), `Velkrin couldn’t start: ${trust.error}`);
      // Found later: shown once, however often it is told.
      const damaged = { ev: 'settings_damaged', file: '/cfg/browse-settings.json', aside: null };
      await emitTag(page, damaged);
      await emitTag(page, damaged);
      await page.waitForFunction(() => document.querySelectorAll('#file-notices .file-notice').length === 2);
      assert.equal((await fileNotices(page)).texts[1], browseText('browse-settings.json'));
    });
  });
});
