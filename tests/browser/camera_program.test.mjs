// The camera view against the real program: a test phone paired by PIN
// streams ffmpeg's clips into it, and the stage follows the stream through
// its states; the switch decides whether the program lets a camera in; the
// virtual-camera line tells what this PC can do.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { useProgramPage, WITH_PROGRAM } from './program.mjs';

const text = (page, sel) => page.$eval(sel, (el) => el.textContent);
const hidden = (page, sel) => page.$eval(sel, (el) => el.hidden);
const stage = (page, want) =>
  page.waitForFunction((w) => document.getElementById('camera-stage').dataset.stage === w, want);
const centre = (page) =>
  page.$eval('#camera-canvas', (c) => [...c.getContext('2d').getImageData(c.width / 2, c.height / 2, 1, 1).data].slice(0, 3));

describe('camera view with the real program', WITH_PROGRAM, () => {
  const run = useProgramPage('velkrin-camera-');

  const openCameraView = async (page) => {
    await page.click('.nav-item[data-nav="camera"]');
    await page.waitForFunction(() => document.getElementById('camera-vcam-line').textContent !== '');
  };

  test('a phone camera plays through its states; the switch keeps it out; no virtual camera here', async () => {
    const { page, place, problems } = run;
    await openCameraView(page);
    // This PC has no virtual camera to offer: nothing to set up or switch on.
    assert.equal(await text(page, '#camera-vcam-line'), 'Needs Windows 11');
    assert.equal(await hidden(page, '#camera-setup'), true);
    assert.equal(await hidden(page, '#camera-vcam'), true);
    assert.equal(await page.getAttribute('#camera-stage', 'data-stage'), 'idle');
    assert.equal(await text(page, '#camera-stage-text'), 'Start the camera in Velkrin on your iPhone');

    const phone = await run.pairingPhone('camera_phone.py', [place.root]);
    assert.deepEqual(await phone.next(), { ready: true });
    await page.waitForFunction(async () => (await (await import('/assets/bridge.js')).invoke('peers')).length === 1);
    await openCameraView(page);

    // With the camera switched off the program turns the phone's camera away.
    await page.click('#camera-allow');
    await page.waitForFunction(async () => !(await (await import('/assets/bridge.js')).invoke('camera_state')).prefs.camera);
    assert.equal(await text(page, '#camera-stage-text'), 'Turn on the iPhone camera first');
    assert.ok('refused' in (await phone.send('open')));
    await page.click('#camera-allow');
    await page.waitForFunction(async () => (await (await import('/assets/bridge.js')).invoke('camera_state')).prefs.camera);

    assert.ok('opened' in (await phone.send('open')));
    await stage(page, 'starting');
    assert.equal(await text(page, '#camera-stage-text'), 'Starting the camera…');

    assert.equal((await phone.send('play red 1')).played, 30);
    await stage(page, 'live');
    await page.waitForFunction(() => {
      const c = document.getElementById('camera-canvas');
      const [r, g, b] = c.getContext('2d').getImageData(c.width / 2, c.height / 2, 1, 1).data;
      return r > 200 && g < 60 && b < 60;
    });
    assert.deepEqual(await page.$eval('#camera-canvas', (c) => [c.width, c.height]), [320, 240]);
    assert.match(await text(page, '#camera-live-text'), /^Live · 320 × 240/);

    await phone.send('pause');
    await stage(page, 'paused');
    assert.equal(await text(page, '#camera-stage-text'), 'Paused: your iPhone is using the camera for something else');
    assert.equal(await page.$eval('#camera-canvas', (c) => c.classList.contains('dim')), true);
    await phone.send('resume');
    await stage(page, 'live');
    assert.equal((await phone.send('play blue 1')).played, 30);
    await page.waitForFunction(() => {
      const c = document.getElementById('camera-canvas');
      const [r, , b] = c.getContext('2d').getImageData(c.width / 2, c.height / 2, 1, 1).data;
      return b > 200 && r < 60;
    });
    assert.ok((await centre(page))[2] > 200);

    await phone.send('end');
    await stage(page, 'idle');
    assert.equal(await text(page, '#camera-stage-text'), 'Start the camera in Velkrin on your iPhone');
    assert.equal(await hidden(page, '#camera-live'), true);
    assert.deepEqual(problems, []);
  });
});
