// Test rig of the browser tests: serves web/ on 127.0.0.1, drives Debian's
// Chromium headless through playwright-core, injects the stand-in transport
// and fails a test on any console error, page error or CSP violation.
import assert from 'node:assert/strict';
import { randomBytes } from 'node:crypto';
import { readFile } from 'node:fs/promises';
import { createServer } from 'node:http';
import { createRequire } from 'node:module';
import path from 'node:path';
import { after, before } from 'node:test';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));
export const WEB_DIR = path.resolve(here, '../../web');
const require = createRequire(path.join(WEB_DIR, 'package.json'));
const { chromium } = require('playwright-core');

const CHROMIUM = process.env.VELKRIN_CHROMIUM ?? '/usr/bin/chromium';
const FLAGS = [
  '--headless',
  '--no-sandbox',
  '--disable-gpu',
  '--no-first-run',
  '--disable-background-networking',
  '--disable-component-update',
  '--disable-sync',
  '--disable-quic',
];

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.json': 'application/json; charset=utf-8',
  '.svg': 'image/svg+xml',
};
// Only what the window shell embeds is served.
const SERVED = /^\/(?:(?:index|mirror|laser)\.html|assets\/[\w.-]+\.(?:js|css)|locales\/[\w-]+\.json)$/;

// A static server of the front end, standing in for the window shell's asset
// table: the laser page's style nonce is fresh on every response.
export async function startServer() {
  const server = createServer(async (req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    const name = url.pathname === '/' ? '/index.html' : url.pathname;
    if (!SERVED.test(name)) {
      res.writeHead(404).end();
      return;
    }
    let body;
    try {
      body = await readFile(path.join(WEB_DIR, name));
    } catch {
      res.writeHead(404).end();
      return;
    }
    if (name === '/laser.html') {
      body = body.toString('utf8').replaceAll('__VK_STYLE_NONCE__', randomBytes(18).toString('base64'));
    }
    res.writeHead(200, { 'content-type': TYPES[path.extname(name)], 'cache-control': 'no-store' });
    res.end(body);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  return { server, origin: `http://127.0.0.1:${server.address().port}` };
}

export async function launch() {
  // launch() gives every run a fresh temporary profile (--user-data-dir).
  return chromium.launch({ executablePath: CHROMIUM, headless: true, args: FLAGS });
}

// The program's answers when a test does not say otherwise.
export function defaultCommands() {
  return {
    ui_env: {
      os: { build: 22631, virtual_camera: true, untested: false },
      mica: false,
      hotspot: false,
      languages: ['en-US'],
      language: null,
    },
    server_info: {
      name: 'DESKTOP-1',
      device_id: 'pc-0123456789abcdef',
      spki_sha256: 'abcdefghijklmnopqrstuvwxyz0123456789ABCDEFGH',
      keystore: 'protected',
      tcp: '0.0.0.0:47400',
      http: '0.0.0.0:47401',
      udp: '0.0.0.0:47402',
      inbox_dir: 'C:\\Users\\me\\Downloads\\Velkrin',
    },
    settings: { clipboard_watch: false, clipboard_autocopy: true, autostart: false, open_links_auto: true, version: '1.2.3' },
    outbox: [],
    peers: [],
    edits: [],
    browse_view: {
      shared: [],
      suggestions: [],
      watch: { enabled: false, folder: '', after: 'move', waiting: 0, sending: [], sent_total: 0, last_sent: null, last_sent_ms: null, error: null },
    },
    notifications: {
      status: 'unsupported',
      device: null,
      settings: { enabled: true, toasts: true, hide_previews: false, muted_apps: [] },
      groups: [],
      apps: [],
    },
    backup_state: { devices: [] },
    stream_subscribe: null,
    stream_list: [],
    camera_state: {
      prefs: { camera: true, mirror: true, virtual_camera: false, audio_output: null, play_audio: false, mirror_on_top: false },
      vcam_supported: true,
      vcam_installed: false,
      vcam_running: false,
      vcam_bundled: true,
      vcam_error: null,
      os_build: 22631,
    },
    set_language: null,
    open_pairing: null,
    close_pairing: null,
    about: { name: 'Velkrin', version: '1.2.3', core_version: '4.5.6' },
  };
}

// The fake clock (openPage's clock option) starts at CLOCK_START and runs in
// real time until it pauses at CLOCK_NOW: a minute on, so that a busy machine's
// delay between the two steps never puts the pause in the past.
export const CLOCK_START = Date.UTC(2024, 0, 15, 9);
export const CLOCK_NOW = CLOCK_START + 60_000;

// A page with the stand-in transport; check() gives the console errors, page
// errors and CSP violations seen so far. commands are merged over the
// defaults; bundles (code -> object) replace the shipped translation files;
// local (key -> text) is put into local storage before the page loads;
// refusedEvents (event name -> error text) are events the page cannot listen to;
// startUpEvents ([name, payload] pairs) are sent while start_up reads.
export async function openPage(
  browser,
  origin,
  {
    commands = {},
    bundles = {},
    local = {},
    path: pagePath = '/index.html',
    clock = false,
    refusedEvents = {},
    startUpEvents = [],
  } = {},
) {
  const context = await browser.newContext({ locale: 'en-US' });
  context.setDefaultTimeout(60_000); // a failure bound only: a busy build machine starts pages slowly
  const page = await context.newPage();
  const problems = [];
  page.on('console', (msg) => {
    if (msg.type() === 'error') problems.push(`console: ${msg.text()}`);
  });
  page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
  if (clock) {
    // A paused fake clock: the page's timers and animation frames run only
    // when the test moves time on (page.clock.runFor).
    await page.clock.install({ time: CLOCK_START });
    await page.clock.pauseAt(CLOCK_NOW);
  }
  for (const [code, bundle] of Object.entries(bundles)) {
    await page.route(`**/locales/${code}.json`, (route) =>
      route.fulfill({ contentType: 'application/json', body: JSON.stringify(bundle) }),
    );
  }
  const fixtures = { commands: { ...defaultCommands(), ...commands }, refusedEvents, startUpEvents };
  await page.addInitScript({ content: `globalThis.__velkrinFixtures = ${JSON.stringify(fixtures)};` });
  await page.addInitScript({ path: path.join(here, 'fake_transport.js') });
  if (Object.keys(local).length) {
    await page.addInitScript((entries) => {
      if (location.protocol !== 'http:' || sessionStorage.getItem('__seeded')) return;
      sessionStorage.setItem('__seeded', '1');
      for (const [k, v] of entries) localStorage.setItem(k, v);
    }, Object.entries(local));
  }
  await page.goto(origin + pagePath);
  const check = async () => {
    const csp = await page.evaluate(() => globalThis.__cspViolations ?? []).catch(() => []);
    return [...problems, ...csp.map((v) => `CSP: ${v}`)];
  };
  return { page, context, problems, check };
}

export async function waitReady(page) {
  await page.waitForFunction(() => document.documentElement.dataset.ready === '1', null, { timeout: 60_000 });
}

export async function calls(page) {
  return page.evaluate(() => globalThis.__velkrinFake.calls);
}

let browser;
let server;
let origin;

// One browser and server per test file. withPage(options, body) opens a page
// (options as openPage), runs body(page) and then fails on any console
// error, page error or CSP violation seen meanwhile.
export function useBrowser() {
  before(async () => {
    ({ server, origin } = await startServer());
    browser = await launch();
  });
  after(async () => {
    await browser?.close();
    server?.close();
  });
  const withPage = async (options, body) => {
    const opened = await openPage(browser, origin, options);
    try {
      await body(opened.page);
      assert.deepEqual(await opened.check(), []);
    } finally {
      await opened.context.close();
    }
  };
  // For tests that look at the problems themselves.
  withPage.open = (options) => openPage(browser, origin, options);
  return withPage;
}

// Names of the main page's shown views, and [item, aria-current] of the
// marked navigation items.
export function visibleViews(page) {
  return page.$$eval('[data-view]', (views) => views.filter((v) => !v.hidden).map((v) => v.dataset.view));
}

export function currentNav(page) {
  return page.$$eval('.nav-item[aria-current]', (items) => items.map((i) => [i.dataset.nav, i.getAttribute('aria-current')]));
}
