// The main job through `ferrow` and the reference service: a file sent (read once, as the
// service offers the one-pass send), its link opened in headless Chromium and by `ferrow
// get` and the bytes compared; uploads interrupted by Ctrl-C and by SIGKILL, then resumed;
// the hash pass and a stop during it where the service offers no one-pass send; a revoked
// link.
//
//   node send_receive.mjs <ferrow> <kavroferrow-server> <server/web folder>

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Harness, PART, runCases, waitUntil } from './harness.mjs';

const [ferrow, server, webDir] = process.argv.slice(2);
const h = await new Harness({ ferrow, server, webDir }).start();
const short = (id) => id.slice(0, 8);
const waitForText = (run, text) => waitUntil(() => run.stderr.includes(text), `"${text}" on ferrow's stderr`);

// Resumes a paused transfer by the id prefix ferrow prints, checks only the parts its resume
// state did not list were uploaded again, and that the link gives back the source.
async function resumeAndReceive(id, file, what) {
  const done = new Set(h.stateParts(id).map((i) => Number(i) + 1));
  assert.ok(done.size > 0, `${what}: the resume state lists no part`);
  const putsBefore = h.gate.puts().length;
  const r = await h.ferrow(['resume', short(id)]);
  assert.equal(r.code, 0, `${what}: resume failed: ${r.stderr}`);
  const resumed = h.gate.puts().slice(putsBefore).map((e) => e.part);
  assert.deepEqual(resumed.filter((n) => done.has(n)), [], `${what}: parts already stored were uploaded again`);
  // Exactly the rest: parts read and sealed ahead but not stored when the run stopped are
  // not in the state, so they are sent now.
  const record = await h.record(id);
  const missing = Array.from({ length: record.chunkCount }, (_, k) => k + 1).filter((n) => !done.has(n));
  assert.deepEqual([...new Set(resumed)].sort((a, b) => a - b), missing, `${what}: the resume sent other parts than the missing ones`);
  assert.equal(record.status, 'ready');
  assert.deepEqual(h.uploadIds().filter((u) => u === id), [], `${what}: resume state left behind`);
  const link = r.stdout.trim().split('\n').pop();
  await h.expectOpened(link, file, what);
}

await runCases(h, [
  ['a sent file comes back identical through the link in the browser and ferrow get', async () => {
    const file = h.writeFile('Quarterly report é.pdf', PART + 1000);
    const sent = await h.ferrow(['send', file]);
    assert.equal(sent.code, 0, sent.stderr);
    // One pass: no hash pass before the transfer is created.
    assert.doesNotMatch(sent.stderr, /Fingerprinting the file/);
    const link = sent.stdout.trim().split('\n').pop();
    await h.expectReceived(link, file, 'two-part file');
    const into = fs.mkdtempSync(path.join(h.work, 'get-'));
    const got = await h.ferrow(['get', link, '-o', into]);
    assert.equal(got.code, 0, got.stderr);
    assert.ok(fs.readFileSync(path.join(into, 'Quarterly report é.pdf')).equals(fs.readFileSync(file)), 'ferrow get: bytes differ');
    const [record] = await h.records();
    assert.equal(record.status, 'ready');
    assert.equal(record.chunkCount, 2);
    assert.equal(record.doneChunks, 2);
    assert.equal(record.name, 'Quarterly report é.pdf');
    assert.equal((await h.ferrow(['link', short(record.id)])).stdout.trim(), link);
  }],

  ['Ctrl-C during a send pauses it cleanly and resume completes it', async () => {
    const file = h.writeFile('interrupted.bin', 5 * PART + 123);
    const { run, id } = await h.sendHeld(file);
    run.child.kill('SIGINT');
    await waitForText(run, 'Pausing after the parts in flight');
    h.gate.release();
    const r = await run.done;
    assert.equal(r.code, 130, r.stderr);
    assert.match(r.stderr, new RegExp(`Paused with \\d of 6 parts uploaded\\. Continue with: ferrow resume ${short(id)}`));
    const record = await h.record(id);
    assert.equal(record.status, 'paused');
    assert.ok(record.doneChunks >= 1 && record.doneChunks < 6, `doneChunks ${record.doneChunks}`);
    await resumeAndReceive(id, file, 'after Ctrl-C');
  }],

  ['a service without the one-pass send gets the hash pass first, and the same file', async () => {
    await h.stopService();
    await h.startService({ twoPassOnly: true });
    const file = h.writeFile('two passes.bin', 2 * PART + 77);
    const sent = await h.ferrow(['send', file]);
    assert.equal(sent.code, 0, sent.stderr);
    assert.match(sent.stderr, /Fingerprinting the file/);
    await h.expectOpened(sent.stdout.trim().split('\n').pop(), file, 'two-pass send');
  }],

  ['Ctrl-C or SIGTERM while a huge file is fingerprinted stops it at once; nothing is sent', async () => {
    // Sparse: 46 GiB of holes would take minutes to hash, so only a stop that reaches the
    // hashing ends within the limit below. (Within the Plus plan's 50 GB: a larger file is
    // refused before it is hashed.)
    const file = path.join(h.work, 'huge.bin');
    fs.closeSync(fs.openSync(file, 'w'));
    fs.truncateSync(file, 46 * 1024 ** 3);
    for (const signal of ['SIGINT', 'SIGTERM']) {
      const before = (await h.records()).length;
      const creates = h.gate.log.filter((e) => e.method === 'POST' && e.path === '/v1/transfers').length;
      const run = h.spawnFerrow(['send', file]);
      await waitForText(run, 'Fingerprinting the file');
      run.child.kill(signal);
      const r = await Promise.race([run.done, new Promise((resolve) => setTimeout(resolve, 20_000))]);
      assert.ok(r, `${signal}: ferrow was still hashing 20 s after the signal`);
      assert.equal(r.code, 130, r.stderr);
      assert.match(r.stderr, /Stopped before the transfer was created; nothing was sent\./);
      assert.doesNotMatch(r.stderr, /Exception/);
      assert.equal(r.stdout, '');
      assert.equal((await h.records()).length, before, `${signal}: a record was left`);
      assert.equal(h.gate.log.filter((e) => e.method === 'POST' && e.path === '/v1/transfers').length, creates);
    }
    await h.stopService();
    await h.startService({ twoPassOnly: false });
  }],

  ['a second Ctrl-C ends ferrow at once, and the transfer stays resumable', async () => {
    const file = h.writeFile('twice.bin', 5 * PART + 99);
    const { run, id } = await h.sendHeld(file);
    run.child.kill('SIGINT');
    await waitForText(run, 'Ctrl-C again ends at once');
    run.child.kill('SIGINT');
    // The parts are still held at the gate: only the second signal can have ended it.
    const r = await run.done;
    assert.equal(r.code, 130, r.stderr);
    h.gate.release();
    assert.equal((await h.record(id)).status, 'paused');
    await resumeAndReceive(id, file, 'after a second Ctrl-C');
  }],

  ['a file name with terminal escapes is listed without them', async () => {
    const file = h.writeFile('evil\x1b]52;c;SGk=\x07\x1b[2J.txt', 100);
    await h.send(file);
    const list = await h.ferrow(['list']);
    assert.equal(list.code, 0, list.stderr);
    assert.ok(!/[\x00-\x09\x0b-\x1f\x7f]/.test(list.stdout), JSON.stringify(list.stdout));
    assert.match(list.stdout, /evil\]52;c;SGk=\[2J\.txt/);
  }],

  ['a send killed in the middle of its upload is paused and resumes to identical bytes', async () => {
    const file = h.writeFile('killed.bin', 5 * PART + 4567);
    const { run, id } = await h.sendHeld(file);
    run.child.kill('SIGKILL');
    assert.equal((await run.done).signal, 'SIGKILL');
    h.gate.release();
    // A one-pass send: its resume re-reads the stored parts for the digest.
    assert.ok(h.uploadState(id)?.onePass, JSON.stringify(h.uploadState(id)));
    const record = await h.record(id);
    assert.equal(record.status, 'paused');
    assert.equal(record.chunkCount, 6);
    const list = await h.ferrow(['list']);
    assert.match(list.stdout, new RegExp(`${short(id)}\\s+paused\\s`));
    await resumeAndReceive(id, file, 'after SIGKILL');
  }],

  ['a revoked link says so in the browser', async () => {
    const file = h.writeFile('revoke me.txt', 5000);
    const link = await h.send(file);
    const id = new URL(link).pathname.split('/').pop();
    const r = await h.ferrow(['revoke', short(id)]);
    assert.equal(r.code, 0, r.stderr);
    const got = await h.receive(link);
    assert.equal(got.state, 'error');
    assert.equal(got.status, got.messages.revoked);
    assert.equal(got.bytes, null);
    assert.equal((await h.record(id)).status, 'revoked');
    assert.notEqual((await h.ferrow(['link', short(id)])).code, 0, 'a revoked transfer still gives a link');
  }],
]);
