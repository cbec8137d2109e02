// The window's first show: the program started in its loopback test mode on
// private folders, its printed launch address opened in a headless Chromium
// that is already running, and the time from opening the address to the main
// page marking itself ready (data-ready="1" on <html>). Ten starts, each a
// fresh program and a fresh browser context (nothing cached); prints every
// time, the median and the maximum. Reports; never fails.
//
//     node bench/first_show.mjs [build dir]   (else VELKRIN_BUILD_DIR, else build/dev)
import path from 'node:path';
import { existsSync } from 'node:fs';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
const STARTS = 10;

// The moment the page marks itself ready, by the page's clock (Date.now
// shares the bench's clock); installed before any script of the page.
function watchReady() {
  const seen = () => {
    if (document.documentElement?.dataset.ready === '1' && globalThis.__readyAt === undefined) {
      globalThis.__readyAt = Date.now();
    }
  };
  new MutationObserver(seen).observe(document, { subtree: true, attributes: true, attributeFilter: ['data-ready'] });
}

async function oneStart(browser, binary, fixtures) {
  const { launchProgram, closeProgramPage, PATIENCE } = fixtures;
  const run = await launchProgram('velkrin-first-show-', { binary });
  try {
    const context = await browser.newContext({ locale: 'en-US' });
    try {
      context.setDefaultTimeout(PATIENCE);
      const page = await context.newPage();
      await page.addInitScript(watchReady);
      const opened = Date.now();
      await page.goto(run.launchUrl);
      await page.waitForFunction(() => globalThis.__readyAt !== undefined, null, { timeout: PATIENCE, polling: 20 });
      return (await page.evaluate(() => globalThis.__readyAt)) - opened;
    } finally {
      await context.close();
    }
  } finally {
    await closeProgramPage({ program: run.program, place: run.place });
  }
}

async function main() {
  const build = path.resolve(process.argv[2] ?? process.env.VELKRIN_BUILD_DIR ?? path.join(here, '..', 'build', 'dev'));
  const binary = path.join(build, 'app', 'velkrin');
  if (!existsSync(binary)) {
    console.log(`first_show: no program at ${binary}; nothing measured`);
    return;
  }
  const fixtures = await import('../tests/browser/program.mjs');
  const { launch } = await import('../tests/browser/harness.mjs');
  const browser = await launch();
  const times = [];
  try {
    for (let i = 0; i < STARTS; i++) {
      try {
        times.push(await oneStart(browser, binary, fixtures));
      } catch (e) {
        console.log(`first_show: start ${i + 1} failed: ${e.message.split('\n')[0]}`);
      }
    }
  } finally {
    await browser.close();
  }
  if (times.length === 0) return;
  const sorted = [...times].sort((a, b) => a - b);
  const mid = sorted.length >> 1;
  const median = sorted.length % 2 ? sorted[mid] : (sorted[mid - 1] + sorted[mid]) / 2;
  console.log(`first_show: ${binary}`);
  console.log(`first_show: launch address opened -> data-ready, ms: ${times.join(' ')}`);
  console.log(`first_show: starts ${times.length}  median_ms ${median}  max_ms ${sorted.at(-1)}`);
}

main().catch((e) => {
  console.log(`first_show: not measured: ${e.message}`);
});
