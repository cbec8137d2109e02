// The real program and its loopback window shell: velkrin runs with private
// folders, Chromium opens the launch address it prints, and the main page
// starts against the program's own answers. Plain HTTP requests check the
// shell's guards from outside a page.
import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { request } from 'node:http';
import path from 'node:path';
import { after, before, describe, test } from 'node:test';

import { launch, WEB_DIR } from './harness.mjs';
import { closeProgramPage, LAUNCH_LINE, launchProgram, startProgram, WITH_PROGRAM } from './program.mjs';

// Reads of the page's start-up, all asked in its one start_up call.
const STARTUP_READS = ['ui_env', 'browse_view', 'server_info', 'settings', 'backup_state', 'outbox', 'peers', 'notifications', 'remote_state', 'edits'];

const catalog = (code) => JSON.parse(readFileSync(path.join(WEB_DIR, 'locales', `${code}.json`), 'utf8'));

// What the page shows as text: its visible text and the texts of the
// attributes a reader or a hover shows.
function shownTexts(page) {
  return page.evaluate(() => {
    const out = [document.body.innerText, document.title];
    for (const el of document.querySelectorAll('[placeholder], [title], [aria-label], [alt]')) {
      for (const a of ['placeholder', 'title', 'aria-label', 'alt']) if (el.hasAttribute(a)) out.push(el.getAttribute(a));
    }
    return out.join('\n');
  });
}

// Elements of the shown page whose content leaves their box sideways: the
// page scrolling sideways, content cut off without an ellipsis, or a text
// reaching out of the element that holds it.
function sidewaysOverflow(page) {
  return page.evaluate(() => {
    const out = [];
    const root = document.documentElement;
    if (root.scrollWidth > root.clientWidth) out.push(`the page: ${root.scrollWidth} > ${root.clientWidth}`);
    const name = (el) => `${el.tagName.toLowerCase()}${el.id ? `#${el.id}` : ''} "${el.textContent.trim().slice(0, 40)}"`;
    for (const el of document.querySelectorAll('body *')) {
      if (el.getClientRects().length === 0) continue; // not shown
      // For screen readers only (the skip link until it has the focus).
      if (el.closest('.vk-visually-hidden, .skip-link:not(:focus)')) continue;
      const style = getComputedStyle(el);
      const clips = style.overflowX === 'hidden' || style.overflowX === 'clip';
      if (clips && style.textOverflow !== 'ellipsis' && el.clientWidth > 0 && el.scrollWidth > el.clientWidth + 1) {
        out.push(`cut: ${name(el)} ${el.scrollWidth} > ${el.clientWidth}`);
      }
      const leaf = el.children.length === 0 && el.textContent.trim();
      if (leaf && !clips && el.clientWidth > 0 && el.scrollWidth > el.clientWidth + 1) {
        out.push(`spills: ${name(el)} ${el.scrollWidth} > ${el.clientWidth}`);
      }
      const holder = el.parentElement;
      if (leaf && holder) {
        const r = el.getBoundingClientRect();
        const h = holder.getBoundingClientRect();
        if (r.width > 0 && (r.right > h.right + 1 || r.left < h.left - 1)) out.push(`out of its holder: ${name(el)}`);
      }
    }
    return out;
  });
}

function http(port, { method = 'GET', pathname = '/index.html', headers = {}, body } = {}) {
  return new Promise((resolve, reject) => {
    const req = request({ host: '127.0.0.1', port, method, path: pathname, headers, setHost: false }, (res) => {
      let data = '';
      res.on('data', (d) => {
        data += d;
      });
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: data }));
    });
    req.on('error', reject);
    if (body) req.write(body);
    req.end();
  });
}

describe('the program behind its loopback shell', WITH_PROGRAM, () => {
  let browser;
  let program;
  let place;
  let launchUrl;
  let port;
  let context;
  let page;
  const problems = [];
  const answers = []; // [command, status] of every command the page sent
  const startUps = []; // a promise of {reads, events, answer} for every start_up call

  before(async () => {
    ({ place, program, launchUrl, port } = await launchProgram('velkrin-shell-'));
    browser = await launch();
    context = await browser.newContext({ locale: 'en-US' });
    context.setDefaultTimeout(15_000);
    page = await context.newPage();
    await page.addInitScript(() => {
      globalThis.__cspViolations = [];
      document.addEventListener('securitypolicyviolation', (e) => {
        globalThis.__cspViolations.push(`${e.violatedDirective} ${e.blockedURI}`);
      });
    });
    page.on('console', (msg) => {
      if (msg.type() === 'error') problems.push(`console: ${msg.text()}`);
    });
    page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
    page.on('response', (res) => {
      const command = res.request().headers()['x-velkrin-command'];
      if (command) answers.push([command, res.status()]);
      // A body the browser no longer holds (the page went on) is missing.
      if (command === 'start_up') {
        const asked = res.request().postDataJSON();
        startUps.push(res.json().then((answer) => ({ ...asked, answer }), () => ({ ...asked, answer: null })));
      }
    });
  });

  after(async () => {
    await closeProgramPage({ browser, program, place });
  });

  const cspViolations = () => page.evaluate(() => globalThis.__cspViolations ?? []);

  test('a second start hands over to the running copy, which offers its main window again', async () => {
    const before = program.output().length;
    const second = startProgram(place.env, ['--send', '--unknown']);
    assert.deepEqual(await second.exited, { code: 0, signal: null });
    assert.equal(second.output(), '');
    await program.waitFor(LAUNCH_LINE, before);
    // A switch run works beside the running copy and reports the missing netsh.
    const switchRun = startProgram(place.env, ['--firewall-remove']);
    assert.deepEqual(await switchRun.exited, { code: 1, signal: null });
  });

  test('the launch address opens the main page, which starts on the program’s answers', async () => {
    const sockets = [];
    page.on('websocket', (ws) => sockets.push(ws.url()));
    const response = await page.goto(launchUrl);
    assert.equal(new URL(page.url()).pathname, '/index.html');
    assert.match(response.headers()['content-security-policy'], /^default-src 'self'; style-src 'self' 'unsafe-inline' 'nonce-[\w-]+'; img-src 'self' data:; connect-src ipc: http:\/\/127\.0\.0\.1:\d+ ws:\/\/127\.0\.0\.1:\d+$/);
    await page.waitForFunction(() => document.documentElement.dataset.ready === '1', null, { timeout: 20_000 });
    assert.equal(await page.evaluate(() => location.hash), '');
    assert.match(await page.evaluate(() => sessionStorage.getItem('velkrin.shell.ticket')), /^[\w-]{22}$/);
    // One call asks for everything: the program's answer holds each read's.
    assert.deepEqual(answers[0], ['start_up', 200]);
    assert.equal(startUps.length, 1);
    const [{ reads, events, answer: { ok: answer } }] = await Promise.all(startUps);
    for (const read of STARTUP_READS) assert.ok(reads.includes(read), read);
    assert.ok(events.includes('velkrin://server') && events.includes('velkrin://event'), JSON.stringify(events));
    assert.deepEqual(Object.keys(answer).sort(), [...reads].sort());
    for (const [read, entry] of Object.entries(answer)) {
      assert.ok(Object.hasOwn(entry, 'ok') || typeof entry.error === 'string', `${read}: ${JSON.stringify(entry)}`);
    }
    assert.ok(Object.hasOwn(answer.ui_env, 'ok') && Object.hasOwn(answer.peers, 'ok'), JSON.stringify(answer));
    assert.ok(!answers.some(([c]) => c === 'plugin:event|listen'), 'no event asked for on its own');
    assert.ok(sockets.some((u) => u.includes('/__velkrin/events?ticket=')), sockets.join());
    // The host's start-up reaches the page, by the server_info read or by
    // the server event, whichever comes later: the About list shows the
    // loopback run's ports, without discovery's.
    await page.waitForFunction(
      () => [...document.querySelectorAll('#about-list dd')].some((dd) => /^TCP \d+ · HTTPS \d+$/.test(dd.textContent)),
      null,
      { timeout: 20_000 },
    );
    assert.deepEqual(await cspViolations(), []);
    assert.deepEqual(problems, []);
  });

  test('every page of the window is served with the policy and loads without a violation', async () => {
    const origin = `http://127.0.0.1:${port}`;
    for (const [target, pathname, readySelector] of [
      ['/index.html', '/index.html', '#view-home'],
      ['/settings', '/settings', '#view-home'], // no such file: the main page
      ['/mirror.html?stream=x', '/mirror.html', '#screen'],
    ]) {
      const sheets = [];
      const onResponse = (res) => {
        if (res.url().endsWith('.css')) sheets.push([new URL(res.url()).pathname, res.status(), res.headers()['content-type']]);
      };
      page.on('response', onResponse);
      const response = await page.goto(origin + target);
      page.off('response', onResponse);
      assert.equal(response.status(), 200, target);
      assert.equal(new URL(page.url()).pathname, pathname);
      assert.match(response.headers()['content-security-policy'] ?? '', /^default-src 'self'; style-src/, target);
      await page.waitForFunction(() => document.documentElement.dataset.ready === '1', null, { timeout: 20_000 });
      assert.ok(await page.$(readySelector), target);
      assert.ok(sheets.length >= 2, target);
      for (const [sheet, status, type] of sheets) {
        assert.equal(status, 200, sheet);
        assert.equal(type, 'text/css; charset=utf-8', sheet);
      }
      assert.deepEqual(await cspViolations(), [], target);
    }
    assert.deepEqual(problems, []);
  });

  test('requests without the secret, from another host or origin, or with no window are refused', async () => {
    const cookie = (await context.cookies()).map((c) => `${c.name}=${c.value}`).join('; ');
    const ticket = await page.evaluate(() => sessionStorage.getItem('velkrin.shell.ticket'));
    const host = `127.0.0.1:${port}`;
    const origin = `http://${host}`;
    const invoke = (headers) => ({
      method: 'POST',
      pathname: '/__velkrin/invoke',
      headers: { 'content-type': 'application/json', 'x-velkrin-command': 'settings', ...headers },
      body: '{}',
    });
    const cases = [
      ['the page itself', { headers: { host, cookie } }, 200],
      ['no secret', { headers: { host } }, 403],
      ['a foreign host', { headers: { host: `localhost:${port}`, cookie } }, 403],
      ['a foreign origin', { headers: { host, cookie, origin: 'http://evil.example' } }, 403],
      ['a command', invoke({ host, cookie, origin, 'x-velkrin-ticket': ticket }), 200],
      ['a command from no window', invoke({ host, cookie, origin, 'x-velkrin-ticket': 'AAAAAAAAAAAAAAAAAAAAAA' }), 403],
      ['a command from a foreign origin', invoke({ host, cookie, origin: 'http://evil.example', 'x-velkrin-ticket': ticket }), 403],
      ['a command without the secret', invoke({ host, origin, 'x-velkrin-ticket': ticket }), 403],
    ];
    for (const [what, options, status] of cases) {
      const r = await http(port, options);
      assert.equal(r.status, status, what);
      assert.equal(r.headers['access-control-allow-origin'], undefined, what);
    }
    const settings = await http(port, invoke({ host, cookie, origin, 'x-velkrin-ticket': ticket }));
    assert.deepEqual(JSON.parse(settings.body), {
      ok: {
        clipboard_watch: false,
        clipboard_autocopy: true,
        autostart: false,
        autostart_available: false,
        open_links_auto: true,
        version: '1.0.0',
      },
    });
  });

  test('the bare address or the main page opened without the window link shows what to do, in words', async () => {
    const stranger = await browser.newContext({ locale: 'en-US' });
    try {
      const tab = await stranger.newPage();
      for (const target of ['/', '/index.html']) {
        const response = await tab.goto(`http://127.0.0.1:${port}${target}`);
        assert.equal(response.status(), 403, target);
        assert.equal(await tab.textContent('h1'), 'This window link doesn’t work', target);
        assert.match(await tab.textContent('p'), /Start Velkrin again/, target);
      }
    } finally {
      await stranger.close();
    }
  });

  test('German, Arabic (right to left) and Japanese: every text translated, nothing sticks out, no error', async () => {
    const keys = Object.keys(catalog('en'));
    // A key shown as itself, standing alone (not part of a longer word or name).
    const rawKey = (text) => keys.find((k) => new RegExp(`(^|[^\\w.])${k.replaceAll('.', '\\.')}($|[^\\w.])`).test(text));
    // The web view's languages, as the page reads them where the program
    // names none; chosen per reload through the session's storage.
    await page.addInitScript(() => {
      const chosen = sessionStorage.getItem('test.languages');
      if (chosen) Object.defineProperty(navigator, 'languages', { get: () => [chosen] });
    });
    await page.setViewportSize({ width: 900, height: 700 });
    await page.goto(`http://127.0.0.1:${port}/index.html`);
    for (const [code, dir] of [['de', 'ltr'], ['ar', 'rtl'], ['ja', 'ltr']]) {
      await page.evaluate((c) => sessionStorage.setItem('test.languages', c), code);
      await page.reload();
      await page.waitForFunction(() => document.documentElement.dataset.ready === '1', null, { timeout: 20_000 });
      assert.deepEqual(await page.evaluate(() => [document.documentElement.lang, document.documentElement.dir]), [code, dir]);
      const texts = catalog(code);
      assert.equal(await page.textContent('.nav-item[data-nav="home"] .nav-label'), texts['nav.home'], code);
      assert.equal(await page.textContent('.nav-item[data-nav="settings"] .nav-label'), texts['nav.settings'], code);
      const views = await page.$$eval('.nav-item[data-nav]', (items) => items.map((i) => i.dataset.nav));
      assert.ok(views.length >= 9, views.join());
      for (const view of views) {
        await page.click(`.nav-item[data-nav="${view}"]`);
        assert.equal(rawKey(await shownTexts(page)), undefined, `${code} ${view}`);
        assert.deepEqual(await sidewaysOverflow(page), [], `${code} ${view}`);
      }
    }
    await page.evaluate(() => sessionStorage.removeItem('test.languages'));
    await page.reload();
    await page.waitForFunction(() => document.documentElement.dataset.ready === '1', null, { timeout: 20_000 });
    assert.equal(await page.getAttribute('html', 'lang'), 'en');
    assert.deepEqual(await cspViolations(), []);
    assert.deepEqual(problems, []);
  });

  test('commands read their arguments before they run, and every call gets one answer', async () => {
    await page.goto(`http://127.0.0.1:${port}/index.html`);
    await page.waitForFunction(() => document.documentElement.dataset.ready === '1', null, { timeout: 20_000 });
    const got = await page.evaluate(async () => {
      const { invoke, channel } = await import('/assets/bridge.js');
      const call = async (command, args) => {
        try {
          return { ok: await invoke(command, args) };
        } catch (e) {
          return { error: e };
        }
      };
      return {
        numberForText: await call('stream_stop', { streamId: 5 }),
        text: await call('stream_stop', { streamId: 'abc', unrelated: [1] }),
        missing: await call('set_clipboard_watch', {}),
        settings: await call('settings'),
        outbox: await call('outbox'),
        negativeId: await call('retry_send', { id: -1 }),
        unknownId: await call('retry_send', { id: 12345 }),
        word: await call('set_watch_after', { after: 'Move' }),
        subscribe: await call('stream_subscribe', { want: 'mirror', onMedia: channel(() => {}) }),
        asynchronous: await Promise.all([call('vcam_install'), call('pick_capture_folder'), call('about')]),
      };
    });
    assert.match(got.numberForText.error, /streamId/);
    assert.deepEqual(got.text, { ok: false });
    assert.match(got.missing.error, /missing required key enabled/);
    assert.equal(got.settings.ok.clipboard_watch, false, 'the refused call changed nothing');
    assert.deepEqual(got.outbox, { ok: [] });
    assert.match(got.negativeId.error, /`id`/);
    assert.equal(got.unknownId.error, 'Drop the file on Velkrin again to send it.');
    assert.match(got.word.error, /`after`/);
    assert.ok(!/channel/.test(got.subscribe.error ?? ''), JSON.stringify(got.subscribe));
    assert.equal(got.asynchronous.length, 3);
    assert.ok(got.asynchronous.every((a) => 'ok' in a || typeof a.error === 'string'), JSON.stringify(got.asynchronous));
    assert.equal(got.asynchronous[2].ok.name, 'Velkrin');
    assert.deepEqual(problems, []);
  });

  // Last: the stand-in socket stays in this page for good.
  test('a page whose event socket never opens still becomes ready', async () => {
    await page.addInitScript(() => {
      globalThis.WebSocket = class {
        addEventListener() {}
      };
    });
    answers.length = 0;
    await page.goto(`http://127.0.0.1:${port}/index.html`);
    await page.waitForFunction(() => document.documentElement.dataset.ready === '1', null, { timeout: 30_000 });
    // The page waited for the socket, then gave up waiting and asked in its one call.
    assert.deepEqual(answers.filter(([c]) => c === 'start_up'), [['start_up', 200]]);
    assert.deepEqual(problems, []);
  });
});
