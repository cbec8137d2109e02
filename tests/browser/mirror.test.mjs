// The mirror page playing a phone's screen: clips made by ffmpeg (libx264)
// arrive as MediaFrame messages on the page's channel at real-time pace;
// Chromium's own WebCodecs decoder is counted through a wrapper, and the
// canvas is read back.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { clip } from './h264_clip.mjs';
import { calls, useBrowser, waitReady } from './harness.mjs';

const withPage = useBrowser();
const FRAME_US = 33_333;

function mediaFrame({ key = false, config = false, pts = 0, data }) {
  const head = Buffer.alloc(12);
  head[0] = 1; // mirror
  head[2] = (key ? 1 : 0) | (config ? 2 : 0);
  head.writeBigUInt64LE(BigInt(pts), 4);
  return [...Buffer.concat([head, data])];
}

const COMMANDS = { ui_env: { languages: ['en'], language: null }, stream_subscribe: null, stream_keyframe: null };

// Counts what Chromium's decoder puts out and every error it reports.
async function countDecoder(page) {
  await page.evaluate(() => {
    const Decoder = globalThis.VideoDecoder;
    globalThis.__decoded = 0;
    globalThis.__decodeErrors = 0;
    globalThis.VideoDecoder = class extends Decoder {
      constructor(init) {
        super({
          output: (frame) => {
            globalThis.__decoded++;
            init.output(frame);
          },
          error: (e) => {
            globalThis.__decodeErrors++;
            init.error(e);
          },
        });
      }
    };
  });
}

async function mediaChannel(page) {
  const subscribe = (await calls(page)).find((c) => c.command === 'stream_subscribe');
  assert.ok(subscribe, 'the page subscribes');
  assert.equal(subscribe.args.want, 's1');
  return subscribe.args.onMedia.__channel;
}

const send = (page, id, frame) => page.evaluate(([c, f]) => globalThis.__velkrinFake.send(c, f), [id, frame]);
const pause = (ms) => new Promise((r) => setTimeout(r, ms));

describe('mirror page playback', () => {
  test('every frame from the first key frame decodes, and each colour shows', async () => {
    const colours = [['red', [255, 0, 0]], ['lime', [0, 255, 0]], ['blue', [0, 0, 255]]];
    const { config, units } = clip(colours.map(([c]) => c));
    assert.equal(units.length, 90);
    await withPage({ path: '/mirror.html?stream=s1', commands: COMMANDS }, async (page) => {
      await waitReady(page);
      await countDecoder(page);
      const channel = await mediaChannel(page);
      // Pictures before the configuration and the first key frame are not decoded.
      await send(page, channel, mediaFrame({ pts: 0, data: units[1].data }));
      await send(page, channel, mediaFrame({ config: true, data: config }));
      await send(page, channel, mediaFrame({ pts: 0, data: units[1].data }));
      let sent = 0;
      for (const [s, [name, rgb]] of colours.entries()) {
        for (let i = s * 30; i < (s + 1) * 30; i++) {
          await send(page, channel, mediaFrame({ key: units[i].key, pts: i * FRAME_US, data: units[i].data }));
          sent++;
          // Never faster than real time, and never more than the player lets
          // wait: a loaded machine decodes slowly, and the player rightly
          // drops what piles up.
          await Promise.all([pause(FRAME_US / 1000), page.waitForFunction((n) => globalThis.__decoded >= n, sent)]);
        }
        const centre = await page.$eval('#screen', (c) =>
          [...c.getContext('2d').getImageData(c.width / 2, c.height / 2, 1, 1).data].slice(0, 3));
        for (let k = 0; k < 3; k++) assert.ok(Math.abs(centre[k] - rgb[k]) <= 40, `${name}: ${centre}`);
      }
      assert.equal(await page.evaluate(() => globalThis.__decoded), sent);
      assert.equal(await page.evaluate(() => globalThis.__decodeErrors), 0);
      assert.deepEqual(await page.$eval('#screen', (c) => [c.width, c.height, c.hidden]), [320, 240, false]);
      assert.equal(await page.getAttribute('html', 'data-state'), 'live');
    });
  });

  test('a stream turned by 90 degrees fills a portrait canvas and is still called 1080p', async () => {
    const { config, units } = clip(['white'], '1920x1080', 0.2);
    await withPage({ path: '/mirror.html?stream=s1', commands: COMMANDS }, async (page) => {
      await waitReady(page);
      await countDecoder(page);
      const channel = await mediaChannel(page);
      await page.evaluate(() =>
        globalThis.__velkrinFake.emit('velkrin://event', {
          ev: 'stream',
          stream: { state: 'config', stream_id: 's1', kind: 'mirror', track: 0, codec: 'h264', width: 1920, height: 1080,
            rotation: 90, mirror: false, codec_string: 'avc1.64002a' },
        }));
      await send(page, channel, mediaFrame({ config: true, data: config }));
      for (const [i, u] of units.entries()) {
        await send(page, channel, mediaFrame({ key: u.key, pts: i * FRAME_US, data: u.data }));
        await Promise.all([pause(FRAME_US / 1000), page.waitForFunction((n) => globalThis.__decoded >= n, i + 1)]);
      }
      assert.deepEqual(await page.$eval('#screen', (c) => [c.width, c.height]), [1080, 1920]);
      assert.match(await page.textContent('#live-line'), /1080p/);
      assert.equal(await page.evaluate(() => globalThis.__decodeErrors), 0);
    });
  });
});
