// Headless Chromium driven over a bare DevTools connection, with the same small surface as
// the other engines' drivers (firefox.mjs, webkit.mjs): newPage(init), goto, evaluate(fn,
// arg), waitFor(fn), close. Playwright turns on the DevTools Network domain for every page
// it drives, and with that domain on, Chromium's fetch runs at about half its speed; so
// this speaks only the Target, Page, Runtime, Browser and ServiceWorker domains itself.

import { spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { waitFor } from './page_wait.mjs';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

class Session {
  constructor(browser, sessionId, targetId) {
    Object.assign(this, { browser, sessionId, targetId });
  }

  call(method, params = {}) {
    return this.browser.call(method, params, this.sessionId);
  }

  // Runs an async function in the page with one JSON argument; yields its JSON result.
  async evaluate(fn, arg) {
    const { result, exceptionDetails } = await this.call('Runtime.evaluate', {
      expression: `(${fn})(${JSON.stringify(arg ?? null)})`, awaitPromise: true, returnByValue: true,
    });
    if (exceptionDetails) {
      throw new Error(`in the page: ${exceptionDetails.exception?.description ?? exceptionDetails.text}`);
    }
    return result.value;
  }

  waitFor(fn, arg, everyMs = 100) {
    return waitFor(this, fn, arg, everyMs);
  }

  async goto(url) {
    await this.call('Page.navigate', { url });
    await this.waitFor(() => document.readyState === 'complete');
  }

  close() {
    return this.browser.call('Target.closeTarget', { targetId: this.targetId });
  }
}

export class Chromium {
  // downloadsDir: save every download there under its own name, as a browser set to save
  // without asking does.
  static async launch(profileDir, downloadsDir = null) {
    fs.mkdirSync(profileDir, { recursive: true });
    const child = spawn('/usr/bin/chromium', ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic',
      '--no-first-run', '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--disable-dev-shm-usage', '--disable-renderer-backgrounding', '--disable-background-timer-throttling',
      '--disable-backgrounding-occluded-windows', '--remote-debugging-port=0', `--user-data-dir=${profileDir}`, 'about:blank'],
    { stdio: 'ignore' });
    const portFile = path.join(profileDir, 'DevToolsActivePort');
    let endpoint = null;
    for (let i = 0; i < 300 && !endpoint; i += 1) {
      if (child.exitCode !== null) throw new Error(`chromium exited with ${child.exitCode}`);
      const lines = fs.existsSync(portFile) ? fs.readFileSync(portFile, 'utf8').split('\n') : [];
      if (lines.length >= 2 && lines[1]) endpoint = `ws://127.0.0.1:${lines[0]}${lines[1]}`;
      else await sleep(100);
    }
    if (!endpoint) throw new Error('chromium did not open its DevTools port within 30 s');
    const browser = new Chromium(child, new WebSocket(endpoint));
    await new Promise((resolve, reject) => {
      browser.ws.onopen = resolve;
      browser.ws.onerror = () => reject(new Error(`could not connect to ${endpoint}`));
    });
    browser.version = (await browser.call('Browser.getVersion')).product.replace(/^[^/]*\//, '');
    if (downloadsDir) {
      fs.mkdirSync(downloadsDir, { recursive: true });
      await browser.call('Browser.setDownloadBehavior', { behavior: 'allow', downloadPath: downloadsDir });
    }
    return browser;
  }

  constructor(child, ws) {
    Object.assign(this, { child, ws, nextId: 0, pending: new Map(), listeners: new Map() });
    ws.onmessage = ({ data }) => {
      const message = JSON.parse(data);
      if (message.id !== undefined) {
        const entry = this.pending.get(message.id);
        this.pending.delete(message.id);
        if (message.error) entry?.reject(new Error(`${entry.method}: ${message.error.message}`));
        else entry?.resolve(message.result);
      } else {
        for (const handler of this.listeners.get(message.method) ?? []) handler(message.params);
      }
    };
  }

  call(method, params = {}, sessionId = undefined) {
    const id = ++this.nextId;
    return new Promise((resolve, reject) => {
      this.pending.set(id, { resolve, reject, method });
      this.ws.send(JSON.stringify({ id, method, params, sessionId }));
    });
  }

  on(event, handler) {
    this.listeners.set(event, [...(this.listeners.get(event) ?? []), handler]);
  }

  // A fresh tab; `init` runs in every document it loads, before the page's own scripts.
  async newPage(init = null) {
    const { targetId } = await this.call('Target.createTarget', { url: 'about:blank' });
    const { sessionId } = await this.call('Target.attachToTarget', { targetId, flatten: true });
    const page = new Session(this, sessionId, targetId);
    await page.call('Page.enable');
    if (init) await page.call('Page.addScriptToEvaluateOnNewDocument', { source: init });
    return page;
  }

  // Downloads go to `dir`; yields a function that waits for the next one to finish.
  async downloadsTo(dir) {
    await this.call('Browser.setDownloadBehavior', { behavior: 'allowAndName', downloadPath: dir, eventsEnabled: true });
    const waiting = [];
    this.on('Browser.downloadProgress', ({ guid, state }) => {
      if (state === 'completed' || state === 'canceled') waiting.shift()?.({ guid, state });
    });
    return () => new Promise((resolve) => waiting.push(resolve));
  }

  async close() {
    try { this.ws.close(); } catch { /* already closed */ }
    this.child.kill('SIGTERM');
    if (this.child.exitCode === null) await new Promise((resolve) => this.child.once('exit', resolve));
  }
}
