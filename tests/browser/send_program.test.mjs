// Sending PC files from the main window of the real program to the scripted
// test phone, on a build without dialogs of its own: a file dropped on the
// page and files chosen with "Send files" or "browse files" (the browser's
// own chooser) reach the phone whole, in order; the program's private copies
// go once they are sent.
import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import { existsSync, readdirSync } from 'node:fs';
import path from 'node:path';
import { before, describe, test } from 'node:test';

import { hostSessionPort, useProgramPage, WITH_PROGRAM } from './program.mjs';

// Bounds for failure only: a loaded machine runs the program under sanitizers.
const LONG_MS = 90_000;

const sha256 = (buffer) => createHash('sha256').update(buffer).digest('hex');

const shown = (page, id) => page.waitForFunction((i) => !document.getElementById(i).hidden, id, { timeout: LONG_MS });

describe('sending PC files from the window', WITH_PROGRAM, () => {
  const run = useProgramPage('velkrin-send-', { timeout: LONG_MS });
  const { problems } = run;
  let page;
  let phone;

  // The files under the program's private folders for dropped files.
  const privateCopies = () => {
    const tmp = path.join(run.place.root, 'tmp');
    const out = [];
    for (const dir of readdirSync(tmp).filter((n) => n.startsWith('velkrin-drop-'))) {
      // The program removes copies meanwhile: a folder gone is an empty one.
      const entries = (d) => {
        try {
          return readdirSync(d, { withFileTypes: true });
        } catch (e) {
          if (e.code === 'ENOENT') return [];
          throw e;
        }
      };
      const walk = (d) => {
        for (const e of entries(d)) {
          if (e.isDirectory()) walk(path.join(d, e.name));
          else out.push(path.join(d, e.name));
        }
      };
      walk(path.join(tmp, dir));
    }
    return out;
  };

  // Waits (bounded, for failure only) until no private copy is left.
  const copiesGone = async () => {
    const deadline = Date.now() + LONG_MS;
    while (privateCopies().length > 0) {
      assert.ok(Date.now() < deadline, `copies left: ${privateCopies()}`);
      await new Promise((r) => setTimeout(r, 100));
    }
  };

  before(async () => {
    ({ page } = run);
    const port = await hostSessionPort(page, LONG_MS);
    await page.click('#empty-card [data-action="pair"]');
    await shown(page, 'pairing-card');
    await page.waitForFunction(() => /^\d{3} \d{3}$/.test(document.getElementById('pair-pin').textContent));
    const pin = (await page.$eval('#pair-pin', (p) => p.textContent)).replace(' ', '');
    phone = run.phone('pairing_phone.py', [port, pin, 'Sending iPhone']);
    await phone.next();
    await shown(page, 'words-card');
    await page.click('#words-match');
    await shown(page, 'hero');
  });

  test('a file dropped on the page reaches the phone whole, and its copy goes', async () => {
    const bytes = randomBytes(300_000);
    await page.evaluate(
      ([data, name]) => {
        const transfer = new DataTransfer();
        transfer.items.add(new File([new Uint8Array(data)], name));
        const zone = document.getElementById('drop-zone');
        zone.dispatchEvent(new DragEvent('dragenter', { dataTransfer: transfer, bubbles: true }));
        zone.dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
      },
      [[...bytes], 'Dropped report.pdf'],
    );
    const got = await phone.send('receive_file');
    assert.deepEqual(got, { name: 'Dropped report.pdf', size: bytes.length, sha256: sha256(bytes), code: 0, faults: [] });
    await page.waitForFunction(
      () =>
        [...document.querySelectorAll('#recent-list .row')].some(
          (r) => r.dataset.state === 'delivered' && r.textContent.includes('Dropped report.pdf'),
        ),
      null,
      { timeout: LONG_MS },
    );
    await copiesGone();
    assert.equal(await page.$eval('#drop-zone', (z) => z.classList.contains('over')), false);
    assert.deepEqual(problems, []);
  });

  for (const button of ['#action-send-files', '#drop-browse']) {
    test(`${button} opens the browser's chooser and the chosen files reach the phone in order`, async () => {
      const files = [
        { name: `first ${button.slice(1)}.bin`, mimeType: 'application/octet-stream', buffer: randomBytes(5_000_000) },
        { name: 'zweite Datei – ü.txt', mimeType: 'text/plain', buffer: Buffer.from('a small second file\n') },
      ];
      const [chooser] = await Promise.all([page.waitForEvent('filechooser', { timeout: LONG_MS }), page.click(button)]);
      assert.equal(chooser.isMultiple(), true);
      await chooser.setFiles(files);
      for (const f of files) {
        const got = await phone.send('receive_file');
        assert.deepEqual(got, { name: f.name, size: f.buffer.length, sha256: sha256(f.buffer), code: 0, faults: [] });
      }
      await copiesGone();
      assert.deepEqual(problems, []);
    });
  }

  test('a file the phone declines or has no room for ends with the phone’s answer and is not kept to send again', async () => {
    const cases = [
      ['reject_file 300', 'declined.txt', 'Declined on Sending iPhone'],
      ['reject_file 301', 'too big.txt', 'Not enough space on Sending iPhone'],
      ['fail_file 301', 'full at the end.txt', 'Not enough space on Sending iPhone'],
      ['fail_file 300', 'declined at the end.txt', 'Declined on Sending iPhone'],
    ];
    for (const [command, name, words] of cases) {
      const answered = phone.send(command);
      await page.evaluate((n) => {
        const transfer = new DataTransfer();
        transfer.items.add(new File(['a few bytes'], n));
        document.body.dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
      }, name);
      assert.equal(Object.values(await answered)[0], name);
      await page.waitForFunction(
        ([n, w]) =>
          [...document.querySelectorAll('#recent-list .row')].some(
            (r) => r.dataset.state === 'failed' && r.querySelector('.row-title').textContent === n && r.querySelector('.row-status').textContent === w,
          ),
        [name, words],
        { timeout: LONG_MS },
      );
    }
    const waiting = await page.evaluate(async () => (await import('/assets/bridge.js')).invoke('outbox'));
    assert.deepEqual(waiting, [], 'nothing waits to be offered again');
    assert.deepEqual(problems, []);
  });

  test('Cancel beside a sending row stops the send: the phone hears Cancel and nothing waits to be sent again', async () => {
    const held = phone.send('hold_file');
    await page.evaluate(() => {
      const transfer = new DataTransfer();
      transfer.items.add(new File(['the phone keeps me waiting'], 'stopped.txt'));
      document.body.dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
    });
    assert.deepEqual(await held, { held: 'stopped.txt' });
    // A locator: the list is drawn again as progress comes, so a held element
    // may be gone by the time it is clicked.
    const stop = page.locator('#recent-list .row[data-state="sending"] [data-row-stop]');
    await stop.waitFor({ timeout: LONG_MS });
    assert.equal(await stop.textContent({ timeout: LONG_MS }), 'Cancel');
    await stop.click({ timeout: LONG_MS });
    assert.deepEqual(await phone.send('await_cancel'), { cancel: 305 });
    await page.waitForFunction(
      () => ![...document.querySelectorAll('#recent-list .row-title')].some((t) => t.textContent === 'stopped.txt'),
      null,
      { timeout: LONG_MS },
    );
    await copiesGone();
    const waiting = await page.evaluate(async () => (await import('/assets/bridge.js')).invoke('outbox'));
    assert.deepEqual(waiting, []);
    assert.deepEqual(problems, []);
  });

  test('"Send clipboard" with nothing on the clipboard says so in the window', async () => {
    await page.click('.nav-item[data-nav="home"]');
    await page.click('#action-send-clipboard');
    await page.waitForFunction(
      () => document.getElementById('toast')?.textContent === 'There’s no text on the clipboard to send.',
      null,
      { timeout: LONG_MS },
    );
    assert.deepEqual(problems, []);
  });

  test('a file the program refuses is answered where it was dropped', async () => {
    // A name no browser gives a file: the program refuses it, and says so.
    await page.evaluate(() => {
      const transfer = new DataTransfer();
      transfer.items.add(new File(['x'], '..'));
      document.body.dispatchEvent(new DragEvent('drop', { dataTransfer: transfer, bubbles: true, cancelable: true }));
    });
    await page.waitForFunction(
      () => document.getElementById('toast')?.textContent.includes('This file’s name can’t be used'),
      null,
      { timeout: LONG_MS },
    );
    assert.equal(existsSync(path.join(run.place.root, 'tmp')) && privateCopies().length, 0);
    // The browser logs the refused request itself; nothing else went wrong.
    assert.deepEqual(
      problems.filter((p) => !p.includes('Failed to load resource: the server responded with a status of 400')),
      [],
    );
  });
});
