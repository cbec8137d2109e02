// The capture card, the capture toast, the print-job list and the capture
// settings against the stand-in transport: the line follows the newest
// capture, clears itself, and the print rows read as their states say.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { calls, useBrowser, waitReady } from './harness.mjs';

const withPage = useBrowser();

const emitTag = (page, payload) => page.evaluate((p) => globalThis.__velkrinFake.emit('velkrin://event', p), payload);
const emit = (page, name, payload) => page.evaluate(([n, p]) => globalThis.__velkrinFake.emit(n, p), [name, payload]);
const text = (page, sel) => page.$eval(sel, (el) => el.textContent);
const called = async (page, name) => (await calls(page)).filter((c) => c.command === name).map((c) => c.args);

const INSERT = { hotkey: false, destination: { mode: 'insert' }, original_photos: false, printing: true };
const capture = (fields) => ({
  ev: 'capture',
  id: 1,
  kind: 'photo',
  state: 'asking',
  peer: 'Ann',
  peer_id: 'P1',
  detail: null,
  path: null,
  mime: null,
  name: null,
  pages: null,
  wait_left_s: null,
  ...fields,
});
const job = (fields) => ({
  ev: 'print',
  job_id: 1,
  peer_id: 'P1',
  peer: 'Ann',
  name: 'Doc.pdf',
  printer: 'HP',
  copies: 1,
  state: 'queued',
  reason: null,
  detail: null,
  pages_done: null,
  pages_total: null,
  ...fields,
});
// A paired phone: without one the capture buttons are off.
const ANN = { device_id: 'P1', name: 'Ann', connected: true, revoked: false, paired_at_ms: 1, last_seen_ms: 1 };
const BASE = {
  peers: [ANN],
  capture_settings: INSERT,
  captures: [],
  print_jobs: [],
  capture_request: 7,
  capture_cancel: true,
  reveal_capture: null,
};

describe('capture card', () => {
  test('the line follows the newest capture, offers cancel and show, and clears itself', async () => {
    const captures = [capture({ id: 5, state: 'done' }), capture({ id: 4, state: 'asking' })];
    await withPage({ clock: true, commands: { ...BASE, captures } }, async (page) => {
      await waitReady(page);
      // The first active capture of the list.
      assert.equal(await text(page, '#capture-line .capture-text'), 'Asking Ann…');
      assert.equal(await page.$eval('#capture-photo', (b) => b.disabled), true);
      await page.click('#capture-line [data-capture-cancel]');
      assert.deepEqual(await called(page, 'capture_cancel'), [{ id: 4 }]);

      await emitTag(page, capture({ id: 8, kind: 'scan', state: 'shown', peer: null }));
      await emitTag(page, capture({ id: 7, state: 'declined' }));  // older: ignored
      await page.clock.runFor(10);
      assert.equal(await text(page, '#capture-line .capture-text'), 'Scan the document on your iPhone');

      await emitTag(page, capture({ id: 8, kind: 'scan', state: 'receiving', pages: 3 }));
      await page.clock.runFor(10);
      assert.equal(await text(page, '#capture-line .capture-text'), 'Receiving 3 pages…');
      assert.equal(await page.$$eval('#capture-line [data-capture-cancel]', (l) => l.length), 0);

      await emitTag(page, capture({ id: 8, kind: 'scan', state: 'done', name: 'Scan.pdf', path: 'C:\\P\\Scan.pdf' }));
      await page.clock.runFor(10);
      assert.equal(await text(page, '#capture-line .capture-text'), 'Scan added · Scan.pdf');
      assert.match(await page.$eval('#capture-line', (l) => l.className), /tone-ok/);
      assert.equal(await page.$eval('#capture-photo', (b) => b.disabled), false);
      await page.click('#capture-line [data-capture-reveal]');
      assert.deepEqual(await called(page, 'reveal_capture'), [{ path: 'C:\\P\\Scan.pdf' }]);

      await page.clock.runFor(7900);
      assert.equal(await page.$eval('#capture-line', (l) => l.hidden), false);
      await page.clock.runFor(200);
      assert.equal(await page.$eval('#capture-line', (l) => l.hidden), true);

      // Other final states stay 15 s.
      await emitTag(page, capture({ id: 9, state: 'timeout' }));
      await page.clock.runFor(14_000);
      assert.equal(await text(page, '#capture-line .capture-text'), 'Your iPhone didn’t answer in time');
      await page.clock.runFor(1_100);
      assert.equal(await page.$eval('#capture-line', (l) => l.hidden), true);
    });
  });

  test('each state reads as the table says', async () => {
    const cases = [
      [{ state: 'waiting_phone' }, 'Open Velkrin on your iPhone · 60 seconds left', 'busy'],
      [{ state: 'waiting_phone', wait_left_s: 1 }, 'Open Velkrin on your iPhone · 1 second left', 'busy'],
      [{ state: 'shown' }, 'Take the photo on Ann', 'busy'],
      [{ state: 'sending', kind: 'scan', pages: 1 }, 'Receiving scan…', 'busy'],
      [{ state: 'done' }, 'Photo added', 'ok'],
      [{ state: 'declined' }, 'Declined on Ann', 'muted'],
      [{ state: 'cancelled' }, 'Cancelled', 'muted'],
      [{ state: 'busy' }, 'Ann is busy with another capture', 'failed'],
      // The program's details are English: the line keeps the page's
      // language and the detail is the tooltip.
      [{ state: 'unavailable', detail: 'No camera' }, 'The camera isn’t available on Ann', 'failed', 'No camera'],
      [{ state: 'unavailable' }, 'The camera isn’t available on Ann', 'failed'],
      [{ state: 'unsupported', detail: 'x' }, 'Your iPhone’s Velkrin app can’t do this yet. Update it.', 'failed', 'x'],
      [{ state: 'interrupted' }, 'The connection to Ann was lost', 'failed'],
      [{ state: 'timeout', detail: 'Your iPhone didn\'t open Velkrin in time.' }, 'Your iPhone didn’t answer in time', 'failed', 'Your iPhone didn\'t open Velkrin in time.'],
      [{ state: 'failed', detail: 'Couldn\'t save it' }, 'The capture didn’t work', 'failed', 'Couldn\'t save it'],
      [{ state: 'odd' }, 'The capture didn’t work', 'failed'],
    ];
    await withPage({ commands: BASE }, async (page) => {
      await waitReady(page);
      let id = 10;
      for (const [fields, expected, tone, tooltip = null] of cases) {
        id += 1;
        await emitTag(page, capture({ id, ...fields }));
        await page.waitForFunction(
          ([want]) => document.querySelector('#capture-line .capture-text')?.textContent === want,
          [expected],
        );
        assert.match(await page.$eval('#capture-line', (l) => l.className), new RegExp(`tone-${tone}`), expected);
        assert.equal(await page.$eval('#capture-line', (l) => l.getAttribute('title')), tooltip, expected);
      }
    });
  });

  test('buttons request captures, the folder variants ask for a folder first, failures are toasted', async () => {
    const folders = ['D:\\Scans', null];
    await withPage({ commands: { ...BASE, pick_capture_folder: 'D:\\Scans' } }, async (page) => {
      await waitReady(page);
      await page.click('#capture-photo');
      await page.click('#capture-more');
      await page.click('#capture-scan-folder');
      await page.waitForFunction(() => globalThis.__velkrinFake.calls.filter((c) => c.command === 'capture_request').length === 2);
      assert.deepEqual(await called(page, 'capture_request'), [
        { kind: 'photo', toFolder: null },
        { kind: 'scan', toFolder: folders[0] },
      ]);
    });
    await withPage({ commands: { ...BASE, pick_capture_folder: null, capture_request: { $error: 'Still starting' } } }, async (page) => {
      await waitReady(page);
      await page.click('#capture-more');
      await page.click('#capture-photo-folder');
      await page.waitForFunction(() => globalThis.__velkrinFake.calls.some((c) => c.command === 'pick_capture_folder'));
      assert.deepEqual(await called(page, 'capture_request'), []);
      await page.click('#capture-scan');
      await page.waitForFunction(() => document.getElementById('toast').textContent === 'Still starting');
    });
  });

  test('the capture toast shows, reveals its path and hides after eight seconds', async () => {
    await withPage({ clock: true, commands: BASE }, async (page) => {
      await waitReady(page);
      assert.equal(await page.$eval('#capture-toast', (t) => t.hidden), true);
      await emit(page, 'velkrin://capture-toast', { title: 'Photo added', body: 'Pasted into Word.', path: 'C:\\P\\a.jpg' });
      assert.equal(await text(page, '#capture-toast-title'), 'Photo added');
      assert.equal(await text(page, '#capture-toast-body'), 'Pasted into Word.');
      await page.click('#capture-toast-reveal');
      assert.deepEqual(await called(page, 'reveal_capture'), [{ path: 'C:\\P\\a.jpg' }]);
      assert.equal(await page.$eval('#capture-toast', (t) => t.hidden), true);

      await emit(page, 'velkrin://capture-toast', { title: 'Photo saved', body: 'b', path: 'C:\\P\\b.jpg' });
      await page.clock.runFor(5000);
      await emit(page, 'velkrin://capture-toast', { title: 'Scan saved', body: 'c', path: 'C:\\P\\c.pdf' });
      await page.clock.runFor(5000);
      assert.equal(await page.$eval('#capture-toast', (t) => t.hidden), false, 'a new toast restarts the time');
      await page.clock.runFor(3100);
      assert.equal(await page.$eval('#capture-toast', (t) => t.hidden), true);
      await emit(page, 'velkrin://capture-toast', { title: 'x', body: 'y', path: 'z' });
      await page.click('#capture-toast-close');
      assert.equal(await page.$eval('#capture-toast', (t) => t.hidden), true);
    });
  });
});

describe('print jobs', () => {
  test('rows read as their states say', async () => {
    const cases = [
      [{ state: 'queued', copies: 2 }, 'Waiting for HP · 2 copies'],
      [{ state: 'printing', pages_total: 3 }, 'Printing page 1 of 3 on HP'],
      [{ state: 'printing', pages_done: 2, pages_total: 3 }, 'Printing page 2 of 3 on HP'],
      [{ state: 'printing' }, 'Printing on HP'],
      [{ state: 'done', pages_total: 3, copies: 2 }, '3 pages printed on HP · 2 copies'],
      [{ state: 'done' }, 'Printed on HP'],
      [{ state: 'error', reason: 'printer_error', detail: 'Paper jam' }, 'The printer reported a problem.', 'Paper jam'],
      [{ state: 'error', reason: 'printer_error' }, 'The printer reported a problem.'],
      [{ state: 'error', reason: 'no_printer' }, 'The printer isn’t available'],
      [{ state: 'error', reason: 'no_app', detail: 'ignored' }, 'No app on this PC can print this file', 'ignored'],
      [{ state: 'error', reason: 'unsupported_file' }, 'This kind of file can’t be printed'],
      [{ state: 'error', reason: 'bad_options', detail: 'No A3 paper' }, 'No A3 paper'],
      [{ state: 'error', reason: 'file_failed' }, 'The file didn’t arrive'],
      [{ state: 'error', reason: 'disabled' }, 'Printing from iPhone is turned off'],
      [{ state: 'error', reason: 'failed', detail: 'Couldn\'t list printers: Bad file descriptor' }, 'Didn’t print', 'Couldn\'t list printers: Bad file descriptor'],
      [{ state: 'error' }, 'Didn’t print'],
    ];
    await withPage({ commands: BASE }, async (page) => {
      await waitReady(page);
      assert.equal(await page.$eval('#print-card', (c) => c.hidden), true);
      let id = 0;
      for (const [fields, expected, tooltip = null] of cases) {
        id += 1;
        await emitTag(page, job({ job_id: id, ...fields }));
        await page.waitForFunction(
          ([want]) => document.querySelector('#print-list li .print-status span:last-child')?.textContent === want,
          [expected],
        );
        assert.equal(await page.$eval('#print-list li .print-status', (s) => s.getAttribute('title')), tooltip, expected);
      }
      assert.equal(await page.$eval('#print-card', (c) => c.hidden), false);
      const label = await page.$eval('#print-list li', (li) => li.getAttribute('aria-label'));
      assert.equal(label, 'Doc.pdf: Didn’t print');
      assert.equal(await text(page, '#print-list li .vk-windows-caption'), 'From Ann');
    });
  });

  test('a progress bar while printing, twenty jobs kept, three shown, updates replace in place', async () => {
    await withPage({ commands: { ...BASE, print_jobs: [job({ job_id: 100, state: 'done', name: 'Old.pdf' })] } }, async (page) => {
      await waitReady(page);
      await page.waitForFunction(() => document.querySelectorAll('#print-list li').length === 1);
      await emitTag(page, job({ job_id: 1, state: 'printing', pages_done: 1, pages_total: 3 }));
      await page.waitForFunction(() => document.querySelector('#print-list progress')?.value === 33);
      for (let i = 2; i <= 21; i++) await emitTag(page, job({ job_id: i, name: `Doc ${i}.pdf` }));
      // Same id from another phone is another job; the same phone's replaces.
      await emitTag(page, job({ job_id: 21, peer_id: 'P2', name: 'Other phone.pdf' }));
      await emitTag(page, job({ job_id: 20, state: 'done', name: 'Doc 20.pdf' }));
      await page.waitForFunction(() => document.querySelector('#print-list li .vk-windows-body')?.textContent === 'Doc 20.pdf');
      const names = await page.$$eval('#print-list li .vk-windows-body', (l) => l.map((x) => x.textContent));
      assert.deepEqual(names, ['Doc 20.pdf', 'Other phone.pdf', 'Doc 21.pdf']);
      const kept = await page.evaluate(async () => (await import('/assets/capture.js')).printJobs());
      assert.equal(kept.length, 20);
      assert.equal(kept.filter((j) => j.job_id === 20).length, 1);
      assert.equal(kept.at(-1).job_id, 3, 'the three oldest went');
    });
  });
});

describe('capture settings', () => {
  const FOLDER = { ...INSERT, destination: { mode: 'folder', path: 'D:\\Caps' } };

  test('the switches and the destination show the settings and send changes', async () => {
    await withPage(
      { commands: { ...BASE, capture_settings: FOLDER, set_capture_settings: null, pick_capture_folder: 'E:\\New' } },
      async (page) => {
        await waitReady(page);
        await page.click('.nav-item[data-nav="settings"]');
        assert.equal(await text(page, '#capture-destination'), 'D:\\Caps');
        assert.equal(await page.$eval('#capture-use-app', (b) => b.hidden), false);
        assert.equal(await text(page, '#capture-hint'), 'Photos and scans are saved to D:\\Caps.');
        assert.equal(await page.$eval('#capture-printing', (s) => s.checked), true);

        await page.click('#capture-hotkey');
        await page.click('#capture-use-app');
        await page.waitForFunction(() => document.getElementById('capture-use-app').hidden);
        assert.equal(await text(page, '#capture-destination'), 'Into the app you’re working in');
        await page.click('#capture-choose');
        await page.waitForFunction(() => document.getElementById('capture-destination').textContent === 'E:\\New');
        assert.deepEqual(await called(page, 'set_capture_settings'), [
          { settings: { ...FOLDER, hotkey: true } },
          { settings: { ...FOLDER, hotkey: true, destination: { mode: 'insert' } } },
          { settings: { ...FOLDER, hotkey: true, destination: { mode: 'folder', path: 'E:\\New' } } },
        ]);
      },
    );
  });

  test('a change that fails is toasted and the switch flips back', async () => {
    await withPage({ commands: { ...BASE, set_capture_settings: { $error: 'Access is denied.' } } }, async (page) => {
      await waitReady(page);
      await page.click('.nav-item[data-nav="settings"]');
      await page.click('#capture-original');
      await page.waitForFunction(() => document.getElementById('toast').textContent === 'Access is denied.');
      assert.equal(await page.$eval('#capture-original', (s) => s.checked), false);
    });
  });
});
