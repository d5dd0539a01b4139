// The main job through `ferrow` and the reference service: a file sent, its link opened in
// headless Chromium and the bytes compared; uploads interrupted by Ctrl-C and by SIGKILL,
// then resumed; a revoked link.
//
//   node send_receive.mjs <ferrow> <kavroferrow-server> <server/web folder>

import assert from 'node:assert/strict';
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
  const again = h.gate.puts().slice(putsBefore).map((e) => e.part).filter((n) => done.has(n));
  assert.deepEqual(again, [], `${what}: parts already stored were uploaded again`);
  assert.equal((await h.record(id)).status, 'ready');
  assert.deepEqual(h.uploadIds().filter((u) => u === id), [], `${what}: resume state left behind`);
  const link = r.stdout.trim().split('\n').pop();
  await h.expectOpened(link, file, what);
}

await runCases(h, [
  ['a sent file comes back identical through the link in the browser', async () => {
    const file = h.writeFile('Quarterly report é.pdf', PART + 1000);
    const link = await h.send(file);
    await h.expectReceived(link, file, 'two-part file');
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

  ['a send killed in the middle of its upload is paused and resumes to identical bytes', async () => {
    const file = h.writeFile('killed.bin', 5 * PART + 4567);
    const { run, id } = await h.sendHeld(file);
    run.child.kill('SIGKILL');
    assert.equal((await run.done).signal, 'SIGKILL');
    h.gate.release();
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
