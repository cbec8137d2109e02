// The pair view against the real program: its pairing window, QR image,
// PIN and countdown, and closing the window from the page.
import assert from 'node:assert/strict';
import { execFileSync } from 'node:child_process';
import { writeFileSync } from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { useProgramPage, WITH_PROGRAM } from './program.mjs';

function hasTools(...names) {
  try {
    for (const n of names) execFileSync('sh', ['-c', `command -v ${n}`], { stdio: 'ignore' });
    return true;
  } catch {
    return false;
  }
}

describe('pairing with the real program', WITH_PROGRAM, () => {
  const run = useProgramPage('velkrin-views-');

  test('the pair view shows the program\'s QR code, PIN and countdown, and Cancel closes the window', async () => {
    const { page, place, problems } = run;
    // The host is running once the About rows name the PC.
    await page.click('.nav-item[data-nav="settings"]');
    await page.waitForFunction(() => document.getElementById('about-list').textContent.includes('TCP'));
    await page.click('.nav-item[data-nav="home"]');
    await page.click('#empty-card [data-action="pair"]');
    await page.waitForFunction(() => !document.getElementById('pairing-card').hidden);
    const pin = await page.$eval('#pair-pin', (p) => p.textContent);
    assert.match(pin, /^\d{3} \d{3}$/);
    assert.match(await page.$eval('#pair-status', (s) => s.textContent), /^Expires in (5:00|4:5\d) · \u2068[\d., ]+\u2069$/);
    const src = await page.$eval('#pair-qr img', (i) => i.src);
    assert.ok(src.startsWith('data:image/svg+xml,'));
    const svg = decodeURIComponent(src.slice('data:image/svg+xml,'.length));
    assert.match(svg, /^<svg [^>]*viewBox="0 0 \d+ \d+"/);
    const qr = await page.$eval('#pair-qr', (p) => p.dataset.qr);
    assert.ok(qr.startsWith('velkrin://pair?p='));
    // The image is drawn: an img that loaded has a natural width.
    assert.ok((await page.$eval('#pair-qr img', (i) => i.naturalWidth)) >= 220);
    if (hasTools('rsvg-convert', 'zbarimg')) {
      const svgPath = path.join(place.root, 'qr.svg');
      const pngPath = path.join(place.root, 'qr.png');
      writeFileSync(svgPath, svg);
      execFileSync('rsvg-convert', ['-o', pngPath, svgPath]);
      assert.equal(execFileSync('zbarimg', ['-q', '--raw', pngPath]).toString().trim(), qr);
    }

    await page.click('#pair-cancel');
    await page.waitForFunction(() => !document.getElementById('view-home').hidden);
    // Opening again gives a fresh window.
    await page.click('#empty-card [data-action="pair"]');
    await page.waitForFunction(() => !document.getElementById('pairing-card').hidden);
    assert.match(await page.$eval('#pair-pin', (p) => p.textContent), /^\d{3} \d{3}$/);
    assert.deepEqual(problems, []);
  });
});
