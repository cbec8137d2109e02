// Closing a mirror window of the real program ends the stream shown in it
// and no other: two test phones mirror their screens, the user closes the
// first phone's window.
import assert from 'node:assert/strict';
import { before, describe, test } from 'node:test';

import { hostSessionPort, invoke, useProgramPage, windowAddress, WITH_PROGRAM } from './program.mjs';

// Bounds for failure only: a loaded machine runs the program under sanitizers.
const LONG_MS = 90_000;

describe('mirror windows of the real program', WITH_PROGRAM, () => {
  const run = useProgramPage('velkrin-mirror-', { timeout: LONG_MS });
  let port;

  before(async () => {
    port = await hostSessionPort(run.page, LONG_MS);
  });

  const pairedPhone = async (name) => {
    const { pin } = await invoke(run.page, 'open_pairing');
    const phone = run.phone('pairing_phone.py', [port, pin, name]);
    assert.equal((await phone.next()).words?.length, 4);
    return phone;
  };

  test('closing one phone\'s mirror window ends its stream; the other phone\'s goes on', async () => {
    const { page, program, problems } = run;
    const first = await pairedPhone('First iPhone');
    const second = await pairedPhone('Second iPhone');
    const { stream_id: firstStream } = await first.send('mirror');
    const { stream_id: secondStream } = await second.send('mirror');
    // Each live mirror stream gets a window named after its id.
    const firstUrl = await windowAddress(program, `mirror-${firstStream.slice(0, 12)}`);
    await windowAddress(program, `mirror-${secondStream.slice(0, 12)}`);

    const mirrorPage = await page.context().newPage();
    await mirrorPage.goto(firstUrl);
    await mirrorPage.waitForFunction(() => document.documentElement.dataset.ready === '1', null, { timeout: LONG_MS });
    await mirrorPage.close();

    assert.deepEqual(await first.send('await_stream_close'), { stream_id: firstStream, reason: 'pc_closed' });
    assert.deepEqual(await second.send('stream_alive'), { alive: true });
    assert.deepEqual(problems, []);
  });
});
