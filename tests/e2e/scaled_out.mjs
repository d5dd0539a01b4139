// The service scaled out: two kavroferrow-server processes sharing a bucket of a real Ceph
// and a PostgreSQL database, behind nginx with an upstream of both. `ferrow send` uploads
// straight to the bucket; the page and `ferrow get` read the parts back from it (a limited
// link's through its grant's address). Revoking empties the bucket, part URLs that expire mid-upload are renewed, and
// a process killed mid-upload leaves the other to finish the send. Over https, the service
// trusts the store through --s3-ca-file and ferrow through the system's trust only.
//
//   node scaled_out.mjs <ferrow> <kavroferrow-server> <server/web> <ceph dir> <postgres dir>
//
// The two dirs are those of the ctest fixtures `ceph` and `postgres` (their env files name
// the store and the cluster); the test uses a bucket and a database of its own.

import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { Harness, MiB, PART, runCases, waitUntil } from './harness.mjs';
import { freePort, spawnTracked, startNginx } from './nginx.mjs';
import { StoreGate, presignedExpiry } from './store_gate.mjs';

const [ferrow, server, webDir, cephDir, postgresDir] = process.argv.slice(2);
assert.ok(cephDir && postgresDir, 'usage: <ferrow> <kavroferrow-server> <server/web> <ceph dir> <postgres dir>');

// `export NAME=value` lines of a fixture's env file.
function readEnv(dir) {
  const file = path.join(dir, 'env');
  assert.ok(fs.existsSync(file), `${file} is missing: the ctest fixture did not start`);
  return Object.fromEntries([...fs.readFileSync(file, 'utf8').matchAll(/^export (\w+)=(.*)$/gm)].map((m) => [m[1], m[2]]));
}
const ceph = readEnv(cephDir);
const pgUrl = readEnv(postgresDir).KAVRO_TEST_POSTGRES_URL;
const suffix = randomBytes(4).toString('hex');
const bucket = `kavro-e2e-${suffix}`;
const database = `kavro_e2e_${suffix}`;
const dbUrl = pgUrl.replace(/\/[^/]*$/, `/${database}`);

// An S3 call to the store itself (not through the gate), signed by curl; yields status and body.
function s3(method, target) {
  const args = ['-s', '-S', '-o', '-', '-w', '\n%{http_code}', '--aws-sigv4', `aws:amz:${ceph.KAVRO_S3_REGION}:s3`,
    '--user', `${ceph.AWS_ACCESS_KEY_ID}:${ceph.AWS_SECRET_ACCESS_KEY}`,
    '-H', 'x-amz-content-sha256: UNSIGNED-PAYLOAD',
    ...(method === 'HEAD' ? ['-I'] : ['-X', method]), `${ceph.KAVRO_S3_ENDPOINT}/${bucket}${target}`];
  const r = spawnSync('curl', args, { encoding: 'utf8' });
  assert.equal(r.status, 0, `curl ${method} ${target}: ${r.stderr}`);
  const cut = r.stdout.lastIndexOf('\n');
  return { status: Number(r.stdout.slice(cut + 1)), body: r.stdout.slice(0, cut) };
}
const objectStatus = (id) => s3('HEAD', `/${id}`).status;
// (curl signs the query as written: its parameters go in sorted order.)
function openUploads(id) {
  const listed = s3('GET', `?prefix=${id}&uploads=`);
  assert.equal(listed.status, 200, `listing the bucket's uploads: ${listed.body}`);
  return [...listed.body.matchAll(/<UploadId>/g)].length;
}

function psql(sql) {
  const r = spawnSync('psql', [pgUrl, '-v', 'ON_ERROR_STOP=1', '-qc', sql], { encoding: 'utf8' });
  assert.equal(r.status, 0, `psql ${sql}: ${r.stderr}`);
}

// Between nginx and one service process: passes requests on, except the one it is told to
// catch, which it keeps unanswered, so the process can be killed with that request in
// flight. Closed with the process, so that nginx then finds nobody listening, as it would.
class CatchGate {
  constructor(port) {
    this.port = port;
    this.caught = null;
    this._catch = null;
    this._server = http.createServer((req, res) => this._forward(req, res));
  }

  async listen() {
    await new Promise((resolve) => this._server.listen(0, '127.0.0.1', resolve));
    return this._server.address().port;
  }

  catchNext(predicate) { this._catch = predicate; }

  _forward(req, res) {
    if (this._catch?.(req)) {
      this._catch = null;
      this.caught = req;
      return;
    }
    const upstream = http.request({ host: '127.0.0.1', port: this.port, method: req.method, path: req.url,
      headers: req.headers, agent: false }, (answer) => {
      res.writeHead(answer.statusCode, answer.headers);
      answer.pipe(res);
    });
    upstream.on('error', () => req.socket.destroy());
    req.pipe(upstream);
  }

  close() {
    this._server.closeAllConnections();
    this._server.close();
  }
}

const h = new Harness({ ferrow, server, webDir });
await h.gate.listen();  // not used: ferrow and the browser go through nginx
const proxyBase = `http://127.0.0.1:${await freePort()}`;
h.gate.base = proxyBase;
const store = new StoreGate(ceph.KAVRO_S3_ENDPOINT);
const signingKey = path.join(h.work, 'signing.key');
const accounts = path.join(h.work, 'accounts.json');
const services = [];

// Starts (or starts again, on the same port) a service process; its log keeps growing.
async function startService(s, { ttl } = {}) {
  const args = ['--listen', `127.0.0.1:${s.port}`, '--data-dir', s.dataDir, '--web-dir', webDir,
    '--public-url', proxyBase, '--trust-proxy', '127.0.0.1', '--max-connections-per-address', '0',
    '--accounts', accounts, '--create-limit', '100000', '--signing-key', signingKey,
    '--database', dbUrl, '--storage', 's3', '--s3-endpoint', store.base,
    '--s3-region', ceph.KAVRO_S3_REGION, '--s3-bucket', bucket];
  if (ttl !== undefined) args.push('--part-url-ttl', String(ttl));
  const mark = s.log.text.length;
  // The keys come from the environment, as a deployment would keep them off the command line.
  s.child = spawnTracked(h, server, args, s.log, { env: { ...process.env,
    AWS_ACCESS_KEY_ID: ceph.AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY: ceph.AWS_SECRET_ACCESS_KEY } });
  await waitUntil(() => {
    if (s.child.exitCode !== null) throw new Error(`service ${s.name} exited:\n${s.log.text.slice(mark)}`);
    return s.log.text.includes(`listening on http://127.0.0.1:${s.port}`, mark);
  }, `service ${s.name} to listen`, 30_000);
}

async function stopService(s, signal = 'SIGTERM') {
  if (s.child.exitCode !== null || s.child.signalCode !== null) return;
  const exited = new Promise((resolve) => s.child.once('exit', resolve));
  s.child.kill(signal);
  await exited;
}

// Both processes started together on the fresh database, the proxy, ferrow signed in.
async function setUp() {
  psql(`CREATE DATABASE ${database}`);
  await store.listen();
  fs.writeFileSync(signingKey, randomBytes(32).toString('base64url'), { mode: 0o600 });
  fs.writeFileSync(accounts, JSON.stringify([{ email: 'e2e@example.com', password: 'e2e-secret', plan: 'plus' }]));
  for (const name of ['A', 'B'])
    services.push({ name, port: await freePort(), dataDir: path.join(h.work, `service ${name}`), log: { text: '' } });
  await Promise.all(services.map((s) => startService(s)));
  // nginx reaches A through a gate that can keep a request in flight when A is killed.
  services[0].gate = new CatchGate(services[0].port);
  const gatePort = await services[0].gate.listen();
  await startNginx(h, { port: Number(new URL(proxyBase).port), servicePorts: [gatePort, services[1].port] });
  const login = await h.ferrow(['login', 'e2e@example.com', '--password-stdin'], { input: 'e2e-secret\n' });
  assert.equal(login.code, 0, `login through nginx failed: ${login.stderr}`);
  // The page reads parts from the store, another origin than the proxy's; the harness's
  // browser lets the proxy through only. Routes registered later are asked first.
  const context = await h.browser();
  await context.route(`${store.base}/**`, (route) => route.continue());
}

// Revokes whatever the test left on the service, so the store's memory is given back, and
// removes the bucket and the database.
async function tearDown() {
  try {
    for (const r of await h.records()) if (r.status !== 'revoked') await h.ferrow(['revoke', r.id]);
  } catch (error) {
    console.error(`could not revoke what is left: ${error.message}`);
  }
  await h.close();
  store.close();
  services[0]?.gate?.close();
  const gone = s3('DELETE', '');
  if (gone.status !== 204) console.error(`the bucket ${bucket} stays (HTTP ${gone.status}): ${gone.body}`);
  psql(`DROP DATABASE IF EXISTS ${database} WITH (FORCE)`);
}

const idOf = (link) => new URL(link).pathname.split('/').pop();
const short = (id) => id.slice(0, 8);
const since = (marks) => services.map((s, i) => s.log.text.slice(marks[i]));
const marks = () => services.map((s) => s.log.text.length);

async function expectGot(link, file, what) {
  const out = path.join(h.work, `got ${randomBytes(4).toString('hex')}`);
  const r = await h.ferrow(['get', link, '-o', out]);
  assert.equal(r.code, 0, `${what}: ferrow get failed: ${r.stderr}`);
  assert.ok(fs.readFileSync(out).equals(fs.readFileSync(file)), `${what}: ferrow get gave other bytes`);
  fs.rmSync(out);
}

// Runs receive() and checks it read one range of the bucket's object per part and asked the
// service for no part.
async function expectFromBucket(id, count, what, receive) {
  const before = store.log.length;
  const logs = marks();
  await receive();
  const ranges = new Set(store.log.slice(before)
    .filter((e) => e.method === 'GET' && e.path === `/${bucket}/${id}` && e.status === 206).map((e) => e.range));
  assert.equal(ranges.size, count, `${what}: ranges read from the bucket: ${[...ranges]}`);
  for (const log of since(logs)) assert.doesNotMatch(log, /GET \/t\/[^/\s]+\/parts\//, `${what}: the service was asked for parts`);
}

async function revoke(id) {
  const r = await h.ferrow(['revoke', short(id)]);
  assert.equal(r.code, 0, `revoke failed: ${r.stderr}`);
}

try {
  await setUp();
} catch (error) {
  for (const s of services) if (s.log.text) console.error(`--- service ${s.name}:\n${s.log.text}`);
  await tearDown().catch(() => {});
  throw error;
}

// A failed case lets the held part uploads go (at the store's gate), and the end tears down
// the bucket and the database as well as the harness.
await runCases({ gate: store, close: tearDown }, [
  ['0 B, 8 MiB + 1 and 100 MiB come back identical from the bucket, in the browser and with ferrow get', async () => {
    for (const [what, size] of [['0 B', 0], ['8 MiB + 1', PART + 1], ['100 MiB', 100 * MiB]]) {
      const file = h.writeFile(`${what}.bin`, size);
      const link = await h.send(file);
      assert.ok(link.startsWith(`${proxyBase}/t/`), `${what}: the link does not name the proxy: ${link}`);
      const id = idOf(link);
      const record = await h.record(id);
      assert.equal(record.status, 'ready');
      assert.equal(objectStatus(id), 200, `${what}: the sealed file is not in the bucket`);
      assert.equal(openUploads(id), 0, `${what}: the multipart upload is still open`);

      await expectFromBucket(id, record.chunkCount, `${what} in the browser`,
        () => h.expectReceived(link, file, `${what} in the browser`));
      await expectFromBucket(id, record.chunkCount, `${what} with ferrow get`, () => expectGot(link, file, what));
      await revoke(id);
      assert.equal(objectStatus(id), 404, `${what}: revoked but still in the bucket`);
    }
    // nginx spread the work over both processes (round robin over every request: which one
    // a transfer's few API calls reach is chance).
    for (const s of services) assert.match(s.log.text, /^(POST|DELETE) \/v1\/transfers\S* 2\d\d$/m, `service ${s.name} served no transfer call`);
  }],

  ['a revoked link says so in the browser and its object, or its unfinished upload, is gone from the bucket', async () => {
    const file = h.writeFile('revoke me.txt', 5000);
    const link = await h.send(file);
    const id = idOf(link);
    assert.equal(objectStatus(id), 200);
    await revoke(id);
    const got = await h.receive(link);
    assert.equal(got.state, 'error');
    assert.equal(got.status, got.messages.revoked);
    assert.equal(got.bytes, null);
    assert.equal(objectStatus(id), 404, 'the revoked object is still in the bucket');

    // A send killed with one part stored: revoking it aborts the multipart upload.
    const big = h.writeFile('revoke mid-upload.bin', 3 * PART + 9);
    const start = store.log.length;
    store.holdPutsAfter(1);
    const run = h.spawnFerrow(['send', big]);
    const stored = await waitUntil(() => store.held >= 1 && store.log.slice(start).find((e) => e.part !== null && e.status === 200),
      'one part stored and the next held');
    run.child.kill('SIGKILL');
    await run.done;
    store.release();
    const pending = stored.path.split('/').pop();
    assert.equal(openUploads(pending), 1, 'the killed send left no open upload to revoke');
    await revoke(pending);
    assert.equal(openUploads(pending), 0, 'revoking left the unfinished upload open');
    assert.equal(objectStatus(pending), 404);
  }],

  ['a link with a password that allows one download: the page reads the bucket through its grant\'s address, then refuses it', async () => {
    const password = 'Tür zu, Käse & 7 Zwerge';
    const passwordFile = path.join(h.work, 'password.txt');
    fs.writeFileSync(passwordFile, `${password}\n`, { mode: 0o600 });
    const file = h.writeFile('once from the bucket.bin', PART + 1);
    const sent = await h.ferrow(['send', file, '--downloads', '1', '--password-file', passwordFile]);
    assert.equal(sent.code, 0, `send failed: ${sent.stderr}`);
    const link = sent.stdout.trim().split('\n').pop();
    const id = idOf(link);
    // The manifest names no address of the file: that comes with a grant only.
    const manifest = await (await fetch(`${proxyBase}/t/${id}/manifest`)).json();
    assert.deepEqual([manifest.grant, manifest.downloadsLeft, manifest.fileUrl, manifest.password?.alg],
      ['required', 1, undefined, 'argon2id13']);
    const context = await h.browser();
    const page = await context.newPage();
    try {
      await page.addInitScript(() => { delete window.showSaveFilePicker; });
      await page.goto(link);
      await page.waitForFunction(() => document.body.dataset.state === 'locked');
      await page.fill('#password', password);
      await page.click('#unlock-button');
      await page.waitForFunction(() => document.body.dataset.state === 'ready');
      assert.match(await page.textContent('#details'), / · 1 download left$/);
      await expectFromBucket(id, 2, 'in the browser', async () => {
        h.expectSaved(await h.save(page), file, 'in the browser');
      });
    } finally {
      await page.close();
    }
    const again = await h.receive(link);
    assert.deepEqual([again.state, again.status], ['error', again.messages.downloadsUsed]);
    await waitUntil(() => objectStatus(id) === 404, 'the object gone from the bucket after the last download');
  }],

  ['twenty receivers racing over both processes for a link of three downloads get three grants', async () => {
    const file = h.writeFile('three downloads.bin', 5);
    const sent = await h.ferrow(['send', file, '--downloads', '3']);
    assert.equal(sent.code, 0, `send failed: ${sent.stderr}`);
    const id = idOf(sent.stdout.trim().split('\n').pop());
    // Straight to each process, so that both count at once in the one database.
    const statuses = await Promise.all(Array.from({ length: 20 }, (_, i) => fetch(
      `http://127.0.0.1:${services[i % 2].port}/t/${id}/grants`,
      { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: '{}' }).then((r) => r.status)));
    assert.deepEqual([statuses.filter((s) => s === 201).length, statuses.filter((s) => s === 410).length], [3, 17],
      `answers: ${statuses}`);
    await revoke(id);
  }],

  ['part URLs that expire mid-upload are refused by the store, fetched again, and the send completes', async () => {
    await Promise.all(services.map((s) => stopService(s).then(() => startService(s, { ttl: 2 }))));
    // Part 2's first upload is held until the store's clock has passed its URL's expiry.
    let refused = false;
    store.beforePut = async (entry, url) => {
      if (entry.part !== 2 || refused) return;
      refused = true;
      const expires = presignedExpiry(url);
      assert.ok(expires, `no X-Amz-Date/X-Amz-Expires in ${url}`);
      await waitUntil(() => Date.now() / 1000 >= expires + 1.05, 'the part URL to expire', 10_000);
    };
    try {
      const file = h.writeFile('slow upload.bin', 3 * PART + 5);
      const link = await h.send(file);
      const id = idOf(link);
      const puts = store.puts(id);
      const part2 = puts.filter((e) => e.part === 2).map((e) => e.status);
      assert.equal(part2[0], 403, `part 2: ${part2}`);
      assert.equal(part2.at(-1), 200, `part 2: ${part2}`);
      assert.deepEqual(puts.filter((e) => e.status === 200).map((e) => e.part).sort(), [1, 2, 3, 4]);
      await expectGot(link, file, 'after expired part URLs');
      await revoke(id);
    } finally {
      store.beforePut = null;
    }
  }],

  ['a service process killed with a part-URL request of the 100 MiB send in flight: the other one finishes it, identical', async () => {
    // Still the 2 s URLs of the case before: every part asks a process for its URL.
    const file = h.writeFile('killed service.bin', 100 * MiB);
    const [victim, survivor] = services;
    const logs = marks();
    const start = store.log.length;
    const run = h.spawnFerrow(['send', file]);
    const stored = () => store.log.slice(start).filter((e) => e.part !== null && e.status === 200);
    await waitUntil(() => stored().length >= 3, 'three parts stored').catch(async (error) => {
      run.child.kill('SIGKILL');
      throw new Error(`${error.message}; ferrow said: ${(await run.done).stderr}`);
    });
    const id = stored()[0].path.split('/').pop();
    // Both processes have been serving this upload.
    for (const [i, log] of since(logs).entries())
      assert.match(log, new RegExp(`POST /v1/transfers/${id}/parts 200`), `service ${services[i].name} served no part URLs of it`);
    victim.gate.catchNext((req) => req.method === 'POST' && req.url === `/v1/transfers/${id}/parts`);
    await waitUntil(() => victim.gate.caught, `a part-URL request to reach service ${victim.name}`);
    await stopService(victim, 'SIGKILL');
    victim.gate.close();
    const afterKill = survivor.log.text.length;
    const r = await run.done;
    assert.equal(r.code, 0, `the send did not survive the killed process: ${r.stderr}`);
    const tail = survivor.log.text.slice(afterKill);
    assert.match(tail, new RegExp(`POST /v1/transfers/${id}/parts 200`));
    assert.match(tail, new RegExp(`POST /v1/transfers/${id}/complete 200`));
    const link = r.stdout.trim().split('\n').pop();
    assert.equal((await h.record(id)).status, 'ready');
    await expectGot(link, file, 'after a process was killed');
    await revoke(id);
    assert.equal(objectStatus(id), 404);
  }],
  ['the store over https: the service trusts it through --s3-ca-file, ferrow only once the system trusts its CA', async () => {
    assert.match(ceph.KAVRO_S3_TLS_ENDPOINT ?? '', /^https:/, 'the store has no https endpoint');
    const s = { name: 'TLS', port: await freePort(), dataDir: path.join(h.work, 'service TLS'), log: { text: '' } };
    const base = `http://127.0.0.1:${s.port}`;
    s.child = spawnTracked(h, server, ['--listen', `127.0.0.1:${s.port}`, '--data-dir', s.dataDir, '--web-dir', webDir,
      '--accounts', accounts, '--create-limit', '100000', '--database', dbUrl, '--storage', 's3',
      '--s3-endpoint', ceph.KAVRO_S3_TLS_ENDPOINT, '--s3-ca-file', ceph.KAVRO_S3_CA_FILE,
      '--s3-region', ceph.KAVRO_S3_REGION, '--s3-bucket', bucket], s.log, { env: { ...process.env,
      AWS_ACCESS_KEY_ID: ceph.AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY: ceph.AWS_SECRET_ACCESS_KEY } });
    await waitUntil(() => s.log.text.includes(`listening on ${base}`) || s.child.exitCode !== null, 'the https service');
    assert.equal(s.child.exitCode, null, s.log.text);
    const env = h.env({ KAVRO_API_BASE: base, KAVRO_PANEL_BASE: base, KAVRO_PRODUCT_SITE: base });
    const file = h.writeFile('over https.bin', PART + 77);
    // The system's trust as it is: the test CA is not in it, so no part goes.
    const refused = await h.ferrow(['send', file], { env });
    assert.notEqual(refused.code, 0, 'ferrow sent to a store whose certificate it cannot verify');
    assert.match(refused.stderr, /ferrow: /, refused.stderr);
    console.log(`  without the CA: ${refused.stderr.split('\n').find((l) => l.startsWith('ferrow: '))}`);
    // The system's trust with the test CA added, in a mount namespace of this run only.
    const certs = h.tempDir();
    for (const name of fs.readdirSync('/etc/ssl/certs')) {
      const from = path.join('/etc/ssl/certs', name);
      const stat = fs.lstatSync(from);
      if (name !== 'ca-certificates.crt' && stat.isSymbolicLink()) fs.symlinkSync(fs.readlinkSync(from), path.join(certs, name));
      else if (stat.isFile()) fs.copyFileSync(from, path.join(certs, name));
    }
    fs.copyFileSync(ceph.KAVRO_S3_CA_FILE, path.join(certs, 'kavro-test-store.pem'));
    fs.appendFileSync(path.join(certs, 'ca-certificates.crt'), fs.readFileSync(ceph.KAVRO_S3_CA_FILE));
    assert.equal(spawnSync('openssl', ['rehash', certs]).status, 0, 'openssl rehash failed');
    const trusting = (args) => new Promise((resolve) => {
      const child = spawn('unshare', ['-m', 'sh', '-c', 'mount --bind "$0" /etc/ssl/certs && exec "$@"', certs,
        ferrow, ...args], { env, stdio: ['ignore', 'pipe', 'pipe'] });
      let stdout = '';
      let stderr = '';
      child.stdout.on('data', (d) => { stdout += d; });
      child.stderr.on('data', (d) => { stderr += d; });
      child.on('close', (code) => resolve({ code, stdout, stderr }));
    });
    const trusted = await trusting(['send', file]);
    assert.equal(trusted.code, 0, `with the CA trusted: ${trusted.stderr}`);
    const link = trusted.stdout.trim().split('\n').pop();
    const r = await trusting(['get', link, '-o', path.join(h.work, 'got over https')]);
    assert.equal(r.code, 0, r.stderr);
    assert.ok(fs.readFileSync(path.join(h.work, 'got over https')).equals(fs.readFileSync(file)));
    assert.equal(objectStatus(idOf(link)), 200);
    await h.ferrow(['revoke', short(idOf(link))], { env });
    s.child.kill('SIGKILL');
  }],

]);
