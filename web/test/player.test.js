import assert from 'node:assert/strict';
import { test } from 'node:test';

import { audioConfig, codecString, nalTypes, parseMediaFrame, scheduleAt } from '../assets/player.js';

test('parseMediaFrame reads the 12-byte header and leaves the payload as it came', () => {
  assert.equal(parseMediaFrame(new Uint8Array(11)), null);
  const empty = parseMediaFrame(new Uint8Array([1, 0, 3, 0, 0, 0, 0, 0, 0, 0, 0, 0]));
  assert.deepEqual({ ...empty, data: [...empty.data] },
    { kind: 'mirror', track: 0, key: true, config: true, ptsUs: 0, data: [] });
  // A camera's audio frame at pts 0x0102030405 µs, little-endian, ten payload bytes.
  const bytes = new Uint8Array([7, 1, 1, 0xff, 5, 4, 3, 2, 1, 0, 0, 0, ...Array.from({ length: 10 }, (_, i) => i)]);
  const f = parseMediaFrame(bytes.buffer);
  assert.equal(f.kind, 'camera');
  assert.equal(f.track, 1);
  assert.equal(f.key, true);
  assert.equal(f.config, false);
  assert.equal(f.ptsUs, 0x0102030405);
  assert.deepEqual([...f.data], [0, 1, 2, 3, 4, 5, 6, 7, 8, 9]);
});

test('codecString takes the first sequence parameter set after a start code', () => {
  const cases = [
    [[0, 0, 0, 1, 0x67, 0x64, 0x00, 0x1f, 0xac], 'avc1.64001f'],
    [[0, 0, 1, 0x68, 0xce, 0, 0, 1, 0x27, 0x42, 0xc0, 0x1e], 'avc1.42c01e'], // PPS first; nal_ref_idc 1
    [[0, 0, 1, 0x67, 0x64, 0x00], null], // cut short
    [[0x67, 0x64, 0x00, 0x1f], null], // no start code
    [[0, 0, 1, 0x65, 0x88, 0x84, 0x00], null], // a slice, no SPS
  ];
  for (const [bytes, want] of cases) assert.equal(codecString(new Uint8Array(bytes)), want, String(bytes));
});

test('nalTypes finds every unit, with three- and four-byte start codes', () => {
  const au = new Uint8Array([0, 0, 0, 1, 0x09, 0xf0, 0, 0, 1, 0x67, 1, 0, 0, 1, 0x68, 2, 0, 0, 0, 1, 0x65, 3]);
  assert.deepEqual(nalTypes(au), [9, 7, 8, 5]);
});

test('audioConfig: sample rate from the frequency index, channels at least one', () => {
  const cases = [
    [[0x12, 0x10], { sampleRate: 44100, channels: 2 }],
    [[0x11, 0x90], { sampleRate: 48000, channels: 2 }],
    [[0x17, 0x80 | (0 << 3)], { sampleRate: 48000, channels: 1 }], // index 15: beyond the table
    [[0x11, 0x80], { sampleRate: 48000, channels: 1 }], // channel field 0
    [[0x11], { sampleRate: 48000, channels: 1 }],
  ];
  for (const [asc, want] of cases) assert.deepEqual(audioConfig(new Uint8Array(asc)), want, String(asc));
});

test('scheduleAt plays back to back within 20 to 300 ms, else restarts 60 ms ahead', () => {
  const now = 10;
  const cases = [
    [now + 0.1, now + 0.1], // in time: right after the last buffer
    [now - 0.5, now + 0.06], // 500 ms late: no pile-up
    [now + 0.01, now + 0.06], // too close
    [now + 0.5, now + 0.06], // too far ahead
    [0, now + 0.06], // after a configuration
  ];
  for (const [nextAt, want] of cases) assert.equal(scheduleAt(nextAt, now), want, String(nextAt));
});
