// Opens share links in headless Chromium against a reference server on 127.0.0.1 and checks
// that the receiving page gives back exactly the bytes the core sealed, says a file is saved
// only once it is, and says the right sentence for a wrong or missing key, a malformed link,
// a revoked link, a refused save dialog, a failed save and a digest that does not match.
//
//   node receive_page_test.mjs <kavroferrow-server> <kavro_seal_upload> <server/web folder>

import assert from 'node:assert/strict';
import { spawn, execFileSync } from 'node:child_process';
import { createHash, randomBytes } from 'node:crypto';
import fs from 'node:fs';
import http from 'node:http';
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
const repo = path.resolve(path.dirname(new URL(import.meta.url).pathname), '../..');
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kavro-receive-'));
const children = [];
let context = null;

function startServer() {
  // More live links than one address may keep by default: every case seals its own.
  const child = spawn(serverBin, ['--listen', '127.0.0.1:0', '--data-dir', path.join(work, 'data'),
    '--web-dir', webDir, '--active-per-address', '100', '--disk-reserve', '0', '--quiet'], { stdio: ['ignore', 'pipe', 'inherit'] });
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

// Flips one byte in the middle of stored part n, as a changed server would.
function tamper(sent, n) {
  const part = path.join(work, 'data', 'transfers', sent.id, `${n}.part`);
  const bytes = fs.readFileSync(part);
  bytes[bytes.length >> 1] ^= 0x40;
  fs.writeFileSync(part, bytes);
}

function writeFile(name, size) {
  const file = path.join(work, name);
  fs.writeFileSync(file, randomBytes(size));
  return file;
}

// A loopback proxy in front of the server that cuts the connection of the first answer to
// `cutPath` after `cutAfter` body bytes, and records the Range header of every request.
function cuttingProxy(base, cutPath, cutAfter) {
  const seen = [];
  let cut = false;
  const server = http.createServer((req, res) => {
    seen.push({ path: req.url, range: req.headers.range || null });
    // A fresh connection each time: a kept-alive one that the service closes while idle fails
    // the next request with "socket hang up", which is not the cut this proxy is about.
    const upstream = http.request(`${base}${req.url}`, { method: req.method, headers: req.headers, agent: false }, (answer) => {
      res.writeHead(answer.statusCode, answer.headers);
      if (cut || req.url !== cutPath) return answer.pipe(res);
      cut = true;
      let sent = 0;
      answer.on('data', (data) => {
        const room = cutAfter - sent;
        sent += data.length;
        if (sent < cutAfter) return res.write(data);
        answer.destroy();
        res.write(data.subarray(0, room), () => res.socket.destroy());
      });
    });
    upstream.on('error', () => res.destroy());
    res.on('close', () => upstream.destroy());
    req.pipe(upstream);
  });
  return new Promise((resolve) => server.listen(0, '127.0.0.1', () =>
    resolve({ base: `http://127.0.0.1:${server.address().port}`, seen, close: () => server.close() })));
}

function otherKey() {
  return randomBytes(32).toString('base64url');
}

async function main() {
  const base = await startServer();
  context = await launchChromium(chromium, path.join(work, 'profile'));
  // Loopback only; and remember every address the browser asked for.
  const requested = [];
  const asked = [];  // { url, method, grant (its X-Download-Grant), body }
  const dropOnce = new Set();  // addresses whose next request loses its connection
  const busyOnce = new Set();  // addresses whose next request is answered "busy, retry in 1 s"
  const answers = new Map();  // address -> the answers its next requests get in turn (null: the service's)
  const allowed = [];  // loopback proxies of this test
  await context.route('**/*', (route) => {
    const request = route.request();
    const url = request.url();
    requested.push(url);
    asked.push({ url, method: request.method(), grant: request.headers()['x-download-grant'] ?? null,
      body: request.postData() });
    const answer = answers.get(url)?.shift();
    if (answer) return route.fulfill({ contentType: 'application/json', ...answer });
    if (dropOnce.delete(url)) return route.abort('connectionreset');
    if (busyOnce.delete(url)) {
      return route.fulfill({ status: 503, headers: { 'Retry-After': '1' }, contentType: 'application/json',
        body: '{"error":"busy","message":"Too many connections from your address; try again shortly."}' });
    }
    return url.startsWith(base + '/') || allowed.some((b) => url.startsWith(b + '/')) ? route.continue() : route.abort();
  });

  // picker: false (downloads), true (a file in the origin's private storage stands in for a
  // picked one), or the name of an error the save dialog throws, or 'failing-disk' (a
  // picked file whose second write fails), or 'no-remove' (a picked file the page cannot
  // remove, as in browsers without FileSystemHandle.remove); streams: false hides service
  // workers. How full the private storage is stays hidden, so the page makes no private copy
  // of a large file and streams it (receive_large_test.mjs and the engines test go that way).
  async function open(link, { picker = false, streams = true } = {}) {
    const page = await context.newPage();
    await page.addInitScript(() => { delete StorageManager.prototype.estimate; });
    if (picker) {
      // A save dialog cannot be answered headless: hand the page a file in its private
      // origin file system instead, which it writes through the same streaming path.
      await page.addInitScript((how) => {
        window.showSaveFilePicker = async ({ suggestedName }) => {
          window.savedAs = suggestedName;
          if (![true, 'failing-disk', 'no-remove'].includes(how)) throw new DOMException('Refused here', how);
          const dir = await navigator.storage.getDirectory();
          const handle = await dir.getFileHandle('saved.bin', { create: true });
          if (how === true) return handle;
          if (how === 'no-remove') return { name: 'saved.bin', createWritable: () => handle.createWritable() };
          return { name: 'saved.bin', createWritable: async () => {
            const writable = await handle.createWritable();
            let writes = 0;
            return { write: (b) => (++writes === 2 ? Promise.reject(new DOMException('The disk is full', 'QuotaExceededError'))
              : writable.write(b)), close: () => writable.close(), abort: () => writable.abort() };
          } };
        };
      }, picker);
    } else {
      await page.addInitScript(() => { delete window.showSaveFilePicker; });
    }
    if (!streams) {
      await page.addInitScript(() => {
        Object.defineProperty(Navigator.prototype, 'serviceWorker', { get: () => undefined });
      });
    }
    await page.goto(link);
    await page.waitForFunction(() => !['loading'].includes(document.body.dataset.state));
    return page;
  }

  const messages = async (page) => page.evaluate(async () => {
    const m = (await import('/assets/receive.js')).messages;
    const s = (await import('/assets/sinks.mjs')).saveMessages;
    return Object.fromEntries(Object.entries({ ...m, ...s }).filter(([, v]) => typeof v === 'string'));
  });
  const finished = (page) => page.waitForFunction(() => ['done', 'error', 'handed'].includes(document.body.dataset.state));
  const pickedFile = (page) => page.evaluate(async () => {
    const dir = await navigator.storage.getDirectory();
    const blob = await (await dir.getFileHandle('saved.bin')).getFile();
    const digest = await crypto.subtle.digest('SHA-256', await blob.arrayBuffer());
    return { name: window.savedAs, size: blob.size,
      sha256: [...new Uint8Array(digest)].map((b) => b.toString(16).padStart(2, '0')).join('') };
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
    assert.equal(await status(page), `Downloaded as ${name}: your browser has every byte, and its SHA-256 matches what the sender sent.`);
    console.log(`ok - ${name} (${size} bytes) downloaded identical, SHA-256 shown as matching`);
    await page.close();
  }

  // What a recipient reads: the file's own size (never the sealed size, never "parts"), when
  // the link expires, where the file went, and a button to save it again.
  {
    const file = writeFile('notes.txt', 18);
    const sent = seal(base, file);
    keys.push(sent.link.split('#k=')[1]);
    // A busy service the first time is asked again after the second it names.
    const manifestUrl = `${base}/t/${sent.id}/manifest`;
    busyOnce.add(manifestUrl);
    const page = await open(sent.link);
    assert.equal(await state(page), 'ready', await status(page));
    assert.equal(requested.filter((url) => url === manifestUrl).length, 2, 'the manifest asked for again once');
    const expiresAt = await (await fetch(`${base}/t/${sent.id}/manifest`)).json().then((m) => m.expiresAt);
    const expiry = await page.evaluate((iso) => new Intl.DateTimeFormat(undefined,
      { dateStyle: 'medium', timeStyle: 'short' }).format(new Date(iso)), expiresAt);
    assert.equal(await page.textContent('#details'), `18 B · link expires ${expiry}`);
    for (let round = 1; round <= 2; round += 1) {
      if (round === 2) {
        // The browser stops an idle saving worker; the next save wakes it with its message,
        // and the download's request must not overtake that message.
        const devtools = await page.context().newCDPSession(page);
        await devtools.send('ServiceWorker.enable');
        await devtools.send('ServiceWorker.stopAllWorkers');
        await devtools.detach();
      }
      const [download] = await Promise.all([page.waitForEvent('download'), page.click('#download')]);
      assert.ok(fs.readFileSync(await download.path()).equals(fs.readFileSync(file)), `round ${round}: bytes differ`);
      await finished(page);
      assert.equal(await status(page), 'Downloaded as notes.txt: your browser has every byte, and its SHA-256 matches what the sender sent.');
      assert.equal(await page.textContent('#progress-text'), '18 B of 18 B');
      assert.equal(await page.textContent('#download'), 'Save again');
      assert.equal(await page.isEnabled('#download'), true);
    }
    assert.doesNotMatch(await page.textContent('body'), /\bparts?\b/i);
    console.log(`ok - 18 B shown as 18 B with its expiry (${expiry}) after a busy answer, saved, and saved again after its saving worker was stopped`);
    await page.close();
  }

  // A long name takes two lines, and the whole of it is the tooltip and shows when focused.
  {
    const name = `${'quarterly report final version '.repeat(8)}.pdf`.slice(-250);
    const sent = seal(base, writeFile('long.bin', 10), '--name', name);
    keys.push(sent.link.split('#k=')[1]);
    const page = await open(sent.link);
    const box = () => page.$eval('#name', (e) => ({ height: e.getBoundingClientRect().height,
      line: parseFloat(getComputedStyle(e).lineHeight), title: e.title, text: e.textContent }));
    const clamped = await box();
    assert.ok(clamped.height <= 2 * clamped.line + 1, `name is ${clamped.height}px tall, lines are ${clamped.line}px`);
    assert.equal(clamped.title, name);
    assert.equal(clamped.text, name);
    await page.focus('#name');
    assert.ok((await box()).height > 3 * clamped.line, 'the focused name is not shown whole');
    console.log('ok - a 250-character name is two lines, whole in its tooltip and when focused');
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
    await finished(page);
    assert.equal(await state(page), 'done', await status(page));
    assert.equal(await status(page), 'Saved as saved.bin. Its SHA-256 matches what the sender sent.');
    assert.deepEqual(await pickedFile(page), { name: 'streamed.bin', size: 8 * MiB + 1, sha256: sent.sha256 });
    assert.equal(requested.filter((url) => url === secondPart).length, 2, 'part 2 fetched again after the drop');
    assert.equal(requested.filter((url) => url === `${base}/t/${sent.id}/parts/1`).length, 1, 'part 1 not fetched again');
    console.log('ok - streamed into a picked file, identical, after a dropped connection on part 2');
    await page.close();

    // A connection cut in the middle of a part: the page asks for the rest of that part only.
    const proxy = await cuttingProxy(base, `/t/${sent.id}/parts/1`, 3 * MiB + 5);
    allowed.push(proxy.base);
    const cutPage = await open(sent.link.replace(base, proxy.base), { picker: true });
    await cutPage.click('#download');
    await finished(cutPage);
    assert.equal(await state(cutPage), 'done', await status(cutPage));
    assert.deepEqual(await pickedFile(cutPage), { name: 'streamed.bin', size: 8 * MiB + 1, sha256: sent.sha256 });
    // What the page asks for again starts where its bytes stopped, not at the part's start.
    const ranges = proxy.seen.filter((r) => r.path === `/t/${sent.id}/parts/1`).map((r) => r.range);
    assert.equal(ranges.length, 2, `part 1 asked for ${ranges.length} times`);
    assert.equal(ranges[0], null);
    const from = Number(/^bytes=(\d+)-$/.exec(ranges[1])?.[1]);
    // Where exactly depends on how much the browser had taken in when the cut came.
    assert.ok(from > 0 && from <= 3 * MiB + 5, `continued with ${ranges[1]}`);
    console.log(`ok - a connection cut 3 MiB into part 1 continued with ${ranges[1]}, identical`);
    proxy.close();
    await cutPage.close();

    // A save dialog that is refused (not closed by the person) says so and offers the
    // downloads, which then work; one closed by the person saves nothing and says that.
    for (const [refusal, expected] of [['SecurityError', 'pickerRefused'], ['NotAllowedError', 'pickerRefused'],
      ['AbortError', 'pickerClosed']]) {
      const refused = await open(sent.link, { picker: refusal });
      await refused.click('#download');
      await refused.waitForFunction(() => document.body.dataset.state !== 'ready' || /closed/.test(document.getElementById('status').textContent));
      const offered = await refused.isVisible('#to-downloads');
      const said = await status(refused);
      if (expected === 'pickerClosed') {
        assert.equal(await status(refused), (await messages(refused)).pickerClosed, refusal);
        assert.equal(offered, false, refusal);
      } else {
        assert.equal(await state(refused), 'error', refusal);
        assert.equal(await status(refused), `The browser would not open a save dialog (Refused here). You can save the file to your downloads instead.`);
        assert.equal(offered, true, refusal);
        const [download] = await Promise.all([refused.waitForEvent('download'), refused.click('#to-downloads')]);
        assert.ok(fs.readFileSync(await download.path()).equals(fs.readFileSync(file)), `${refusal}: bytes differ`);
        await finished(refused);
        assert.equal(await state(refused), 'done', await status(refused));
      }
      console.log(`ok - save dialog ${refusal}: "${said}"`);
      await refused.close();
    }

    // A disk that fails mid-file: a sentence, never "Saved", and the picked file keeps nothing.
    const failing = await open(sent.link, { picker: 'failing-disk' });
    await failing.evaluate(async () => (await navigator.storage.getDirectory()).removeEntry('saved.bin').catch(() => {}));
    await failing.click('#download');
    await finished(failing);
    assert.equal(await state(failing), 'error');
    assert.match(await status(failing), /^The file could not be written \(The disk is full\)\. Nothing was kept\./);
    assert.equal((await pickedFile(failing)).size, 0, 'a failed save left bytes in the picked file');
    console.log(`ok - failed write: "${await status(failing)}"`);
    await failing.close();
  }

  // The save dialog creates the chosen file as it closes, before anything is checked: a
  // refused save removes it again, or says that it stays where the browser lets no page
  // remove a file.
  {
    const file = writeFile('refused.bin', 8 * MiB + 1);
    const revoke = (sent) => fetch(`${base}/v1/transfers/${sent.id}`, { method: 'DELETE', headers: { 'X-Owner-Token': sent.ownerToken } });
    for (const [what, picker, spoil, sentence] of [
      ['revoked after the page opened', true, revoke, (m) => m.revoked],
      ['damaged first part', true, (sent) => tamper(sent, 1), (m) => m.damaged(1)],
      ['damaged last part, after the first was written', true, (sent) => tamper(sent, 2), (m) => m.damaged(2)],
      ['damaged first part, no removal here', 'no-remove', (sent) => tamper(sent, 1), (m) => `${m.damaged(1)} ${m.pickedKept('saved.bin')}`],
    ]) {
      const sent = seal(base, file);
      keys.push(sent.link.split('#k=')[1]);
      const page = await open(sent.link, { picker });
      await spoil(sent);
      await page.click('#download');
      await finished(page);
      const expected = await page.evaluate(`import('/assets/receive.js').then(({ messages: m }) => (${sentence})(m))`);
      assert.deepEqual({ state: await state(page), status: await status(page) }, { state: 'error', status: expected }, what);
      const kept = await page.evaluate(async () => {
        const dir = await navigator.storage.getDirectory();
        const handle = await dir.getFileHandle('saved.bin').catch(() => null);
        const size = handle && (await handle.getFile()).size;
        await dir.removeEntry('saved.bin').catch(() => {});
        return size;
      });
      assert.equal(kept, picker === true ? null : 0, `${what}: the picked file afterwards`);
      console.log(`ok - picked file, ${what}: ${kept === null ? 'removed' : 'kept empty, and said'}`);
      await page.close();
      await revoke(sent);  // the service holds few links of one address without an account
    }
  }

  // A name that tries to hide its real ending behind right-to-left overrides and invisible
  // characters is shown isolated with them spelled out, in the title too, and saved without
  // them; and an HTML file's download never carries its type on this origin.
  {
    const file = writeFile('sneaky.bin', 2000);
    const sent = seal(base, file, '--name', 'invoice\u202Efdp\u200B\u2066.exe', '--mime', 'text/html');
    keys.push(sent.link.split('#k=')[1]);
    // Without service workers the page builds the download in memory (the fallback), where
    // the type must be set by the page itself.
    const page = await context.newPage();
    await page.addInitScript(() => {
      delete window.showSaveFilePicker;
      Object.defineProperty(Navigator.prototype, 'serviceWorker', { get: () => undefined });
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
    await finished(page);
    // Handed over, not "saved": the page cannot see whether the browser kept it.
    assert.equal(await state(page), 'handed');
    assert.doesNotMatch(await status(page), /^Saved/);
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
    // The download streams, so it has begun; it must end failed, not saved, and the page
    // names what the browser may have kept of it.
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#download')]);
    assert.notEqual(await download.failure(), null, 'a file that failed its digest was saved');
    await page.waitForFunction(() => document.body.dataset.state === 'error');
    const partial = await page.evaluate(async () => (await import('/assets/receive.js')).messages.partialKept('tampered.bin'));
    assert.equal(await status(page), `${(await messages(page)).mismatch} ${partial}`);
    console.log(`ok - digest mismatch: "${await status(page)}"`);
    await page.close();
  }

  // A link cut short or changed is the page with a sentence, never the service's JSON.
  for (const [what, suffix] of [['id one character short', 'A'.repeat(21)], ['id one character long', 'A'.repeat(23)],
    ['a character no id has', `${'A'.repeat(21)}%24`], ['no id at all', ''], ['something after the id', `${'A'.repeat(22)}/x`],
    ['a part that is no number', `${'A'.repeat(22)}/parts/x`]]) {
    const page = await context.newPage();
    const response = await page.goto(`${base}/t/${suffix}#k=${otherKey()}`);
    assert.equal(response.status(), 404, what);
    const sentence = suffix.includes('/') ? page.textContent('body')
      : page.waitForFunction(() => document.body.dataset.state !== 'loading').then(() => status(page));
    assert.equal(await sentence, 'This link is incomplete: its address is cut short or changed. Ask the sender for the complete link.', what);
    assert.doesNotMatch(await page.textContent('body'), /[{}]/, what);
    await page.close();
  }
  {
    // Outside the saving worker's scope (a fresh context has none).
    const response = await fetch(`${base}/assets/save/${'A'.repeat(22)}/old.bin`);
    assert.equal(response.status, 410);
    assert.match(response.headers.get('content-type'), /^text\/html/);
    assert.match(await response.text(), /<p>This download was handed over by the receiving page/);
  }
  console.log('ok - malformed links and a stale download address answer with a sentence');

  // A password transfer: the password is asked for before anything about the file shows; a
  // wrong one is refused with its sentence, nothing saved and no download counted; the
  // right one, typed decomposed, opens it and the download is identical.
  {
    const password = 'Tür zu, Käse & 7 Zwerge';
    const file = writeFile('locked.pdf', 100 * 1024);
    const sent = seal(base, file, '--password', password);
    keys.push(sent.link.split('#k=')[1]);
    const counts = async () => (await fetch(`${base}/v1/transfers/${sent.id}/downloads`,
      { headers: { 'X-Owner-Token': sent.ownerToken } })).json();
    const page = await open(sent.link);
    const said = await messages(page);
    assert.equal(await state(page), 'locked', await status(page));
    assert.equal(await status(page), said.locked);
    assert.equal(await page.$eval('#password', (e) => [e.labels[0]?.textContent, e.type, document.activeElement === e].join()),
      'Password,password,true');
    assert.equal(await page.isVisible('#file'), false);
    const downloads = [];
    page.on('download', (d) => downloads.push(d));
    for (const [what, typed, sentence] of [['no password', '', said.noPassword],
      ['one letter changed', password.replace('K', 'k'), said.wrongPassword], ['a space more', `${password} `, said.wrongPassword]]) {
      await page.fill('#password', typed);
      await page.$eval('#status', (e) => { e.textContent = ''; });  // so that each answer is a new one
      await page.press('#password', 'Enter');
      await page.waitForFunction(() => document.getElementById('status').textContent &&
        document.body.dataset.state !== 'unlocking');
      assert.equal(await status(page), sentence, what);
      assert.equal(await page.isVisible('#file'), false, what);
      assert.equal(await page.isEnabled('#unlock-button'), true, what);
    }
    assert.equal(await page.$eval('#password', (e) => e.getAttribute('aria-invalid')), 'true');
    assert.equal(downloads.length, 0, 'a wrong password saved something');
    assert.deepEqual(asked.filter((r) => r.url.includes(`/t/${sent.id}/`) && !r.url.endsWith('/manifest')), [],
      'a wrong password asked the service for more than the manifest');
    assert.equal((await counts()).started, 0);
    await page.fill('#password', password.normalize('NFD'));
    await page.click('#unlock-button');
    await page.waitForFunction(() => document.body.dataset.state === 'ready');
    assert.equal(await page.textContent('#name'), 'locked.pdf');
    assert.equal(await page.isVisible('#unlock'), false);
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#download')]);
    assert.ok(fs.readFileSync(await download.path()).equals(fs.readFileSync(file)), 'locked.pdf: bytes differ');
    await finished(page);
    assert.equal(await state(page), 'done', await status(page));
    assert.deepEqual(await counts().then(({ started, completed }) => ({ started, completed })), { started: 1, completed: 1 });
    console.log(`ok - password: "${said.locked}", wrong ones "${said.wrongPassword}" with nothing saved or counted, the right one saved identical`);
    await page.close();
  }

  // A link its sender allowed one download: the page says so before Download, the download
  // goes with one grant on every part request and is reported done, and a second opening is
  // refused with its sentence.
  {
    const file = writeFile('once.bin', 8 * MiB + 1);
    const sent = seal(base, file, '--max-downloads', '1');
    keys.push(sent.link.split('#k=')[1]);
    const page = await open(sent.link);
    const said = await messages(page);
    const left = (n) => page.evaluate(async (k) => (await import('/assets/receive.js')).messages.downloadsLeft(k), n);
    const [one, none] = [await left(1), await left(0)];
    assert.equal(await state(page), 'ready', await status(page));
    assert.equal(one, '1 download left');
    assert.match(await page.textContent('#details'), new RegExp(` · ${one}$`));
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#download')]);
    assert.ok(fs.readFileSync(await download.path()).equals(fs.readFileSync(file)), 'once.bin: bytes differ');
    await finished(page);
    assert.equal(await state(page), 'done', await status(page));
    const mine = asked.filter((r) => r.url.startsWith(`${base}/t/${sent.id}/`));
    const grants = mine.filter((r) => r.url === `${base}/t/${sent.id}/grants`);
    assert.deepEqual(grants.map((r) => [r.method, r.body]), [['POST', '{}']]);
    const parts = mine.filter((r) => r.url.includes('/parts/'));
    assert.equal(parts.length, 2);
    const grant = parts[0].grant;
    assert.match(grant ?? '', /^[A-Za-z0-9_-]{43}$/);
    assert.ok(parts.every((r) => r.grant === grant), 'a part was asked for without the grant');
    assert.deepEqual(mine.filter((r) => r.url.endsWith('/done')).map((r) => r.url), [`${base}/t/${sent.id}/grants/${grant}/done`]);
    assert.match(await page.textContent('#details'), new RegExp(` · ${none}$`));
    await page.close();
    const again = await open(sent.link);
    assert.equal(await state(again), 'error');
    assert.equal(await status(again), said.downloadsUsed);
    assert.equal(await again.isVisible('#download'), false);
    console.log(`ok - one download allowed: "${one}", saved identical with its grant, then "${said.downloadsUsed}"`);
    await again.close();
  }

  // A save that failed keeps its grant: pressed again, the one download allowed still saves
  // the file, and the service counted one.
  {
    const file = writeFile('twice pressed.bin', 8 * MiB + 1);
    const sent = seal(base, file, '--max-downloads', '1');
    keys.push(sent.link.split('#k=')[1]);
    const grantsUrl = `${base}/t/${sent.id}/grants`;
    const page = await open(sent.link, { picker: true });
    answers.set(`${base}/t/${sent.id}/parts/2`, [{ status: 409, body: '{"error":"not_ready","message":"Not yet."}' }]);
    await page.click('#download');
    await finished(page);
    assert.equal(await state(page), 'error');
    assert.equal(await status(page), (await messages(page)).notReady);
    // The failed state stays until the save dialog has answered: not to be read as the end.
    await page.evaluate(() => { document.body.dataset.state = 'pressed'; });
    await page.click('#download');
    await finished(page);
    assert.equal(await state(page), 'done', await status(page));
    assert.deepEqual(await pickedFile(page), { name: 'twice pressed.bin', size: 8 * MiB + 1, sha256: sent.sha256 });
    const posts = asked.filter((r) => r.url === grantsUrl).map((r) => JSON.parse(r.body));
    assert.equal(posts.length, 2);
    assert.deepEqual(posts[0], {});
    const parts = asked.filter((r) => r.url.startsWith(`${base}/t/${sent.id}/parts/`));
    assert.deepEqual(posts[1], { grant: parts[0].grant }, 'the second press renews the first grant');
    const counts = await (await fetch(`${base}/v1/transfers/${sent.id}/downloads`, { headers: { 'X-Owner-Token': sent.ownerToken } })).json();
    assert.deepEqual([counts.started, counts.completed], [1, 1]);
    console.log('ok - a failed save keeps its grant: pressed again, the only download allowed saves the file, counted once');
    await page.close();
  }

  // A grant that runs out during a save (one that stood still for an hour) is renewed once
  // and the save goes on; one the service will not renew ends it with its sentence and
  // nothing saved.
  {
    const file = writeFile('renewed.bin', 2 * 8 * MiB + 7);
    const sent = seal(base, file, '--max-downloads', '5');
    keys.push(sent.link.split('#k=')[1]);
    const lapsed = { status: 403, body: JSON.stringify({ error: 'grant_expired', message: 'This download\'s permission has run out. Open the link again.' }) };
    const grantsUrl = `${base}/t/${sent.id}/grants`;
    const page = await open(sent.link);
    const said = await messages(page);
    answers.set(`${base}/t/${sent.id}/parts/2`, [lapsed]);
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#download')]);
    assert.ok(fs.readFileSync(await download.path()).equals(fs.readFileSync(file)), 'renewed.bin: bytes differ');
    await finished(page);
    assert.equal(await state(page), 'done', await status(page));
    const posts = asked.filter((r) => r.url === grantsUrl).map((r) => JSON.parse(r.body));
    assert.equal(posts.length, 2);
    assert.deepEqual(posts[0], {});
    assert.match(posts[1].grant, /^[A-Za-z0-9_-]{43}$/, 'the second request renews the grant, counting nothing');
    await page.close();

    const refused = await open(sent.link);
    answers.set(`${base}/t/${sent.id}/parts/1`, [lapsed]);
    answers.set(grantsUrl, [null, lapsed]);
    const downloads = [];
    refused.on('download', (d) => downloads.push(d));
    await refused.click('#download');
    await finished(refused);
    assert.equal(await state(refused), 'error');
    assert.equal(await status(refused), said.grantExpired);
    assert.equal(downloads.length, 0, 'a refused grant saved something');
    console.log(`ok - a lapsed grant renewed and the save identical; one not renewed: "${said.grantExpired}"`);
    await refused.close();
  }

  // HKDF is the browser's own (WebCrypto), and matches the published vectors.
  {
    const vectors = fs.readFileSync(path.join(repo, 'tests/data/hkdf_sha256_rfc5869.txt'), 'utf8')
      .split(/\n(?=case = )/).filter((c) => c.startsWith('case'))
      .map((c) => Object.fromEntries(c.split('\n').map((l) => l.split(' = ').map((x) => x?.trim())).filter(([k]) => k)));
    assert.equal(vectors.length, 3);
    const sent = seal(base, writeFile('kat.bin', 100));
    keys.push(sent.link.split('#k=')[1]);
    const page = await context.newPage();
    await page.addInitScript(() => {
      window.hkdfCalls = 0;
      const derive = crypto.subtle.deriveBits.bind(crypto.subtle);
      crypto.subtle.deriveBits = (algorithm, ...rest) => {
        if (algorithm.name === 'HKDF') window.hkdfCalls += 1;
        return derive(algorithm, ...rest);
      };
    });
    await page.goto(sent.link);
    await page.waitForFunction(() => document.body.dataset.state !== 'loading');
    assert.equal(await state(page), 'ready', await status(page));
    assert.equal(await page.evaluate(() => window.hkdfCalls), 2, 'the transfer keys did not come from WebCrypto HKDF');
    const got = await page.evaluate(async (cases) => {
      const { hkdfSha256 } = await import('/assets/hkdf.mjs');
      const bytes = (hex) => Uint8Array.from(hex.match(/../g) || [], (h) => parseInt(h, 16));
      const hex = (b) => [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
      return Promise.all(cases.map(async (c) => hex(await hkdfSha256(bytes(c.ikm), bytes(c.salt), bytes(c.info), Number(c.length)))));
    }, vectors);
    assert.deepEqual(got, vectors.map((v) => v.okm));
    console.log('ok - HKDF through WebCrypto matches RFC 5869 cases 1-3');

    // The page's Argon2id (libsodium's WebAssembly build called directly, in a worker) gives
    // what libsodium gives here, for a password typed composed or decomposed and a long one;
    // work, memory and salt are the manifest's.
    const sodium = createRequire(path.join(webDir, 'package.json'))('libsodium-wrappers-sumo');
    await sodium.ready;
    for (const [typed, opslimit, memlimit] of [['Gr\u00fc\u00dfe', 2, 65536], ['Gru\u0308\u00dfe', 2, 65536],
      ['p'.repeat(70000), 1, 8192], ['correct horse', 3, 67108864]]) {
      const salt = randomBytes(16);
      const expected = Buffer.from(sodium.crypto_pwhash(32, Buffer.from(typed.normalize('NFC'), 'utf8'), salt, opslimit,
        memlimit, sodium.crypto_pwhash_ALG_ARGON2ID13)).toString('hex');
      const got = await page.evaluate(async ([text, params, salt]) => {
        const { stretchPassword } = await import('/assets/password.mjs');
        const key = await stretchPassword(text, params, Uint8Array.from(salt));
        return [...key].map((x) => x.toString(16).padStart(2, '0')).join('');
      }, [typed, { opslimit, memlimit }, [...salt]]);
      assert.equal(got, expected, `${typed.slice(0, 20)} with ${opslimit} passes over ${memlimit} bytes`);
    }
    console.log('ok - Argon2id in the page\'s worker matches libsodium, composed and decomposed passwords alike');
    await page.close();
  }

  // The key never left the page.
  for (const url of requested) {
    assert.ok([base, ...allowed].some((b) => url.startsWith(b + '/')), `request outside the server: ${url}`);
    for (const key of keys) assert.ok(!url.includes(key), `a key was sent in ${url}`);
  }
  console.log(`ok - ${requested.length} requests, all to ${base}, none carrying a key`);
}

// An error thrown outside the awaited checks (a socket's 'error' event) must still end the
// service and the browser, or ctest waits for them until its time-out.
process.on('uncaughtException', (error) => {
  console.error(error);
  for (const child of children) child.kill('SIGTERM');
  process.exit(1);
});

try {
  await main();
  console.log('receive page: all checks passed');
} catch (error) {
  console.error(error);
  process.exitCode = 1;
} finally {
  await context?.close().catch(() => {});
  for (const child of children) child.kill('SIGTERM');
  fs.rmSync(work, { recursive: true, force: true });
}
// A failed check may leave a proxy or a page's server listening: end now, not at the time-out.
process.exit(process.exitCode ?? 0);
