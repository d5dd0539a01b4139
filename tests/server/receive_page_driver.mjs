// What the large-file test and the page benchmark share: a reference server on 127.0.0.1,
// a large random file sealed and uploaded, headless Chromium, and the page driven through
// its two ways of saving.

import { spawn, execFileSync } from 'node:child_process';
import { createHash, randomFillSync } from 'node:crypto';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';

import { launchChromium } from '../support/chromium.mjs';

export const MiB = 1024 * 1024;

export class PageDriver {
  constructor({ serverBin, sealBin, webDir, work }) {
    Object.assign(this, { serverBin, sealBin, webDir, work });
    this.children = [];
  }

  async start() {
    await this.startServer();
    let chromium;
    try {
      ({ chromium } = createRequire(path.join(this.webDir, 'package.json'))('playwright-core'));
    } catch {
      throw new Error(`playwright-core is not installed in ${this.webDir}; run scripts/setup.`);
    }
    this.context = await launchChromium(chromium, path.join(this.work, 'profile'));
  }

  async startServer() {
    const child = spawn(this.serverBin, ['--listen', '127.0.0.1:0', '--data-dir', path.join(this.work, 'data'),
      '--web-dir', this.webDir, '--disk-reserve', '0', '--quiet'], { stdio: ['ignore', 'pipe', 'inherit'] });
    this.children.push(child);
    this.base = await new Promise((resolve, reject) => {
      let out = '';
      child.stdout.on('data', (data) => {
        out += data;
        const match = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(out);
        if (match) resolve(match[1]);
      });
      child.on('exit', (code) => reject(new Error(`server exited with ${code}`)));
    });
  }

  // A random file of `mib` MiB, written in pieces; yields its path and SHA-256.
  bigFile(mib) {
    const file = path.join(this.work, `large ${mib} MiB.bin`);
    const fd = fs.openSync(file, 'w');
    const hash = createHash('sha256');
    const piece = Buffer.alloc(8 * MiB);
    for (let left = mib * MiB; left > 0; left -= piece.length) {
      const n = Math.min(left, piece.length);
      randomFillSync(piece, 0, n);
      fs.writeSync(fd, piece, 0, n);
      hash.update(piece.subarray(0, n));
    }
    fs.closeSync(fd);
    return { file, sha256: hash.digest('hex') };
  }

  // extra: kavro_seal_upload's options (--password TEXT, --max-downloads N, ...).
  seal(file, ...extra) {
    return JSON.parse(execFileSync(this.sealBin, ['--server', this.base, '--file', file, ...extra], { encoding: 'utf8' }));
  }

  // A page on the link; picker: true hands it a file in the origin's private storage as the
  // picked file, false leaves it the downloads; streams: false hides service workers;
  // copies: false hides how full the private storage is, without which the page makes no
  // private copy. onRequest(url) sees every address the page asks for.
  async open(link, { picker = false, streams = true, copies = false, onRequest = null } = {}) {
    const page = await this.context.newPage();
    if (onRequest) page.on('request', (request) => onRequest(request.url()));
    await page.addInitScript(({ picker, streams, copies }) => {
      if (!copies) delete StorageManager.prototype.estimate;
      if (picker) {
        window.showSaveFilePicker = async () => {
          const dir = await navigator.storage.getDirectory();
          return dir.getFileHandle('saved.bin', { create: true });
        };
      } else {
        delete window.showSaveFilePicker;
      }
      if (!streams) Object.defineProperty(Navigator.prototype, 'serviceWorker', { get: () => undefined });
    }, { picker, streams, copies });
    await page.goto(link);
    await page.waitForFunction(() => document.body.dataset.state !== 'loading');
    return page;
  }

  static finished(page) {
    return page.waitForFunction(() => ['done', 'error', 'handed'].includes(document.body.dataset.state),
      null, { timeout: 0, polling: 100 });
  }

  static async outcome(page) {
    return page.evaluate(() => ({ state: document.body.dataset.state, status: document.getElementById('status').textContent }));
  }

  // The SHA-256 of the page's picked file, read back in the browser in pieces.
  static pickedDigest(page) {
    return page.evaluate(async () => {
      const sodium = (await import('/assets/libsodium-wrappers.mjs')).default;
      await sodium.ready;
      const dir = await navigator.storage.getDirectory();
      const file = await (await dir.getFileHandle('saved.bin')).getFile();
      const state = sodium.crypto_hash_sha256_init();
      for (let at = 0; at < file.size; at += 8 << 20) {
        sodium.crypto_hash_sha256_update(state, new Uint8Array(await file.slice(at, at + (8 << 20)).arrayBuffer()));
      }
      const sha256 = sodium.to_hex(sodium.crypto_hash_sha256_final(state));
      await dir.removeEntry('saved.bin');
      return { size: file.size, sha256 };
    });
  }

  static fileDigest(file) {
    const hash = createHash('sha256');
    const fd = fs.openSync(file, 'r');
    const piece = Buffer.alloc(8 * MiB);
    for (let n; (n = fs.readSync(fd, piece, 0, piece.length, null)) > 0;) hash.update(piece.subarray(0, n));
    fs.closeSync(fd);
    return hash.digest('hex');
  }

  async close() {
    await this.context?.close().catch(() => {});
    for (const child of this.children) child.kill('SIGTERM');
  }
}
