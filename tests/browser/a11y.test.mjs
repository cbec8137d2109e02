// axe-core over every view of the main window and its dialogs, light and
// dark, at a desktop and a narrow width: no serious or critical finding.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { describe, test } from 'node:test';

import { WEB_DIR, useBrowser, waitReady } from './harness.mjs';
import { COMMANDS, RECENT, VIEWS } from './window_fixtures.mjs';

const require = createRequire(path.join(WEB_DIR, 'package.json'));
const AXE = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

const withPage = useBrowser();

// The serious and critical findings on the page as it stands, one line each.
async function findings(page) {
  return page.evaluate(async () => {
    const result = await globalThis.axe.run(document, { resultTypes: ['violations'] });
    return result.violations
      .filter((v) => v.impact === 'serious' || v.impact === 'critical')
      .flatMap((v) => v.nodes.map((n) => `${v.id} (${v.impact}): ${n.target.join(' ')}: ${n.failureSummary.split('\n').slice(1).join(' ')}`));
  });
}

describe('accessibility of every view', () => {
  for (const [scheme, width] of [
    ['light', 1280],
    ['dark', 700],
  ]) {
    test(`${scheme} at ${width} px`, async () => {
      const problems = {};
      // One page walks through the views, as a user would; each dialog is
      // closed before the next view is opened.
      await withPage({ commands: COMMANDS, local: { 'velkrin.recent.v1': JSON.stringify(RECENT) } }, async (page) => {
        await page.emulateMedia({ colorScheme: scheme });
        await page.setViewportSize({ width, height: 800 });
        await waitReady(page);
        // Evaluated through the debugging protocol: the page's policy forbids
        // inline scripts, and axe stays out of the page's own modules.
        await page.evaluate(AXE);
        for (const [name, show] of VIEWS) {
          await show(page);
          const found = await findings(page);
          if (found.length) problems[name] = found;
          await page.evaluate(() => {
            for (const d of document.querySelectorAll('dialog[open]')) d.close();
          });
        }
      });
      assert.deepEqual(problems, {});
    });
  }
});
