// The update card's texts for every state and reason, and a failing report,
// against the stand-in transport.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { calls, useBrowser, waitReady } from './harness.mjs';

const withPage = useBrowser();

const emitTag = (page, payload) => page.evaluate((p) => globalThis.__velkrinFake.emit('velkrin://event', p), payload);
const update = (fields) => ({ ev: 'update', state: 'available', version: '2.0.0', peer: 'Ann', peer_id: 'P', size: 0, received: 0, reason: null, current: '1.0.0', ...fields });
const card = (page) =>
  page.$eval('#update-card', (c) => [
    c.hidden,
    document.getElementById('update-body').textContent,
    document.getElementById('update-progress').hidden ? null : document.getElementById('update-progress').value,
  ]);

describe('update card', () => {
  test('each state and reason reads as its text; no version or state none hides the card', async () => {
    const cases = [
      [{ peer: null }, [false, 'Velkrin 2.0.0 is available.', null]],
      [{ state: 'downloading', size: 2_000_000, received: 500_000 }, [false, 'Downloading… 0.5 of 2.0 MB', 25]],
      [{ state: 'downloading', size: 1000, received: 5000 }, [false, 'Downloading… 1.0 of 1.0 KB', 100]],
      [{ state: 'downloading', size: 0, received: 5000 }, [false, 'Downloading…', 0]],
      [{ state: 'failed', reason: 'timeout' }, [false, 'Your iPhone stopped answering.', null]],
      [{ state: 'failed', reason: 'not_installer' }, [false, 'The download isn’t an installer.', null]],
      [{ state: 'failed', reason: 'not_ready' }, [false, 'The update isn’t downloaded yet.', null]],
      [{ state: 'failed', reason: 'toString' }, [false, 'Something went wrong.', null]],
      [{ state: 'failed', reason: null }, [false, 'Something went wrong.', null]],
      [{ state: 'none' }, [true]],
      [{ version: null }, [true]],
    ];
    await withPage({ commands: { update_state: null } }, async (page) => {
      await waitReady(page);
      for (const [fields, want] of cases) {
        await emitTag(page, update(fields));
        await page.waitForFunction(
          ([hidden, body]) =>
            document.getElementById('update-card').hidden === hidden &&
            (hidden || document.getElementById('update-body').textContent === body),
          want,
        ).catch(() => {});
        const got = await card(page);
        assert.deepEqual(want[0] ? [got[0]] : got, want, JSON.stringify(fields));
      }
    });
  });

  test('the button runs the state\'s command and a failure is toasted', async () => {
    await withPage({ commands: { update_state: update({ state: 'failed', reason: 'gone' }), update_fetch: true, update_install: { $error: 'launch' } } }, async (page) => {
      await waitReady(page);
      await page.click('#update-action');
      await emitTag(page, update({ state: 'ready' }));
      await page.waitForFunction(() => document.getElementById('update-action').textContent === 'Restart and update');
      await page.click('#update-action');
      await page.waitForFunction(() => !document.getElementById('toast').hidden);
      assert.equal(await page.textContent('#toast'), 'launch');
      // update_state came with the start-up's one call.
      const used = (await calls(page)).map((c) => c.command).filter((c) => c.startsWith('update_'));
      assert.deepEqual(used, ['update_fetch', 'update_install']);
    });
  });
});

describe('report a problem', () => {
  test('a failure shows why and offers nothing to show', async () => {
    await withPage({ commands: { report_problem: { $error: 'the disk is full' } } }, async (page) => {
      await waitReady(page);
      await page.click('.nav-item[data-nav="settings"]');
      await page.click('#report-button');
      await page.waitForFunction(() => document.getElementById('report-status').textContent !== '');
      assert.equal(await page.textContent('#report-status'), 'Couldn’t create the report: the disk is full');
      assert.equal(await page.$eval('#report-show', (b) => b.hidden), true);
      assert.equal(await page.$eval('#report-button', (b) => b.disabled), false);
    });
  });
});
