// The laser window of the real program: the scripted test phone asks to
// steer the PC, the user allows it in the main window, and the phone's laser
// at (2500, 5000) ten-thousandths puts the dot of the overlay's page, opened
// at the address the program gives it, at a quarter of its width and half
// its height. The phone points once, before that page is open: the window
// keeps the event until its page listens.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { PATIENCE, useProgramPage, windowAddress, WITH_PROGRAM } from './program.mjs';

describe('the laser window with the real program', WITH_PROGRAM, () => {
  const run = useProgramPage('velkrin-laser-');

  test('the phone\'s laser at (2500, 5000) puts the dot at a quarter of the width and half the height', async () => {
    const { page, program, browser, problems } = run;
    const from = program.output().length;
    const phone = await run.pairingPhone('laser_phone.py', [2500, 5000, 'once']);

    // Nothing before the user allows it: the phone is asked to wait. The ask
    // shows once the new pairing's security words are answered.
    await phone.waitFor((m) => m.state === 'asking');
    await page.waitForFunction(() => !document.getElementById('words-card').hidden, null, { timeout: PATIENCE });
    assert.equal(await page.$eval('#remote-dialog', (d) => d.open), false);
    await page.click('#words-match');
    await page.waitForFunction(() => document.getElementById('remote-dialog').open, null, { timeout: PATIENCE });
    assert.doesNotMatch(program.output().slice(from), /window "laser"/);
    await page.click('#remote-allow');
    await phone.waitFor((m) => m.state === 'allowed');

    const url = await windowAddress(program, 'laser', from);
    const laser = await browser.contexts()[0].newPage();
    await laser.setViewportSize({ width: 1000, height: 600 });
    laser.on('console', (msg) => {
      if (msg.type() === 'error') problems.push(`laser console: ${msg.text()}`);
    });
    laser.on('pageerror', (err) => problems.push(`laser page error: ${err.message}`));
    await laser.goto(url);
    await laser.waitForFunction(() => document.documentElement.dataset.ready === '1', null, { timeout: PATIENCE });
    // The dot shows and comes to rest where the phone points (its box is
    // 18 px wide, drawn 9 px up and left of its place).
    await laser.waitForFunction(() => {
      const dot = document.getElementById('dot');
      const r = dot.getBoundingClientRect();
      return dot.classList.contains('on') &&
        Math.abs(r.left + r.width / 2 - 250) < 1 && Math.abs(r.top + r.height / 2 - 300) < 1;
    }, null, { timeout: PATIENCE });
    assert.deepEqual(problems, []);
  });
});
