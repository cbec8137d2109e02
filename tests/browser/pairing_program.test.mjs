// Pairing through the pair view with the real program and the scripted test
// phone: the PIN read from the page pairs the phone, the page and the phone
// show the same four security words, and "They don't match" forgets the
// phone everywhere.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import path from 'node:path';
import { before, describe, test } from 'node:test';

import { hostSessionPort, invoke, useProgramPage, WITH_PROGRAM } from './program.mjs';

// Bounds for failure only: a loaded machine runs the program under sanitizers.
const LONG_MS = 90_000;

const shown = (page, id) => page.waitForFunction((i) => !document.getElementById(i).hidden, id, { timeout: LONG_MS });

const pageWords = (page) => page.$$eval('#words-list li', (items) => items.map((li) => li.textContent));

describe('pairing a phone through the pair view', WITH_PROGRAM, () => {
  const run = useProgramPage('velkrin-pairing-', { timeout: LONG_MS });
  const { problems } = run;
  let page;
  let port;

  before(async () => {
    ({ page } = run);
    port = await hostSessionPort(page, LONG_MS);
    assert.ok(port > 0);
  });

  // Opens pairing with the given button, pairs a phone of that name by the
  // PIN on the page, and waits for the words card.
  const pairThroughPage = async (pairButton, name) => {
    await page.click(pairButton);
    await shown(page, 'pairing-card');
    await page.waitForFunction(() => /^\d{3} \d{3}$/.test(document.getElementById('pair-pin').textContent));
    const pin = (await page.$eval('#pair-pin', (p) => p.textContent)).replace(' ', '');
    const phone = run.phone('pairing_phone.py', [port, pin, name]);
    const paired = await phone.next();
    assert.equal(paired.words.length, 4, JSON.stringify(paired));
    await shown(page, 'words-card');
    assert.equal(await page.$eval('#pairing-card', (c) => c.hidden), true);
    assert.equal(await page.textContent("#words-title"), `Confirm pairing with ${name}`);
    assert.deepEqual(await pageWords(page), paired.words);
    return { phone, ...paired };
  };

  const peer = async (id) => (await invoke(page, 'peers')).find((p) => p.device_id === id);

  let kept;

  test('the words match: the phone stays paired and its words are on its device view', async () => {
    await page.click('.nav-item[data-nav="home"]');
    kept = await pairThroughPage('#empty-card [data-action="pair"]', 'Kept iPhone');

    await page.click('#words-match');
    await shown(page, 'view-home');
    assert.equal(await page.$eval('#words-card', (c) => c.hidden), true);
    const stored = await peer(kept.device_id);
    assert.equal(stored?.revoked, false);
    assert.deepEqual(stored.security_words, kept.words);

    await page.click('.nav-item[data-nav="devices"]');
    await page.click(`[data-device-open="${kept.device_id}"]`);
    await shown(page, 'device-words-card');
    assert.equal(await page.textContent('#device-words'), kept.words.join(' · '));
    assert.deepEqual(problems, []);
  });

  test('a text sent from the home view reaches the phone and its row ends delivered', async () => {
    await page.click('.nav-item[data-nav="home"]');
    await page.click('#action-text');
    await page.fill('#send-text-area', 'from the PC');
    await page.click('#send-text-send');
    assert.deepEqual(await kept.phone.send('ack_text'), { text: 'from the PC' });
    await page.waitForFunction(
      () =>
        [...document.querySelectorAll('#recent-list .row')].some(
          (r) => r.dataset.state === 'delivered' && r.textContent.includes('from the PC'),
        ),
      null,
      { timeout: LONG_MS },
    );
    assert.deepEqual(problems, []);
  });

  test('the words differ: the phone is forgotten, told so, and refused from then on', async () => {
    await page.click('.nav-item[data-nav="devices"]');
    const gone = await pairThroughPage('#view-devices [data-action="pair"]', 'Doubtful iPhone');

    // Every toast text, kept: a toast goes after a few seconds.
    await page.evaluate(() => {
      const toast = document.getElementById('toast');
      globalThis.__toasts = [];
      new MutationObserver(() => globalThis.__toasts.push(toast.textContent)).observe(toast, {
        childList: true,
        characterData: true,
        subtree: true,
      });
    });
    await page.click('#words-no-match');
    await shown(page, 'view-devices');
    await page.waitForFunction(
      (text) => globalThis.__toasts.includes(text),
      'The iPhone was forgotten. Pair again to be safe.',
      { timeout: LONG_MS },
    );
    assert.equal(await page.$eval('#words-card', (c) => c.hidden), true);
    // The list shows the kept phone and not the forgotten one.
    await page.waitForFunction(
      ([keep, drop]) =>
        document.querySelector(`#devices-list [data-device="${keep}"]`) &&
        !document.querySelector(`#devices-list [data-device="${drop}"]`),
      [kept.device_id, gone.device_id],
      { timeout: LONG_MS },
    );

    // Its live session ends with the reason, and it is refused afterwards.
    assert.deepEqual(await gone.phone.send('await_end'), { revoke: 'unpaired' });
    assert.deepEqual(await gone.phone.send('reconnect'), { refused: 202 });
    const trusted = JSON.parse(
      readFileSync(path.join(run.place.root, 'config', 'app.velkrin.companion', 'trusted.json'), 'utf8'),
    ).devices;
    const byId = Object.fromEntries(trusted.map((d) => [d.device_id, d]));
    assert.equal(byId[gone.device_id]?.revoked, true);
    assert.equal(byId[gone.device_id].http_token, null);
    assert.equal(byId[kept.device_id]?.revoked, false);
    assert.equal((await peer(gone.device_id))?.revoked ?? true, true);
    // Only that phone: the kept one is still let in.
    assert.deepEqual(await kept.phone.send('reconnect'), { connected: true });
    assert.deepEqual(problems, []);
  });

  test('Cancel on the words card leaves no pairing: the phone is forgotten and told so', async () => {
    await page.click('.nav-item[data-nav="devices"]');
    const cancelled = await pairThroughPage('#view-devices [data-action="pair"]', 'Cancelled iPhone');
    await page.click('#pair-cancel');
    await shown(page, 'view-devices');
    assert.deepEqual(await cancelled.phone.send('await_end'), { revoke: 'unpaired' });
    assert.deepEqual(await cancelled.phone.send('reconnect'), { refused: 202 });
    assert.equal((await peer(cancelled.device_id))?.revoked ?? true, true);
    assert.deepEqual(problems, []);
  });
});
