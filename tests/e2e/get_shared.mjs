// `ferrow get` on a machine others share, run as a second local user (root drops to
// "nobody" with setpriv): whatever another user planted under the names a download uses
// (links, a .part and its state) is neither written through nor continued; a sealed name
// cannot make a hidden file nor hide characters; a service that sends a description
// without end does not keep it reading. Nothing is written outside the target folder.
//
//   node get_shared.mjs <ferrow> <kavroferrow-server> <server/web folder>

import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { Harness, PART, runCases } from './harness.mjs';

const [ferrow, server, webDir] = process.argv.slice(2);
if (process.getuid() !== 0) {
  // Files another user owns can only be made by root.
  console.log('# skipped: these cases plant files as another user, which needs root');
  process.exit(0);
}
const RECEIVER = 65534;  // nobody

const h = await new Harness({ ferrow, server, webDir }).start();
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');

// A folder every user may write, not sticky (as a shared group folder), owned by root; and a
// file of root's that the receiver could overwrite if it followed a planted link.
function sharedFolder() {
  const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'shared-'));
  fs.chmodSync(dir, 0o777);
  return dir;
}
const victimDir = fs.mkdtempSync(path.join(os.tmpdir(), 'victim-'));
fs.chmodSync(victimDir, 0o755);
const victim = path.join(victimDir, 'victim');
function resetVictim() {
  fs.writeFileSync(victim, 'victim');
  fs.chmodSync(victim, 0o666);
}

// `ferrow get` as the receiver, with a home of its own; the link on standard input.
async function getAs(link, args) {
  const home = fs.mkdtempSync(path.join(os.tmpdir(), 'receiver-'));
  fs.chownSync(home, RECEIVER, RECEIVER);
  const env = { PATH: process.env.PATH, HOME: home, XDG_DATA_HOME: path.join(home, 'data') };
  try {
    return await h.ferrow(['get', '-', ...args], { env, uid: RECEIVER, input: `${link}\n` });
  } finally {
    fs.rmSync(home, { recursive: true, force: true });
  }
}

const contents = (dir) => Object.fromEntries(fs.readdirSync(dir).sort().map((n) => {
  const p = path.join(dir, n);
  const st = fs.lstatSync(p);
  return [n, st.isSymbolicLink() ? `-> ${fs.readlinkSync(p)}` : sha256(fs.readFileSync(p))];
}));

const source = h.writeFile('plans.pdf', PART + 10);
const link = await h.send(source);
const sealedDigest = sha256(fs.readFileSync(source));
const id = new URL(link).pathname.split('/').pop();

await runCases(h, [
  ['files another user planted under the download\'s names are left as they were', async () => {
    const pair = (dir) => {
      fs.writeFileSync(path.join(dir, 'plans.pdf.part'), Buffer.alloc(PART + 10, 0x78));
      fs.chmodSync(path.join(dir, 'plans.pdf.part'), 0o666);
      fs.writeFileSync(path.join(dir, 'plans.pdf.part.json'),
        JSON.stringify({ v: 1, id, size: PART + 10, sha256: sealedDigest, done: [0, 1] }));
      fs.chmodSync(path.join(dir, 'plans.pdf.part.json'), 0o666);
    };
    for (const [what, plant, savedAs] of [
      ['a link at the state\'s temporary name', (dir) => fs.symlinkSync(victim, path.join(dir, 'plans.pdf.part.json.tmp')), 'plans.pdf'],
      ['a link at the part\'s name', (dir) => fs.symlinkSync(victim, path.join(dir, 'plans.pdf.part')), 'plans (1).pdf'],
      ['a link at the state\'s name', (dir) => fs.symlinkSync(victim, path.join(dir, 'plans.pdf.part.json')), 'plans (1).pdf'],
      ['a .part and its state of another user, claiming every part', pair, 'plans (1).pdf'],
    ]) {
      resetVictim();
      const dir = sharedFolder();
      plant(dir);
      const planted = contents(dir);
      const r = await getAs(link, ['-o', `${dir}/`]);
      assert.equal(r.code, 0, `${what}: ${r.stderr}`);
      assert.equal(r.stdout.trim(), path.join(dir, savedAs), what);
      assert.equal(sha256(fs.readFileSync(path.join(dir, savedAs))), sealedDigest, `${what}: the saved file differs`);
      assert.equal(fs.statSync(path.join(dir, savedAs)).uid, RECEIVER, what);
      assert.equal(fs.readFileSync(victim, 'utf8'), 'victim', `${what}: the linked file was written`);
      const after = contents(dir);
      for (const [name, digest] of Object.entries(planted)) assert.equal(after[name], digest, `${what}: ${name} changed`);
      assert.deepEqual(Object.keys(after).sort(), [...Object.keys(planted), savedAs].sort(), `${what}: left ${Object.keys(after)}`);
      fs.rmSync(dir, { recursive: true, force: true });
    }
  }],

  ['a sealed name cannot make a hidden file, and loses the characters that hide', async () => {
    for (const [sealed, saved] of [
      ['.bash_profile', '_bash_profile'],
      ['inv\u061Coice\u200B.pdf', 'invoice.pdf'],
      ['two\u2028lines\u2029.txt', 'twolines.txt'],
      ['\u202Eevil.txt', 'evil.txt'],
    ]) {
      const file = h.writeFile(sealed, 10);
      const named = await h.send(file);
      const dir = sharedFolder();
      const r = await getAs(named, ['-o', `${dir}/`]);
      assert.equal(r.code, 0, `${JSON.stringify(sealed)}: ${r.stderr}`);
      assert.deepEqual(fs.readdirSync(dir), [saved], JSON.stringify(sealed));
      fs.rmSync(dir, { recursive: true, force: true });
    }
  }],

  ['a description without end is read up to its limit only, and nothing is written', async () => {
    let sent = 0;
    const hostile = http.createServer((req, res) => {
      res.writeHead(200, { 'Content-Type': 'application/json' });
      const block = Buffer.alloc(64 * 1024, 0x20);
      const more = () => {
        while (!res.destroyed && res.write(block)) sent += block.length;
        if (!res.destroyed) res.once('drain', more);
      };
      res.on('close', () => {});
      more();
    });
    await new Promise((resolve) => hostile.listen(0, '127.0.0.1', resolve));
    try {
      const dir = sharedFolder();
      const fake = `http://127.0.0.1:${hostile.address().port}${new URL(link).pathname}${new URL(link).hash}`;
      const r = await getAs(fake, ['-o', `${dir}/`]);
      assert.equal(r.code, 1, r.stderr);
      assert.match(r.stderr, /does not read/);
      assert.ok(sent < 16 * 1024 * 1024, `the hostile service got ${sent} bytes read`);
      assert.deepEqual(fs.readdirSync(dir), []);
      fs.rmSync(dir, { recursive: true, force: true });
    } finally {
      hostile.closeAllConnections();
      hostile.close();
    }
  }],
]);
fs.rmSync(victimDir, { recursive: true, force: true });
