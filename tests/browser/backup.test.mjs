// The photo-backup view against the stand-in program: coalesced reads on
// backup tags, the free-space line, phone rows and the settings controls.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { calls, useBrowser, waitReady } from './harness.mjs';

const withPage = useBrowser();

const emitTag = (page, payload) => page.evaluate((p) => globalThis.__velkrinFake.emit('velkrin://event', p), payload);
const emit = (page, name, payload) => page.evaluate(([n, p]) => globalThis.__velkrinFake.emit(n, p), [name, payload]);
const text = (page, sel) => page.$eval(sel, (el) => el.textContent);
const called = async (page, name) => (await calls(page)).filter((c) => c.command === name);

const SETTINGS = { enabled: true, folder: null, layout: 'year_month', naming: 'original', sidecars: false };
const STATE = {
  settings: SETTINGS,
  folder: 'd:\\Photos\\iPhone Backup',
  free: 1_500_000_000,
  phones: [
    { phone: 'Ann', folder: 'd:\\Photos\\iPhone Backup\\Ann', items: 3, bytes: 2000, last_ms: null, running: true, sent_this_run: 2 },
    { phone: 'Ben', folder: 'd:\\Photos\\iPhone Backup\\Ben', items: 1, bytes: 10, last_ms: null, running: false, sent_this_run: 0 },
  ],
};

describe('backup view', () => {
  test('three backup_item tags within a second cause one backup_state read', async () => {
    await withPage({ clock: true, commands: { backup_state: STATE } }, async (page) => {
      await waitReady(page);
      const before = (await called(page, 'backup_state')).length;
      for (let i = 0; i < 3; i++) {
        await emitTag(page, { ev: 'backup_item', peer_id: 'P', phone: 'Ann', path: `C:\\x\\${i}.jpg`, size: 1 });
        await page.clock.runFor(300);
      }
      await page.clock.runFor(1000);
      assert.equal((await called(page, 'backup_state')).length, before, 'no read before 2 s');
      await page.clock.runFor(1000);
      assert.equal((await called(page, 'backup_state')).length, before + 1);
      await page.clock.runFor(5000);
      assert.equal((await called(page, 'backup_state')).length, before + 1);
    });
  });

  test('shows the folder, the drive, the phones and sends changes merged into the settings', async () => {
    const changed = { ...STATE, settings: { ...SETTINGS, naming: 'date' } };
    await withPage({ commands: { backup_state: STATE, set_backup_settings: changed, open_backup_folder: null } }, async (page) => {
      await waitReady(page);
      await page.click('.nav-item[data-nav="backup"]');
      await page.waitForFunction(() => document.querySelectorAll('#backup-phones .backup-phone').length === 2);
      assert.equal(await text(page, '#backup-free'), '1.5 GB free on D:');
      assert.equal(await text(page, '#backup-folder'), 'd:\\Photos\\iPhone Backup');
      assert.equal(await text(page, '#backup-layout-hint'), '2026 › 11 › IMG_4182.HEIC');
      const lines = await page.$$eval('#backup-phones .backup-phone .vk-windows-caption:not(.backup-status)', (els) => els.map((e) => e.textContent));
      assert.deepEqual(lines, ['3 items · 2 KB · 2 new', '1 item · 10 B · not finished']);
      await page.click('#backup-phones [data-folder="d:\\\\Photos\\\\iPhone Backup\\\\Ben"]');
      await page.selectOption('#backup-naming', 'date');
      await page.waitForFunction(() => document.getElementById('backup-naming-hint').textContent.startsWith('Named by when'));
      assert.deepEqual((await called(page, 'open_backup_folder')).map((c) => c.args), [{ path: 'd:\\Photos\\iPhone Backup\\Ben' }]);
      assert.deepEqual((await called(page, 'set_backup_settings')).map((c) => c.args), [{ settings: { ...SETTINGS, naming: 'date' } }]);
      // A picked folder arrives as the new state.
      await emit(page, 'velkrin://backup', { ...STATE, folder: '/home/me/Pictures', free: null, phones: [] });
      assert.equal(await text(page, '#backup-free'), '');
      assert.match(await text(page, '#backup-phones'), /No backups yet/);
    });
  });
});
