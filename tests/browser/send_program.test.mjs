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
