// Concurrent clients against the service at BASE, in steps of more and more of them, until
// POST /v1/transfers's 99th percentile reaches 500 ms or any request fails; prints each step
// and the most clients a step held.
//
//   node scaled_load.mjs send BASE [SECONDS_PER_STEP]
//     each client, in a loop: creates a transfer of one 64 KiB part, PUTs the part to its
//     presigned URL, completes it and revokes it (the figure is the service's, and the test
//     store keeps every byte in memory until its garbage collection)
//   node scaled_load.mjs receive BASE [SECONDS_PER_STEP]
//     each client, in a loop: GETs a part through the service's part route
//     (/t/{id}/parts/1, relayed from the bucket), beside one client creating as above,
//     whose creates give the percentile
//
// Each client comes from an address of its own on loopback (127.0.x.y), as many people
// would, so nginx's per-address limits count them apart.

import http from 'node:http';
import { randomBytes } from 'node:crypto';

const [kind, base, stepSeconds = '8'] = process.argv.slice(2);
if (!['send', 'receive'].includes(kind) || !base) {
  console.error('usage: node scaled_load.mjs send|receive BASE [SECONDS_PER_STEP]');
  process.exit(2);
}
const STEPS = [4, 8, 16, 32, 64, 128, 256, 512];
const P99_LIMIT_MS = 500;
const PART = 64 << 10;
const CHUNK = 8388608;
const body = randomBytes(PART + 16);

const b64u = (buf) => buf.toString('base64url');
const addressOf = (k) => `127.0.${1 + Math.floor(k / 250)}.${2 + (k % 250)}`;

function request(agent, url, { method = 'GET', headers = {}, payload } = {}) {
  return new Promise((resolve) => {
    const u = new URL(url);
    const req = http.request({ host: u.hostname, port: u.port, path: u.pathname + u.search, method, agent,
      headers: payload === undefined ? headers : { ...headers, 'content-length': payload.length } }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks) }));
      // An answer cut off mid-body ends with neither 'end' nor 'error'.
      res.on('close', () => { if (!res.complete) resolve({ status: 0, body: Buffer.from('answer cut off') }); });
    });
    req.setTimeout(30_000, () => req.destroy());
    req.on('error', (e) => resolve({ status: 0, body: Buffer.from(e.message) }));
    req.end(payload);
  });
}

function createBody() {
  const manifest = { v: 1, id: b64u(randomBytes(16)), chunkSize: CHUNK, chunkCount: 1, cipherSize: PART + 16,
    meta: b64u(randomBytes(120)) };
  return JSON.stringify({ chunkSize: CHUNK, chunkCount: 1, cipherSize: PART + 16, manifest,
    deviceId: `load-${b64u(randomBytes(9))}` });
}

// One whole transfer; pushes the create's latency, counts failures by what failed.
async function sendOnce(agent, stats, { keep = false } = {}) {
  const started = performance.now();
  const created = await request(agent, `${base}/v1/transfers`, { method: 'POST',
    headers: { 'content-type': 'application/json' }, payload: Buffer.from(createBody()) });
  stats.creates.push(performance.now() - started);
  if (created.status !== 201) return fail(stats, `create ${created.status} ${created.body.toString().slice(0, 120)}`);
  const t = JSON.parse(created.body);
  const put = await request(agent, t.parts[0].url, { method: 'PUT', payload: body });
  if (put.status !== 200) return fail(stats, `part ${put.status}`);
  const owner = { 'x-owner-token': t.ownerToken, 'content-type': 'application/json' };
  const done = await request(agent, `${base}/v1/transfers/${t.id}/complete`, { method: 'POST', headers: owner,
    payload: Buffer.from(JSON.stringify({ parts: [{ n: 1, etag: put.headers.etag }] })) });
  if (done.status !== 200) return fail(stats, `complete ${done.status} ${done.body.toString().slice(0, 120)}`);
  if (keep) return t.id;
  const gone = await request(agent, `${base}/v1/transfers/${t.id}`, { method: 'DELETE', headers: owner });
  if (gone.status !== 200) return fail(stats, `revoke ${gone.status}`);
  stats.sent += 1;
  return t.id;
}

async function receiveOnce(agent, stats, id) {
  const started = performance.now();
  const got = await request(agent, `${base}/t/${id}/parts/1`);
  stats.reads.push(performance.now() - started);
  if (got.status !== 200 || got.body.length !== PART + 16) return fail(stats, `part read ${got.status}`);
  stats.done += 1;
}

function fail(stats, what) {
  stats.errors += 1;
  stats.kinds.set(what, (stats.kinds.get(what) ?? 0) + 1);
  return null;
}

const p = (values, q) => {
  if (!values.length) return NaN;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.ceil(q * sorted.length) - 1)];
};

async function step(clients, ids) {
  const stats = { creates: [], reads: [], errors: 0, done: 0, sent: 0, kinds: new Map() };
  const end = Date.now() + Number(stepSeconds) * 1000;
  const loops = [];
  for (let k = 0; k < clients; ++k) {
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1, localAddress: addressOf(k) });
    loops.push((async () => {
      while (Date.now() < end) {
        if (kind === 'send') await sendOnce(agent, stats);
        else await receiveOnce(agent, stats, ids[k % ids.length]);
      }
      agent.destroy();
    })());
  }
  if (kind === 'receive') {
    // The creating client whose latency is the figure.
    const agent = new http.Agent({ keepAlive: true, maxSockets: 1, localAddress: addressOf(clients) });
    loops.push((async () => {
      while (Date.now() < end) {
        await sendOnce(agent, stats);
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
      agent.destroy();
    })());
  }
  await Promise.all(loops);
  return stats;
}

let ids = [];
if (kind === 'receive') {
  const agent = new http.Agent({ keepAlive: true, localAddress: addressOf(600) });
  const setup = { creates: [], errors: 0, done: 0, sent: 0, kinds: new Map() };
  for (let i = 0; i < 16; ++i) ids.push(await sendOnce(agent, setup, { keep: true }));
  if (setup.errors) {
    console.error(`could not make the transfers to read: ${[...setup.kinds.keys()].join(', ')}`);
    process.exit(1);
  }
}

let held = 0;
for (const clients of STEPS) {
  const s = await step(clients, ids);
  const p99 = p(s.creates, 0.99);
  const ok = s.errors === 0 && p99 < P99_LIMIT_MS;
  const reads = kind === 'receive' ? `, part reads ${s.done} (p99 ${p(s.reads, 0.99).toFixed(0)} ms)` : `, transfers ${s.sent}`;
  console.log(`  ${String(clients).padStart(4)} ${kind === 'send' ? 'senders  ' : 'receivers'}: create p50 ${p(s.creates, 0.5).toFixed(0)} ms, ` +
    `p99 ${p99.toFixed(0)} ms${reads}, errors ${s.errors}${s.errors ? ` (${[...s.kinds].map(([k, n]) => `${n}× ${k}`).join('; ')})` : ''}`);
  if (!ok) break;
  held = clients;
}
console.log(`held: ${held}`);
