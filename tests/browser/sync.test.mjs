// The notes and clipboard-history views against the real program: a note
// typed in the page is stored once the typing stops, the preview escapes
// what the body holds and ticks checklists, diverging versions show the
// conflict box, and the history settings reach the program.
import assert from 'node:assert/strict';
import { before, describe, test } from 'node:test';

import { useProgramPage, WITH_PROGRAM } from './program.mjs';

describe('notes and history with the real program', WITH_PROGRAM, () => {
  const run = useProgramPage('velkrin-sync-', { acceptDialogs: true });
  const { problems } = run;
  let page;

  // A command of the program, called from the page as the views call it.
  const call = (command, args = {}) =>
    page.evaluate(async ([c, a]) => (await import('/assets/bridge.js')).invoke(c, a), [command, args]);
  const notes = () => call('sync_notes');
  // Polls until the program's notes pass check (20 s at most).
  async function notesUntil(check) {
    const deadline = Date.now() + 20_000;
    for (;;) {
      const list = await notes();
      if (check(list)) return list;
      if (Date.now() > deadline) throw new Error(`notes never matched: ${JSON.stringify(list)}`);
      await new Promise((r) => setTimeout(r, 100));
    }
  }

  before(async () => {
    ({ page } = run);
    // The host runs once a note can be made.
    const deadline = Date.now() + 20_000;
    for (;;) {
      try {
        await call('sync_live');
        await call('note_delete', { id: 'probe' });
        break;
      } catch (e) {
        if (Date.now() > deadline) throw e;
        await new Promise((r) => setTimeout(r, 200));
      }
    }
  });

  test('a typed note is stored once typing stops, with the heads the editor holds', async () => {
    await page.click('.nav-item[data-nav="notes"]');
    await page.waitForSelector('#note-editor [data-note-action="new"]');
    assert.equal(await page.$eval('#notes-split', (s) => s.classList.contains('no-notes')), true);
    await page.click('#note-new');
    await page.waitForFunction(() => document.activeElement?.id === 'note-title');
    await page.keyboard.type('Groceries');
    await page.click('#note-body');
    await page.keyboard.type('- [ ] milk');
    await page.keyboard.press('Enter');
    await page.keyboard.type('eggs <img src=x onerror="window.hit=1">');
    // The title and the body are saved by two calls, which the program may
    // take in either order: wait for both.
    const list = await notesUntil((l) => l.length === 1 && l[0].body.includes('onerror') && l[0].title !== '');
    assert.equal(list[0].title, 'Groceries');
    assert.equal(list[0].body, '- [ ] milk\n- [ ] eggs <img src=x onerror="window.hit=1">', 'Enter continued the checklist');
    assert.equal(list[0].heads.length, 1);
    // The editor holds the heads the save answered: an unchanged save writes nothing.
    const again = await call('note_save_body', { id: list[0].id, body: list[0].body, heads: list[0].heads });
    assert.deepEqual(again, list[0].heads);
    assert.match(await page.$eval('#notes-list', (l) => l.textContent), /Groceries.*0\/2/s);
  });

  test('the preview escapes the body and a checklist click is saved', async () => {
    await page.click('[data-note-action="preview"]');
    await page.waitForSelector('#note-preview .md-check');
    assert.equal(await page.$$eval('#note-preview img', (i) => i.length), 0);
    assert.match(await page.$eval('#note-preview', (p) => p.textContent), /eggs <img src=x onerror=/);
    assert.equal(await page.evaluate(() => window.hit), undefined);
    await page.click('#note-preview [data-line="0"]');
    const list = await notesUntil((l) => l[0].body.startsWith('- [x] milk'));
    assert.equal(list[0].body, '- [x] milk\n- [ ] eggs <img src=x onerror="window.hit=1">');
    await page.click('[data-note-action="preview"]');
    await page.waitForSelector('#note-body');
  });

  test('diverging versions show the conflict box and keep both makes the other a note', async () => {
    const [note] = await notes();
    const base = note.heads;
    await call('note_save_body', { id: note.id, body: 'oat milk', heads: base });
    await call('note_save_body', { id: note.id, body: 'soy milk', heads: base });
    await page.waitForSelector('#note-editor .status-box');
    assert.match(await page.$eval('#note-editor .status-box', (b) => b.textContent), /Keep both/);
    await page.click('[data-note-action="keep-both"]');
    const list = await notesUntil((l) => l.length === 2);
    assert.deepEqual(list.map((n) => n.title).sort(), ['Groceries', 'Groceries (other version)']);
    await page.waitForFunction(() => !document.querySelector('#note-editor .status-box'));
    assert.match(await page.$eval('#notes-list', (l) => l.textContent), /Groceries \(other version\)/);
  });

  test('the history view starts empty and its settings reach the program', async () => {
    await page.click('.nav-item[data-nav="clipboard"]');
    await page.waitForSelector('#clip-list .empty-card');
    assert.equal(await page.$eval('#clip-chips', (c) => c.hidden), true);
    await page.click('#clip-hotkey');
    await page.selectOption('#clip-days', '7');
    await page.fill('#clip-apps', ' a.exe ,, b.exe ');
    await page.press('#clip-apps', 'Tab');
    const deadline = Date.now() + 20_000;
    let settings;
    for (;;) {
      settings = await call('sync_settings');
      if (settings.history_hotkey && settings.max_days === 7 && settings.exclude_apps.length === 2) break;
      if (Date.now() > deadline) break;
      await new Promise((r) => setTimeout(r, 100));
    }
    assert.equal(settings.history_hotkey, true);
    assert.equal(settings.max_days, 7);
    assert.deepEqual(settings.exclude_apps, ['a.exe', 'b.exe']);
    assert.equal(await page.$eval('#clip-apps', (f) => f.value), 'a.exe, b.exe');
  });

  test('nothing went wrong in the page', () => {
    assert.deepEqual(problems, []);
  });
});
