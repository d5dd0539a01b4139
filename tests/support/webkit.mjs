// WebKitGTK driven through webkit_driver.py under Xvfb, with the same small surface as the
// other engines' drivers (firefox.mjs, bench/page/cdp.mjs): newPage(init), goto,
// evaluate(fn, arg), waitFor(fn), close; downloads saved under their own names in one folder.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import readline from 'node:readline';

import { waitFor } from './page_wait.mjs';

const here = path.dirname(new URL(import.meta.url).pathname);
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

class Page {
  constructor(browser, init) {
    Object.assign(this, { browser, init, number: null });
  }

  async goto(url) {
    if (this.number !== null) await this.browser.call({ cmd: 'close', page: this.number });
    this.number = (await this.browser.call({ cmd: 'open', url, init: this.init })).page;
  }

  // Runs an async function in the page with one JSON argument; yields its JSON result.
  async evaluate(fn, arg) {
    const reply = await this.browser.call({ cmd: 'eval', page: this.number,
      body: `return await (${fn})(${JSON.stringify(arg ?? null)});` }, true);
    if (reply.error) throw new Error(`in the page: ${reply.error}`);
    return reply.value;
  }

  waitFor(fn, arg, everyMs = 100) {
    return waitFor(this, fn, arg, everyMs);
  }

  async close() {
    if (this.number !== null) await this.browser.call({ cmd: 'close', page: this.number });
    this.number = null;
  }
}

export class WebKit {
  static async launch(profileDir, downloadsDir) {
    fs.mkdirSync(downloadsDir, { recursive: true });
    fs.mkdirSync(profileDir, { recursive: true });
    // The web process's sandbox cannot be set up as root in a container; these pages are
    // the test's own, on loopback.
    const child = spawn('xvfb-run', ['-a', '-s', '-screen 0 1280x1024x24', '/usr/bin/python3',
      path.join(here, 'webkit_driver.py'), downloadsDir, profileDir], {
      stdio: ['pipe', 'pipe', 'pipe'], detached: true,
      env: { ...process.env, WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS: '1', WEBKIT_DISABLE_COMPOSITING_MODE: '1',
        GDK_BACKEND: 'x11', NO_AT_BRIDGE: '1' },
    });
    const browser = new WebKit(child);
    browser.version = (await browser.ready).version;
    return browser;
  }

  constructor(child) {
    this.child = child;
    this.nextId = 1;
    this.waiting = new Map();
    this.downloads = [];  // { name, state, error }, as the browser reports them
    this.log = '';
    child.stderr.on('data', (d) => { this.log = (this.log + d).slice(-20000); });
    let ready;
    this.ready = new Promise((resolve, reject) => {
      ready = resolve;
      child.on('exit', (code) => reject(new Error(`WebKitGTK exited with ${code}:\n${this.log}`)));
    });
    this.exited = new Promise((resolve) => child.on('exit', resolve));
    readline.createInterface({ input: child.stdout }).on('line', (line) => {
      let m;
      try { m = JSON.parse(line); } catch { return; }
      if (m.event === 'ready') ready(m);
      else if (m.event === 'download') this.download(m);
      else if (this.waiting.has(m.id)) {
        const { resolve } = this.waiting.get(m.id);
        this.waiting.delete(m.id);
        resolve(m);
      }
    });
    child.on('exit', () => {
      for (const { reject } of this.waiting.values()) reject(new Error(`WebKitGTK exited:\n${this.log}`));
      this.waiting.clear();
    });
  }

  download({ name, state, error }) {
    let entry = this.downloads.find((d) => d.name === name && d.state === 'started');
    if (!entry) this.downloads.push(entry = { name });
    Object.assign(entry, { state, error });
  }

  // errorsInReply: hand an error back in the reply rather than throwing.
  call(command, errorsInReply = false) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.waiting.set(id, { resolve: (m) => (m.error && !errorsInReply ? reject(new Error(m.error)) : resolve(m)), reject });
      this.child.stdin.write(`${JSON.stringify({ id, ...command })}\n`);
    });
  }

  async newPage(init = null) {
    return new Page(this, init);
  }

  async close() {
    this.child.stdin.end();
    const ended = await Promise.race([this.exited.then(() => true), sleep(5000)]);
    if (!ended) {
      try { process.kill(-this.child.pid, 'SIGKILL'); } catch { /* gone */ }
    }
  }
}
