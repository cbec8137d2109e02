// The laser window of the real program: the scripted test phone asks to
// steer the PC, the user allows it in the main window, and the phone's laser
// at (2500, 5000) ten-thousandths puts the dot of the overlay's page, opened
// at the address the program gives it, at a quarter of its width and half
// its height. The phone points once, before that page is open: the window
// keeps the event until its page listens.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { closeProgramPage, hostSessionPort, openProgramPage, PATIENCE, VELKRIN } from './program.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const LASER_LINE = /velkrin: window "laser" is at (http:\/\/127\.0\.0\.1:\d+\/__velkrin\/launch\?token=[\w-]+)/;

function startPhone(port, pin, x, y) {
  const args = [path.join(here, 'laser_phone.py'), String(port), pin, String(x), String(y), 'once'];
  const child = spawn('/usr/bin/python3', args, {
    stdio: ['pipe', 'pipe', 'inherit'],
  });
  const said = [];
  const waiters = [];
  createInterface({ input: child.stdout }).on('line', (line) => {
    said.push(JSON.parse(line));
    waiters.splice(0).forEach((w) => w());
  });
  const exited = new Promise((resolve) => child.on('exit', resolve));
  const waitFor = async (pred, ms = 60_000) => {
    const deadline = Date.now() + ms;
    for (;;) {
      const hit = said.find(pred);
      if (hit) return hit;
      if (Date.now() > deadline) throw new Error(`the test phone did not say it; it said ${JSON.stringify(said)}`);
      await Promise.race([new Promise((r) => waiters.push(r)), exited, new Promise((r) => setTimeout(r, 200))]);
    }
  };
  return {
    waitFor,
    stop: async () => {
      child.stdin.end();
      await exited;
    },
  };
}

const invoke = (page, command, args) =>
  page.evaluate(async ([c, a]) => (await import('/assets/bridge.js')).invoke(c, a), [command, args]);

describe('the laser window with the real program', { skip: VELKRIN ? false : 'VELKRIN_BUILD_DIR is not set' }, () => {
  let browser;
  let program;
  let place;
  let page;
  let phone;
  const problems = [];

  before(async () => {
    ({ place, program, browser, page } = await openProgramPage('velkrin-laser-', { problems }));
  });

  after(async () => {
    await phone?.stop();
    await closeProgramPage({ browser, program, place });
  });

  test('the phone\'s laser at (2500, 5000) puts the dot at a quarter of the width and half the height', async () => {
    const port = await hostSessionPort(page);
    const { pin } = await invoke(page, 'open_pairing');
    const from = program.output().length;
    phone = startPhone(port, pin, 2500, 5000);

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

    const [, url] = await program.waitFor(LASER_LINE, from, 60_000);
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
