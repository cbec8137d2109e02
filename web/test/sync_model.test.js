import assert from 'node:assert/strict';
import { mock, test } from 'node:test';

import {
  NoteSaver,
  SAVE_DELAY_MS,
  checklistCount,
  clipGroups,
  clipMatches,
  displayTitle,
  editedSettings,
  linkHost,
  nextFilter,
  noteMatches,
  notePreview,
  passesFilter,
  relativeTime,
  sameHeads,
  splitList,
} from '../assets/sync_model.js';

test('clip search, chips and the chip toggle', () => {
  const photo = { kind: 'image', text: '', src: "Anna's iPhone", pinned: true };
  const link = { kind: 'link', text: 'https://Example.com/x', src: 'Desk' };
  assert.equal(clipMatches(photo, "  anna's "), true, 'a device name matches what came from it');
  assert.equal(clipMatches(link, 'EXAMPLE'), true);
  assert.equal(clipMatches(link, 'anna'), false);
  assert.equal(clipMatches({ text: 'x', title: 'Meeting notes' }, 'meeting'), true);
  assert.equal(clipMatches(link, '   '), true);
  assert.deepEqual(
    ['all', 'text', 'links', 'images', 'pinned'].map((f) => [passesFilter(photo, f), passesFilter(link, f)]),
    [[true, true], [false, false], [false, true], [true, false], [true, false]],
  );
  assert.equal(nextFilter('all', 'links'), 'links');
  assert.equal(nextFilter('links', 'links'), 'all', 'links clicked twice returns to all');
  assert.equal(nextFilter('all', 'all'), 'all');
  assert.equal(nextFilter('links', 'pinned'), 'pinned');
});

test('clip groups by local day with pinned items first whatever their date', () => {
  const now = new Date(2026, 2, 10, 9, 0).getTime();
  const at = (d, h) => new Date(2026, 2, d, h, 0).getTime();
  const items = [
    { id: 'p', pinned: true, used: at(1, 1) },
    { id: 't1', used: at(10, 8) },
    { id: 't0', used: at(10, 0) },
    { id: 'y', used: at(9, 23) },
    { id: 'y0', used: at(9, 0) },
    { id: 'e', used: at(8, 23) },
  ];
  assert.deepEqual(
    clipGroups(items, now).map((g) => [g.key, g.items.map((i) => i.id)]),
    [
      ['pinned', ['p']],
      ['today', ['t1', 't0']],
      ['yesterday', ['y', 'y0']],
      ['earlier', ['e']],
    ],
  );
  assert.deepEqual(clipGroups([{ id: 'x', used: at(10, 1) }], now).map((g) => g.key), ['today']);
});

test('relative times, link hosts and comma lists', () => {
  const now = 10_000_000_000;
  const cases = [
    [now - 44_000, ['rel.justNow', {}]],
    [now - 45_000, ['rel.min', { n: 1 }]],
    [now - 59 * 60_000, ['rel.min', { n: 59 }]],
    [now - 3_600_000, ['rel.h', { n: 1 }]],
    [now - 23 * 3_600_000, ['rel.h', { n: 23 }]],
    [now - 86_400_000, ['rel.d', { n: 1 }]],
    [now - 7 * 86_400_000, null],
    [now + 5000, ['rel.justNow', {}]],
  ];
  for (const [ms, want] of cases) assert.deepEqual(relativeTime(ms, now), want, String(now - ms));
  assert.equal(linkHost('https://docs.example.com/a?b'), 'docs.example.com');
  assert.equal(linkHost('not a link'), 'not a link');
  assert.deepEqual(splitList(' a, b ,, c ,'), ['a', 'b', 'c']);
  assert.deepEqual(splitList('t1,t2,t3,t4,t5,t6,t7,t8,t9').slice(0, 8).length, 8);
});

test('what a note row shows: title, preview and checklist count', () => {
  const body = '# Groceries\n- [ ] **milk**\n- [x] `eggs`\n  - [X] bread\n```\ncode\n```\n> quote\n* star';
  assert.equal(displayTitle({ title: '  ', body }), 'Groceries');
  assert.equal(notePreview({ title: '', body }), 'milk · eggs · bread');
  assert.equal(notePreview({ title: 'Shop', body }), 'Groceries · milk · eggs');
  assert.equal(displayTitle({ title: ' Shop ', body }), 'Shop');
  assert.equal(displayTitle({ title: '', body: '\n   \n' }), '');
  assert.deepEqual(checklistCount(body), { done: 2, total: 3 });
  assert.deepEqual(checklistCount('- [ ]x\n-[ ] y'), { done: 0, total: 0 });
  assert.equal(noteMatches({ title: 'a', body: 'b', tags: ['Work'] }, 'work'), true);
  assert.equal(noteMatches({ title: 'a', body: 'b', tags: [] }, 'c'), false);
});

test('heads compare as sets of three-element stamps', () => {
  const a = [1, 0, 'PC'];
  const b = [2, 3, 'PHONE'];
  assert.equal(sameHeads([a, b], [[...b], [...a]]), true);
  assert.equal(sameHeads([a], [a, b]), false);
  assert.equal(sameHeads([a], [[1, 0, 'pc']]), false);
  assert.equal(sameHeads([], []), true);
  assert.equal(sameHeads(null, []), false);
});

test('the settings card replaces its fields and passes the others back', () => {
  const current = { record_pc_copies: false, ignore_private: true, exclude_apps: [], max_items: 900, max_days: 30, image_cap_mib: 7, history_hotkey: false };
  const next = editedSettings(current, { record: true, ignorePrivate: false, hotkey: true, apps: ' a.exe ,, B.EXE ', days: '90' });
  assert.deepEqual(next, { ...current, record_pc_copies: true, ignore_private: false, history_hotkey: true, exclude_apps: ['a.exe', 'B.EXE'], max_days: 90 });
  assert.equal(editedSettings(current, { days: 'x' }).max_days, 30);
});

// A saver with a program that answers each save with a new head after a
// delay the test controls.
function rig() {
  const calls = [];
  const pending = [];
  let counter = 0;
  const invoke = (command, args) => {
    calls.push([command, structuredClone(args)]);
    if (command !== 'note_save_body') return Promise.resolve(null);
    return new Promise((resolve) => pending.push(() => resolve([[1000 + ++counter, 0, 'PC']])));
  };
  const saver = new NoteSaver({ invoke, onError: (e) => calls.push(['error', String(e)]) });
  const editor = { title: 'T', body: 'base' };
  saver.read = () => ({ ...editor });
  saver.open({ id: 'n1', title: 'T', body: 'base', heads: [[1, 0, 'PHONE']] });
  return { calls, pending, saver, editor, bodySaves: () => calls.filter((c) => c[0] === 'note_save_body') };
}

const settle = () => new Promise((r) => setImmediate(r));

test('typing saves once, 600 ms after the last key, with the editor heads', async (t) => {
  mock.timers.enable({ apis: ['setTimeout'] });
  t.after(() => mock.timers.reset());
  const { saver, editor, pending, bodySaves } = rig();
  for (let i = 0; i < 20; i++) {
    editor.body += String(i % 10);
    saver.input();
    mock.timers.tick(SAVE_DELAY_MS - 1);
  }
  assert.equal(bodySaves().length, 0, 'typing continuously never saves');
  mock.timers.tick(1);
  await settle();
  assert.deepEqual(bodySaves(), [['note_save_body', { id: 'n1', body: editor.body, heads: [[1, 0, 'PHONE']] }]]);
  mock.timers.tick(10 * SAVE_DELAY_MS);
  assert.equal(bodySaves().length, 1, 'once');

  // The next save waits for the answer of the first and starts from its heads.
  editor.body += '!';
  saver.input();
  mock.timers.tick(SAVE_DELAY_MS);
  await settle();
  assert.equal(bodySaves().length, 1, 'saves reach the program one at a time');
  assert.equal(saver.inFlight, 2);
  pending.shift()();
  await settle();
  await settle();
  assert.deepEqual(bodySaves()[1][1].heads, [[1001, 0, 'PC']]);
  pending.shift()();
  await saver.chain;
  assert.equal(saver.inFlight, 0);
  assert.deepEqual(saver.heads, [[1002, 0, 'PC']]);
});

test('a title edit is set on its own; an unchanged body is not sent', async (t) => {
  mock.timers.enable({ apis: ['setTimeout'] });
  t.after(() => mock.timers.reset());
  const { saver, editor, calls, bodySaves } = rig();
  editor.title = 'New title';
  saver.input();
  mock.timers.tick(SAVE_DELAY_MS);
  assert.deepEqual(calls, [['note_set', { id: 'n1', field: 'title', value: 'New title' }]]);
  assert.equal(bodySaves().length, 0);
  saver.flush();
  assert.equal(calls.length, 1, 'nothing left to send');
});

test('a save queued for a note that was left carries that note heads', async () => {
  const { saver, editor, pending, bodySaves } = rig();
  editor.body = 'edited n1';
  saver.open({ id: 'n2', title: '', body: 'other', heads: [[5, 0, 'PC']] }); // opening forces the save
  await settle();
  assert.deepEqual(bodySaves()[0][1], { id: 'n1', body: 'edited n1', heads: [[1, 0, 'PHONE']] });
  pending.shift()();
  await saver.chain;
  assert.deepEqual(saver.heads, [[5, 0, 'PC']], 'the open note keeps its own heads');
  assert.deepEqual(saver.headsOf.get('n1'), [[1001, 0, 'PC']]);
});

test('a failed save is reported and the chain goes on', async () => {
  const calls = [];
  let fail = true;
  const saver = new NoteSaver({
    invoke: async (command, args) => {
      calls.push([command, args.heads]);
      if (fail) {
        fail = false;
        throw 'That note was deleted';
      }
      return [[9, 0, 'PC']];
    },
    onError: (e) => calls.push(['error', e]),
  });
  saver.open({ id: 'n', title: '', body: '', heads: [[1, 0, 'PC']] });
  saver.saveBody('a');
  saver.saveBody('b');
  await saver.chain;
  assert.deepEqual(calls, [
    ['note_save_body', [[1, 0, 'PC']]],
    ['error', 'That note was deleted'],
    ['note_save_body', [[1, 0, 'PC']]],
  ]);
  assert.equal(saver.inFlight, 0);
});
