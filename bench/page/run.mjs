// The receiving page's speed in each browser engine (Chromium, Firefox ESR, WebKitGTK), side
// by side, each beside what the same browser does at best with the same bytes: fetch of the
// same sealed parts (four at a time, read and dropped) and the page's own SHA-256 (libsodium
// in a worker, one thread) over as many bytes. The page has to fetch, open and hash every
// byte, so its time is compared with both. The save goes into the browser's downloads and
// is timed until the browser has written the whole file. Memory is the resident size of the
// browser's content processes (pages and workers) added up, when the page is ready and at
// its peak during the save. Where the page saves a large file through a copy in the
// browser's private storage, the save is timed that way and once more streamed into the
// downloads (the private storage hidden), side by side. Chromium is driven over a bare DevTools connection, not
// Playwright, whose Network domain halves the browser's fetch. Prints figures; never fails
// on them.
//
//   node --experimental-websocket bench/page/run.mjs <kavroferrow-server> <kavro_seal_upload> <server/web> [MiB] [engines]

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { MiB, PageDriver } from '../../tests/server/receive_page_driver.mjs';
import { IN_PROGRESS, contentProcess, launchBrowser } from '../../tests/support/browsers.mjs';

const [serverBin, sealBin, webDir, mibArg, enginesArg] = process.argv.slice(2);
const mib = Number(mibArg || 1024);
const engines = (enginesArg || 'chromium,firefox,webkit').split(',');
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kavro-page-bench-'));
const driver = new PageDriver({ serverBin, sealBin, webDir, work });
const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Resident memory of the content processes below this process, added up.
function descendants(root) {
  const parents = new Map();
  for (const pid of fs.readdirSync('/proc').filter((p) => /^\d+$/.test(p))) {
    try {
      const stat = fs.readFileSync(`/proc/${pid}/stat`, 'utf8');
      parents.set(Number(pid), Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]));
    } catch { /* gone */ }
  }
  const out = [];
  const walk = (p) => { for (const [c, pp] of parents) if (pp === p) { out.push(c); walk(c); } };
  walk(root);
  return out;
}
function contentRssMiB(engine) {
  let sum = 0;
  for (const pid of descendants(process.pid)) {
    try {
      if (!contentProcess[engine](fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8'))) continue;
      const rss = /VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
      if (rss) sum += Number(rss[1]) / 1024;
    } catch { /* gone */ }
  }
  return sum;
}

// Run on fewer cores than the machine has (taskset), the page is told that many, as it would
// be on such a computer: browsers count every core, and the page sizes its workers by it.
const cores = os.availableParallelism();
const coresSeen = cores < os.cpus().length
  ? `Object.defineProperty(Navigator.prototype, 'hardwareConcurrency', { get: () => ${cores} });` : '';

// Run before the page's scripts: it finds no private storage and streams the download.
const NO_COPIES = 'if (self.StorageManager) delete StorageManager.prototype.getDirectory;';

async function receive(engine, browser, downloads, link, name, init = '') {
  const page = await browser.newPage(`${coresSeen} delete window.showSaveFilePicker; ${init}`);
  await page.goto(link);
  await page.waitFor(() => document.body.dataset.state === 'ready');
  await sleep(1000);  // the workers have loaded libsodium
  if (engine === 'chromium') {
    // As when a link is opened anew: the saving worker is not left running from the page
    // before, in that page's renderer (handing parts to another renderer costs a copy of each).
    await page.call('ServiceWorker.enable');
    await page.call('ServiceWorker.stopAllWorkers');
    await page.call('ServiceWorker.disable');
  }
  const readyMiB = contentRssMiB(engine);
  let peakMiB = readyMiB;
  const timer = setInterval(() => { peakMiB = Math.max(peakMiB, contentRssMiB(engine)); }, 100);
  try {
    const started = performance.now();
    await page.evaluate(() => document.getElementById('download').click());
    await page.waitFor(() => ['done', 'error', 'handed'].includes(document.body.dataset.state));
    const { state, status } = await page.evaluate(() => ({
      state: document.body.dataset.state, status: document.getElementById('status').textContent }));
    // Handed over means through a private copy (a download held in memory is refused at this size).
    if (state !== 'done' && state !== 'handed') throw new Error(`${engine}: the page says: ${status}`);
    for (;;) {
      const names = fs.readdirSync(downloads);
      if (!names.some((n) => IN_PROGRESS.test(n)) && names.includes(name) &&
          fs.statSync(path.join(downloads, name)).size === mib * MiB) break;
      await sleep(20);
    }
    const seconds = (performance.now() - started) / 1000;
    return { path: state === 'handed' ? 'private copy' : 'streamed', seconds, readyMiB,
      peakMiB: Math.max(peakMiB, contentRssMiB(engine)) };
  } finally {
    clearInterval(timer);
    for (const n of fs.readdirSync(downloads)) fs.rmSync(path.join(downloads, n), { force: true });
    await page.close();
  }
}

async function fetchOnly(browser, sent) {
  const page = await browser.newPage();
  await page.goto(`${driver.base}/t/${sent.id}`);
  const seconds = await page.evaluate(async (id) => {
    const manifest = await (await fetch(`${id}/manifest`)).json();
    const started = performance.now();
    let next = 0;
    const lane = async () => {
      let buffer = new ArrayBuffer(1 << 20);
      for (let i = next++; i < manifest.chunkCount; i = next++) {
        const body = (await fetch(`${id}/parts/${i + 1}`, { cache: 'no-store' })).body;
        let reader = null;
        try { reader = body.getReader({ mode: 'byob' }); } catch { reader = null; }
        if (!reader) {
          const plain = body.getReader();
          while (!(await plain.read()).done);
          continue;
        }
        for (;;) {
          const { done, value } = await reader.read(new Uint8Array(buffer));
          buffer = value.buffer;
          if (done) break;
        }
      }
    };
    await Promise.all([lane(), lane(), lane(), lane()]);
    return (performance.now() - started) / 1000;
  }, sent.id);
  await page.close();
  return seconds;
}

async function hashOnly(browser, parts) {
  const page = await browser.newPage();
  await page.goto(`${driver.base}/t/${'A'.repeat(22)}`);
  const seconds = await page.evaluate(async (parts) => {
    const worker = new Worker('/assets/hash_worker.mjs', { type: 'module' });
    const ask = (message, transfer) => new Promise((resolve) => {
      worker.onmessage = ({ data }) => resolve(data);
      worker.postMessage(message, transfer);
    });
    let buffer = new ArrayBuffer(8 << 20);
    // One part first, so the worker has loaded libsodium before the clock starts.
    worker.postMessage({ type: 'start' });
    await ask({ index: -1, buffer, length: buffer.byteLength }, [buffer]).then((d) => { buffer = d.buffer; });
    worker.postMessage({ type: 'start' });
    const started = performance.now();
    for (let i = 0; i < parts; i += 1) ({ buffer } = await ask({ index: i, buffer, length: buffer.byteLength }, [buffer]));
    await ask({ type: 'final' });
    worker.terminate();
    return (performance.now() - started) / 1000;
  }, parts);
  await page.close();
  return seconds;
}

const rate = (s) => `${(mib / s).toFixed(0)} MiB/s`.padStart(10);

const rows = [];
try {
  await driver.startServer();
  const { file } = driver.bigFile(mib);
  const name = path.basename(file);
  const sent = driver.seal(file);
  fs.rmSync(file);
  const parts = Math.ceil((mib * MiB) / (8 * MiB));
  for (const engine of engines) {
    const downloads = path.join(work, `downloads-${engine}`);
    const browser = await launchBrowser(engine, path.join(work, `profile-${engine}`), downloads);
    try {
      const fetchS = await fetchOnly(browser, sent);
      const hashS = await hashOnly(browser, parts);
      const saved = await receive(engine, browser, downloads, sent.link, name);
      rows.push({ engine, version: browser.version, fetchS, hashS, ...saved });
      if (saved.path !== 'streamed') {
        rows.push({ engine, version: browser.version, fetchS, hashS,
          ...await receive(engine, browser, downloads, sent.link, name, NO_COPIES) });
      }
    } catch (error) {
      rows.push({ engine, version: browser.version, error: error.message });
    } finally {
      await browser.close();
    }
  }
  console.log(`page receive of ${mib} MiB into the downloads, ${cores} of ${os.cpus().length} cores,` +
    ` load ${os.loadavg()[0].toFixed(1)}`);
  console.log(`  ${'engine'.padEnd(24)}${'path'.padEnd(14)}${'fetch only'.padStart(10)}${'hash only'.padStart(10)}` +
    `${'page'.padStart(10)}  page/hash  page/fetch  content RSS ready → peak`);
  for (const r of rows) {
    const what = `${r.engine} ${r.version}`.padEnd(24);
    if (r.error) { console.log(`  ${what}failed: ${r.error}`); continue; }
    console.log(`  ${what}${r.path.padEnd(14)}${rate(r.fetchS)}${rate(r.hashS)}${rate(r.seconds)}` +
      `  ${`${(r.seconds / r.hashS).toFixed(2)}x`.padStart(9)}  ${`${(r.seconds / r.fetchS).toFixed(2)}x`.padStart(10)}` +
      `  ${r.readyMiB.toFixed(0)} → ${r.peakMiB.toFixed(0)} MiB`);
  }
} finally {
  await driver.close();
  fs.rmSync(work, { recursive: true, force: true });
}
