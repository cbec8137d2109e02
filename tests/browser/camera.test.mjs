// The camera view against the stand-in program: the virtual-camera line for
// each camera state, the switches, and a camera stream (ffmpeg's clip on the
// media channel, stream tags as the program sends them) through the stage's
// states, including a fresh player after the stream ends.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { clip } from './h264_clip.mjs';
import { calls, useBrowser, waitReady } from './harness.mjs';

const withPage = useBrowser();
const FRAME_US = 33_333;

const PREFS = { camera: true, mirror: false, virtual_camera: false, audio_output: null, play_audio: false, mirror_on_top: false };
const STATE = {
  prefs: PREFS,
  vcam_supported: true,
  vcam_installed: false,
  vcam_running: false,
  vcam_bundled: true,
  vcam_error: null,
  os_build: 22631,
};
const COMMANDS = { camera_state: STATE, stream_list: [], stream_subscribe: null, stream_keyframe: null, stream_stop: true };

const text = (page, sel) => page.$eval(sel, (el) => el.textContent);
const hidden = (page, sel) => page.$eval(sel, (el) => el.hidden);
const called = async (page, name) => (await calls(page)).filter((c) => c.command === name);
const tag = (page, stream) =>
  page.evaluate((s) => globalThis.__velkrinFake.emit('velkrin://event', { ev: 'stream', stream: s }), stream);
const render = (page, state) => page.evaluate(async (s) => (await import('/assets/camera.js')).renderCamera(s), state);
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

// A camera MediaFrame: kind camera (0), the track, the key and config flags.
function cameraFrame({ track = 0, key = false, config = false, pts = 0, data }) {
  const head = Buffer.alloc(12);
  head[1] = track;
  head[2] = (key ? 1 : 0) | (config ? 2 : 0);
  head.writeBigUInt64LE(BigInt(pts), 4);
  return [...Buffer.concat([head, Buffer.from(data)])];
}

async function openCamera(page) {
  await waitReady(page);
  await page.click('.nav-item[data-nav="camera"]');
  await page.waitForFunction(() => document.getElementById('camera-vcam-line').textContent !== '');
  const subscribe = (await called(page, 'stream_subscribe'))[0];
  assert.equal(subscribe.args.want, 'camera');
  return subscribe.args.onMedia.__channel;
}

async function play(page, channel, { config, units }, from = 0) {
  await page.evaluate(([c, f]) => globalThis.__velkrinFake.send(c, f), [channel, cameraFrame({ config: true, data: config })]);
  for (const [i, u] of units.entries()) {
    const frame = cameraFrame({ key: u.key, pts: (from + i) * FRAME_US, data: u.data });
    await page.evaluate(([c, f]) => globalThis.__velkrinFake.send(c, f), [channel, frame]);
    await pause(FRAME_US / 1000);
  }
}

describe('camera view', () => {
  test('the virtual-camera line, the set-up button and the switch follow the camera state', async () => {
    const cases = [
      [{ vcam_supported: false }, 'Needs Windows 11', 'muted', { setup: true, vcam: true }],
      [{ vcam_bundled: false }, 'Not part of this build', 'warn', { setup: true, vcam: true }],
      [{}, 'Needs a one-time setup', 'muted', { setup: false, vcam: true }],
      [{ vcam_installed: true, vcam_error: 'busy' }, 'Couldn’t start: busy', 'warn', { setup: true, vcam: false }],
      [{ vcam_installed: true, vcam_running: true }, 'Ready in other apps', 'ok', { setup: true, vcam: false }],
      [{ vcam_installed: true, vcam_bundled: false }, 'Off', 'muted', { setup: true, vcam: false }],
    ];
    await withPage({ commands: COMMANDS }, async (page) => {
      await openCamera(page);
      for (const [patch, line, tone, shown] of cases) {
        await render(page, { ...STATE, ...patch });
        const what = JSON.stringify(patch);
        assert.equal(await text(page, '#camera-vcam-line'), line, what);
        assert.equal(await page.getAttribute('#camera-vcam-line', 'data-tone'), tone, what);
        assert.equal(await hidden(page, '#camera-setup'), shown.setup, what);
        assert.equal(await hidden(page, '#camera-vcam'), shown.vcam, what);
      }
      // The virtual-camera switch waits for the camera itself.
      await render(page, { ...STATE, vcam_installed: true, prefs: { ...PREFS, camera: false } });
      assert.equal(await page.$eval('#camera-vcam', (s) => s.disabled), true);
      assert.equal(await text(page, '#camera-stage-text'), 'Turn on the iPhone camera first');
    });
  });

  test('switches send the whole preferences with the change, and the output row follows the microphone', async () => {
    const answer = { ...STATE, prefs: { ...PREFS, play_audio: true } };
    await withPage({ commands: { ...COMMANDS, set_camera_prefs: answer } }, async (page) => {
      await openCamera(page);
      assert.equal(await hidden(page, '#camera-output-row'), true);
      await page.click('#camera-audio');
      await page.waitForFunction(() => !document.getElementById('camera-output-row').hidden);
      const sent = await called(page, 'set_camera_prefs');
      assert.deepEqual(sent.map((c) => c.args.prefs), [{ ...PREFS, play_audio: true }]);
      assert.equal(await page.$eval('#camera-output', (s) => s.options[0].textContent), 'Default speakers');
      await page.click('#camera-mirror');
      await page.waitForFunction(() => globalThis.__velkrinFake.calls.filter((c) => c.command === 'set_camera_prefs').length === 2);
      // The answer of the first change was rendered before the second was made.
      assert.deepEqual((await called(page, 'set_camera_prefs'))[1].args.prefs, { ...PREFS, play_audio: true, mirror: true });
    });
  });

  test('set up installs the camera and says so; a refusal shows its reason', async () => {
    for (const [answer, toast, line] of [
      [{ ...STATE, vcam_installed: true, vcam_running: true }, 'The iPhone camera is ready for other apps', 'Ready in other apps'],
      [{ $error: 'The setup was cancelled.' }, 'The setup was cancelled.', 'Needs a one-time setup'],
    ]) {
      await withPage({ commands: { ...COMMANDS, vcam_install: answer } }, async (page) => {
        await openCamera(page);
        await page.click('#camera-setup');
        await page.waitForFunction((t) => document.getElementById('toast')?.textContent === t, toast);
        assert.equal(await text(page, '#camera-vcam-line'), line);
      });
    }
  });

  test('a camera stream goes from starting to live, pauses for a call, and after it ends a new one plays', async () => {
    const first = clip(['red'], '320x240', 0.5);
    await withPage({ commands: COMMANDS }, async (page) => {
      const channel = await openCamera(page);
      assert.equal(await text(page, '#camera-stage-text'), 'Start the camera in Velkrin on your iPhone');
      assert.equal(await hidden(page, '#camera-stop'), true);

      await tag(page, { state: 'started', stream_id: 's1', kind: 'camera' });
      assert.equal(await page.getAttribute('#camera-stage', 'data-stage'), 'starting');
      assert.equal(await text(page, '#camera-stage-text'), 'Starting the camera…');
      assert.equal(await hidden(page, '#camera-canvas'), true);
      // A mirror stream's tags and frames are not the camera's.
      await tag(page, { state: 'ended', stream_id: 'm1', kind: 'mirror' });
      assert.equal(await page.getAttribute('#camera-stage', 'data-stage'), 'starting');

      await tag(page, { state: 'stats', stream_id: 's1', kind: 'camera', kbps: 2500 });
      await play(page, channel, first);
      await page.waitForFunction(() => document.getElementById('camera-stage').dataset.stage === 'live');
      assert.equal(await hidden(page, '#camera-canvas'), false);
      assert.deepEqual(await page.$eval('#camera-canvas', (c) => [c.width, c.height]), [320, 240]);
      // A picture is drawn once decoded, which may come after the stage turns live.
      await page.waitForFunction(() => {
        const c = document.getElementById('camera-canvas');
        const [r, g, b] = c.getContext('2d').getImageData(c.width / 2, c.height / 2, 1, 1).data;
        return r > 200 && g < 60 && b < 60;
      });
      const centre = await page.$eval('#camera-canvas', (c) =>
        [...c.getContext('2d').getImageData(c.width / 2, c.height / 2, 1, 1).data].slice(0, 3));
      assert.ok(centre[0] > 200 && centre[1] < 60 && centre[2] < 60, `red: ${centre}`);
      assert.match(await text(page, '#camera-live-text'), /^Live · 320 × 240( · \d+ fps)? · 2\.5 Mbit\/s$/);
      assert.equal(await page.$eval('#camera-dot', (d) => d.classList.contains('pulse')), true);

      await tag(page, { state: 'paused', stream_id: 's1', kind: 'camera', reason: 'call' });
      assert.equal(await page.getAttribute('#camera-stage', 'data-stage'), 'paused');
      assert.equal(await text(page, '#camera-stage-text'), 'Paused: your iPhone is using the camera for something else');
      assert.equal(await page.$eval('#camera-canvas', (c) => c.classList.contains('dim')), true);
      assert.match(await text(page, '#camera-live-text'), /^Paused · /);
      assert.equal(await page.$eval('#camera-dot', (d) => d.classList.contains('pulse')), false);
      await tag(page, { state: 'resumed', stream_id: 's1', kind: 'camera' });
      assert.equal(await page.getAttribute('#camera-stage', 'data-stage'), 'live');

      await page.click('#camera-stop');
      await page.waitForFunction(() => globalThis.__velkrinFake.calls.some((c) => c.command === 'stream_stop'));
      assert.deepEqual((await called(page, 'stream_stop'))[0].args, { streamId: 's1' });
      await tag(page, { state: 'ended', stream_id: 's1', kind: 'camera' });
      assert.equal(await page.getAttribute('#camera-stage', 'data-stage'), 'idle');
      assert.equal(await text(page, '#camera-stage-text'), 'Start the camera in Velkrin on your iPhone');
      assert.equal(await hidden(page, '#camera-live'), true);

      // The next stream plays on a fresh player, which asks that stream for
      // a key frame when its decoder fails.
      await tag(page, { state: 'started', stream_id: 's2', kind: 'camera' });
      assert.equal(await page.getAttribute('#camera-stage', 'data-stage'), 'starting');
      await page.evaluate(([c, f]) => globalThis.__velkrinFake.send(c, f),
        [channel, cameraFrame({ config: true, data: first.config })]);
      await page.evaluate(([c, f]) => globalThis.__velkrinFake.send(c, f),
        [channel, cameraFrame({ key: true, data: [0, 0, 0, 1, 0x65, 0xff, 0xff, 0xff, 0xff] })]);
      await page.waitForFunction(() => globalThis.__velkrinFake.calls.some((c) => c.command === 'stream_keyframe'));
      assert.deepEqual((await called(page, 'stream_keyframe')).map((c) => c.args), [{ streamId: 's2' }]);
      const blue = clip(['blue'], '320x240', 0.4);
      await play(page, channel, blue, 100);
      await page.waitForFunction(() => document.getElementById('camera-stage').dataset.stage === 'live');
      await page.waitForFunction(() => {
        const c = document.getElementById('camera-canvas');
        const [r, , b] = c.getContext('2d').getImageData(c.width / 2, c.height / 2, 1, 1).data;
        return b > 200 && r < 60;
      });
    });
  });

  test('a stream already running when the view starts is the current one', async () => {
    const commands = { ...COMMANDS, stream_list: [{ stream_id: 'm9', kind: 'mirror' }, { stream_id: 's7', kind: 'camera' }] };
    await withPage({ commands }, async (page) => {
      await openCamera(page);
      assert.equal(await page.getAttribute('#camera-stage', 'data-stage'), 'starting');
      await page.click('#camera-stop');
      await page.waitForFunction(() => globalThis.__velkrinFake.calls.some((c) => c.command === 'stream_stop'));
      assert.deepEqual((await called(page, 'stream_stop'))[0].args, { streamId: 's7' });
    });
  });
});
