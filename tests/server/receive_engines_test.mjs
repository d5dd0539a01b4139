// The receiving page in one real browser engine (chromium, firefox or webkit), saving into
// the browser's downloads as a recipient's browser does, and the downloads folder and the
// origin's private storage looked at after every case:
//   fast       0 B, 8 MiB + 1 and 100 MiB saved identical under their own names (the large
//              one through a copy in private storage where the engine offers it), and 8 MiB
//              + 1 where only a save held in memory is possible, its limit said first; a
//              private copy outlives neither its page nor a page that crashed, and is
//              never taken from a page still open; a wrong key, a link revoked after the page
//              opened and a damaged first part leave nothing at all in the downloads or the
//              private storage, nor does a wrong password, after which the right one saves
//              the file; a damaged last part leaves nothing whole under the file's name, and
//              the page names what the browser may keep
//   throttled  64 MiB through a loopback proxy that holds the whole connection to
//              300 KiB/s, saved identical (minutes: the long tier)
//
//   node --experimental-websocket receive_engines_test.mjs <engine> <kavroferrow-server>
//        <kavro_seal_upload> <server/web> fast|throttled [MiB for the throttled file]

import assert from 'node:assert/strict';
import { createHash, randomBytes } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';

import { IN_PROGRESS, launchBrowser } from '../support/browsers.mjs';
import { MiB, PageDriver } from './receive_page_driver.mjs';

const [engine, serverBin, sealBin, webDir, tier = 'fast', mibArg] = process.argv.slice(2);
if (!engine || !serverBin || !sealBin || !webDir || !['fast', 'throttled'].includes(tier)) {
  console.error('usage: receive_engines_test.mjs <chromium|firefox|webkit> <kavroferrow-server> <kavro_seal_upload> ' +
    '<server/web> fast|throttled [MiB]');
  process.exit(2);
}
const work = fs.mkdtempSync(path.join(os.tmpdir(), `kavro-engine-${engine}-`));
const downloads = path.join(work, 'downloads');
const driver = new PageDriver({ serverBin, sealBin, webDir, work });
let browser = null;
const closers = [];

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));
const digest = (file) => createHash('sha256').update(fs.readFileSync(file)).digest('hex');

async function within(ms, what, promise) {
  let timer;
  const late = new Promise((_, reject) => { timer = setTimeout(() => reject(new Error(`timed out: ${what}`)), ms); });
  try {
    return await Promise.race([promise, late]);
  } finally {
    clearTimeout(timer);
  }
}

// What is in the downloads folder: name -> size.
function downloaded() {
  return Object.fromEntries(fs.readdirSync(downloads).map((n) => [n, fs.statSync(path.join(downloads, n)).size]));
}
function emptyDownloads() {
  for (const n of fs.readdirSync(downloads)) fs.rmSync(path.join(downloads, n), { force: true, recursive: true });
}

// The browser has finished a download once the folder holds the file at its size and
// nothing still being written.
function savedFile(name, size, ms) {
  return within(ms, `${name} (${size} bytes) saved in the downloads; they hold ${JSON.stringify(downloaded())}`, (async () => {
    for (;;) {
      const now = downloaded();
      if (now[name] === size && !Object.keys(now).some((n) => IN_PROGRESS.test(n))) return path.join(downloads, name);
      await sleep(100);
    }
  })());
}

// A file sealed and uploaded; its link is revoked once the case ends, as the service holds
// only a few links of one address without an account.
const sealed = [];
function seal(file, ...extra) {
  const sent = driver.seal(file, ...extra);
  sealed.push(sent);
  return sent;
}
const revokeSealed = () => Promise.all(sealed.splice(0).map((sent) => fetch(`${driver.base}/v1/transfers/${sent.id}`,
  { method: 'DELETE', headers: { 'X-Owner-Token': sent.ownerToken } }).catch(() => {})));

// Waits until check() yields true.
function until(ms, what, check) {
  return within(ms, what, (async () => { while (!await check()) await sleep(100); })());
}

function writeFile(name, size) {
  const file = path.join(work, name);
  fs.writeFileSync(file, size > 0 ? randomBytes(size) : Buffer.alloc(0));
  return file;
}

// Flips one byte in the middle of stored part n, as a changed server would.
function tamper(sent, n) {
  const file = path.join(work, 'data', 'transfers', sent.id, `${n}.part`);
  const fd = fs.openSync(file, 'r+');
  const at = Math.floor(fs.fstatSync(fd).size / 2);
  const byte = Buffer.alloc(1);
  fs.readSync(fd, byte, 0, 1, at);
  byte[0] ^= 0x40;
  fs.writeSync(fd, byte, 0, 1, at);
  fs.closeSync(fd);
}

const state = (page) => page.evaluate(() => ({ state: document.body.dataset.state,
  status: document.getElementById('status').textContent }));
const sentences = (page, n, name) => page.evaluate(async ([n, name]) => {
  const { messages } = await import('/assets/receive.js');
  const texts = Object.fromEntries(Object.entries(messages).filter(([, v]) => typeof v === 'string'));
  return { ...texts, damaged: messages.damaged(n), partialKept: messages.partialKept(name) };
}, [n, name]);

// Which engines offer the origin's private storage with writable files, where a large file
// is saved through a copy (server/README.md); WebKitGTK 2.50 has no navigator.storage.
const offersCopies = { chromium: true, firefox: true, webkit: false }[engine];
// Run before the page's scripts: the page finds no private storage, or one with room for
// 64 MiB, and streams the download.
const NO_COPIES = 'if (self.StorageManager) delete StorageManager.prototype.getDirectory;';
const ROOM_FOR_64_MIB = 'if (self.StorageManager) StorageManager.prototype.estimate = async () => ({ quota: 64 << 20, usage: 0 });';

// The copies in the origin's private storage, by name.
const copies = (page) => page.evaluate(async () => {
  if (!navigator.storage?.getDirectory) return [];
  let dir;
  try {
    dir = await (await navigator.storage.getDirectory()).getDirectoryHandle('received');
  } catch {
    return [];
  }
  const names = [];
  for await (const name of dir.keys()) names.push(name);
  return names.sort();
});

// A page on the link, ready or refusing. Chromium's save dialog is hidden: a headless
// browser cannot answer it, and the downloads are what this test is about.
async function open(link, init = '') {
  const page = await browser.newPage(`delete window.showSaveFilePicker; ${init}`);
  closers.push(() => page.close().catch(() => {}));
  await within(60_000, `the page on ${link} loads`, page.goto(link));
  await within(60_000, 'the page opens the link',
    page.waitFor(() => document.body.dataset.state && document.body.dataset.state !== 'loading'));
  return page;
}

async function press(page, ms) {
  await page.evaluate(() => document.getElementById('download').click());
  await within(ms, 'the page ends the save',
    page.waitFor(() => ['done', 'error', 'handed'].includes(document.body.dataset.state)));
  return state(page);
}

// What the page says once a save went through, by the path it took.
const savedSaying = (name, copied) => (copied
  ? { state: 'handed', status: `Handed to your browser as ${name} after its SHA-256 matched what the sender sent. ` +
      'This browser does not say whether it finished saving it: check your downloads. ' +
      'A copy stays in this browser until you close this page.' }
  : { state: 'done', status: `Downloaded as ${name}: your browser has every byte, and its SHA-256 matches what the sender sent.` });

// A save through the path the page chooses: copied says through a private copy.
async function expectSaved(file, sent, ms, { init = '', copied = false } = {}) {
  const name = path.basename(file);
  const size = fs.statSync(file).size;
  const page = await open(sent.link, init);
  assert.deepEqual(await state(page), { state: 'ready', status: 'Ready to download.' });
  assert.deepEqual(await press(page, ms), savedSaying(name, copied));
  const saved = await savedFile(name, size, ms);
  assert.equal(digest(saved), digest(file), `${name}: the saved file differs from the source`);
  assert.equal((await copies(page)).length, copied ? 1 : 0, 'the copies while the page is open');
  await page.close();
  emptyDownloads();
}

// A refusal: the page's sentence, and after a moment for any download to appear, nothing at
// all in the downloads, and no copy left in the private storage.
async function expectNothingSaved(page, sentence, what) {
  assert.deepEqual(await state(page), { state: 'error', status: sentence }, what);
  await sleep(1500);
  assert.deepEqual(downloaded(), {}, `${what}: the downloads hold something`);
  assert.deepEqual(await copies(page), [], `${what}: a copy is left in the private storage`);
}

// The paths a refused save is tried on: streamed into the downloads, and through a copy.
const refusalPaths = [['streamed', NO_COPIES], ...(offersCopies ? [['copied', '']] : [])];

const cases = {
  fast: [
    ['0 B, 8 MiB + 1 and 100 MiB are saved identical under their own names, the large one copied where there is room', async () => {
      for (const [name, size, init, copied] of [['empty.bin', 0, '', false], ['Grüße 8 MiB + 1.bin', 8 * MiB + 1, '', false],
        ['hundred MiB.bin', 100 * MiB, '', offersCopies], ['no room for a copy.bin', 100 * MiB, ROOM_FOR_64_MIB, false]]) {
        const file = writeFile(name, size);
        await expectSaved(file, seal(file), 120_000, { init, copied });
        fs.rmSync(file);
      }
    }],

    ['without service workers, the limit of a save held in memory is said first, and 8 MiB + 1 is saved identical', async () => {
      const file = writeFile('in memory.bin', 8 * MiB + 1);
      const sent = seal(file);
      const page = await open(sent.link, "Object.defineProperty(Navigator.prototype, 'serviceWorker', { get: () => undefined });");
      const { inMemoryOnly } = await sentences(page, 1, '');
      assert.deepEqual(await state(page), { state: 'ready', status: inMemoryOnly });
      const said = await press(page, 60_000);
      assert.equal(said.state, 'handed', said.status);
      assert.match(said.status, /^Handed to your browser as in memory\.bin after its SHA-256 matched/);
      const saved = await savedFile('in memory.bin', 8 * MiB + 1, 60_000);
      assert.equal(digest(saved), digest(file), 'the saved file differs from the source');
      await page.close();
    }],

    ...(offersCopies ? [['a private copy stays while its page is open, and no longer; one a crashed page left is removed', async () => {
      const file = writeFile('copied.bin', 2 * MiB * 8 + 5);
      const sent = seal(file);
      const page = await open(sent.link);
      assert.deepEqual(await press(page, 60_000), savedSaying('copied.bin', true));
      assert.equal(digest(await savedFile('copied.bin', fs.statSync(file).size, 60_000)), digest(file));
      const held = await copies(page);
      assert.equal(held.length, 1, `the copies while the page is open: ${held}`);
      // As a page that crashed leaves it: a copy no page holds.
      await page.evaluate(async () => {
        const dir = await (await navigator.storage.getDirectory()).getDirectoryHandle('received');
        const writable = await (await dir.getFileHandle('left by a crashed page', { create: true })).createWritable();
        await writable.write(new Uint8Array(1000));
        await writable.close();
      });
      // The next receiving page removes what no page holds, and leaves the open page's copy.
      const other = await open(sent.link);
      await until(30_000, 'the crashed page\'s copy removed',
        async () => !(await copies(other)).includes('left by a crashed page'));
      await sleep(1000);
      assert.deepEqual(await copies(other), held, 'the open page\'s copy was taken');
      await page.close();
      // Gone once its page is left: at once, or at the latest on the next page's load.
      await other.goto(sent.link);
      await until(30_000, 'the closed page\'s copy removed', async () => (await copies(other)).length === 0);
      await other.close();
    }]] : []),

    ['a wrong key, a link revoked after the page opened and a damaged first part save nothing', async () => {
      const file = writeFile('refused early.bin', 2 * MiB * 8 + 5);
      const name = path.basename(file);
      {
        const sent = seal(file);
        const page = await open(`${sent.link.split('#')[0]}#k=${randomBytes(32).toString('base64url')}`);
        await expectNothingSaved(page, (await sentences(page, 1, name)).wrongKey, 'wrong key');
        await page.close();
      }
      for (const [via, init] of refusalPaths) {
        {
          const sent = seal(file);
          const page = await open(sent.link, init);
          assert.equal((await state(page)).state, 'ready');
          const revoked = await fetch(`${driver.base}/v1/transfers/${sent.id}`, {
            method: 'DELETE', headers: { 'X-Owner-Token': sent.ownerToken } });
          assert.equal(revoked.status, 200);
          await press(page, 60_000);
          await expectNothingSaved(page, (await sentences(page, 1, name)).revoked, `revoked, ${via}`);
          await page.close();
        }
        {
          const sent = seal(file);
          tamper(sent, 1);
          const page = await open(sent.link, init);
          await press(page, 60_000);
          await expectNothingSaved(page, (await sentences(page, 1, name)).damaged, `damaged first part, ${via}`);
          await page.close();
        }
      }
    }],

    ['a password transfer: a wrong password saves nothing, the right one opens it and it is saved identical', async () => {
      const password = 'Tür zu, Käse & 7 Zwerge';
      const file = writeFile('locked.bin', 3 * MiB + 5);
      const sent = seal(file, '--password', password);
      const page = await open(sent.link);
      const said = await sentences(page, 1, '');
      assert.deepEqual(await state(page), { state: 'locked', status: said.locked });
      const submit = (typed) => page.evaluate((text) => {
        document.getElementById('password').value = text;
        document.getElementById('unlock').requestSubmit();
      }, typed);
      await submit(password.toLowerCase());
      await within(60_000, 'the wrong password is refused', page.waitFor(() => document.body.dataset.state === 'error'));
      await expectNothingSaved(page, said.wrongPassword, 'wrong password');
      await submit(password);
      await within(60_000, 'the password opens the file', page.waitFor(() => document.body.dataset.state === 'ready'));
      assert.deepEqual(await press(page, 60_000), savedSaying('locked.bin', false));
      const saved = await savedFile('locked.bin', 3 * MiB + 5, 60_000);
      assert.equal(digest(saved), digest(file), 'the saved file differs from the source');
      await page.close();
    }],

    ['a damaged last part stops the save, and the page names what the browser may keep', async () => {
      const file = writeFile('refused late.bin', 2 * MiB * 8 + 5);
      const name = path.basename(file);
      for (const [via, init] of refusalPaths) {
        const sent = seal(file);
        tamper(sent, 3);
        // The last part is answered once the save has begun, as on any real connection.
        let page = null;
        const begun = via === 'streamed' ? async () => fs.readdirSync(downloads).length > 0
          : async () => page && (await copies(page)).length > 0;
        const proxy = await loopbackProxy(driver.base, { holdUntil: (url) => url.endsWith('/parts/3') &&
          until(30_000, `the save begun (${via})`, begun) });
        closers.push(() => proxy.close());
        page = await open(sent.link.replace(driver.base, proxy.base), init);
        const said = await press(page, 60_000);
        const expected = await sentences(page, 3, name);
        if (via === 'copied') {
          await expectNothingSaved(page, expected.damaged, `damaged last part, ${via}`);
        } else {
          assert.deepEqual(said, { state: 'error', status: `${expected.damaged} ${expected.partialKept}` });
          // Whatever the browser keeps, the file's own name never holds the whole file.
          await sleep(1500);
          const kept = downloaded();
          assert.ok(!(kept[name] >= fs.statSync(file).size), `the downloads hold ${JSON.stringify(kept)}`);
          const stem = name.replace(/\.[^.]*$/, '');
          for (const n of Object.keys(kept)) assert.ok(n === name || (n.startsWith(stem) && n.endsWith('.part')), `unexpected download ${n}`);
          console.log(`#   ${engine} kept: ${JSON.stringify(kept)}`);
        }
        await page.close();
        emptyDownloads();
      }
    }],
  ],

  throttled: [
    [`${Number(mibArg || 64)} MiB through a connection held to 300 KiB/s is saved identical`, async () => {
      const mib = Number(mibArg || 64);
      const { file } = driver.bigFile(mib);
      const sent = seal(file);
      const proxy = await loopbackProxy(driver.base, { rate: 300 * 1024 });
      closers.push(() => proxy.close());
      // The whole file at the proxy's rate, and as long again for the browser's own pace.
      await expectSaved(file, { ...sent, link: sent.link.replace(driver.base, proxy.base) },
        Math.round((mib * MiB) / (300 * 1024)) * 2000 + 60_000, { copied: offersCopies });
      console.log(`#   ${proxy.bytes} bytes through the proxy at ${(proxy.bytes / 1024 / proxy.seconds()).toFixed(0)} KiB/s`);
    }],
  ],
};

// A loopback proxy in front of the service. rate: its answers, all connections together, go
// out at that many bytes a second; holdUntil(url): a promise (or false) that a request
// waits for before it is passed on.
function loopbackProxy(base, { rate = Infinity, holdUntil = () => false } = {}) {
  let next = 0;  // when the line is free again, in ms
  const started = Date.now();
  const proxy = { bytes: 0, seconds: () => (Date.now() - started) / 1000 };
  const server = http.createServer(async (req, res) => {
    await holdUntil(req.url);
    // A fresh connection for each request: one kept open between requests may have been
    // closed by the service meanwhile, and the browser would see a failed request.
    const upstream = http.request(`${base}${req.url}`, { method: req.method, headers: req.headers, agent: false }, async (answer) => {
      res.writeHead(answer.statusCode, answer.headers);
      for await (const data of answer) {
        for (let at = 0; at < data.length; at += 16 * 1024) {
          const piece = data.subarray(at, at + 16 * 1024);
          const now = Date.now();
          const start = Math.max(next, now);
          next = start + (piece.length / rate) * 1000;
          await sleep(start - now);
          if (res.destroyed) { answer.destroy(); return; }
          proxy.bytes += piece.length;
          if (!res.write(piece)) await new Promise((resolve) => res.once('drain', resolve));
        }
      }
      res.end();
    });
    upstream.on('error', () => res.destroy());
    res.on('close', () => upstream.destroy());
    req.pipe(upstream);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () => resolve(Object.assign(proxy, {
    base: `http://127.0.0.1:${server.address().port}`,
    close: () => { server.closeAllConnections(); server.close(); },
  }))));
}

let failed = 0;
try {
  await driver.startServer();
  browser = await launchBrowser(engine, path.join(work, 'profile'), downloads);
  console.log(`# ${engine} ${browser.version}`);
  for (const [name, body] of cases[tier]) {
    const started = Date.now();
    try {
      await body();
      console.log(`ok - ${engine}: ${name} (${((Date.now() - started) / 1000).toFixed(1)} s)`);
    } catch (error) {
      failed += 1;
      console.log(`not ok - ${engine}: ${name}`);
      console.error(error);
    } finally {
      for (const close of closers.splice(0)) await close();
      await revokeSealed();
      emptyDownloads();
    }
  }
} catch (error) {
  failed += 1;
  console.error(error);
} finally {
  await browser?.close().catch(() => {});
  await driver.close();
  // A browser may still be writing its profile for a moment after it closed (its private
  // storage's copies go then): tried again rather than failing a run whose cases passed.
  fs.rmSync(work, { recursive: true, force: true, maxRetries: 10, retryDelay: 200 });
}
const total = cases[tier].length;
console.log(`${total - Math.min(failed, total)} passed, ${failed} failed`);
process.exit(failed ? 1 : 0);
