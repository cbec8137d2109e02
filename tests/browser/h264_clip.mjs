// H.264 clips for the players' tests, made by ffmpeg (libx264) and cut into
// the parameter sets and one access unit per picture.
import { execFileSync } from 'node:child_process';
import { mkdtempSync, readFileSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

// Solid colour segments of `seconds` each, a key frame every 10 pictures,
// one access unit delimiter per picture.
export function clip(colours, size = '320x240', seconds = 1) {
  const dir = mkdtempSync(path.join(tmpdir(), 'velkrin-mirror-'));
  const out = path.join(dir, 'clip.h264');
  const inputs = colours.flatMap((c) => ['-f', 'lavfi', '-i', `color=c=${c}:s=${size}:r=30:d=${seconds}`]);
  const concat = colours.map((_, i) => `[${i}:v]`).join('') + `concat=n=${colours.length}:v=1[v]`;
  execFileSync('ffmpeg', ['-v', 'error', '-y', ...inputs, '-filter_complex', concat, '-map', '[v]', '-pix_fmt', 'yuv420p',
    '-c:v', 'libx264', '-x264-params', 'aud=1:keyint=10:min-keyint=10:scenecut=0:bframes=0',
    '-bsf:v', 'h264_mp4toannexb', '-f', 'h264', out]);
  const bytes = readFileSync(out);
  rmSync(dir, { recursive: true });
  return split(bytes);
}

// {config, units: [{data, key}]}: the parameter sets, and the pictures cut at
// their delimiters.
export function split(bytes) {
  const starts = [];
  for (let i = 0; i + 2 < bytes.length; i++) {
    if (bytes[i] === 0 && bytes[i + 1] === 0 && bytes[i + 2] === 1) {
      starts.push(i + 3);
      i += 2;
    }
  }
  const nals = starts.map((s, k) => bytes.subarray(s, k + 1 < starts.length ? starts[k + 1] - 3 : bytes.length));
  const withCode = (u) => Buffer.concat([Buffer.from([0, 0, 0, 1]), u]);
  const config = [];
  const units = [];
  for (const u of nals) {
    const type = u[0] & 0x1f;
    if (type === 9) units.push({ parts: [], key: false });
    else if (type === 7 || type === 8) {
      if (!config.some((c) => c.equals(u))) config.push(Buffer.from(u));
    } else if (units.length) {
      units.at(-1).parts.push(withCode(u));
      if (type === 5) units.at(-1).key = true;
    }
  }
  return {
    config: Buffer.concat(config.map(withCode)),
    units: units.filter((u) => u.parts.length).map((u) => ({ data: Buffer.concat(u.parts), key: u.key })),
  };
}

