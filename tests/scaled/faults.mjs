// The scaled-out service under faults: three kavroferrow-server processes behind nginx (the
// shipped passive health checks), parts in a bucket of a throwaway Ceph, records in a
// throwaway PostgreSQL, both started here because the faults stop and restart them. For each
// fault in turn, concurrent `ferrow send`s run through nginx while it happens; every send
// must either complete or stop with a sentence and then complete with `ferrow resume`, and
// come back byte for byte with `ferrow get`. No record may say complete while its object is
// missing from the bucket, and a revoked transfer, or one abandoned and swept, leaves
// nothing in it. Prints a table: fault, completed without help, after resume, lost (must be
// 0), client-visible errors (runs of ferrow that stopped with a sentence), longest time no
// part was stored.
//
//   node faults.mjs <ferrow> <kavroferrow-server> <server/web> <tests/scaled>
//
// Size (defaults fit CI's two cores): KAVRO_FAULT_SENDS senders (6), files of
// KAVRO_FAULT_MIN_MIB to KAVRO_FAULT_MAX_MIB MiB (12 to 40); KAVRO_FAULT_ONLY=a,c runs some.

import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import fs from 'node:fs';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import { Harness, MiB, waitUntil } from '../e2e/harness.mjs';
import { freePort, spawnTracked, startNginx } from '../e2e/nginx.mjs';
import { StoreGate } from '../e2e/store_gate.mjs';

const [ferrow, server, webDir, scaledDir] = process.argv.slice(2);
assert.ok(scaledDir, 'usage: <ferrow> <kavroferrow-server> <server/web> <tests/scaled>');
const SENDS = Number(process.env.KAVRO_FAULT_SENDS ?? 6);
const MIN_MIB = Number(process.env.KAVRO_FAULT_MIN_MIB ?? 12);
const MAX_MIB = Number(process.env.KAVRO_FAULT_MAX_MIB ?? 40);
const ONLY = process.env.KAVRO_FAULT_ONLY?.split(',');
// Each part waits this long at the store's gate, so that a send on loopback lasts long
// enough for a fault to land in the middle of it.
const PART_DELAY_MS = 400;

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const seconds = (ms) => (ms / 1000).toFixed(1);

// `export NAME=value` lines of a throwaway server's env file.
function readEnv(dir) {
  return Object.fromEntries([...fs.readFileSync(path.join(dir, 'env'), 'utf8').matchAll(/^export (\w+)=(.*)$/gm)]
    .map((m) => [m[1], m[2]]));
}

function run(command, args, what) {
  const r = spawnSync(command, args, { encoding: 'utf8' });
  assert.equal(r.status, 0, `${what}: ${r.stderr}${r.stdout}`);
  return r.stdout;
}

// Between the services and PostgreSQL: forwards bytes both ways, except while cut, when it
// holds whatever either side sends (and new connections) and delivers it once the cut
// ends, as a network partition does to TCP that outlives it. Nothing is refused or reset,
// so only the services' own deadlines notice.
class TcpCut {
  constructor(port) {
    this.port = port;
    this.cut = false;
    this._waiting = [];
    this._server = net.createServer((client) => this._accept(client));
  }

  async listen() {
    await new Promise((resolve) => this._server.listen(0, '127.0.0.1', resolve));
    return this._server.address().port;
  }

  _accept(client) {
    client.on('error', () => {});
    const connect = () => {
      const upstream = net.connect(this.port, '127.0.0.1');
      upstream.on('error', () => client.destroy());
      client.on('close', () => upstream.destroy());
      upstream.on('close', () => client.destroy());
      this._relay(client, upstream);
      this._relay(upstream, client);
    };
    if (this.cut) this._waiting.push(connect);
    else connect();
  }

  _relay(from, to) {
    from.on('data', (data) => {
      if (this.cut) this._waiting.push(() => to.write(data));
      else to.write(data);
    });
  }

  restore() {
    this.cut = false;
    for (const go of this._waiting.splice(0)) go();
  }

  close() { this._server.close(); }
}

const h = new Harness({ ferrow, server, webDir });
await h.gate.listen();  // not used: ferrow goes through nginx
const proxyBase = `http://127.0.0.1:${await freePort()}`;
h.gate.base = proxyBase;
const cephDir = path.join(h.work, 'ceph');
// Outside the work folder, which only its owner may enter: as root, PostgreSQL runs as postgres.
const postgresDir = fs.mkdtempSync(path.join(os.tmpdir(), 'kavro-faults-postgres-'));
const bucket = `kavro-faults-${randomBytes(4).toString('hex')}`;
const signingKey = path.join(h.work, 'signing.key');
const services = [];
let ceph;
let pgUrl;
let store;
let dbCut;

function s3(method, target) {
  const args = ['-s', '-S', '-o', '-', '-w', '\n%{http_code}', '--aws-sigv4', `aws:amz:${ceph.KAVRO_S3_REGION}:s3`,
    '--user', `${ceph.AWS_ACCESS_KEY_ID}:${ceph.AWS_SECRET_ACCESS_KEY}`, '-H', 'x-amz-content-sha256: UNSIGNED-PAYLOAD',
    ...(method === 'HEAD' ? ['-I'] : ['-X', method]), `${ceph.KAVRO_S3_ENDPOINT}/${bucket}${target}`];
  const r = spawnSync('curl', args, { encoding: 'utf8' });
  assert.equal(r.status, 0, `curl ${method} ${target}: ${r.stderr}`);
  const cut = r.stdout.lastIndexOf('\n');
  return { status: Number(r.stdout.slice(cut + 1)), body: r.stdout.slice(0, cut) };
}
// Keys of the bucket's objects and of its unfinished uploads.
function bucketContents() {
  const objects = s3('GET', '?max-keys=1000');
  const uploads = s3('GET', '?uploads=');
  assert.equal(objects.status, 200, objects.body);
  assert.equal(uploads.status, 200, uploads.body);
  const keys = (xml, tag) => [...xml.matchAll(new RegExp(`<${tag}>.*?<Key>([^<]+)</Key>`, 'gs'))].map((m) => m[1]);
  return { objects: keys(objects.body, 'Contents'), uploads: keys(uploads.body, 'Upload') };
}

function psql(sql) {
  return run('psql', [pgUrl, '-v', 'ON_ERROR_STOP=1', '-AtXqc', sql], `psql ${sql}`).trim();
}

async function startService(s) {
  const args = ['--listen', `127.0.0.1:${s.port}`, '--data-dir', s.dataDir, '--web-dir', webDir, '--quiet',
    '--public-url', proxyBase, '--trust-proxy', '127.0.0.1', '--max-connections-per-address', '0',
    '--create-limit', '100000', '--active-per-address', '100000', '--incomplete-ttl', '60',
    '--signing-key', signingKey, '--database', s.dbUrl, '--storage', 's3', '--s3-endpoint', store.base,
    '--s3-region', ceph.KAVRO_S3_REGION, '--s3-bucket', bucket];
  const mark = s.log.text.length;
  s.child = spawnTracked(h, server, args, s.log, { env: { ...process.env,
    AWS_ACCESS_KEY_ID: ceph.AWS_ACCESS_KEY_ID, AWS_SECRET_ACCESS_KEY: ceph.AWS_SECRET_ACCESS_KEY } });
  await waitUntil(() => {
    if (s.child.exitCode !== null) throw new Error(`service ${s.name} exited:\n${s.log.text.slice(mark)}`);
    return s.log.text.includes(`listening on http://127.0.0.1:${s.port}`, mark);
  }, `service ${s.name} to listen`, 30_000);
}

function alive(s) { return s.child && s.child.exitCode === null && s.child.signalCode === null; }

async function ready(s) {
  const r = await fetch(`http://127.0.0.1:${s.port}/readyz`).catch(() => null);
  return r?.status === 200;
}

async function setUp() {
  run(path.join(scaledDir, 'ceph.sh'), ['start', cephDir], 'ceph.sh start');
  run(path.join(scaledDir, 'postgres.sh'), ['start', postgresDir], 'postgres.sh start');
  ceph = readEnv(cephDir);
  pgUrl = readEnv(postgresDir).KAVRO_TEST_POSTGRES_URL;
  store = new StoreGate(ceph.KAVRO_S3_ENDPOINT);
  await store.listen();
  store.beforePut = () => sleep(PART_DELAY_MS);
  dbCut = new TcpCut(Number(new URL(pgUrl).port));
  const cutPort = await dbCut.listen();
  fs.writeFileSync(signingKey, randomBytes(32).toString('base64url'), { mode: 0o600 });
  for (const name of ['A', 'B', 'C']) {
    services.push({ name, port: await freePort(), dataDir: path.join(h.work, `service ${name}`), log: { text: '' },
      dbUrl: pgUrl.replace(/:\d+\//, `:${cutPort}/`) });
  }
  // All at once on the fresh bucket and database, as a deployment's units start: each
  // sets the bucket's CORS and lifecycle rules, and the schema is made once.
  await Promise.all(services.map(startService));
  for (const s of services)
    assert.doesNotMatch(s.log.text, /warning/, `service ${s.name} started with a warning`);
  await startNginx(h, { port: Number(new URL(proxyBase).port), servicePorts: services.map((s) => s.port),
    passiveChecks: true });
}

// A Secret Service of its own for one sender: the app keeps its device id there, and
// senders sharing one device would share its three live links. Yields the environment.
async function keyringSession(home) {
  const env = { ...process.env, HOME: home, XDG_DATA_HOME: path.join(home, 'data'),
    XDG_CONFIG_HOME: path.join(home, 'config'), XDG_CACHE_HOME: path.join(home, 'cache'),
    XDG_RUNTIME_DIR: path.join(home, 'runtime') };
  for (const dir of ['data', 'config', 'cache', 'runtime']) fs.mkdirSync(path.join(home, dir), { recursive: true, mode: 0o700 });
  delete env.DBUS_SESSION_BUS_ADDRESS;
  delete env.GNOME_KEYRING_CONTROL;
  const log = { text: '' };
  // The session lasts while its `sleep` runs; killing that ends the bus and the keyring.
  const child = spawnTracked(h, 'dbus-run-session', ['--', 'bash', '-c',
    'eval "$(echo -n kavro-test | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)"; ' +
    'echo "bus=$DBUS_SESSION_BUS_ADDRESS pid=$$"; exec sleep infinity'], log, { env });
  const [, bus, pid] = await waitUntil(() => /bus=(\S+) pid=(\d+)/.exec(log.text), 'a keyring session', 20_000)
    .catch((error) => { throw new Error(`${error.message}: ${log.text}`); });
  sessionPids.push(Number(pid));
  child.on('exit', () => {});
  return { ...env, DBUS_SESSION_BUS_ADDRESS: bus };
}
const sessionPids = [];

// Senders, each a ferrow of its own: data folder, keyring, device id.
const senders = [];
async function makeSenders() {
  for (let i = 0; i < SENDS; ++i) {
    const home = path.join(h.work, `sender ${i}`);
    const env = await keyringSession(home);
    const mib = MIN_MIB + Math.round(((MAX_MIB - MIN_MIB) * i) / Math.max(1, SENDS - 1));
    const file = path.join(home, `file ${i}.bin`);
    // A few odd bytes past whole MiBs, so the last part is short.
    fs.writeFileSync(file, randomBytes(mib * MiB + 4093 * i));
    const digest = createHash('sha256').update(fs.readFileSync(file)).digest('hex');
    senders.push({ i, file, digest, env: { ...h.env(), ...env } });
  }
}

const ferrowAs = (sender, args) => h.ferrow(args, { env: sender.env });
const linkOf = (out) => out.trim().split('\n').pop();
const idOf = (link) => new URL(link).pathname.split('/').pop();
// The sentences ferrow said on stderr (its progress lines left out).
const sentences = (stderr) => stderr.split('\n').map((l) => l.trim()).filter((l) => /^(ferrow:|Continue with|Paused)/.test(l));

// Revokes whatever the senders still have on the service (sends that failed and were sent
// again leave a record each), so the free plan's live links are theirs again.
async function revokeEverything() {
  for (const sender of senders) {
    const r = await ferrowAs(sender, ['list', '--json']);
    if (r.code !== 0) continue;
    for (const record of JSON.parse(r.stdout))
      if (record.status !== 'revoked') await ferrowAs(sender, ['revoke', record.id]);
  }
}

// One send to completion: the first run, then as many resumes as it takes once the fault is
// over (or, when it stopped before the service made the transfer, the send again).
async function sendThrough(sender, started, faultOver) {
  const outcome = { errors: [], stops: 0, resumed: 0, sentAgain: 0, link: null };
  let r = await (await started).done;
  for (let attempt = 0; r.code !== 0 && attempt < 4; ++attempt) {
    const said = sentences(r.stderr);
    outcome.errors.push(...said);
    outcome.stops += 1;
    assert.ok(said.length > 0, `send ${sender.i} stopped without a sentence (exit ${r.code} ${r.signal ?? ''}): ${r.stderr}`);
    await faultOver;
    // As a person would, a little later each time (nginx rests a process it saw fail for 10 s).
    if (attempt > 0) await sleep(5000 * attempt);
    const hint = /Continue with: ferrow resume (\S+)/.exec(r.stderr);
    if (hint) {
      outcome.resumed += 1;
      r = await ferrowAs(sender, ['resume', hint[1]]);
    } else {
      // Stopped before the service made the transfer: nothing to resume, it is sent again.
      outcome.sentAgain += 1;
      r = await ferrowAs(sender, ['send', sender.file]);
    }
  }
  if (r.code === 0) outcome.link = linkOf(r.stdout);
  else outcome.errors.push(...sentences(r.stderr));
  return outcome;
}

// The longest time in [from, to] with sends running and no part stored.
function longestStall(from, to) {
  const stored = store.log.filter((e) => e.part !== null && e.status === 200 && e.answeredAt >= from && e.answeredAt <= to)
    .map((e) => e.answeredAt).sort((a, b) => a - b);
  let longest = 0;
  let last = from;
  for (const at of [...stored, to]) {
    longest = Math.max(longest, at - last);
    last = at;
  }
  return longest;
}

const table = [];

// Runs the senders, starting them spread over `spreadMs` while `fault` (given the time it
// may take) happens, then checks what came of each.
async function faultCase(letter, name, { spreadMs, inject }) {
  if (ONLY && !ONLY.includes(letter)) return;
  const begun = Date.now();
  let endFault;
  const faultOver = new Promise((resolve) => { endFault = resolve; });
  const starts = senders.map((s, k) => sleep((spreadMs * k) / senders.length).then(() => h.spawnFerrow(['send', s.file], { env: s.env })));
  const outcomes = senders.map((s, k) => sendThrough(s, starts[k], faultOver));
  // The fault, once the first sends are under way.
  await waitUntil(() => store.log.some((e) => e.part !== null && e.status === 200 && e.answeredAt >= begun), 'a first part stored');
  await inject();
  endFault();
  const results = await Promise.all(outcomes);
  const sendsEnded = Date.now();

  const lost = results.filter((o) => !o.link);
  for (const [k, o] of results.entries())
    if (!o.link) console.error(`${letter}: send ${k} lost: ${o.errors.join(' | ')}`);
  // Byte for byte back through the service, and each complete record's object in the bucket whole.
  for (const [k, o] of results.entries()) {
    if (!o.link) continue;
    const out = path.join(h.work, `got ${letter} ${k}`);
    const got = await ferrowAs(senders[k], ['get', o.link, '-o', out]);
    assert.equal(got.code, 0, `${letter}: ferrow get of send ${k}: ${got.stderr}`);
    const digest = createHash('sha256').update(fs.readFileSync(out)).digest('hex');
    assert.equal(digest, senders[k].digest, `${letter}: send ${k} came back with other bytes`);
    fs.rmSync(out);
  }
  const ids = results.filter((o) => o.link).map((o) => idOf(o.link));
  for (const row of psql(`SELECT id, manifest::json->>'cipherSize' FROM transfers WHERE complete = 1`).split('\n').filter(Boolean)) {
    const [id, cipherSize] = row.split('|');
    const head = s3('HEAD', `/${id}`);
    assert.equal(head.status, 200, `${letter}: ${id} is complete in the records but not in the bucket`);
    assert.match(head.body, new RegExp(`content-length: ${cipherSize}\\r?\\n`, 'i'), `${letter}: ${id} in the bucket is not whole`);
  }
  // Revoked: nothing of it stays in the bucket.
  for (const [k, o] of results.entries()) {
    if (!o.link) continue;
    const r = await ferrowAs(senders[k], ['revoke', idOf(o.link)]);
    assert.equal(r.code, 0, `${letter}: revoke of send ${k}: ${r.stderr}`);
  }
  const left = bucketContents();
  for (const id of ids) {
    assert.ok(!left.objects.includes(id), `${letter}: revoked ${id} is still in the bucket`);
    assert.ok(!left.uploads.includes(id), `${letter}: revoked ${id} still has an open upload`);
  }
  const errors = results.flatMap((o) => o.errors);
  table.push({
    fault: `(${letter}) ${name}`,
    withoutHelp: results.filter((o) => o.link && !o.resumed && !o.sentAgain).length,
    afterResume: results.filter((o) => o.link && (o.resumed || o.sentAgain)).length,
    sentAgain: results.reduce((n, o) => n + (o.link && o.sentAgain ? 1 : 0), 0),
    lost: lost.length,
    errors: results.reduce((n, o) => n + o.stops, 0),
    sentences: [...new Set(errors.map((e) => e.replace(/ferrow resume \S+/, 'ferrow resume ID').replace(/ \S+\.bin:/, ' FILE:')))],
    stall: longestStall(begun, sendsEnded),
    seconds: (Date.now() - begun) / 1000,
  });
  console.log(`ok - (${letter}) ${name}: ${results.length - lost.length} of ${results.length} complete (${seconds(Date.now() - begun)} s)`);
  assert.equal(lost.length, 0, `${letter}: ${lost.length} sends lost`);
  await revokeEverything();
  const kept = psql(`SELECT string_agg(id || ' complete=' || complete, ', ') FROM transfers WHERE complete = 1`);
  assert.equal(kept, '', `${letter}: complete transfers left after revoking everything the senders list`);
  // Every process serves again before the next fault.
  for (const s of services) if (!alive(s)) await startService(s);
  await waitUntil(async () => (await Promise.all(services.map(ready))).every(Boolean), 'every process ready', 60_000);
}

const stopped = [];  // processes left stopped by a failed case, continued at the end
let failed = false;
let abandoned;
try {
  await setUp();
  await makeSenders();
  // A send killed after its first part and never resumed: the sweep must take its upload
  // out of the bucket once it is over (--incomplete-ttl 60 and the minute's sweep).
  {
    const file = h.writeFile('abandoned.bin', 3 * 8 * MiB);
    const before = store.log.length;
    // Its other parts wait at the gate until it is killed.
    store.holdPutsAfter(1);
    const r = h.spawnFerrow(['send', file], { env: { ...h.env(), ...await keyringSession(path.join(h.work, 'abandoning')) } });
    const part = await waitUntil(() => store.log.slice(before).find((e) => e.part !== null && e.status === 200), 'a part of the abandoned send');
    r.child.kill('SIGKILL');
    await r.done;
    store.release();
    abandoned = { id: part.path.split('/').pop(), at: Date.now() };
    assert.ok(bucketContents().uploads.includes(abandoned.id), 'the abandoned send left no unfinished upload');
  }

  const cases = [
    ['a', 'a process SIGKILLed', { spreadMs: 4000, inject: async () => {
      services[0].child.kill('SIGKILL');
      await sleep(6000);
    } }],
    ['b', 'a process SIGSTOPped for 20 s', { spreadMs: 6000, inject: async () => {
      const s = services[1];
      s.child.kill('SIGSTOP');
      stopped.push(s);
      // Its readiness is what an active checker would see: no answer, so not ready.
      await sleep(20_000);
      s.child.kill('SIGCONT');
      stopped.splice(stopped.indexOf(s), 1);
    } }],
    ['c', 'the store (RGW) stopped for 10 s', { spreadMs: 6000, inject: async () => {
      run(path.join(scaledDir, 'ceph.sh'), ['stop-gateway', cephDir], 'stopping the gateway');
      const down = Date.now();
      // Every process says it is not ready, with a sentence naming the store.
      const said = await waitUntil(async () => {
        const r = await fetch(`http://127.0.0.1:${services[2].port}/readyz`);
        return r.status === 503 && (await r.json()).message;
      }, 'readyz to say the store is down', 10_000);
      assert.match(said, /part store does not answer/);
      await sleep(Math.max(0, 10_000 - (Date.now() - down)));
      run(path.join(scaledDir, 'ceph.sh'), ['start-gateway', cephDir], 'starting the gateway');
    } }],
    ['d', 'PostgreSQL restarted', { spreadMs: 4000, inject: async () => {
      run(path.join(scaledDir, 'postgres.sh'), ['restart', postgresDir], 'restarting PostgreSQL');
      await sleep(3000);
    } }],
    ['e', 'the database cut off for 30 s', { spreadMs: 10_000, inject: async () => {
      dbCut.cut = true;
      const said = await waitUntil(async () => {
        const r = await fetch(`http://127.0.0.1:${services[0].port}/readyz`);
        return r.status === 503 && (await r.json()).message;
      }, 'readyz to say the database does not answer', 15_000);
      assert.match(said, /database did not answer within/);
      await sleep(30_000 - 5000);
      dbCut.restore();
    } }],
    ['f', 'the bucket refusing writes for 10 s', { spreadMs: 6000, inject: async () => {
      store.refusePuts = { status: 403, code: 'QuotaExceeded', message: 'The bucket is over its quota.' };
      await sleep(10_000);
      store.refusePuts = null;
    } }],
  ];
  for (const [letter, name, how] of cases) {
    try {
      await faultCase(letter, name, how);
    } catch (error) {
      failed = true;
      console.log(`not ok - (${letter}) ${name}`);
      console.error(error);
      for (const s of services) console.error(`--- service ${s.name}, alive ${alive(s)}:\n${s.log.text.slice(-3000)}`);
      store.refusePuts = null;
      dbCut.restore();
      for (const s of stopped.splice(0)) s.child.kill('SIGCONT');
      for (const s of services) if (!alive(s)) await startService(s).catch((e) => console.error(e.message));
      await revokeEverything().catch((e) => console.error(e.message));
    }
  }

  // The abandoned upload is over a minute after it began; a sweep after that takes it away.
  if (abandoned) {
    await waitUntil(() => !bucketContents().uploads.includes(abandoned.id) &&
      psql(`SELECT COUNT(*) FROM transfers WHERE id = '${abandoned.id}'`) === '0', 'the sweep to abort the abandoned upload',
      Math.max(5000, abandoned.at + 150_000 - Date.now())).then(
      () => console.log('ok - an upload abandoned mid-send is taken out of the bucket by the sweep'),
      (error) => { failed = true; console.log('not ok - the abandoned upload'); console.error(error.message); });
  }
  const left = bucketContents();
  console.log(`left in the bucket: ${left.objects.length} objects, ${left.uploads.length} unfinished uploads; ` +
    `records: ${psql("SELECT string_agg(id || ' ' || owner || ' complete=' || complete, ', ') FROM transfers") || 'none'}`);
} catch (error) {
  failed = true;
  console.error(error);
  for (const s of services) if (s.log.text) console.error(`--- service ${s.name}:\n${s.log.text.slice(-4000)}`);
} finally {
  for (const s of stopped) s.child.kill('SIGCONT');
  for (const pid of sessionPids) try { process.kill(pid); } catch {}
  // The store first: its folder is in the harness's, which close() removes.
  spawnSync(path.join(scaledDir, 'ceph.sh'), ['stop', cephDir]);
  spawnSync(path.join(scaledDir, 'postgres.sh'), ['stop', postgresDir]);
  fs.rmSync(postgresDir, { recursive: true, force: true });
  await h.close();
  store?.close();
  dbCut?.close();
}

if (table.length) {
  console.log(`\n${SENDS} concurrent sends of ${MIN_MIB}-${MAX_MIB} MiB through 3 processes behind nginx, ${os.cpus().length} cores`);
  const rows = [['fault', 'completed without help', 'after resume', 'lost', 'client-visible errors', 'longest stall'],
    ...table.map((r) => [r.fault, r.withoutHelp, r.afterResume + (r.sentAgain ? ` (${r.sentAgain} sent again)` : ''), r.lost,
      r.errors, `${seconds(r.stall)} s`])];
  const widths = rows[0].map((_, c) => Math.max(...rows.map((row) => String(row[c]).length)));
  for (const row of rows) console.log(`| ${row.map((v, c) => String(v).padEnd(widths[c])).join(' | ')} |`);
  for (const r of table) if (r.sentences.length) console.log(`${r.fault} said: ${r.sentences.join(' / ')}`);
}
// Daemons of the senders' keyrings may hold this process's output open for a while after
// their sessions end; the verdict does not wait for them.
process.exit(failed ? 1 : 0);
