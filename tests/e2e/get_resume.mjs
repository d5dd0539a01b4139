// `ferrow get` end to end: a file sent with `ferrow send` is received with `ferrow get`,
// killed (SIGKILL) and stopped (Ctrl-C) in the middle of the download, then run again: only
// the parts it had not written are fetched again, and the file is the source, byte for byte.
//
//   node get_resume.mjs <ferrow> <kavroferrow-server> <server/web folder>

import assert from 'node:assert/strict';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import path from 'node:path';
import { Harness, MiB, PART, runCases, waitUntil } from './harness.mjs';

const [ferrow, server, webDir] = process.argv.slice(2);
const h = await new Harness({ ferrow, server, webDir }).start();

// In front of the service for the receiving side: counts the part downloads and holds them
// after the first `pass`, so a test can act in the middle of a download that would
// otherwise end in a second on loopback.
class PartGate {
  constructor(upstream) {
    this.upstream = new URL(upstream);
    this.requests = [];  // part numbers, in the order asked
    this._pass = Infinity;
    this._held = [];
    this._server = http.createServer((req, res) => this._forward(req, res));
  }

  async listen() {
    await new Promise((resolve) => this._server.listen(0, '127.0.0.1', resolve));
    this.base = `http://127.0.0.1:${this._server.address().port}`;
  }

  holdAfter(pass) { this._pass = pass; }
  get held() { return this._held.length; }
  release() {
    this._pass = Infinity;
    for (const go of this._held.splice(0)) go();
  }

  _forward(req, res) {
    const part = /\/parts\/(\d+)$/.exec(req.url);
    const go = () => {
      if (req.destroyed) return;
      const upstream = http.request({ host: this.upstream.hostname, port: this.upstream.port,
        method: req.method, path: req.url, headers: req.headers, agent: false }, (answer) => {
        res.writeHead(answer.statusCode, answer.headers);
        answer.pipe(res);
      });
      upstream.on('error', () => req.socket.destroy());
      res.on('close', () => { if (!res.writableFinished) upstream.destroy(); });
      req.pipe(upstream);
    };
    if (part) {
      this.requests.push(Number(part[1]));
      if (this._pass <= 0) { this._held.push(go); return; }
      this._pass -= 1;
    }
    go();
  }

  // The same link, through this gate.
  link(link) {
    const url = new URL(link);
    return `${this.base}${url.pathname}${url.hash}`;
  }

  close() {
    this._server.closeAllConnections();
    this._server.close();
  }
}

const sha256 = (file) => createHash('sha256').update(fs.readFileSync(file)).digest('hex');

function stateParts(target) {
  try {
    return JSON.parse(fs.readFileSync(`${target}.part.json`, 'utf8')).done;
  } catch {
    return [];
  }
}

// Starts `ferrow get` through a gate that holds parts after `pass`, and waits until `pass`
// parts are written and listed in the state file and `held` more are waiting.
async function getHeld(gate, link, dir, target, { pass, held }) {
  gate.holdAfter(pass);
  const run = h.spawnFerrow(['get', gate.link(link), '-o', dir]);
  await waitUntil(() => stateParts(target).length >= pass && gate.held >= held,
    `a download with ${pass} part(s) written and ${held} held`).catch(async (error) => {
    run.child.kill('SIGKILL');
    throw new Error(`${error.message}; ferrow said: ${(await run.done).stderr}`);
  });
  return run;
}

// Runs get again through a fresh gate: only the parts not listed in the state are asked for,
// and the saved file is the source.
async function finish(link, dir, target, source, what) {
  const written = new Set(stateParts(target).map((i) => i + 1));
  assert.ok(written.size > 0, `${what}: the state lists no part`);
  const gate = new PartGate(h.gate.base);
  await gate.listen();
  try {
    const r = await h.ferrow(['get', gate.link(link), '-o', dir]);
    assert.equal(r.code, 0, `${what}: get failed: ${r.stderr}`);
    assert.match(r.stderr, /Continuing the earlier download/);
    assert.equal(r.stdout.trim().split('\n').pop(), target);
    const total = Math.ceil(fs.statSync(source).size / PART);
    const again = gate.requests.filter((n) => written.has(n));
    assert.deepEqual(again, [], `${what}: parts already written were fetched again`);
    assert.equal(gate.requests.length, total - written.size, `${what}: part requests`);
    assert.equal(sha256(target), sha256(source), `${what}: the received file differs from the source`);
    assert.deepEqual(fs.readdirSync(dir), [path.basename(target)], `${what}: leftovers`);
  } finally {
    gate.close();
  }
}

await runCases(h, [
  ['a 300 MiB get killed with SIGKILL continues with the missing parts only', async () => {
    const source = h.writeFile('big.bin', 300 * MiB);
    const link = await h.send(source);
    const dir = h.tempDir();
    const target = path.join(dir, 'big.bin');
    const gate = new PartGate(h.gate.base);
    await gate.listen();
    try {
      const run = await getHeld(gate, link, dir, target, { pass: 12, held: 4 });
      run.child.kill('SIGKILL');
      const r = await run.done;
      assert.equal(r.signal, 'SIGKILL');
      assert.ok(!fs.existsSync(target), 'a file under the final name after the kill');
      assert.ok(fs.existsSync(`${target}.part`));
      assert.equal(stateParts(target).length, 12);
    } finally {
      gate.release();
      gate.close();
    }
    await finish(link, dir, target, source, 'after SIGKILL');
  }],

  ['Ctrl-C stops a get after the parts in flight; the same command continues it', async () => {
    const source = h.writeFile('stopped.bin', 6 * PART + 77);
    const link = await h.send(source);
    const dir = h.tempDir();
    const target = path.join(dir, 'stopped.bin');
    const gate = new PartGate(h.gate.base);
    await gate.listen();
    try {
      const run = await getHeld(gate, link, dir, target, { pass: 1, held: 4 });
      run.child.kill('SIGINT');
      await waitUntil(() => run.stderr.includes('Stopping after the parts in flight'), 'the stop notice');
      gate.release();
      const r = await run.done;
      assert.equal(r.code, 130, r.stderr);
      assert.match(r.stderr, /Run the same command again to continue/);
      assert.equal(stateParts(target).length, 5, 'the parts in flight were written and recorded');
    } finally {
      gate.close();
    }
    await finish(link, dir, target, source, 'after Ctrl-C');
  }],

  ['info tells name, size, type and expiry without downloading; a bad key is a sentence', async () => {
    const source = h.writeFile('Résumé.pdf', 1000);
    const link = await h.send(source);
    const gate = new PartGate(h.gate.base);
    await gate.listen();
    try {
      const r = await h.ferrow(['info', gate.link(link)]);
      assert.equal(r.code, 0, r.stderr);
      assert.match(r.stdout, /Name: +Résumé\.pdf/);
      assert.match(r.stdout, /Size: +.*\(1000 bytes\)/);
      assert.match(r.stdout, /Type: +application\/pdf/);
      assert.match(r.stdout, /Expires: /);
      assert.deepEqual(gate.requests, []);
      const broken = await h.ferrow(['get', link.replace(/#k=.*/, '#k=short')]);
      assert.equal(broken.code, 1);
      assert.match(broken.stderr, /key in this link is damaged/);
      const usage = await h.ferrow(['get']);
      assert.equal(usage.code, 2);
    } finally {
      gate.close();
    }
  }],
]);
