// The real program for browser tests: velkrin started in its loopback test
// mode with private folders, printing the launch address of its window, its
// main window open in Chromium, and the scripted test phones (Python files
// beside this one) that talk to it. Every wait is a bound for failure only.
import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import { chmodSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { after, before } from 'node:test';
import { fileURLToPath } from 'node:url';

import { launch } from './harness.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const BUILD = process.env.VELKRIN_BUILD_DIR;
export const VELKRIN = BUILD ? path.join(BUILD, 'app', 'velkrin') : null;
// The test build that trusts the tests' update key (the program itself never does).
export const VELKRIN_UPDATE_TEST = BUILD ? path.join(BUILD, 'tests', 'velkrin_update_test') : null;
// describe()'s options for a suite of the real program: skipped without a build.
export const WITH_PROGRAM = { skip: VELKRIN ? false : 'VELKRIN_BUILD_DIR is not set' };
// How long any one step may take before a test calls it failed: a machine
// busy with other work starts a sanitized program and its pages slowly. Only
// a failure waits this out.
export const PATIENCE = 120_000;
export const LAUNCH_LINE = /velkrin: window "main" is at (http:\/\/127\.0\.0\.1:(\d+)\/__velkrin\/launch\?token=[\w-]+)/;

// The address a window of the program is at, once the program printed it
// (after the first from characters of its output).
export async function windowAddress(program, label, from = 0) {
  const escaped = label.replace(/[-]/g, '\\-');
  const line = new RegExp(`velkrin: window "${escaped}" is at (http://127\\.0\\.0\\.1:\\d+/__velkrin/launch\\?token=[\\w-]+)`);
  return (await program.waitFor(line, from))[1];
}

// A command of the program, called from its page as the views call it.
export const invoke = (page, command, args) =>
  page.evaluate(async ([c, a]) => (await import('/assets/bridge.js')).invoke(c, a), [command, args]);

// Resolves to what promise gives, or to undefined once ms have passed.
async function within(promise, ms) {
  let timer;
  const late = new Promise((resolve) => {
    timer = setTimeout(resolve, ms);
  });
  try {
    return await Promise.race([promise, late]);
  } finally {
    clearTimeout(timer);
  }
}

// A running velkrin with the given environment: output() gives what it
// printed so far, waitFor(regex, from) the first match in it after from
// characters, and stop() asks it to quit (SIGTERM) and checks that it quit
// with exit status 0.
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
  const stop = async () => {
    if (child.exitCode === null && child.signalCode === null) child.kill('SIGTERM');
    // The quit waits for its steps and background tasks.
    const status = await within(exited, PATIENCE);
    if (status === undefined) {
      child.kill('SIGKILL');
      await exited;
      throw new Error(`velkrin still ran ${PATIENCE / 1000} s after SIGTERM; stderr: ${err}`);
    }
    assert.deepEqual(status, { code: 0, signal: null }, `velkrin did not quit cleanly; stderr: ${err}`);
  };
  return { child, exited, waitFor, stop, output: () => out, errors: () => err };
}

// Private home, configuration, data, runtime and temporary folders under a
// new root, and the environment of a loopback test run that names them.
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
    // No browser window of the program's own: the addresses are only printed.
    VELKRIN_BROWSER: '',
    // Folders and files are never opened on the test machine.
    VELKRIN_SHELL_RECORD: '1',
  };
  for (const k of ['ASAN_OPTIONS', 'UBSAN_OPTIONS', 'LSAN_OPTIONS']) if (process.env[k]) env[k] = process.env[k];
  return { root, env };
}

// velkrin started on private folders, once it printed its main window's
// launch address: { place, program, launchUrl, port }. prepare(place) runs
// before the start (to leave files in its folders). A failure on the way
// stops what was started.
export async function launchProgram(prefix, { binary = VELKRIN, prepare } = {}) {
  const place = privateEnv(prefix);
  let program;
  try {
    prepare?.(place);
    program = startProgram(place.env, [], binary);
    const [, launchUrl, port] = await program.waitFor(LAUNCH_LINE);
    return { place, program, launchUrl, port: Number(port) };
  } catch (e) {
    await closeProgramPage({ program, place }).catch(() => {});
    throw e;
  }
}

// The real program's main window in Chromium, ready: the program on private
// folders and a page at its launch address, whose commands reach the started
// host (unless waitHost is false: a host that cannot start). Page errors (and console errors,
// unless consoleErrors is false) are pushed to problems; dialogs are accepted
// when acceptDialogs is set; binary and prepare as for launchProgram. A
// failure on the way stops what was started.
export async function openProgramPage(
  prefix,
  { problems, timeout = PATIENCE, consoleErrors = true, acceptDialogs = false, binary = VELKRIN, prepare, waitHost = true },
) {
  const { place, program, launchUrl } = await launchProgram(prefix, { binary, prepare });
  let browser;
  try {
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
    await closeProgramPage({ browser, program, place }).catch(() => {});
    throw e;
  }
}

// Ends what openProgramPage or launchProgram started (any part may be
// missing): the scripted phones, the browser, the program (which must quit
// cleanly), and its temporary folders.
export async function closeProgramPage({ phones = [], browser, program, place }) {
  try {
    for (const phone of phones) await phone.close();
    await browser?.close();
  } finally {
    try {
      await program?.stop();
    } finally {
      if (place) rmSync(place.root, { recursive: true, force: true });
    }
  }
}

// The program's main window for the tests of the enclosing describe(): opened
// before them (options as openProgramPage's) and closed after them. The
// returned object gets place, program, browser and page once open; problems
// collects what went wrong on the page; phone(script, args) starts a scripted
// phone that is closed with the program, and pairingPhone(script, args) one
// told the host's session port and the PIN of a pairing the page opened
// (script port pin ...args).
export function useProgramPage(prefix, options = {}) {
  const run = { problems: [], phones: [] };
  run.phone = (script, args) => {
    const phone = startScriptedPhone(script, args);
    run.phones.push(phone);
    return phone;
  };
  run.pairingPhone = async (script, args = []) => {
    const port = await hostSessionPort(run.page);
    const { pin } = await invoke(run.page, 'open_pairing');
    return run.phone(script, [port, pin, ...args]);
  };
  before(async () => {
    Object.assign(run, await openProgramPage(prefix, { ...options, problems: run.problems }));
  });
  after(async () => {
    await closeProgramPage(run);
  });
  return run;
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
  const info = await invoke(page, 'server_info');
  return Number(String(info.tcp).split(':').pop());
}

// A scripted test phone (a Python script beside this file) as a child
// process: it reads one command a line on its stdin and says one JSON object
// a line on its stdout. send(command) writes a command and gives the next
// thing said; next() gives the next thing said; waitFor(pred) the first
// thing said so far or later that pred accepts; end(last) ends its stdin,
// after a last line when given; close() ends it.
export function startScriptedPhone(script, args, { answerMs = PATIENCE } = {}) {
  const child = spawn('/usr/bin/python3', [path.join(here, script), ...args.map(String)], {
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => {
    stderr += d;
  });
  const said = [];
  let read = 0;
  const waiters = [];
  createInterface({ input: child.stdout }).on('line', (line) => {
    said.push(JSON.parse(line));
    waiters.splice(0).forEach((w) => w());
  });
  let ended = false;
  // 'close' comes after the last of its output.
  const exited = new Promise((resolve) => child.on('close', resolve)).then(() => {
    ended = true;
  });
  const until = async (found, what, ms) => {
    const deadline = Date.now() + ms;
    for (;;) {
      const got = found();
      if (got !== undefined) return got;
      if (ended) throw new Error(`the test phone ended before it said ${what}; it said ${JSON.stringify(said)}\n${stderr}`);
      if (Date.now() > deadline) throw new Error(`the test phone did not say ${what}; it said ${JSON.stringify(said)}\n${stderr}`);
      await Promise.race([new Promise((r) => waiters.push(r)), exited, new Promise((r) => setTimeout(r, 200))]);
    }
  };
  const next = () => until(() => (read < said.length ? said[read++] : undefined), 'an answer', answerMs);
  return {
    next,
    waitFor: (pred, ms = answerMs) => until(() => said.find(pred), String(pred), ms),
    send: (command) => {
      child.stdin.write(`${command}\n`);
      return next();
    },
    end: (last) => {
      child.stdin.end(last === undefined ? undefined : `${last}\n`);
    },
    close: async () => {
      child.stdin.end();
      // A phone ends once its input does; one that is stuck is ended.
      await within(exited, 10_000);
      if (!ended) child.kill('SIGTERM');
      await exited;
    },
  };
}
