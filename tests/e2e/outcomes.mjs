// What `ferrow` says happened, against what did, with two reference services: a revoke
// claims a deletion only once the service holding the transfer made it; a paused upload
// shows the parts the service holds; the process a person or a supervisor sees (the one
// that runs ferrow's own keyring session) acts on the upload and takes it down when it
// dies; and a sign-in goes to the service named, nowhere else.
//
//   node outcomes.mjs <ferrow> <kavroferrow-server> <server/web folder>

import assert from 'node:assert/strict';
import { spawn } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { Harness, PART, runCases, waitUntil } from './harness.mjs';

const [ferrow, server, webDir] = process.argv.slice(2);
const h = await new Harness({ ferrow, server, webDir }).start();
// A second service, which holds none of h's transfers and offers no sign-in.
const other = await new Harness({ ferrow, server, webDir }).start({ signIn: false, accounts: false });
const short = (id) => id.slice(0, 8);

// A fresh home whose keys live in ferrow's own keyring (no Secret Service on its bus), so
// every command runs inside the keyring session ferrow starts itself.
function keyringHome() {
  const dir = h.tempDir();
  const env = h.env({ HOME: path.join(dir, 'home'), XDG_DATA_HOME: path.join(dir, 'data'),
    KAVRO_KEYRING_PASSPHRASE_FILE: path.join(dir, 'passphrase') });
  delete env.DBUS_SESSION_BUS_ADDRESS;
  delete env.XDG_RUNTIME_DIR;
  fs.mkdirSync(env.HOME);
  fs.writeFileSync(env.KAVRO_KEYRING_PASSPHRASE_FILE, 'outcomes\n');
  return { env, data: path.join(dir, 'data', 'KAVROFerrow') };
}

// ferrow in a process group of its own, so a test can signal the group as a terminal does.
function spawnGrouped(args, env) {
  const child = spawn(ferrow, args, { env, stdio: ['ignore', 'pipe', 'pipe'], detached: true });
  const run = { child, stderr: '' };
  child.stderr.on('data', (d) => { run.stderr += d; });
  child.stdout.resume();
  run.done = new Promise((resolve) => child.on('close', (code, signal) => resolve({ code, signal, stderr: run.stderr })));
  return run;
}

// Pids of every process (ferrow, its shell, its bus and keyring daemons) whose environment
// names this home.
function processesOf(env) {
  const mark = `HOME=${env.HOME}`;
  const found = [];
  for (const pid of fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      if (fs.readFileSync(`/proc/${pid}/environ`, 'latin1').split('\0').includes(mark)) found.push(Number(pid));
    } catch { /* gone meanwhile, or not ours to read */ }
  }
  return found;
}

const uploadIds = (data) => (fs.existsSync(data) ? fs.readdirSync(data) : [])
  .filter((n) => n.endsWith('.upload.json')).map((n) => n.slice(0, -'.upload.json'.length));
const stateParts = (data, id) => {
  try {
    return Object.keys(JSON.parse(fs.readFileSync(path.join(data, `${id}.upload.json`), 'utf8')).done).length;
  } catch {
    return 0;
  }
};

// Starts a send of 30 parts in a keyring home and waits until 24 are stored (80 %) and
// more are held at the gate (with more still to start). Yields the run, the id and where
// the gate's log began.
async function sendTo80(user, name) {
  const file = h.writeFile(name, 30 * PART - 5);
  const from = h.gate.log.length;
  h.gate.holdPutsAfter(24);
  const run = spawnGrouped(['send', file], user.env);
  let id;
  await waitUntil(() => {
    [id] = uploadIds(user.data);
    return id && stateParts(user.data, id) >= 24 && h.gate.held >= 2;
  }, '24 of 30 parts stored and more held', 120_000).catch(async (error) => {
    process.kill(-run.child.pid, 'SIGKILL');
    throw new Error(`${error.message}; ferrow said: ${(await run.done).stderr}`);
  });
  return { run, id, from };
}

// Parts of the upload the service holds: the part uploads it answered 200.
const stored = (from) => new Set(h.gate.log.slice(from)
  .filter((e) => e.method === 'PUT' && e.status === 200).map((e) => e.part)).size;

await runCases(h, [
  ['revoke without the owner token here: exit 1, nothing said deleted, the record and the link stay', async () => {
    const file = h.writeFile('kept elsewhere.txt', 3000);
    const link = await h.send(file);
    const [record] = await h.records();
    // The data folder moved to a machine whose keyring never held this transfer's token.
    const moved = keyringHome();
    fs.mkdirSync(moved.data, { recursive: true });
    fs.copyFileSync(path.join(h.dataDir, 'transfers.json'), path.join(moved.data, 'transfers.json'));
    const deletes = () => h.gate.log.filter((e) => e.method === 'DELETE').length;
    const before = deletes();
    const r = await h.ferrow(['revoke', short(record.id)], { env: moved.env });
    assert.equal(r.code, 1, r.stderr);
    assert.doesNotMatch(r.stderr, /deleted/);
    assert.match(r.stderr, /owner token of this transfer is not in the keychain here/);
    assert.equal(deletes(), before, 'a DELETE went out without an owner token');
    assert.equal((await h.records({ env: moved.env })).find((x) => x.id === record.id).status, 'ready');
    await h.expectOpened(link, file, 'after the refused revoke');
  }],

  ['revoke through a service that does not hold the transfer: exit 1, named, the record and the link stay', async () => {
    const file = h.writeFile('held by the first.txt', 3000);
    const link = await h.send(file);
    const id = new URL(link).pathname.split('/').pop();
    const r = await h.ferrow(['revoke', short(id)], { env: h.env({ KAVRO_API_BASE: other.gate.base }) });
    assert.equal(r.code, 1, r.stderr);
    assert.doesNotMatch(r.stderr, /deleted/);
    assert.match(r.stderr, new RegExp(`service at ${other.gate.base}/? does not know this transfer`));
    assert.ok(r.stderr.includes(h.gate.base), `the link's service is not named: ${r.stderr}`);
    assert.equal((await h.record(id)).status, 'ready');
    await h.expectOpened(link, file, 'after the revoke at the other service');

    // Once the link itself says it is gone, the same 404 is the truth: revoked.
    const owner = await h.ferrow(['revoke', short(id)]);
    assert.equal(owner.code, 0, owner.stderr);
    assert.match(owner.stderr, /deleted the file/);
  }],

  ['revoke of a transfer another ferrow is still uploading stops that upload, then revokes', async () => {
    const { run, id } = await h.sendHeld(h.writeFile('still uploading.bin', 6 * PART), { pass: 1, held: 2 });
    const revoking = h.spawnFerrow(['revoke', short(id)]);
    await waitUntil(() => revoking.stderr.includes('Stopping the upload'), 'the revoke to stop the upload');
    h.gate.release();
    const sender = await run.done;
    assert.equal(sender.code, 130, sender.stderr);
    const r = await revoking.done;
    assert.equal(r.code, 0, r.stderr);
    assert.match(r.stderr, /Revoked: the link no longer works and the server has deleted the file\./);
    assert.equal((await h.record(id)).status, 'revoked');
    const manifest = await fetch(`${h.gate.base}/t/${id}/manifest`);
    assert.equal(manifest.status, 410);
  }],

  ['a signal to the pid a person sees pauses the upload with the parts the service holds', async () => {
    // twice: a second signal while the pause waits for the parts in flight ends at once.
    for (const [signal, to, twice] of [['SIGINT', 'pid'], ['SIGTERM', 'pid'], ['SIGHUP', 'pid'], ['SIGINT', 'group'],
      ['SIGINT', 'pid', true]]) {
      const what = `${signal} to the ${to}${twice ? ', twice' : ''}`;
      const user = keyringHome();
      const { run, id, from } = await sendTo80(user, `${signal} ${to}.bin`);
      process.kill(to === 'group' ? -run.child.pid : run.child.pid, signal);
      await new Promise((resolve) => setTimeout(resolve, 300));
      if (twice) {
        process.kill(run.child.pid, signal);
        await new Promise((resolve) => setTimeout(resolve, 300));
      }
      h.gate.release();
      const r = await run.done;
      assert.equal(r.code, 130, `${what}: ${r.stderr}`);
      const next = twice ? `Ended at once\\. Continue with: ferrow resume ${short(id)}`
        : `Paused with \\d+ of 30 parts uploaded\\. Continue with: ferrow resume ${short(id)}`;
      assert.match(r.stderr, new RegExp(next), what);
      if (signal === 'SIGINT') assert.match(r.stderr, /Ctrl-C again/, what);
      else assert.doesNotMatch(r.stderr, /Ctrl-C/, `${what}: ${r.stderr}`);
      const record = (await h.records({ env: user.env })).find((x) => x.id === id);
      assert.equal(record.status, 'paused', what);
      const held = stored(from);
      assert.ok(held >= 24 && held < 30, `${what}: the service holds ${held} parts`);
      assert.ok(Math.abs(record.doneChunks - held) <= 4, `${what}: list shows ${record.doneChunks}, the service holds ${held}`);
      await waitUntil(() => processesOf(user.env).length === 0, `${what}: the keyring session to end`, 20_000);
    }
  }],

  ['kill -9 of the pid a supervisor sees ends the upload, its bus and its keyring daemon', async () => {
    const user = keyringHome();
    const { run, id, from } = await sendTo80(user, 'killed.bin');
    run.child.kill('SIGKILL');
    h.gate.release();
    await run.done;
    await waitUntil(() => processesOf(user.env).length === 0, 'no process of the killed send left', 20_000)
      .catch((error) => { for (const pid of processesOf(user.env)) process.kill(pid, 'SIGKILL'); throw error; });
    const held = stored(from);
    assert.ok(held < 30, 'the upload ran on to the end after its process was killed');
    const record = (await h.records({ env: user.env })).find((x) => x.id === id);
    assert.equal(record.status, 'paused');
    assert.ok(Math.abs(record.doneChunks - held) <= 4, `list shows ${record.doneChunks}, the service holds ${held}`);
  }],

  ['login with only KAVRO_API_BASE set signs in at that service, and nothing reaches the default port', async () => {
    // A listener where the addresses used to default; when another program holds the port,
    // only the first half can be shown.
    const heard = [];
    const listener = net.createServer((socket) => { heard.push(socket.remoteAddress); socket.destroy(); });
    const listening = await new Promise((resolve) => {
      listener.once('error', () => resolve(false));
      listener.listen(8787, '127.0.0.1', () => resolve(true));
    });
    if (!listening) console.error('# 127.0.0.1:8787 is taken by another program: only the service named is checked');
    try {
      const env = { ...h.env(), KAVRO_API_BASE: h.gate.base };
      delete env.KAVRO_PANEL_BASE;
      delete env.KAVRO_PRODUCT_SITE;
      const logins = () => h.gate.log.filter((e) => e.method === 'POST' && e.path === '/api/login').length;
      const before = logins();
      const r = await h.ferrow(['login', 'e2e@example.com', '--password-stdin'], { env, input: 'e2e-secret\n' });
      assert.equal(r.code, 0, r.stderr);
      assert.match(r.stderr, new RegExp(`Signing in at ${h.gate.base}`));
      assert.match(r.stdout, new RegExp(`Signed in as e2e@example.com at ${h.gate.base}`));
      assert.equal(logins(), before + 1, 'the sign-in did not reach the service named');
      assert.deepEqual(heard, [], 'something reached the default port');

      // --server names all four at once; a service without accounts says so.
      const plain = { ...h.env() };
      for (const name of ['KAVRO_API_BASE', 'KAVRO_PANEL_BASE', 'KAVRO_PRODUCT_SITE']) delete plain[name];
      const none = await h.ferrow(['--server', other.gate.base, 'login', 'e2e@example.com', '--password-stdin'],
        { env: plain, input: 'e2e-secret\n' });
      assert.equal(none.code, 1, none.stderr);
      assert.match(none.stderr, new RegExp(`Sign-in is not offered at ${other.gate.base}`));
      assert.doesNotMatch(none.stderr, /password is not right/);
      assert.deepEqual(heard, [], 'something reached the default port');
    } finally {
      listener.close();
    }
  }],
]);
await other.close();
