// The mirror window of the real program: the scripted test phone pairs,
// asks for a mirror stream and plays an ffmpeg clip into the program; the
// window's page, opened at the address the program gives it, decodes it with
// Chromium's own WebCodecs decoder, counted through a wrapper.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { PATIENCE, useProgramPage, WITH_PROGRAM } from './program.mjs';

const MIRROR_LINE = /velkrin: window "(mirror-[\w-]+)" is at (http:\/\/127\.0\.0\.1:\d+\/__velkrin\/launch\?token=[\w-]+)/;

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

describe('the mirror window with the real program', WITH_PROGRAM, () => {
  const run = useProgramPage('velkrin-mirror-');

  test('a phone\'s stream plays in its window: its pictures decode, without an error', async () => {
    const { program, browser, problems } = run;
    const from = program.output().length;
    const phone = await run.pairingPhone('mirror_phone.py');
    const { stream_id: streamId } = await phone.waitFor((m) => m.ready);

    // The stream opens its window; the program says where its page is.
    const [, label, url] = await program.waitFor(MIRROR_LINE, from);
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

    phone.end('stop');
    const { stopped } = await phone.waitFor((m) => m.stopped !== undefined);
    assert.ok(stopped >= 70, `the phone sent ${stopped}`);
    await mirror.waitForFunction(() => document.documentElement.dataset.state === 'ended', null, { timeout: PATIENCE });
    assert.deepEqual(await mirror.evaluate(() => globalThis.__decodeErrors), []);
    assert.deepEqual(await mirror.evaluate(() => globalThis.__cspViolations), []);
    assert.deepEqual(problems, []);
  });
});
