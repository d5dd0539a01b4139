// Opens share links in headless Chromium against a reference server on 127.0.0.1 and checks
// that the receiving page gives back exactly the bytes the core sealed, and says the right
// sentence for a wrong or missing key, a revoked link and a digest that does not match.
//
//   node receive_page_test.mjs <kavroferrow-server> <kavro_seal_upload> <server/web folder>

import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import os from 'node:os';
import path from 'node:path';

import { launchChromium } from '../support/chromium.mjs';

const [serverBin, sealBin, webDir] = process.argv.slice(2);
if (!serverBin || !sealBin || !webDir) {
  console.error('usage: node receive_page_test.mjs <kavroferrow-server> <kavro_seal_upload> <server/web>');
  process.exit(2);
}
let chromium;
try {
  ({ chromium } = createRequire(path.join(webDir, 'package.json'))('playwright-core'));
} catch {
  console.error(`playwright-core is not installed in ${webDir}; run scripts/setup.`);
  process.exit(1);
}

const MiB = 1024 * 1024;
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kavro-receive-'));
const children = [];

function startServer() {
  const child = spawn(serverBin, ['--listen', '127.0.0.1:0', '--data-dir', path.join(work, 'data'),
    '--web-dir', webDir, '--quiet'], { stdio: ['ignore', 'pipe', 'inherit'] });
  children.push(child);
  return new Promise((resolve, reject) => {
    let out = '';
    child.stdout.on('data', (data) => {
      out += data;
      const match = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(out);
      if (match) resolve(match[1]);
    });
    child.on('exit', (code) => reject(new Error(`server exited with ${code}`)));
  });
}

function seal(base, file, ...extra) {
  const out = execFileSync(sealBin, ['--server', base, '--file', file, ...extra], { encoding: 'utf8' });
  return JSON.parse(out);
}

function writeFile(name, size) {
  const file = path.join(work, name);
  fs.writeFileSync(file, randomBytes(size));
  return file;
}

function otherKey() {
  return randomBytes(32).toString('base64url');
}

async function main() {
  const base = await startServer();
  const context = await launchChromium(chromium, path.join(work, 'profile'));
  // Loopback only; and remember every address the browser asked for.
  const requested = [];
  const dropOnce = new Set();  // addresses whose next request loses its connection
  await context.route('**/*', (route) => {
    const url = route.request().url();
    requested.push(url);
    if (dropOnce.delete(url)) return route.abort('connectionreset');
    return url.startsWith(base + '/') ? route.continue() : route.abort();
  });

  async function open(link, { picker = false } = {}) {
    const page = await context.newPage();
    if (picker) {
      // A save dialog cannot be answered headless: hand the page a file in its private
      // origin file system instead, which it writes through the same streaming path.
      await page.addInitScript(() => {
        window.showSaveFilePicker = async ({ suggestedName }) => {
          window.savedAs = suggestedName;
          const dir = await navigator.storage.getDirectory();
          return dir.getFileHandle('saved.bin', { create: true });
        };
      });
    } else {
      await page.addInitScript(() => { delete window.showSaveFilePicker; });
    }
    await page.goto(link);
    await page.waitForFunction(() => !['loading'].includes(document.body.dataset.state));
    return page;
  }

  const messages = async (page) => page.evaluate(async () => {
    const m = (await import('/assets/receive.js')).messages;
    return Object.fromEntries(Object.entries(m).filter(([, v]) => typeof v === 'string'));
  });
  const status = (page) => page.textContent('#status');
  const state = (page) => page.evaluate(() => document.body.dataset.state);

  const keys = [];

  // Every size at a part boundary comes back byte for byte through a download.
  for (const [name, size] of [['empty.bin', 0], ['one byte.txt', 1], ['exactly 8 MiB.bin', 8 * MiB],
    ['Grüße 8 MiB + 1.bin', 8 * MiB + 1]]) {
    const file = writeFile(name, size);
    const sent = seal(base, file);
    keys.push(sent.link.split('#k=')[1]);
    const page = await open(sent.link);
    assert.equal(await state(page), 'ready', `${name}: ${await status(page)}`);
    assert.equal(await page.textContent('#name'), name);
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#download')]);
    assert.equal(download.suggestedFilename(), name);
    const saved = fs.readFileSync(await download.path());
    assert.ok(saved.equals(fs.readFileSync(file)), `${name}: downloaded bytes differ`);
    await page.waitForFunction(() => document.body.dataset.state === 'done');
    assert.match(await page.textContent('#digest'), new RegExp(sent.sha256));
    console.log(`ok - ${name} (${size} bytes) downloaded identical, SHA-256 shown as matching`);
    await page.close();
  }

  // The streaming path: parts written one by one into a file the page was given, and a
  // dropped connection on the second part that the page gets over by itself.
  {
    const file = writeFile('streamed.bin', 8 * MiB + 1);
    const sent = seal(base, file);
    keys.push(sent.link.split('#k=')[1]);
    const secondPart = `${base}/t/${sent.id}/parts/2`;
    dropOnce.add(secondPart);
    const page = await open(sent.link, { picker: true });
    await page.click('#download');
    await page.waitForFunction(() => ['done', 'error'].includes(document.body.dataset.state));
    assert.equal(await state(page), 'done', await status(page));
    const written = await page.evaluate(async () => {
      const dir = await navigator.storage.getDirectory();
      const blob = await (await dir.getFileHandle('saved.bin')).getFile();
      const digest = await crypto.subtle.digest('SHA-256', await blob.arrayBuffer());
      return { name: window.savedAs, size: blob.size,
        sha256: [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join('') };
    });
    assert.deepEqual(written, { name: 'streamed.bin', size: 8 * MiB + 1, sha256: sent.sha256 });
    assert.equal(requested.filter((url) => url === secondPart).length, 2, 'part 2 fetched again after the drop');
    assert.equal(requested.filter((url) => url === `${base}/t/${sent.id}/parts/1`).length, 1, 'part 1 not fetched again');
    console.log('ok - streamed into a picked file, identical, after a dropped connection on part 2');
    await page.close();
  }

  // A name that tries to hide its real ending behind right-to-left overrides and invisible
  // characters is shown isolated with them spelled out, in the title too, and saved without
  // them; and an HTML file's download never carries its type on this origin.
  {
    const file = writeFile('sneaky.bin', 2000);
    const sent = seal(base, file, '--name', 'invoice\u202Efdp\u200B\u2066.exe', '--mime', 'text/html');
    keys.push(sent.link.split('#k=')[1]);
    const page = await context.newPage();
    await page.addInitScript(() => {
      delete window.showSaveFilePicker;
      window.blobTypes = [];
      const create = URL.createObjectURL;
      URL.createObjectURL = (blob) => { window.blobTypes.push(blob.type); return create(blob); };
    });
    await page.goto(sent.link);
    await page.waitForFunction(() => document.body.dataset.state !== 'loading');
    const shown = 'invoice[U+202E]fdp[U+200B][U+2066].exe';
    assert.equal(await page.textContent('#name'), shown);
    assert.equal(await page.$eval('#name', (e) => getComputedStyle(e).unicodeBidi), 'isolate');
    assert.equal(await page.title(), `\u2068${shown}\u2069 · KAVROFerrow`);
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#download')]);
    assert.equal(download.suggestedFilename(), 'invoicefdp.exe');
    assert.ok(fs.readFileSync(await download.path()).equals(fs.readFileSync(file)), 'sneaky.bin: bytes differ');
    assert.deepEqual(await page.evaluate(() => window.blobTypes), ['application/octet-stream']);
    console.log('ok - bidi override shown spelled out and isolated, saved as invoicefdp.exe, blob typeless');
    await page.close();
  }

  // Wrong, damaged and missing keys each get their sentence; nothing is offered.
  {
    const sent = seal(base, writeFile('secret.txt', 1000));
    keys.push(sent.link.split('#k=')[1]);
    const bare = sent.link.split('#')[0];
    for (const [what, link, key] of [['wrong key', `${bare}#k=${otherKey()}`, 'wrongKey'],
      ['damaged key', `${bare}#k=abc`, 'badKey'], ['no key', bare, 'noKey']]) {
      const page = await open(link);
      assert.equal(await state(page), 'error', what);
      assert.equal(await status(page), (await messages(page))[key], what);
      assert.equal(await page.isVisible('#download'), false, what);
      console.log(`ok - ${what}: "${await status(page)}"`);
      await page.close();
    }

    // Revoked by its sender.
    const revoked = await fetch(`${base}/v1/transfers/${sent.id}`, {
      method: 'DELETE', headers: { 'X-Owner-Token': sent.ownerToken } });
    assert.equal(revoked.status, 200);
    const page = await open(sent.link);
    assert.equal(await status(page), (await messages(page)).revoked);
    console.log(`ok - revoked: "${await status(page)}"`);
    await page.close();
  }

  // A file whose digest does not match its description is not handed over.
  {
    const file = writeFile('tampered.bin', 3000);
    const sent = seal(base, file, '--wrong-digest');
    keys.push(sent.link.split('#k=')[1]);
    const page = await open(sent.link);
    let downloads = 0;
    page.on('download', () => { downloads += 1; });
    await page.click('#download');
    await page.waitForFunction(() => document.body.dataset.state === 'error');
    assert.equal(await status(page), (await messages(page)).mismatch);
    assert.equal(downloads, 0);
    console.log(`ok - digest mismatch: "${await status(page)}"`);
    await page.close();
  }

  // The key never left the page.
  for (const url of requested) {
    assert.ok(url.startsWith(base + '/'), `request outside the server: ${url}`);
    for (const key of keys) assert.ok(!url.includes(key), `a key was sent in ${url}`);
  }
  console.log(`ok - ${requested.length} requests, all to ${base}, none carrying a key`);
  await context.close();
}

try {
  await main();
  console.log('receive page: all checks passed');
} catch (error) {
  console.error(error);
  process.exitCode = 1;
} finally {
  for (const child of children) child.kill('SIGTERM');
  fs.rmSync(work, { recursive: true, force: true });
}
