// A link's life, its number of downloads and its password, chosen with `ferrow send` and
// received with `ferrow get` through the reference service: the life the service answered,
// a limit that holds and ends the link, a password without which nothing opens (and a wrong
// one that uses up no download), and the sender's list with the counts.
//
//   node link_control.mjs <ferrow> <kavroferrow-server> <server/web folder>

import assert from 'node:assert/strict';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { Harness, PART, runCases } from './harness.mjs';

const [ferrow, server, webDir] = process.argv.slice(2);
const h = await new Harness({ ferrow, server, webDir }).start();
const idOf = (link) => /\/t\/([A-Za-z0-9_-]{22})#/.exec(link)[1];

// `ferrow send FILE ARGS`: the link, and the record it made.
async function sendWith(file, args) {
  const r = await h.ferrow(['send', file, ...args]);
  assert.equal(r.code, 0, `send ${args.join(' ')} failed: ${r.stderr}`);
  const link = r.stdout.trim().split('\n').pop();
  return { link, record: await h.record(idOf(link)), said: r.stderr };
}

// `ferrow get` of link into a fresh folder, the link on standard input (so no terminal asks
// for a password); the status, what it said and the bytes saved.
async function get(link, args = []) {
  const into = h.tempDir();
  const r = await h.ferrow(['get', '-', '-o', `${into}/`, ...args], { input: `${link}\n` });
  const saved = fs.readdirSync(into).filter((n) => !n.startsWith('.'));
  return { ...r, bytes: r.code === 0 ? fs.readFileSync(path.join(into, saved[0])) : null, saved };
}

function passwordFile(text) {
  const file = path.join(h.tempDir(), 'password.txt');
  fs.writeFileSync(file, `${text}\n`);
  return file;
}

// The list's words for the transfer (its DETAILS column), as a person reads them.
async function listed(id) {
  const r = await h.ferrow(['list']);
  assert.equal(r.code, 0, r.stderr);
  const line = r.stdout.split('\n').find((l) => l.startsWith(id.slice(0, 8)));
  assert.ok(line, `${id} is not in the list:\n${r.stdout}`);
  return line;
}

await runCases(h, [
  ['each --expires gives the link the life the service answered', async () => {
    const file = h.writeFile('notes.txt', 5000);
    const rows = [['1h', 3600], ['1d', 86400], ['3d', 259200]];
    for (const [word, seconds] of rows) {
      const before = Date.now();
      const { link, record } = await sendWith(file, ['--expires', word]);
      const life = (Date.parse(record.expiresAt) - before) / 1000;
      assert.ok(Math.abs(life - seconds) < 120, `--expires ${word}: the link lives ${life} s`);
      assert.equal(record.expiresIn, seconds, word);
      assert.ok(Buffer.compare((await get(link)).bytes, fs.readFileSync(file)) === 0, word);
    }
    // max: the plan's own life, nothing asked of the service.
    const { record } = await sendWith(file, ['--expires', 'max']);
    assert.equal(record.expiresIn, undefined);
    assert.ok(Date.parse(record.expiresAt) - Date.now() > 6 * 86400 * 1000, record.expiresAt);
  }],

  ['--downloads 1: one get receives it, the list says so, and the next get is refused', async () => {
    const file = h.writeFile('once.bin', PART + 77);
    const { link, record, said } = await sendWith(file, ['--downloads', '1']);
    assert.equal(record.maxDownloads, 1);
    assert.match(said, /can download the file once;/);
    assert.match(await listed(record.id), /1 download left/);

    const first = await get(link);
    assert.equal(first.code, 0, first.stderr);
    assert.ok(first.bytes.equals(fs.readFileSync(file)), 'the received bytes differ from the source');
    assert.match(await listed(record.id), /downloaded 1× · no downloads left/);

    const second = await get(link);
    assert.equal(second.code, 1);
    assert.match(second.stderr, /ferrow: /);
    assert.deepEqual(second.saved, [], 'a refused get left a file behind');
  }],

  ['--downloads 2: the list counts the first download and the one left', async () => {
    const file = h.writeFile('twice.txt', 3000);
    const { link, record } = await sendWith(file, ['--downloads', '2']);
    assert.equal((await get(link)).code, 0);
    assert.match(await listed(record.id), /expires in \d+ days · downloaded 1× · 1 download left/);
    const json = JSON.parse((await h.ferrow(['list', '--json'])).stdout);
    const item = json.find((r) => r.id === record.id);
    assert.deepEqual(item.downloads, { started: 1, completed: 1, maxDownloads: 2, downloadsLeft: 1, deleted: false });
  }],

  ['--password-file: the link alone opens nothing, a wrong password uses up no download, the right one opens it', async () => {
    const file = h.writeFile('secret plans.odt', 2 * PART + 5);
    const right = passwordFile('Grüße, tall ships');
    const { link, record, said } = await sendWith(file, ['--password-file', right, '--downloads', '1']);
    assert.equal(record.password, true);
    assert.match(said, /Anyone with this link and its password can download the file once;[\s\S]*password another way/);
    // Nothing on the way that would let the service or a reader of the list test a guess.
    assert.ok(!fs.readFileSync(path.join(h.dataDir, 'transfers.json'), 'utf8').includes('tall ships'));

    const none = await get(link);
    assert.equal(none.code, 1);
    assert.match(none.stderr, /protected by a password[\s\S]*--password-file/);
    const wrong = await get(link, ['--password-file', passwordFile('Grüße, tall shipz')]);
    assert.equal(wrong.code, 1);
    assert.match(wrong.stderr, /The password is not right\. Check it with the sender and try again\./);
    assert.deepEqual(wrong.saved, []);
    assert.match(await listed(record.id), /1 download left/);

    const opened = await get(link, ['--password-file', right]);
    assert.equal(opened.code, 0, opened.stderr);
    assert.ok(opened.bytes.equals(fs.readFileSync(file)), 'the received bytes differ from the source');
  }],

  ['a service that never answers holds the list back a moment, not for its time limit', async () => {
    await sendWith(h.writeFile('listed.txt', 10), []);
    const silent = http.createServer(() => {});  // takes every request, answers none
    await new Promise((resolve) => silent.listen(0, '127.0.0.1', resolve));
    try {
      const started = Date.now();
      const r = await h.ferrow(['list'], { env: h.env({ KAVRO_API_BASE: `http://127.0.0.1:${silent.address().port}` }) });
      assert.equal(r.code, 0, r.stderr);
      assert.match(r.stdout, /listed\.txt/);
      // It waited for the counts, but well under the 60 s a silent answer takes to fail.
      const took = Date.now() - started;
      assert.ok(took >= 2_000 && took < 30_000, `the list took ${took} ms`);
    } finally {
      silent.closeAllConnections();
      silent.close();
    }
  }],

  ['a password asked without a terminal, and options refused before anything is sent', async () => {
    const file = h.writeFile('x.txt', 10);
    const before = (await h.records()).length;
    const cases = [
      // [args, status, stderr]
      [['--password'], 1, /--password asks on the terminal[\s\S]*--password-file F/],
      [['--password-file', path.join(h.work, 'no such file')], 1, /cannot read the password file/],
      [['--password-file', passwordFile('')], 1, /has no password on its first line/],
      [['--downloads', '1001'], 2, /--downloads takes a whole number from 1 to 1000/],
    ];
    for (const [args, code, stderr] of cases) {
      const r = await h.ferrow(['send', file, ...args]);
      assert.equal(r.code, code, `${args.join(' ')}: ${r.stderr}`);
      assert.match(r.stderr, stderr, args.join(' '));
    }
    assert.equal((await h.records()).length, before, 'a refused send left a record');
  }],
]);
