// The real program started over a damaged list of paired phones and a
// damaged shared-folders file: the main window names both files and what to
// do, and the damaged settings file is set aside with its content.
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readFileSync, writeFileSync } from 'node:fs';
import path from 'node:path';
import { describe, test } from 'node:test';

import { PATIENCE, useProgramPage, WITH_PROGRAM } from './program.mjs';

const TRUSTED = '{"devices": [{"device_id": "AAAA", "static_pk": ';
const BROWSE = '{"shared": [{"path": "/home/ann/Photos", "na';

describe('damaged files with the real program', WITH_PROGRAM, () => {
  let config;
  const run = useProgramPage('velkrin-files-', {
    waitHost: false,
    prepare: (place) => {
      config = path.join(place.root, 'config', 'app.velkrin.companion');
      mkdirSync(config, { recursive: true });
      writeFileSync(path.join(config, 'trusted.json'), TRUSTED);
      writeFileSync(path.join(config, 'browse-settings.json'), BROWSE);
    },
  });

  test('the window names each damaged file; the settings file is set aside, the list of phones kept', async () => {
    const trusted = path.join(config, 'trusted.json');
    const browse = path.join(config, 'browse-settings.json');
    const expected = [
      `Velkrin couldn’t start The list of paired phones, “${trusted}”, is damaged. Move it out of its folder and start Velkrin again, then pair your phones again.`,
      `The settings file “${browse}” was damaged, so its settings are back to their defaults. The damaged file was kept as “browse-settings.json.bad”.`,
    ];
    // The host may fail before the page starts or while it does: the page
    // listens before it reads ui_env, so it hears of it either way.
    const { page, problems } = run;
    await page.waitForFunction(() => document.querySelectorAll('#file-notices .file-notice').length === 2, null, {
      timeout: PATIENCE,
    });
    const texts = await page.$$eval('#file-notices .notice-text', (list) => list.map((t) => t.textContent));
    assert.deepEqual([...texts].sort(), [...expected].sort());
    assert.equal(await page.isVisible('#file-notices'), true);
    assert.equal(readFileSync(path.join(config, 'browse-settings.json.bad'), 'utf8'), BROWSE);
    assert.equal(existsSync(browse), false);
    assert.equal(readFileSync(trusted, 'utf8'), TRUSTED, 'the list of phones is left for the user to move');
    assert.deepEqual(problems, []);
  });
});
