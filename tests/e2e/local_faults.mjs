// Faults on the sending machine, through `ferrow`: files it cannot send, no keychain service,
// a damaged transfer list, and a data folder that refuses writes. Each case runs in a home
// of its own.
//
//   node local_faults.mjs <ferrow> <kavroferrow-server> <server/web folder>

import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { Harness, runCases } from './harness.mjs';

const [ferrow, server, webDir] = process.argv.slice(2);
const h = await new Harness({ ferrow, server, webDir }).start();
// Root is refused nothing by file modes: as root the refusals run as "nobody"; as anyone
// else the modes refuse that user itself.
const NOBODY = process.getuid() === 0 ? 65534 : undefined;

// A fresh home: its data folder and ferrow's environment, with the test's keychain or none.
function home({ keychain = true, uid } = {}) {
  const dir = h.tempDir(uid);
  const env = h.env({ HOME: path.join(dir, 'home'), XDG_DATA_HOME: path.join(dir, 'data'),
    XDG_CONFIG_HOME: path.join(dir, 'config'), XDG_CACHE_HOME: path.join(dir, 'cache') });
  for (const folder of ['home', 'data']) {
    fs.mkdirSync(path.join(dir, folder));
    if (uid !== undefined) fs.chownSync(path.join(dir, folder), uid, uid);
  }
  if (!keychain) {
    delete env.DBUS_SESSION_BUS_ADDRESS;
    delete env.XDG_RUNTIME_DIR;  // where a session bus could otherwise be found
    // ferrow then keeps its keys in a keyring of its own, opened with this passphrase.
    env.KAVRO_KEYRING_PASSPHRASE_FILE = path.join(dir, 'home', 'passphrase');
    fs.writeFileSync(env.KAVRO_KEYRING_PASSPHRASE_FILE, 'local faults\n');
    if (uid !== undefined) fs.chownSync(env.KAVRO_KEYRING_PASSPHRASE_FILE, uid, uid);
  }
  return { dir, env, data: path.join(dir, 'data', 'KAVROFerrow') };
}

const listing = (folder) => (fs.existsSync(folder) ? fs.readdirSync(folder).sort() : []);

async function sendOk(file, env) {
  const r = await h.ferrow(['send', file], { env });
  assert.equal(r.code, 0, r.stderr);
  return r.stdout.trim().split('\n').pop();
}

await runCases(h, [
  ['a missing file, a folder and an unreadable file: a sentence, a failure status, no record', async () => {
    const before = (await h.records()).length;
    const missing = path.join(h.work, 'missing.bin');
    const folder = h.tempDir();
    for (const [target, sentence] of [[missing, 'no such file'], [folder, 'a folder, not a file']]) {
      const r = await h.ferrow(['send', target]);
      assert.equal(r.code, 1, r.stderr);
      assert.equal(r.stderr.trim(), `ferrow: ${target}: ${sentence}`);
      assert.equal(r.stdout, '');
    }
    assert.equal((await h.records()).length, before, 'a refused send left a record');

    const user = home({ keychain: false, uid: NOBODY });
    const secret = path.join(user.dir, 'home', 'salaries.xlsx');
    fs.writeFileSync(secret, 'not for everyone');
    fs.chmodSync(secret, NOBODY === undefined ? 0 : 0o600);  // as root: root's own
    const r = await h.ferrow(['send', secret], { env: user.env, uid: NOBODY });
    assert.equal(r.code, 1, r.stderr);
    assert.equal(r.stderr.trim(), `ferrow: ${secret}: Could not read the file: Permission denied`);
    assert.deepEqual(await h.records({ env: user.env, uid: NOBODY }), []);
  }],

  ['no keychain service and no passphrase: a sentence saying how to give one, nothing sent', async () => {
    const user = home({ keychain: false });
    delete user.env.KAVRO_KEYRING_PASSPHRASE_FILE;
    const file = h.writeFile('no keychain.bin', 3000);
    const creates = () => h.gate.log.filter((e) => e.method === 'POST' && e.path === '/v1/transfers').length;
    const before = creates();
    const r = await h.ferrow(['send', file], { env: user.env });
    assert.equal(r.code, 1, r.stderr);
    assert.match(r.stderr, /ferrow: no keyring passphrase given\. Type it on a terminal, pipe it as the first line, or name a file holding it in KAVRO_KEYRING_PASSPHRASE_FILE\./);
    assert.doesNotMatch(r.stderr, /ferrow resume/);
    assert.equal(r.stdout, '');
    assert.equal(creates(), before, 'the service heard of a send without a keychain');
    assert.deepEqual(listing(user.data), ['keyring']);

    // With the passphrase piped, the same home keeps the keys in its own keyring.
    const link = (await h.ferrow(['send', file], { env: user.env, input: 'piped passphrase\n' })).stdout.trim();
    assert.match(link, /#k=/);
    await h.expectOpened(link, file, 'sent with the keyring of its own');

    // The keychain is back: the same home sends as if nothing had happened.
    const keychainBack = { ...user.env, DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS };
    const again = await sendOk(file, keychainBack);
    await h.expectOpened(again, file, 'sent after the keychain came back');
  }],

  ['a damaged transfer list is put aside and ferrow starts and works', async () => {
    for (const [what, damage] of [
      ['garbage', () => Buffer.from([0x5b, 0x7b, 0xff, 0xfe, 0x00, 0x22])],
      ['truncated', (good) => good.subarray(0, Math.floor(good.length / 2))],
    ]) {
      const user = home();
      const first = h.writeFile(`${what} first.txt`, 100);
      await sendOk(first, user.env);
      const index = path.join(user.data, 'transfers.json');
      const damaged = damage(fs.readFileSync(index));
      fs.writeFileSync(index, damaged);

      const list = await h.ferrow(['list', '--json'], { env: user.env });
      assert.equal(list.code, 0, `${what}: ${list.stderr}`);
      assert.deepEqual(JSON.parse(list.stdout), [], what);
      const aside = listing(user.data).filter((n) => /^transfers\.json\.corrupt-\d{13}$/.test(n));
      assert.equal(aside.length, 1, `${what}: ${listing(user.data)}`);
      assert.ok(fs.readFileSync(path.join(user.data, aside[0])).equals(damaged), `${what}: kept aside unchanged`);

      const second = h.writeFile(`${what} second.txt`, 200);
      const link = await sendOk(second, user.env);
      assert.deepEqual((await h.records({ env: user.env })).map((x) => [x.name, x.status]),
        [[`${what} second.txt`, 'ready']], what);
      await h.expectOpened(link, second, what);
    }
  }],

  ['a data folder that refuses writes: a sentence, and the transfer list is not lost', async () => {
    // A file where the folder should be.
    {
      const user = home();
      fs.writeFileSync(path.join(user.dir, 'data', 'KAVROFerrow'), 'in the way');
      for (const args of [['list'], ['send', h.writeFile('blocked.txt', 10)]]) {
        const r = await h.ferrow(args, { env: user.env });
        assert.equal(r.code, 1, r.stderr);
        assert.equal(r.stderr.trim(), `ferrow: could not start: Could not create the folder ${user.data}: a file has that name.`);
      }
      assert.equal(fs.readFileSync(user.data, 'utf8'), 'in the way');
    }
    // A folder this user may read but not write: its list was made by another (root), and
    // it has no keychain, so its device id is in the folder too.
    {
      const user = home({ keychain: false, uid: NOBODY });
      const rootEnv = { ...user.env, DBUS_SESSION_BUS_ADDRESS: process.env.DBUS_SESSION_BUS_ADDRESS };
      await sendOk(h.writeFile('made by root.txt', 10), rootEnv);
      fs.writeFileSync(path.join(user.data, 'device-id'), 'AAAAAAAAAAAAAAAAAAAAAA');
      if (NOBODY === undefined) fs.chmodSync(user.data, 0o555);
      const before = listing(user.data);
      const index = fs.readFileSync(path.join(user.data, 'transfers.json'));
      const file = path.join(user.dir, 'home', 'readable.txt');
      fs.writeFileSync(file, 'anyone may read this');
      fs.chmodSync(file, 0o644);
      for (const args of [['list'], ['send', file]]) {
        const r = await h.ferrow(args, { env: user.env, uid: NOBODY });
        assert.equal(r.code, 1, r.stderr);
        // The folder is closed to others at every start: another user's cannot be, and
        // one's own read-only folder then refuses the first write.
        const why = NOBODY === undefined ? `Could not write ${user.data}/transfers.json.tmp: Permission denied.`
          : `Could not protect the folder ${user.data}: Operation not permitted.`;
        assert.equal(r.stderr.trim(), `ferrow: could not start: ${why}`);
      }
      if (NOBODY === undefined) fs.chmodSync(user.data, 0o755);
      assert.deepEqual(listing(user.data), before);
      assert.ok(fs.readFileSync(path.join(user.data, 'transfers.json')).equals(index), 'the list changed');
      assert.deepEqual((await h.records({ env: rootEnv })).map((x) => [x.name, x.status]), [['made by root.txt', 'ready']]);
    }
  }],
]);
