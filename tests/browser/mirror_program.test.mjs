// Closing a mirror window of the real program ends the stream shown in it
// and no other: two test phones mirror their screens, the user closes the
// first phone's window.
import assert from 'node:assert/strict';
import { after, before, describe, test } from 'node:test';

import { startPhone } from './phone_process.mjs';
import { closeProgramPage, hostSessionPort, openProgramPage, VELKRIN } from './program.mjs';

// Bounds for failure only: a loaded machine runs the program under sanitizers.
const LONG_MS = 90_000;

const invoke = (page, command, args) =>
  page.evaluate(async ([c, a]) => (await import('/assets/bridge.js')).invoke(c, a), [command, args]);

describe('mirror windows of the real program', { skip: VELKRIN ? false : 'VELKRIN_BUILD_DIR is not set' }, () => {
  let browser;
  let program;
  let place;
  let page;
  let port;
  const phones = [];
  const problems = [];

  before(async () => {
    ({ place, program, browser, page } = await openProgramPage('velkrin-mirror-', { problems, timeout: LONG_MS }));
    port = await hostSessionPort(page, LONG_MS);
  });

  after(async () => {
    for (const p of phones) await p.close();
    await closeProgramPage({ browser, program, place });
  });

  const pairedPhone = async (name) => {
    const { pin } = await invoke(page, 'open_pairing');
    const phone = startPhone('pairing_phone.py', [port, pin, name]);
    phones.push(phone);
    assert.equal((await phone.next()).words?.length, 4);
    return phone;
  };

  // The launch address the program printed for a window.
  const windowAddress = async (label) => {
    const escaped = label.replace(/[-]/g, '\\-');
    const line = new RegExp(`velkrin: window "${escaped}" is at (http://127\\.0\\.0\\.1:\\d+/__velkrin/launch\\?token=[\\w-]+)`);
    return (await program.waitFor(line, 0, LONG_MS))[1];
  };

  test('closing one phone\'s mirror window ends its stream; the other phone\'s goes on', async () => {
    const first = await pairedPhone('First iPhone');
    const second = await pairedPhone('Second iPhone');
    const { stream_id: firstStream } = await first.send('mirror');
    const { stream_id: secondStream } = await second.send('mirror');
    // Each live mirror stream gets a window named after its id.
    const firstUrl = await windowAddress(`mirror-${firstStream.slice(0, 12)}`);
    await windowAddress(`mirror-${secondStream.slice(0, 12)}`);

    const mirrorPage = await page.context().newPage();
    await mirrorPage.goto(firstUrl);
    await mirrorPage.waitForFunction(() => document.documentElement.dataset.ready === '1', null, { timeout: LONG_MS });
    await mirrorPage.close();

    assert.deepEqual(await first.send('await_stream_close'), { stream_id: firstStream, reason: 'pc_closed' });
    assert.deepEqual(await second.send('stream_alive'), { alive: true });
    assert.deepEqual(problems, []);
  });
});
