// What the end-to-end scripts share: the reference service on 127.0.0.1 behind a small
// forwarding gate that can hold part uploads back (so a test can act "in the middle of an
// upload" without racing a loopback that finishes in milliseconds), `ferrow` runs with the
// addresses pointed at it, and headless Chromium opening the share links.
//
// The scripts run inside tests/support/with_secret_service.sh, so HOME, XDG_DATA_HOME and
// the D-Bus session belong to the test alone.

import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import { randomBytes } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';
import { launchChromium } from '../support/chromium.mjs';
import { openLink } from './open_link.mjs';

export const MiB = 1024 * 1024;
export const PART = 8 * MiB;

// Polls a condition; a state reached in milliseconds is seen in milliseconds, one never
// reached fails the test with what was awaited.
export async function waitUntil(condition, what, timeoutMs = 60_000) {
  const end = Date.now() + timeoutMs;
  for (;;) {
    const value = await condition();
    if (value) return value;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((resolve) => setTimeout(resolve, 20));
  }
}

// Forwards every request to the service. Part uploads (PUT /s/...) can be held: the first
// `pass` go through, later ones wait until release(). A request the service cannot take
// (it is stopped) loses its connection, as it would without the gate.
class Gate {
  constructor() {
    this.log = [];  // {method, path, part, status}; status 'reset' when the service was gone
    this.upstreamPort = 0;
    this._held = [];
    this._pass = Infinity;
    // Awaited before each part upload is forwarded, given its log entry and address.
    this.beforePut = null;
    this._server = http.createServer((req, res) => this._forward(req, res));
  }

  async listen() {
    await new Promise((resolve) => this._server.listen(0, '127.0.0.1', resolve));
    this.base = `http://127.0.0.1:${this._server.address().port}`;
  }

  // From now on let `pass` more part uploads through, then hold the rest.
  holdPutsAfter(pass) { this._pass = pass; }
  get held() { return this._held.length; }
  release() {
    this._pass = Infinity;
    for (const go of this._held.splice(0)) go();
  }

  puts() { return this.log.filter((e) => e.method === 'PUT'); }

  _forward(req, res) {
    const url = new URL(req.url, this.base);
    const match = /^\/s\/[^/]+\/(\d+)$/.exec(url.pathname);
    const entry = { method: req.method, path: url.pathname, part: match ? Number(match[1]) : null, status: null };
    this.log.push(entry);
    const go = () => {
      if (req.destroyed) return;  // the uploader died while it was held
      const headers = { ...req.headers };
      delete headers.expect;
      delete headers.connection;
      delete headers['keep-alive'];
      const upstream = http.request({ host: '127.0.0.1', port: this.upstreamPort, method: req.method,
        // A fresh connection each time: a kept-alive one may be closed by the service just
        // as it is reused, and that would look like the service failing.
        path: req.url, headers, agent: false }, (answer) => {
        entry.status = answer.statusCode;
        res.writeHead(answer.statusCode, answer.headers);
        answer.pipe(res);
      });
      upstream.on('error', () => {
        entry.status = 'reset';
        req.socket.destroy();
      });
      res.on('close', () => { if (!res.writableFinished) upstream.destroy(); });
      req.pipe(upstream);
    };
    const forward = this.beforePut && req.method === 'PUT' && match
      ? () => this.beforePut(entry, url).then(go) : go;
    if (req.method === 'PUT' && match) {
      if (this._pass <= 0) { this._held.push(forward); return; }
      this._pass -= 1;
    }
    forward();
  }

  close() {
    this._server.closeAllConnections();
    this._server.close();
  }
}

// setpriv's arguments that run a program as the user uid, without supplementary groups.
export const setprivAs = (uid) => [`--reuid=${uid}`, `--regid=${uid}`, '--clear-groups'];

export class Harness {
  constructor({ ferrow, server, webDir }) {
    assert.ok(ferrow && server && webDir, 'usage: <ferrow> <kavroferrow-server> <server/web>');
    this.bins = { ferrow, server };
    this.webDir = webDir;
    this.work = fs.mkdtempSync(path.join(os.tmpdir(), 'kavro-e2e-'));
    this.serviceData = path.join(this.work, 'service');
    this.gate = new Gate();
    this.service = null;
    this.serviceLog = '';
    this._children = new Set();
    this._extra = [];
    this._context = null;
  }

  // The app's data folder, as ferrow finds it under the test's XDG_DATA_HOME.
  get dataDir() {
    return path.join(process.env.XDG_DATA_HOME || path.join(os.homedir(), '.local/share'), 'KAVROFerrow');
  }

  // signIn: sign ferrow in with a Plus account, whose links are not limited in number.
  // accounts: false starts a service that offers no sign-in at all.
  async start({ signIn = true, accounts = true, ...serviceOptions } = {}) {
    await this.gate.listen();
    if (accounts) {
      this._accounts = path.join(this.work, 'accounts.json');
      fs.writeFileSync(this._accounts, JSON.stringify([{ email: 'e2e@example.com', password: 'e2e-secret', plan: 'plus' }]));
    }
    await this.startService(serviceOptions);
    if (signIn) {
      const r = await this.ferrow(['login', 'e2e@example.com', '--password-stdin'], { input: 'e2e-secret\n' });
      assert.equal(r.code, 0, `login failed: ${r.stderr}`);
      assert.match(r.stdout, /Plan: Plus/);
    }
    return this;
  }

  // Starts the service; a restart reuses the port and the data folder of the first start.
  // twoPassOnly: the service does not offer the one-pass send (--two-pass-only).
  async startService({ partUrlTtl, twoPassOnly } = {}) {
    if (partUrlTtl !== undefined) this._ttl = partUrlTtl;
    if (twoPassOnly !== undefined) this._twoPassOnly = twoPassOnly;
    const args = ['--listen', `127.0.0.1:${this.gate.upstreamPort}`, '--data-dir', this.serviceData,
      '--web-dir', this.webDir, '--public-url', this.gate.base, '--create-limit', '100000',
      // The files here are small next to what the machine's disk holds: tests must not
      // depend on how full it is.
      '--disk-reserve', '0'];
    if (this._accounts) args.push('--accounts', this._accounts);
    if (this._ttl !== undefined) args.push('--part-url-ttl', String(this._ttl));
    if (this._twoPassOnly) args.push('--two-pass-only');
    const child = spawn(this.bins.server, args, { stdio: ['ignore', 'pipe', 'pipe'] });
    this._children.add(child);
    child.on('exit', () => this._children.delete(child));
    child.stderr.on('data', (d) => { this.serviceLog += d; });
    this.service = child;
    const port = await new Promise((resolve, reject) => {
      let out = '';
      child.stdout.on('data', (data) => {
        out += data;
        this.serviceLog += data;
        const match = /listening on http:\/\/127\.0\.0\.1:(\d+)/.exec(out);
        if (match) resolve(Number(match[1]));
      });
      child.on('exit', (code) => reject(new Error(`the service exited with ${code}:\n${this.serviceLog}`)));
    });
    this.gate.upstreamPort = port;
  }

  async stopService() {
    const child = this.service;
    if (!child) return;
    const exited = new Promise((resolve) => child.once('exit', resolve));
    child.kill('SIGKILL');
    await exited;
    this.service = null;
  }

  env(extra = {}) {
    return { ...process.env, KAVRO_API_BASE: this.gate.base, KAVRO_PANEL_BASE: this.gate.base,
      KAVRO_PRODUCT_SITE: this.gate.base, ...extra };
  }

  // Starts ferrow; `done` settles with its exit and its whole output. peakRss: run it under
  // /usr/bin/time and give its peak resident size in `peakRssKb` (signals then reach time,
  // not ferrow, so not for runs that are interrupted).
  spawnFerrow(args, { env, uid, input, peakRss } = {}) {
    const options = { env: env ?? this.env(), stdio: [input === undefined ? 'ignore' : 'pipe', 'pipe', 'pipe'] };
    let command = this.bins.ferrow;
    let argv = args;
    if (peakRss) {
      command = '/usr/bin/time';
      argv = ['-f', 'kavro-peak-rss-kb=%M', this.bins.ferrow, ...args];
    } else if (uid !== undefined) {
      // An ordinary user, with no supplementary groups, for what root is never refused; in
      // a folder it may enter, since the test's own may be closed to it.
      command = 'setpriv';
      argv = [...setprivAs(uid), this._ferrowFor(uid), ...args];
      options.cwd = os.tmpdir();
    }
    const run = this.spawnChild(command, argv, options);
    if (input !== undefined) run.child.stdin.end(input);
    run.done = run.done.then((result) => {
      if (peakRss) {
        const match = /kavro-peak-rss-kb=(\d+)\n?$/.exec(run.stderr);
        result.stderr = match ? run.stderr.slice(0, match.index) : run.stderr;
        result.peakRssKb = match ? Number(match[1]) : null;
      }
      return result;
    });
    return run;
  }

  // Starts a program that is ended with the test; `done` settles with its exit and its
  // whole output.
  spawnChild(command, argv, options) {
    const child = spawn(command, argv, options);
    this._children.add(child);
    const run = { child, stdout: '', stderr: '' };
    child.stdout.on('data', (d) => { run.stdout += d; });
    child.stderr.on('data', (d) => { run.stderr += d; });
    run.done = new Promise((resolve) => child.on('close', (code, signal) => {
      this._children.delete(child);
      resolve({ code, signal, stdout: run.stdout, stderr: run.stderr });
    }));
    return run;
  }

  ferrow(args, options) { return this.spawnFerrow(args, options).done; }

  // The build's ferrow where the user uid may run it, else a copy of it in a folder of the
  // test's under the temporary folder (a checkout in a home closed to other users).
  _ferrowFor(uid) {
    this._runnable ??= new Map();
    if (!this._runnable.has(uid)) {
      let ferrow = this.bins.ferrow;
      if (spawnSync('setpriv', [...setprivAs(uid), 'test', '-x', ferrow]).status !== 0) {
        const dir = fs.mkdtempSync(path.join(os.tmpdir(), 'kavro-ferrow-'));
        this._extra.push(dir);
        fs.chmodSync(dir, 0o755);
        ferrow = path.join(dir, 'ferrow');
        fs.copyFileSync(this.bins.ferrow, ferrow);
        fs.chmodSync(ferrow, 0o755);
      }
      this._runnable.set(uid, ferrow);
    }
    return this._runnable.get(uid);
  }

  // The records as `ferrow list --json` gives them.
  async records(options) {
    const r = await this.ferrow(['list', '--json'], options);
    assert.equal(r.code, 0, `ferrow list --json failed: ${r.stderr}`);
    return JSON.parse(r.stdout);
  }

  async record(id) {
    return (await this.records()).find((r) => r.id === id);
  }

  // Sends a file and returns the link printed last on stdout, checking the run succeeded.
  async send(file) {
    const r = await this.ferrow(['send', file]);
    assert.equal(r.code, 0, `send failed: ${r.stderr}`);
    const link = r.stdout.trim().split('\n').pop();
    assert.match(link, /^http:\/\/127\.0\.0\.1:\d+\/t\/[A-Za-z0-9_-]{22}#k=[A-Za-z0-9_-]{43}$/);
    return link;
  }

  // The part indices a transfer's resume-state file lists as done (none when it is absent).
  stateParts(id) {
    return Object.keys(this.uploadState(id)?.done ?? {});
  }

  // A transfer's resume-state file, or null when it is absent.
  uploadState(id) {
    try {
      return JSON.parse(fs.readFileSync(path.join(this.dataDir, `${id}.upload.json`), 'utf8'));
    } catch {
      return null;
    }
  }

  // Ids of the transfers that have a resume-state file: the unfinished uploads.
  uploadIds() {
    try {
      return fs.readdirSync(this.dataDir).filter((n) => n.endsWith('.upload.json'))
        .map((n) => n.slice(0, -'.upload.json'.length));
    } catch {
      return [];
    }
  }

  // Starts `ferrow send` with part uploads held after the first `pass`, and waits until the
  // upload is under way: the transfer exists, `pass` parts are stored and listed in its
  // resume state, and `held` more are waiting at the gate. Yields the run and the id.
  async sendHeld(file, { pass = 1, held = 3 } = {}) {
    const before = new Set(this.uploadIds());
    this.gate.holdPutsAfter(pass);
    const run = this.spawnFerrow(['send', file]);
    let id;
    await waitUntil(() => {
      id = this.uploadIds().find((u) => !before.has(u));
      return id && this.stateParts(id).length >= pass && this.gate.held >= held;
    }, `an upload with ${pass} part(s) stored and ${held} held`).catch(async (error) => {
      run.child.kill('SIGKILL');
      throw new Error(`${error.message}; ferrow said: ${(await run.done).stderr}`);
    });
    return { run, id };
  }

  // A folder of its own for one case, removed at the end; given a uid, owned by that user
  // (and outside the test's private folder, which only root may enter).
  tempDir(uid) {
    const dir = fs.mkdtempSync(path.join(uid === undefined ? this.work : os.tmpdir(), 'case-'));
    if (uid !== undefined) {
      fs.chownSync(dir, uid, uid);
      this._extra.push(dir);
    }
    return dir;
  }

  writeFile(name, size) {
    const file = path.join(this.work, name);
    fs.writeFileSync(file, randomBytes(size));
    return file;
  }

  // ---- the receiving side, in headless Chromium ----

  async browser() {
    if (this._context) return this._context;
    let chromium;
    try {
      ({ chromium } = createRequire(path.join(this.webDir, 'package.json'))('playwright-core'));
    } catch {
      throw new Error(`playwright-core is not installed in ${this.webDir}; run scripts/setup.`);
    }
    this._context = await launchChromium(chromium, path.join(this.work, 'profile'));
    // Loopback only.
    await this._context.route('**/*', (route) => (route.request().url().startsWith(this.gate.base + '/')
      ? route.continue() : route.abort()));
    return this._context;
  }

  // Opens a link; downloads the file when the page offers it. Yields the page's final state,
  // its status sentence, the page's own sentences and the downloaded bytes.
  async receive(link) {
    const context = await this.browser();
    const page = await context.newPage();
    try {
      await page.addInitScript(() => { delete window.showSaveFilePicker; });
      await page.goto(link);
      await page.waitForFunction(() => document.body.dataset.state !== 'loading');
      const messages = await page.evaluate(async () => {
        const m = (await import('/assets/receive.js')).messages;
        return Object.fromEntries(Object.entries(m).filter(([, v]) => typeof v === 'string'));
      });
      if (await page.evaluate(() => document.body.dataset.state) === 'ready') return { ...await this.save(page), messages };
      return { state: await page.evaluate(() => document.body.dataset.state),
        status: await page.textContent('#status'), messages, bytes: null };
    } finally {
      await page.close();
    }
  }

  // Presses Download on a page that is ready and waits for the page's last word: saved
  // ("done"), handed to the downloads from a copy in the browser's private storage
  // ("handed"), or refused. Yields that state, its sentence, the bytes the browser
  // downloaded (none for a refusal) and the size from which the page saves through a copy.
  async save(page) {
    const download = page.waitForEvent('download', { timeout: 120_000 });
    download.catch(() => {});  // a refusal may start none
    await page.click('#download');
    await page.waitForFunction(() => ['done', 'handed', 'error'].includes(document.body.dataset.state),
      null, { timeout: 120_000 });
    const state = await page.evaluate(() => document.body.dataset.state);
    return { state, status: await page.textContent('#status'),
      bytes: state === 'error' ? null : fs.readFileSync(await (await download).path()),
      copyFrom: await page.evaluate(async () => (await import('/assets/receive.js')).COPY_FROM) };
  }

  // Checks what save() saw: the source's bytes, through the path this browser takes for a
  // file of its size (a copy in its private storage for a large one, which has room for
  // it, else streamed into the downloads).
  expectSaved(got, file, what) {
    const source = fs.readFileSync(file);
    assert.equal(got.state, source.length > got.copyFrom ? 'handed' : 'done', `${what}: the page says "${got.status}"`);
    assert.ok(got.bytes.equals(source), `${what}: downloaded bytes differ from the source`);
  }

  // Downloads through the page and checks the bytes are the source's.
  async expectReceived(link, file, what) {
    this.expectSaved(await this.receive(link), file, what);
  }

  // Downloads outside the browser (see open_link.mjs) and checks the bytes are the source's.
  async expectOpened(link, file, what) {
    const { bytes } = await openLink(link, this.webDir);
    assert.ok(bytes.equals(fs.readFileSync(file)), `${what}: downloaded bytes differ from the source`);
  }

  async close() {
    if (this._context) await this._context.close().catch(() => {});
    for (const child of this._children) child.kill('SIGKILL');
    this.gate.close();
    for (const dir of [this.work, ...this._extra]) fs.rmSync(dir, { recursive: true, force: true });
  }
}

// Runs named cases in order; prints one line per case and sets the exit status.
export async function runCases(harness, cases) {
  let failed = 0;
  try {
    for (const [name, body] of cases) {
      const started = Date.now();
      try {
        await body();
        console.log(`ok - ${name} (${((Date.now() - started) / 1000).toFixed(1)} s)`);
      } catch (error) {
        failed += 1;
        console.log(`not ok - ${name}`);
        console.error(error);
        harness.gate.release();
      }
    }
  } finally {
    await harness.close();
  }
  console.log(failed ? `${failed} of ${cases.length} cases failed` : `all ${cases.length} cases passed`);
  process.exitCode = failed ? 1 : 0;
}
