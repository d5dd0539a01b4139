// Debian's Firefox ESR, headless, driven over WebDriver BiDi (its own websocket; no driver
// program), with the same small surface as the other engines' drivers (webkit.mjs,
// bench/page/cdp.mjs): newPage(init), goto, evaluate(fn, arg), waitFor(fn), close. Downloads
// are saved without asking, under their own names, in one folder.
//
// Node 20 needs --experimental-websocket for the WebSocket this speaks over.

import { spawn, execFileSync } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';

import { waitFor } from './page_wait.mjs';

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// A profile of a browser that saves every download to `downloads` and makes no connection
// of its own beyond loopback.
function writeProfile(dir, downloads) {
  fs.mkdirSync(dir, { recursive: true });
  const prefs = {
    'browser.download.dir': downloads,
    'browser.download.folderList': 2,
    'browser.download.useDownloadDir': true,
    'browser.download.always_ask_before_handling_new_types': false,
    'browser.download.start_downloads_in_tmp_dir': false,
    'browser.download.manager.addToRecentDocs': false,
    'browser.download.alwaysOpenPanel': false,
    'browser.shell.checkDefaultBrowser': false,
    'browser.startup.homepage_override.mstone': 'ignore',
    'datareporting.policy.dataSubmissionEnabled': false,
    'toolkit.telemetry.reportingpolicy.firstRun': false,
    'app.normandy.enabled': false,
    'network.captive-portal-service.enabled': false,
    'network.connectivity-service.enabled': false,
    'extensions.update.enabled': false,
    'browser.safebrowsing.downloads.enabled': false,
    'browser.safebrowsing.malware.enabled': false,
    'browser.safebrowsing.phishing.enabled': false,
    'dom.serviceWorkers.enabled': true,
  };
  fs.writeFileSync(path.join(dir, 'user.js'),
    Object.entries(prefs).map(([k, v]) => `user_pref(${JSON.stringify(k)}, ${JSON.stringify(v)});`).join('\n'));
}

class Page {
  constructor(browser, context, init) {
    Object.assign(this, { browser, context, init });
  }

  async goto(url) {
    await this.browser.call('browsingContext.navigate', { context: this.context, url, wait: 'complete' });
  }

  // Runs an async function in the page with one JSON argument; yields its JSON result. Runs
  // with the user's activation, as a click would.
  async evaluate(fn, arg) {
    const reply = await this.browser.call('script.callFunction', {
      functionDeclaration: `async (json) => JSON.stringify(await (${fn})(JSON.parse(json)) ?? null)`,
      arguments: [{ type: 'string', value: JSON.stringify(arg ?? null) }],
      target: { context: this.context }, awaitPromise: true, userActivation: true,
    }).catch((error) => ({ type: 'exception', exceptionDetails: { text: error.message } }));
    if (reply.type === 'exception') throw new Error(`in the page: ${reply.exceptionDetails.text}`);
    return JSON.parse(reply.result.value);
  }

  waitFor(fn, arg, everyMs = 100) {
    return waitFor(this, fn, arg, everyMs);
  }

  async close() {
    await this.browser.call('browsingContext.close', { context: this.context }).catch(() => {});
    if (this.preload) await this.browser.call('script.removePreloadScript', { script: this.preload }).catch(() => {});
  }
}

export class Firefox {
  static async launch(profileDir, downloadsDir) {
    fs.mkdirSync(downloadsDir, { recursive: true });
    writeProfile(profileDir, downloadsDir);
    const child = spawn('/usr/bin/firefox-esr', ['--headless', '--no-remote', '--profile', profileDir,
      '--remote-debugging-port', '0', '--remote-allow-hosts', 'localhost', 'about:blank'], {
      stdio: ['ignore', 'pipe', 'pipe'], env: { ...process.env, MOZ_CRASHREPORTER_DISABLE: '1' } });
    let log = '';
    const address = await new Promise((resolve, reject) => {
      const take = (d) => {
        log = (log + d).slice(-20000);
        const match = /WebDriver BiDi listening on (ws:\/\/[^\s]+)/.exec(log);
        if (match) resolve(match[1]);
      };
      child.stdout.on('data', take);
      child.stderr.on('data', take);
      child.on('exit', (code) => reject(new Error(`Firefox exited with ${code}:\n${log}`)));
    });
    const browser = new Firefox(child, await Firefox.connect(`${address}/session`));
    browser.logTail = () => log;
    const { capabilities } = await browser.call('session.new', { capabilities: {} });
    browser.version = capabilities.browserVersion;
    return browser;
  }

  static connect(url) {
    return new Promise((resolve, reject) => {
      const socket = new WebSocket(url);
      socket.onopen = () => resolve(socket);
      socket.onerror = () => reject(new Error(`no WebDriver BiDi at ${url}`));
    });
  }

  constructor(child, socket) {
    Object.assign(this, { child, socket });
    this.nextId = 1;
    this.waiting = new Map();
    this.exited = new Promise((resolve) => child.on('exit', resolve));
    socket.onmessage = ({ data }) => {
      const m = JSON.parse(data);
      const entry = this.waiting.get(m.id);
      if (!entry) return;
      this.waiting.delete(m.id);
      if (m.type === 'error') entry.reject(new Error(`${m.error}: ${m.message}`));
      else entry.resolve(m.result);
    };
    socket.onclose = () => {
      for (const { reject } of this.waiting.values()) reject(new Error('Firefox closed its connection'));
      this.waiting.clear();
    };
  }

  call(method, params = {}) {
    const id = this.nextId++;
    return new Promise((resolve, reject) => {
      this.waiting.set(id, { resolve, reject });
      this.socket.send(JSON.stringify({ id, method, params }));
    });
  }

  async newPage(init = null) {
    let preload = null;
    const { context } = await this.call('browsingContext.create', { type: 'tab' });
    if (init) {
      ({ script: preload } = await this.call('script.addPreloadScript', {
        functionDeclaration: `() => { ${init} }`, contexts: [context] }));
    }
    return Object.assign(new Page(this, context, init), { preload });
  }

  async close() {
    await this.call('browser.close').catch(() => {});
    this.socket.close();
    const ended = await Promise.race([this.exited.then(() => true), sleep(10_000)]);
    if (!ended) this.child.kill('SIGKILL');
  }
}

export const firefoxVersion = () => execFileSync('/usr/bin/firefox-esr', ['--version'], { encoding: 'utf8' }).trim();
