// The mirror window of the real program: the scripted test phone pairs,
// asks for a mirror stream and plays an ffmpeg clip into the program; the
// window's page, opened at the address the program gives it, decodes it with
// Chromium's own WebCodecs decoder, counted through a wrapper.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';
import { after, before, describe, test } from 'node:test';

import { closeProgramPage, hostSessionPort, openProgramPage, PATIENCE, VELKRIN } from './program.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const MIRROR_LINE = /velkrin: window "(mirror-[\w-]+)" is at (http:\/\/127\.0\.0\.1:\d+\/__velkrin\/launch\?token=[\w-]+)/;

// The test phone as a child process; lines() gives what it said so far.
function startPhone(port, pin) {
  const child = spawn('/usr/bin/python3', [path.join(here, 'mirror_phone.py'), String(port), pin], {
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
      child.stdin.end('stop\n');
      return waitFor((m) => m.stopped !== undefined);
    },
    kill: async () => {
      child.kill('SIGTERM');
      await exited;
    },
  };
}

// Counts what Chromium's decoder puts out and every error it reports, and
// every CSP violation, from before the page's own scripts run.
function countDecoder() {
  globalThis.__decoded = 0;
  globalThis.__decodeErrors = [];
  globalThis.__cspViolations = [];
  document.addEventListener('securitypolicyviolation', (e) => globalThis.__cspViolations.push(e.violatedDirective));
  const Decoder = globalThis.VideoDecoder;
  if (!Decoder) return;
  globalThis.VideoDecoder = class extends Decoder {
    constructor(init) {
      super({
        output: (frame) => {
          globalThis.__decoded++;
          init.output(frame);
        },
        error: (e) => {
          globalThis.__decodeErrors.push(String(e));
          init.error(e);
        },
      });
    }
  };
}

const invoke = (page, command, args) =>
  page.evaluate(async ([c, a]) => (await import('/assets/bridge.js')).invoke(c, a), [command, args]);

describe('the mirror window with the real program', { skip: VELKRIN ? false : 'VELKRIN_BUILD_DIR is not set' }, () => {
  let browser;
  let program;
  let place;
  let page;
  let phone;
  const problems = [];

  before(async () => {
    ({ place, program, browser, page } = await openProgramPage('velkrin-mirror-', { problems }));
  });

  after(async () => {
    await phone?.kill();
    await closeProgramPage({ browser, program, place });
  });

  test('a phone\'s stream plays in its window: its pictures decode, without an error', async () => {
    const port = await hostSessionPort(page);
    const { pin } = await invoke(page, 'open_pairing');
    const from = program.output().length;
    phone = startPhone(port, pin);
    const { stream_id: streamId } = await phone.waitFor((m) => m.ready);

    // The stream opens its window; the program says where its page is.
    const [, label, url] = await program.waitFor(MIRROR_LINE, from, 60_000);
    assert.equal(label, `mirror-${streamId.slice(0, 12)}`);
    const mirror = await browser.contexts()[0].newPage();
    mirror.on('console', (msg) => {
      if (msg.type() === 'error') problems.push(`mirror console: ${msg.text()}`);
    });
    mirror.on('pageerror', (err) => problems.push(`mirror page error: ${err.message}`));
    await mirror.addInitScript(countDecoder);
    await mirror.goto(url);
    await mirror.waitForFunction(() => document.documentElement.dataset.ready === '1', null, { timeout: PATIENCE });
    assert.ok(await mirror.evaluate(() => typeof globalThis.VideoDecoder === 'function'), 'WebCodecs is there');

    // The page's subscription asks the phone for a key frame; from there the
    // pictures decode: more than two seconds of them, at the phone's pace.
    await phone.waitFor((m) => m.keyframe >= 1);
    await mirror.waitForFunction(() => globalThis.__decoded >= 70, null, { timeout: PATIENCE });
    assert.equal(await mirror.getAttribute('html', 'data-state'), 'live');
    assert.deepEqual(await mirror.$eval('#screen', (c) => [c.width, c.height]), [320, 240]);
    // What shows is one of the clip's colours.
    const centre = await mirror.$eval('#screen', (c) =>
      [...c.getContext('2d').getImageData(c.width / 2, c.height / 2, 1, 1).data].slice(0, 3));
    const colours = [[255, 0, 0], [0, 255, 0], [0, 0, 255]];
    assert.ok(colours.some((rgb) => rgb.every((v, k) => Math.abs(centre[k] - v) <= 40)), `centre ${centre}`);

    const { stopped } = await phone.stop();
    assert.ok(stopped >= 70, `the phone sent ${stopped}`);
    await mirror.waitForFunction(() => document.documentElement.dataset.state === 'ended', null, { timeout: PATIENCE });
    assert.deepEqual(await mirror.evaluate(() => globalThis.__decodeErrors), []);
    assert.deepEqual(await mirror.evaluate(() => globalThis.__cspViolations), []);
    assert.deepEqual(problems, []);
  });
});
