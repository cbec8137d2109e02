// Locale choice, language change, pseudo-locales, direction and escaping of
// outside values on the main window.
import assert from 'node:assert/strict';
import { describe, test } from 'node:test';

import { calls, useBrowser, visibleViews, waitReady } from './harness.mjs';

const withPage = useBrowser();

describe('language', () => {
  test('a language change stores the view, reloads and opens settings once', async () => {
    await withPage({ bundles: { de: { 'nav.settings': 'Einstellungen' } } }, async (page) => {
      await waitReady(page);
      await page.click('.nav-item[data-nav="settings"]');
      const options = await page.$$eval('#language-select option', (os) => os.map((o) => [o.value, o.textContent]));
      assert.equal(options.length, 32);
      assert.deepEqual(options[0], ['', 'Same as Windows (English)']);
      assert.deepEqual(options[18], ['de', 'Deutsch']);
      await Promise.all([page.waitForEvent('load'), page.selectOption('#language-select', 'de')]);
      await waitReady(page);
      assert.deepEqual((await calls(page)).find((c) => c.command === 'set_language').args, { language: 'de' });
      assert.deepEqual(await visibleViews(page), ['settings']);
      assert.equal(await page.getAttribute('html', 'lang'), 'de');
      assert.equal(await page.textContent('.nav-item[data-nav="settings"] .nav-label'), 'Einstellungen');
      assert.equal(await page.textContent('.nav-item[data-nav="home"] .nav-label'), 'Home', 'English where a text is missing');
      assert.equal(await page.$eval('#language-select', (s) => s.value), 'de');
      assert.equal(await page.evaluate(() => sessionStorage.getItem('velkrin.view')), null);
      await page.reload();
      await waitReady(page);
      assert.deepEqual(await visibleViews(page), ['home'], 'a later reload opens home');
    });
  });

  test('choosing the system language sends null', async () => {
    await withPage({ commands: { ui_env: { languages: ['fr-FR'], language: 'de' } } }, async (page) => {
      await waitReady(page);
      assert.equal(await page.getAttribute('html', 'lang'), 'de');
      assert.equal(await page.$eval('#language-select option', (o) => o.textContent), 'Wie Windows (Français)', 'the page is in German, the system language French');
      await page.click('.nav-item[data-nav="settings"]');
      await Promise.all([page.waitForEvent('load'), page.selectOption('#language-select', { index: 0 })]);
      await waitReady(page);
      assert.deepEqual((await calls(page)).find((c) => c.command === 'set_language').args, { language: null });
      assert.equal(await page.getAttribute('html', 'lang'), 'fr');
    });
  });

  test('qps-ploc shows pseudo-localised texts', async () => {
    await withPage({ commands: { ui_env: { languages: ['en-US'], language: 'qps-ploc' } } }, async (page) => {
      await waitReady(page);
      const root = await page.evaluate(() => [document.documentElement.lang, document.documentElement.dir, document.documentElement.dataset.locale]);
      assert.deepEqual(root, ['en', 'ltr', 'qps-ploc']);
      assert.equal(await page.textContent('.nav-item[data-nav="home"] .nav-label'), '[Ĥöɱé ļöŕéɱ]');
      // rich text keeps its slot: the link button takes the pseudo text of <0>
      assert.equal(await page.textContent('#drop-browse'), 'ƀŕöŵšé ƒîļéš');
      assert.equal(await page.getAttribute('#clip-search', 'placeholder'), '[Šéáŕçĥ çļîþƀöáŕð ĥîšţöŕý ļöŕéɱ îþšûɱ]');
      const options = await page.$$eval('#language-select option', (os) => os.map((o) => o.value));
      assert.deepEqual(options.slice(-2), ['qps-ploc', 'qps-plocm']);
      assert.equal(await page.$eval('#language-select', (s) => s.value), 'qps-ploc');
    });
  });

  for (const [languages, language, lang] of [
    [['ar-EG'], null, 'ar'],
    [['en'], 'fa', 'fa'],
    [['iw-IL'], null, 'he'],
    [['en'], 'qps-plocm', 'en'],
  ]) {
    test(`right-to-left: ${language ?? languages[0]}`, async () => {
      await withPage({ commands: { ui_env: { languages, language } } }, async (page) => {
        await waitReady(page);
        assert.deepEqual(await page.evaluate(() => [document.documentElement.lang, document.documentElement.dir]), [lang, 'rtl']);
        assert.equal(await page.evaluate(() => getComputedStyle(document.querySelector('.sidebar')).direction), 'rtl');
      });
    });
  }
});

describe('escaping', () => {
  test('hostile names and texts create no element and no attribute', async () => {
    const hostile = '<img src=x onerror="window.__pwned=1"><script>window.__pwned=2</script>';
    const attr = '" onmouseover="window.__pwned=3" x="';
    const quote = "' onfocus='window.__pwned=4' '";
    const bundle = {
      'nav.home': hostile,
      'drop.sub': `${hostile}<0>${attr}</0><b onclick="window.__pwned=5">bold</b><em>${quote}</em>`,
      'clipboard.searchClipboardHistory': attr,
      'settings.language.system': hostile,
    };
    const commands = {
      ui_env: { languages: ['de'], language: null, os: { build: 22631 } },
      server_info: { name: hostile, device_id: attr, spki_sha256: hostile, keystore: quote, tcp: `x:${hostile}`, http: `:${attr}` },
      peers: [{ device_id: 'p', name: hostile, connected: true }],
      settings: { version: attr },
    };
    await withPage({ commands, bundles: { de: bundle } }, async (page) => {
      await waitReady(page);
      await page.evaluate((text) => globalThis.__velkrinFake.emit('velkrin://server-error', text), hostile);
      await page.click('.nav-item[data-nav="settings"]');
      await page.hover('#about-list');
      const found = await page.evaluate(() => ({
        imgs: document.querySelectorAll('img').length,
        scripts: [...document.scripts].map((s) => s.getAttribute('src')),
        handlers: [...document.querySelectorAll('*')].flatMap((el) =>
          [...el.attributes].filter((a) => a.name.startsWith('on') || a.name === 'x').map((a) => `${el.tagName} ${a.name}`),
        ),
        pwned: window.__pwned ?? null,
        toast: document.getElementById('toast').textContent,
        home: document.querySelector('.nav-item[data-nav="home"] .nav-label').textContent,
        about: document.getElementById('about-list').textContent,
        rich: document.querySelector('[data-i18n-rich="drop.sub"]').textContent,
        richElements: [...document.querySelector('[data-i18n-rich="drop.sub"]').children].map((e) => e.tagName),
        slot: document.getElementById('drop-browse').textContent,
        placeholder: document.getElementById('clip-search').getAttribute('placeholder'),
        hero: document.getElementById('hero-name').textContent,
        version: document.getElementById('version-line').textContent,
      }));
      assert.deepEqual(found.imgs, 0);
      assert.deepEqual(found.scripts, ['assets/main.js']);
      assert.deepEqual(found.handlers, []);
      assert.equal(found.pwned, null);
      assert.equal(found.toast, `Velkrin couldn’t start: ${hostile}`);
      assert.equal(found.home, hostile);
      assert.ok(found.about.includes(hostile) && found.about.includes(attr.trim()) && found.about.includes(quote));
      // Only bare tags of the message make elements, without attributes: the
      // <script> run became an inert span, the rest stayed text.
      assert.deepEqual(found.richElements, ['SPAN', 'BUTTON', 'EM']);
      assert.equal(
        found.rich,
        `<img src=x onerror="window.__pwned=1">window.__pwned=2${attr}<b onclick="window.__pwned=5">bold</b>${quote}`,
      );
      assert.equal(found.slot, attr);
      assert.equal(found.placeholder, attr);
      assert.equal(found.hero, hostile);
      assert.equal(found.version, `Version ${attr}`);
    });
  });
});

describe('the window in Arabic, German and Japanese', () => {
  const env = (language) => ({ os: { build: 22631, virtual_camera: true, untested: false }, mica: false, hotspot: false, languages: [language], language });
  const ann = [{ device_id: 'PHONE1', name: 'Ann’s iPhone', connected: true, link: 'wifi', revoked: false, paired_at_ms: 1, last_seen_ms: 1 }];
  const emitEvent = (page, name, payload) => page.evaluate(([n, p]) => globalThis.__velkrinFake.emit(n, p), [name, payload]);

  test('right to left: a Latin title keeps to its row, the PIN to the card, and the words run from the right', async () => {
    const offer = { pin: '123456', qr: 'x', qr_svg: null, expires_in_s: 120, hosts: ['192.168.1.5'] };
    await withPage({ commands: { ui_env: env('ar'), peers: ann, open_pairing: offer } }, async (page) => {
      await waitReady(page);
      await emitEvent(page, 'velkrin://transfer', { id: 1, kind: 'file', label: 'Report.pdf', size: 10, file_id: null, state: 'delivered', reason: null, local: null, retry: false });
      await page.waitForSelector('#recent-list .row[data-key="t1"]');
      const title = await page.$eval('#recent-list .row[data-key="t1"]', (row) => {
        const text = row.querySelector('.row-text').getBoundingClientRect();
        const range = document.createRange();
        range.selectNodeContents(row.querySelector('.row-title'));
        const words = range.getBoundingClientRect();
        return { gapRight: text.right - words.right, gapLeft: words.left - text.left };
      });
      assert.ok(title.gapRight < 2 && title.gapLeft > 50, JSON.stringify(title));
      await emitEvent(page, 'velkrin://pair-requested', null);
      await page.waitForFunction(() => document.getElementById('pair-pin').textContent === '123 456');
      const pin = await page.$eval('#pair-pin', (el) => {
        const range = document.createRange();
        range.selectNodeContents(el);
        return { gapRight: el.getBoundingClientRect().right - range.getBoundingClientRect().right, text: el.textContent };
      });
      assert.ok(pin.gapRight < 2, JSON.stringify(pin));
      await emitEvent(page, 'velkrin://event', { ev: 'paired', peer_id: 'PHONE1', peer: 'Ann', safety_phrase: 'yarn sixfold quartz ember' });
      await page.waitForFunction(() => !document.getElementById('words-card').hidden);
      const boxes = await page.$$eval('#words-list li', (lis) => lis.map((li) => li.getBoundingClientRect().left));
      assert.ok(boxes[0] > boxes[1], `word 1 at ${boxes[0]}, word 2 at ${boxes[1]}`);
    });
  });

  test('German at 700 px keeps the hero’s labels', async () => {
    await withPage({ commands: { ui_env: env('de'), peers: ann } }, async (page) => {
      await page.setViewportSize({ width: 700, height: 800 });
      await waitReady(page);
      await page.waitForFunction(() => !document.getElementById('hero').hidden);
      // The actions are measured on a later frame: wait for that before reading.
      await page.evaluate(() => new Promise((r) => requestAnimationFrame(() => requestAnimationFrame(r))));
      const labels = await page.$$eval('#hero-actions > .button', (bs) =>
        bs.map((b) => [...b.querySelectorAll('span:not(.vk-icon)')].map((s) => s.getBoundingClientRect().width > 10).some(Boolean)),
      );
      assert.deepEqual(labels, [true, true, true, true]);
      assert.equal(await page.$eval('#hero-actions', (r) => r.classList.contains('compact')), false);
    });
  });

  test('Japanese times use the language’s own words', async () => {
    await withPage({ commands: { ui_env: env('ja') } }, async (page) => {
      await waitReady(page);
      const times = await page.evaluate(async () => {
        const { rowTime } = await import('./assets/transfers.js');
        const now = Date.now();
        return [rowTime(now - 2 * 60_000, now), rowTime(now - 3 * 3_600_000, now)];
      });
      assert.deepEqual(times, ['2 分', '3 時間']);
    });
  });
});
