// The real program for browser tests: velkrin started with private folders,
// printing the launch address of its window.
import { spawn } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';

import { launch } from './harness.mjs';

const BUILD = process.env.VELKRIN_BUILD_DIR;
export const VELKRIN = BUILD ? path.join(BUILD, 'app', 'velkrin') : null;
// The test build that trusts the tests' update key (the program itself never does).
export const VELKRIN_UPDATE_TEST = BUILD ? path.join(BUILD, 'tests', 'velkrin_update_test') : null;
// How long any one step may take before a test calls it failed: a machine
// busy with other work starts a sanitized program and its pages slowly. Only
// a failure waits this out.
export const PATIENCE = 120_000;
export const LAUNCH_LINE = /velkrin: window "main" is at (http:\/\/127\.0\.0\.1:(\d+)\/__velkrin\/launch\?token=[\w-]+)/;

// A running velkrin with its own home, configuration, data and runtime
// folders; lines() gives what it printed so far.
export function startProgram(env, args = [], binary = VELKRIN) {
  const child = spawn(binary, args, { env, stdio: ['ignore', 'pipe', 'pipe'] });
  let out = '';
  let err = '';
  const waiters = [];
  const notify = () => waiters.splice(0).forEach((w) => w());
  child.stdout.on('data', (d) => {
    out += d;
    notify();
  });
  child.stderr.on('data', (d) => {
    err += d;
  });
  const exited = new Promise((resolve) => child.on('exit', (code, signal) => resolve({ code, signal })));
  const waitFor = async (regex, from = 0, ms = PATIENCE) => {
    const deadline = Date.now() + ms;
    for (;;) {
      const m = regex.exec(out.slice(from));
      if (m) return m;
      if (Date.now() > deadline) throw new Error(`no ${regex} in: ${out}\nstderr: ${err}`);
      await Promise.race([new Promise((r) => waiters.push(r)), new Promise((r) => setTimeout(r, 200))]);
    }
  };
  return { child, exited, waitFor, output: () => out, errors: () => err };
}

export function privateEnv(prefix = 'velkrin-program-') {
  const root = mkdtempSync(path.join(tmpdir(), prefix));
  const dirs = {};
  for (const name of ['home', 'config', 'data', 'runtime', 'tmp']) {
    dirs[name] = path.join(root, name);
    mkdirSync(dirs[name]);
  }
  chmodSync(dirs.runtime, 0o700);
  const env = {
    PATH: process.env.PATH,
    HOME: dirs.home,
    XDG_CONFIG_HOME: dirs.config,
    XDG_DATA_HOME: dirs.data,
    XDG_RUNTIME_DIR: dirs.runtime,
    TMPDIR: dirs.tmp,
    VELKRIN_LOG: 'off',
    // Loopback only: any free session and HTTPS ports, no discovery or mDNS.
    VELKRIN_TEST_LOOPBACK: '0',
    VELKRIN_PORT: '0',
    // Folders and files are never opened on the test machine.
    VELKRIN_SHELL_RECORD: '1',
  };
  for (const k of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS']) if (process.env[k]) env[k] = process.env[k];
  return { root, env };
}

// The real program's main window in Chromium, ready: the program on private
// folders and a page at its launch address, whose commands reach the started
// host (unless waitHost is false: a host that cannot start). Page errors (and console errors,
// unless consoleErrors is false) are pushed to problems; dialogs are accepted
// when acceptDialogs is set; prepare(place) runs before the program starts
// (to leave files in its folders). A failure on the way stops what was started.
export async function openProgramPage(
  prefix,
  { problems, timeout = PATIENCE, consoleErrors = true, acceptDialogs = false, binary = VELKRIN, prepare, waitHost = true },
) {
  const place = privateEnv(prefix);
  let program;
  let browser;
  try {
    prepare?.(place);
    program = startProgram(place.env, [], binary);
    const [, launchUrl] = await program.waitFor(LAUNCH_LINE);
    browser = await launch();
    const context = await browser.newContext({ locale: 'en-US' });
    context.setDefaultTimeout(timeout);
    const page = await context.newPage();
    if (consoleErrors) {
      page.on('console', (msg) => {
        if (msg.type() === 'error') problems.push(`console: ${msg.text()}`);
      });
    }
    page.on('pageerror', (err) => problems.push(`page error: ${err.message}`));
    if (acceptDialogs) page.on('dialog', (d) => d.accept());
    await page.goto(launchUrl);
    await page.waitForFunction(() => document.documentElement.dataset.ready === '1', null, { timeout });
    if (waitHost) await hostReady(page, timeout);
    return { place, program, browser, page };
  } catch (e) {
    await closeProgramPage({ browser, program, place });
    throw e;
  }
}

// Ends what openProgramPage started (any part may be missing): the browser,
// the program, and its temporary home.
export async function closeProgramPage({ browser, program, place }) {
  await browser?.close();
  program?.child.kill('SIGTERM');
  if (program) await program.exited;
  if (place) rmSync(place.root, { recursive: true, force: true });
}

// Waits until the page's commands reach the started host: the host logs its
// listening line before start-up hands it to the commands, and a command in
// between answers "still starting".
async function hostReady(page, timeout = PATIENCE) {
  await page.waitForFunction(
    async () => {
      try {
        await (await import('/assets/bridge.js')).invoke('backup_state');
        return true;
      } catch {
        return false;
      }
    },
    null,
    { timeout, polling: 250 },
  );
}

// The started host's session port, once the page's commands reach it.
export async function hostSessionPort(page, timeout = PATIENCE) {
  await hostReady(page, timeout);
  const info = await page.evaluate(async () => (await import('/assets/bridge.js')).invoke('server_info'));
  return Number(String(info.tcp).split(':').pop());
}

// A scripted test phone (a Python file beside this one) as a child process.
export { startPhone as startScriptedPhone } from './phone_process.mjs';
