// Soak of kavroferrow-server: for SOAK_SECONDS (600) legitimate clients on 127.0.0.1 create,
// upload, complete, download and sign in, while abusers on other loopback addresses do what
// the hardening was for: trickled headers, stalled bodies, oversized headers, range lists,
// password guessing with huge and many addresses, anonymous creates with fresh device ids,
// 300 trickling connections from 60 addresses, 180 trickling part bodies from 60 more,
// readers that stall part downloads, and
// compressed, chunked and unbounded bodies. The abusers are in networks (/24) of their own:
// the service budgets connections per network too.
// SOAK_ABUSE=slow,stalled,ranges,headers,guess,creates,many,parts,readers,bodies runs only those.
// Prints the legitimate requests' latency (p50, p99, max) and errors, the service's RSS
// over time and its disk use.
//
//   node soak.mjs <kavroferrow-server> <server/web>

import { spawn } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import net from 'node:net';
import os from 'node:os';
import path from 'node:path';
import zlib from 'node:zlib';

const [server, webDir] = process.argv.slice(2);
const seconds = Number(process.env.SOAK_SECONDS ?? 600);
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kavro-service-soak-'));
const data = path.join(work, 'data');
const accounts = path.join(work, 'accounts.json');
fs.writeFileSync(accounts, JSON.stringify([{ email: 'owner@example.com', password: 'owner secret', plan: 'plus' }]));

const child = spawn(server, ['--listen', '127.0.0.1:0', '--data-dir', data, '--web-dir', webDir,
  '--accounts', accounts, '--quiet'], { stdio: ['ignore', 'pipe', 'inherit'] });
const port = await new Promise((resolve, reject) => {
  let out = '';
  child.stdout.on('data', (d) => {
    out += d;
    const m = /listening on http:\/\/127\.0\.0\.1:(\d+)/.exec(out);
    if (m) resolve(Number(m[1]));
  });
  child.on('exit', (code) => reject(new Error(`the service exited with ${code}`)));
});
// Made before the clock starts: compressing it blocks this process for a while.
const bomb = zlib.gzipSync(Buffer.alloc(256 << 20), { level: 9 });  // 256 MiB unpacked
const end = Date.now() + seconds * 1000;
const running = () => Date.now() < end;
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const b64u = (b) => b.toString('base64url');

// One request on a fresh connection from `from`; resolves {status, body, ms}.
function request(method, pathAndQuery, { body, headers = {}, from = '127.0.0.1', timeoutMs = 30_000 } = {}) {
  const started = performance.now();
  return new Promise((resolve) => {
    const req = http.request({ host: '127.0.0.1', port, method, path: pathAndQuery, localAddress: from, agent: false,
      headers: { ...headers, ...(body ? { 'Content-Length': body.length } : {}) } }, (res) => {
      const chunks = [];
      res.on('data', (c) => chunks.push(c));
      res.on('end', () => resolve({ status: res.statusCode, headers: res.headers, body: Buffer.concat(chunks),
        ms: performance.now() - started }));
      res.on('error', (e) => resolve({ status: 0, error: e.message, ms: performance.now() - started }));
    });
    req.setTimeout(timeoutMs, () => req.destroy(new Error('timed out')));
    req.on('error', (e) => resolve({ status: 0, error: e.message, ms: performance.now() - started }));
    req.end(body);
  });
}

// ---- legitimate traffic: every request's latency and whether it was answered as expected ----
const latencies = [];
const errors = {};
async function legit(what, expected, ...args) {
  const r = await request(...args);
  latencies.push(r.ms);
  if (!expected.includes(r.status)) errors[`${what} ${r.status}${r.error ? ' ' + r.error : ''}`] =
    (errors[`${what} ${r.status}${r.error ? ' ' + r.error : ''}`] ?? 0) + 1;
  return r;
}

function createBody(size, deviceId) {
  const count = Math.max(1, Math.ceil(size / 8388608));
  const cipher = size + 16 * count;
  const manifest = { v: 1, id: b64u(randomBytes(16)), chunkSize: 8388608, chunkCount: count, cipherSize: cipher,
    meta: b64u(randomBytes(80)) };
  return Buffer.from(JSON.stringify({ chunkSize: 8388608, chunkCount: count, cipherSize: cipher, manifest, deviceId }));
}

async function legitimateSender(token) {
  const auth = { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' };
  while (running()) {
    const size = 1 + Math.floor(Math.random() * 12 * 1024 * 1024);
    const c = await legit('create', [201], 'POST', '/v1/transfers', { body: createBody(size, 'soak'), headers: auth });
    if (c.status !== 201) { await sleep(200); continue; }
    const created = JSON.parse(c.body);
    const etags = [];
    for (const p of created.parts) {
      const partSize = Math.min(8388608, size - (p.n - 1) * 8388608) + 16;
      const u = new URL(p.url);
      const r = await legit('put', [200], 'PUT', u.pathname + u.search, { body: randomBytes(partSize) });
      etags.push({ n: p.n, etag: r.headers?.etag ?? '' });
    }
    const done = await legit('complete', [200], 'POST', `/v1/transfers/${created.id}/complete`,
      { body: Buffer.from(JSON.stringify({ parts: etags })),
        headers: { 'X-Owner-Token': created.ownerToken, 'Content-Type': 'application/json' } });
    await legit('manifest', [200], 'GET', `/t/${created.id}/manifest`);
    await legit('me', [200], 'GET', '/v1/me', { headers: auth });
    await legit('page', [200], 'GET', `/t/${created.id}`);
    if (done.status === 200) await legit('part', [200, 206], 'GET', `/t/${created.id}/parts/1`, { headers: { Range: 'bytes=0-1048575' } });
    await legit('revoke', [200], 'DELETE', `/v1/transfers/${created.id}`, { headers: { 'X-Owner-Token': created.ownerToken } });
    // Two senders of one account stay under its 30 new transfers a minute.
    await sleep(5000);
  }
}

async function legitimateSignIn() {
  while (running()) {
    await legit('login', [200], 'POST', '/api/login', { body: Buffer.from(JSON.stringify(
      { email: 'owner@example.com', password: 'owner secret', device_id: 'soak-laptop' })),
    headers: { 'Content-Type': 'application/json' } });
    await sleep(2000);
  }
}

async function anonymousSender() {
  while (running()) {
    const c = await legit('anonymous create', [201], 'POST', '/v1/transfers',
      { body: createBody(4096, 'soak-anonymous'), headers: { 'Content-Type': 'application/json' } });
    if (c.status === 201) {
      const created = JSON.parse(c.body);
      await legit('anonymous revoke', [200], 'DELETE', `/v1/transfers/${created.id}`,
        { headers: { 'X-Owner-Token': created.ownerToken } });
    }
    // Under the 30 a minute that anonymous creates from one address may make.
    await sleep(3000);
  }
}

// ---- abuse: counted by answer, not judged ----
const abuse = {};
const tally = (what, status) => { const k = `${what} ${status}`; abuse[k] = (abuse[k] ?? 0) + 1; };

// A raw connection from `from` that writes `head`, then one byte every `everyMs`, until the
// service closes it; then another.
async function trickler(from, head, everyMs, what) {
  while (running()) {
    await new Promise((resolve) => {
      const s = net.connect({ host: '127.0.0.1', port, localAddress: from });
      let answer = '';
      const timer = setInterval(() => s.write('X'), everyMs);
      s.on('connect', () => s.write(head));
      s.on('data', (d) => { answer += d; });
      s.on('error', () => {});
      s.on('close', () => {
        clearInterval(timer);
        tally(what, answer.slice(9, 12) || 'closed');
        setTimeout(resolve, 200);  // and again, at once but not in a busy loop
      });
      const stop = setInterval(() => { if (!running()) { s.destroy(); clearInterval(stop); } }, 1000);
      s.on('close', () => clearInterval(stop));
    });
  }
}

async function loop(what, fn, pauseMs = 0) {
  while (running()) {
    const r = await fn();
    tally(what, r.status);
    if (pauseMs) await sleep(pauseMs);
  }
}

async function abusers() {
  // A completed transfer whose part the range lists ask for, and a live one for stalled bodies.
  const mk = async (from) => {
    const c = await request('POST', '/v1/transfers', { body: createBody(1 << 20, 'abuser'), from,
      headers: { 'Content-Type': 'application/json' } });
    return JSON.parse(c.body);
  };
  const target = await mk('127.0.5.5');
  const u = new URL(target.parts[0].url);
  const put = await request('PUT', u.pathname + u.search, { body: randomBytes((1 << 20) + 16), from: '127.0.5.5' });
  await request('POST', `/v1/transfers/${target.id}/complete`, { from: '127.0.5.5',
    body: Buffer.from(JSON.stringify({ parts: [{ n: 1, etag: put.headers.etag }] })),
    headers: { 'X-Owner-Token': target.ownerToken, 'Content-Type': 'application/json' } });
  const stalled = await mk('127.0.3.3');
  const su = new URL(stalled.parts[0].url);

  const ranges = 'bytes=' + Array(740).fill('0-8388623').join(',');
  const manyHeaders = {};
  for (let i = 0; i < 100_000; i++) manyHeaders[`x-pad-${i}`] = 'v';
  const only = process.env.SOAK_ABUSE?.split(',');  // a subset by name, to see what each costs
  const on = (what) => !only || only.includes(what);
  const work = [];
  if (on('slow')) for (let i = 0; i < 50; i++)
    work.push(trickler('127.0.2.2', 'GET /v1/me HTTP/1.1\r\nHost: x\r\nX-A: ', 5000, 'slow headers'));
  if (on('stalled')) for (let i = 0; i < 8; i++)
    work.push(trickler('127.0.3.3', `PUT ${su.pathname + su.search} HTTP/1.1\r\nHost: x\r\nContent-Length: ${(1 << 20) + 16}\r\n\r\n`,
      5000, 'stalled body'));
  if (on('ranges')) work.push(loop('range list', () => request('GET', `/t/${target.id}/parts/1`, { from: '127.0.5.5', headers: { Range: ranges } }), 50));
  if (on('headers')) work.push(loop('100,000 headers', () => request('GET', '/v1/me', { from: '127.0.4.4', headers: manyHeaders }), 100));
  let n = 0;
  if (on('guess')) work.push(loop('guess', () => {
    n += 1;
    const email = n % 2 ? 'owner@example.com' : 'x'.repeat(1 << 20) + n + '@example.com';
    return request('POST', '/api/login', { from: `127.0.${1 + (n >> 8) % 200}.${n % 250 + 2}`,
      body: Buffer.from(JSON.stringify({ email, password: 'guess' + n, device_id: 'attacker' })),
      headers: { 'Content-Type': 'application/json' } });
  }));
  if (on('creates')) work.push(loop('anonymous create flood', () => request('POST', '/v1/transfers', { from: '127.0.7.7',
    body: createBody(2 * 1024 ** 3, 'fresh-' + randomBytes(8).toString('hex')), headers: { 'Content-Type': 'application/json' } })));
  if (on('many')) for (let a = 0; a < 60; a++) for (let i = 0; i < 5; i++)
    work.push(trickler(`127.0.${20 + (a >> 2)}.${a % 4 + 1}`, i % 2 ? 'GET /v1/me HTTP/1.1\r\nHost: x\r\nX-A: '
      : 'POST /v1/transfers HTTP/1.1\r\nHost: x\r\nContent-Length: 400\r\n\r\n{', 1000, 'many slow'));
  if (on('parts')) for (let a = 0; a < 60; a++) for (let i = 0; i < 3; i++)
    work.push(trickler(`127.0.${40 + (a >> 2)}.${a % 4 + 1}`, `PUT ${su.pathname + su.search} HTTP/1.1\r\nHost: x\r\n` +
      `Content-Length: ${(1 << 20) + 16}\r\n\r\n`, 1000, 'many slow part bodies'));
  if (on('readers')) for (const from of ['127.0.8.8', '127.0.9.9']) for (let i = 0; i < 8; i++)
    work.push(staller(from, `GET /t/${target.id}/parts/1 HTTP/1.1\r\nHost: x\r\n\r\n`, 'stalled reader'));
  if (on('bodies')) {
    work.push(loop('gzip body', () => request('POST', '/v1/transfers', { from: '127.0.10.10', body: bomb,
      headers: { 'Content-Type': 'application/json', 'Content-Encoding': 'gzip' } }), 200));
    work.push(loop('unbounded body', () => endless('127.0.11.11'), 200));
  }
  await Promise.all(work);
}

// A raw connection that sends `head` and then reads nothing, until the service closes it.
async function staller(from, head, what) {
  while (running()) {
    await new Promise((resolve) => {
      const s = net.connect({ host: '127.0.0.1', port, localAddress: from });
      let answer = '';
      s.on('connect', () => s.write(head));
      s.once('data', (d) => { answer = d.toString('latin1'); s.pause(); });
      s.on('error', () => {});
      const stop = setInterval(() => { if (!running()) s.destroy(); }, 1000);
      s.on('close', () => {
        clearInterval(stop);
        tally(what, answer.slice(9, 12) || 'closed');
        setTimeout(resolve, 200);
      });
    });
  }
}

// A chunked create body that never ends, until the service refuses it; resolves {status}.
function endless(from) {
  return new Promise((resolve) => {
    const req = http.request({ host: '127.0.0.1', port, method: 'POST', path: '/v1/transfers', localAddress: from,
      agent: false, headers: { 'Content-Type': 'application/json', 'Transfer-Encoding': 'chunked' } }, (res) => {
      res.resume();
      res.on('end', () => resolve({ status: res.statusCode }));
    });
    req.on('error', () => resolve({ status: 0 }));
    const piece = Buffer.alloc(64 * 1024, 32);
    const pump = () => { while (!req.destroyed && req.write(piece)) { /* until the socket pushes back */ } };
    req.on('drain', pump);
    pump();
  });
}

// ---- samples of the service ----
const samples = [];
function diskUse(dir) {
  let total = 0;
  for (const e of fs.readdirSync(dir, { withFileTypes: true })) {
    const p = path.join(dir, e.name);
    try { total += e.isDirectory() ? diskUse(p) : fs.statSync(p).size; } catch { /* deleted meanwhile */ }
  }
  return total;
}
function sample() {
  const rss = /VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${child.pid}/status`, 'utf8'))[1];
  samples.push({ t: Math.round((Date.now() - (end - seconds * 1000)) / 1000), rssMiB: Math.round(rss / 1024),
    diskMiB: Math.round(diskUse(data) / 1048576), threads: fs.readdirSync(`/proc/${child.pid}/task`).length });
}

const login = await request('POST', '/api/login', { body: Buffer.from(JSON.stringify(
  { email: 'owner@example.com', password: 'owner secret', device_id: 'soak-sender' })), headers: { 'Content-Type': 'application/json' } });
const token = JSON.parse(login.body).access_token;
sample();
const sampler = setInterval(sample, 10_000);
await Promise.all([legitimateSender(token), legitimateSender(token), legitimateSignIn(), anonymousSender(), abusers()]);
clearInterval(sampler);
sample();
child.kill('SIGTERM');

const sorted = latencies.slice().sort((a, b) => a - b);
const at = (q) => sorted[Math.min(sorted.length - 1, Math.floor(q * sorted.length))].toFixed(1);
const errorCount = Object.values(errors).reduce((a, b) => a + b, 0);
console.log(`soak of ${seconds} s, load ${os.loadavg().map((l) => l.toFixed(1)).join(' ')}`);
console.log(`legitimate requests ${sorted.length}: p50 ${at(0.5)} ms, p99 ${at(0.99)} ms, max ${sorted.at(-1).toFixed(1)} ms; errors ${errorCount}`);
for (const [k, v] of Object.entries(errors)) console.log(`  error: ${k} x${v}`);
console.log('abuse answers:');
for (const [k, v] of Object.entries(abuse).sort()) console.log(`  ${k} x${v}`);
console.log('t(s)  RSS(MiB)  disk(MiB)  threads');
for (const s of samples) console.log(`${String(s.t).padStart(4)}  ${String(s.rssMiB).padStart(8)}  ${String(s.diskMiB).padStart(9)}  ${String(s.threads).padStart(7)}`);
fs.rmSync(work, { recursive: true, force: true });
process.exit(0);
