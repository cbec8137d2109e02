// A scripted test phone (a Python script beside this file) as a child
// process: one command a line on its stdin, one JSON answer a line on its
// stdout. Waits are bounds for failure only.
import { spawn } from 'node:child_process';
import path from 'node:path';
import { createInterface } from 'node:readline';
import { fileURLToPath } from 'node:url';

const here = path.dirname(fileURLToPath(import.meta.url));

export function startPhone(script, args, { answerMs = 90_000 } = {}) {
  const child = spawn('/usr/bin/python3', [path.join(here, script), ...args.map(String)], {
    stdio: ['pipe', 'pipe', 'pipe'],
  });
  let stderr = '';
  child.stderr.on('data', (d) => {
    stderr += d;
  });
  const answers = [];
  const waiters = [];
  createInterface({ input: child.stdout }).on('line', (line) => {
    answers.push(JSON.parse(line));
    waiters.splice(0).forEach((w) => w());
  });
  let ended = false;
  const exited = new Promise((resolve) => child.on('exit', resolve)).then(() => {
    ended = true;
  });
  const next = async () => {
    const deadline = Date.now() + answerMs;
    while (answers.length === 0) {
      if (ended) throw new Error(`the test phone ended: ${stderr}`);
      if (Date.now() > deadline) throw new Error(`the test phone did not answer: ${stderr}`);
      await Promise.race([new Promise((r) => waiters.push(r)), exited, new Promise((r) => setTimeout(r, 200))]);
    }
    return answers.shift();
  };
  return {
    next,
    send: (command) => {
      child.stdin.write(`${command}\n`);
      return next();
    },
    close: async () => {
      child.stdin.end();
      if (!ended) child.kill('SIGTERM');
      await exited;
    },
  };
}
