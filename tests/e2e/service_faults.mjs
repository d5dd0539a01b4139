// Faults of the service side, through `ferrow` and the reference service: the service gone
// in the middle of an upload, and part URLs that expire while the upload runs.
//
//   node service_faults.mjs <ferrow> <kavroferrow-server> <server/web folder>

import assert from 'node:assert/strict';
import { Harness, PART, runCases, waitUntil } from './harness.mjs';

const [ferrow, server, webDir] = process.argv.slice(2);
const h = await new Harness({ ferrow, server, webDir }).start();
const short = (id) => id.slice(0, 8);
const NO_CONNECTION = 'No connection. It will continue when you resume.';

await runCases(h, [
  ['the service stopped mid-upload: failed with the connection sentence, resumed once it is back', async () => {
    const file = h.writeFile('service gone.bin', 3 * PART + 777);
    const { run, id } = await h.sendHeld(file);
    await h.stopService();
    h.gate.release();
    const r = await run.done;
    assert.equal(r.code, 1, r.stderr);
    assert.ok(r.stderr.includes(`ferrow: ${NO_CONNECTION}`), r.stderr);
    assert.ok(r.stderr.includes(`Continue with: ferrow resume ${short(id)}`), r.stderr);
    const record = await h.record(id);
    assert.equal(record.status, 'failed');
    assert.equal(record.error, NO_CONNECTION);

    // Resuming while the service is still away fails the same way and loses nothing.
    const early = await h.ferrow(['resume', short(id)]);
    assert.equal(early.code, 1);
    assert.equal((await h.record(id)).error, NO_CONNECTION);
    assert.ok(h.stateParts(id).length >= 1, 'the resume state lost its parts');

    await h.startService();  // same port, same data
    const resumed = await h.ferrow(['resume', short(id)]);
    assert.equal(resumed.code, 0, resumed.stderr);
    assert.equal((await h.record(id)).status, 'ready');
    await h.expectOpened(resumed.stdout.trim().split('\n').pop(), file, 'after the service came back');
  }],

  ['part URLs that expire during the upload are fetched again and the upload completes', async () => {
    await h.stopService();
    await h.startService({ partUrlTtl: 2 });
    // Part 2's first upload is held until its URL has expired, so the service refuses it.
    const refused = new Set();
    h.gate.beforePut = async (entry, url) => {
      if (entry.part !== 2 || refused.has(2)) return;
      refused.add(2);
      const expires = Number(url.searchParams.get('expires'));
      await waitUntil(() => Date.now() / 1000 >= expires + 0.05, 'the part URL to expire', 10_000);
    };
    const file = h.writeFile('slow upload.bin', 3 * PART + 5);
    const start = h.gate.log.length;
    try {
      const link = await h.send(file);
      const log = h.gate.log.slice(start);
      const puts = log.filter((e) => e.method === 'PUT');
      const part2 = puts.filter((e) => e.part === 2).map((e) => e.status);
      // Refused with its expired URL, then stored with a fresh one.
      assert.equal(part2[0], 403, `part 2: ${part2}`);
      assert.equal(part2.at(-1), 200, `part 2: ${part2}`);
      assert.deepEqual(puts.filter((e) => e.status === 200).map((e) => e.part).sort(), [1, 2, 3, 4]);
      // A lifetime this short is always within the refresh margin: each part asks for fresh URLs.
      const fetches = log.filter((e) => e.method === 'POST' && /\/v1\/transfers\/[^/]+\/parts$/.test(e.path));
      assert.ok(fetches.length >= 5, `${fetches.length} part-URL requests`);
      await h.expectOpened(link, file, 'after expired part URLs');
    } finally {
      h.gate.beforePut = null;
    }
  }],
]);
