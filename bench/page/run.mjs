// The receiving page's speed in headless Chromium, beside what the same browser does at best
// with the same bytes: fetch of the same sealed parts (four at a time, read into one buffer
// each and dropped), and the page's own SHA-256 (libsodium in a worker, one thread) over as
// many bytes. The page has to fetch, open and hash every byte, so its time is compared with
// both. The renderer's peak RSS is sampled at a quarter of the size and at the full size: it
// should not grow with the file. Chromium is driven over a bare DevTools connection
// (cdp.mjs), not Playwright, whose Network domain halves the browser's fetch. Prints
// figures; never fails on them.
//
//   node --experimental-websocket bench/page/run.mjs <kavroferrow-server> <kavro_seal_upload> <server/web> [MiB]

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { MiB, PageDriver } from '../../tests/server/receive_page_driver.mjs';
import { Chromium } from './cdp.mjs';

const [serverBin, sealBin, webDir, mibArg] = process.argv.slice(2);
const mib = Number(mibArg || 1024);
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kavro-page-bench-'));
const driver = new PageDriver({ serverBin, sealBin, webDir, work });
let browser = null;
let downloaded = null;

// Resident memory of every Chromium renderer below this process, sampled while `body` runs.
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
function rendererRssMiB() {
  let peak = 0;
  for (const pid of descendants(process.pid)) {
    try {
      if (!fs.readFileSync(`/proc/${pid}/cmdline`, 'utf8').includes('--type=renderer')) continue;
      const rss = /VmRSS:\s+(\d+)/.exec(fs.readFileSync(`/proc/${pid}/status`, 'utf8'));
      if (rss) peak = Math.max(peak, Number(rss[1]) / 1024);
    } catch { /* gone */ }
  }
  return peak;
}
async function sampled(body) {
  let peak = rendererRssMiB();
  const timer = setInterval(() => { peak = Math.max(peak, rendererRssMiB()); }, 100);
  try {
    const seconds = await body();
    return { seconds, peakMiB: Math.max(peak, rendererRssMiB()) };
  } finally {
    clearInterval(timer);
  }
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Run on fewer cores than the machine has (taskset), the page is told that many, as it would
// be on such a computer: Chromium counts every core, and the page sizes its workers by it.
const cores = os.availableParallelism();
const coresSeen = cores < os.cpus().length
  ? `Object.defineProperty(Navigator.prototype, 'hardwareConcurrency', { get: () => ${cores} });` : '';

// As the tests do: a file in the origin's private storage stands in for the picked file.
const pickerStandIn = `window.showSaveFilePicker = async () =>
  (await navigator.storage.getDirectory()).getFileHandle('saved.bin', { create: true });`;

async function receive(link, picker) {
  const page = await browser.newPage(coresSeen + (picker ? pickerStandIn : 'delete window.showSaveFilePicker;'));
  await page.goto(link);
  await page.waitFor(() => document.body.dataset.state !== 'loading');
  await sleep(1000);  // the workers have loaded libsodium
  // As when a link is opened anew: the saving worker is not left running from the page before,
  // in that page's renderer (handing parts to another renderer costs a copy of each).
  await page.call('ServiceWorker.enable');
  await page.call('ServiceWorker.stopAllWorkers');
  await page.call('ServiceWorker.disable');
  const idleMiB = rendererRssMiB();
  const result = await sampled(async () => {
    const started = performance.now();
    const saved = picker ? null : downloaded();
    await page.evaluate(() => document.getElementById('download').click());
    await page.waitFor(() => ['done', 'error', 'handed'].includes(document.body.dataset.state));
    const seconds = (performance.now() - started) / 1000;
    const { state, status } = await page.evaluate(() => ({
      state: document.body.dataset.state, status: document.getElementById('status').textContent }));
    if (state !== 'done') throw new Error(`the page says: ${status}`);
    if (saved && (await saved).state !== 'completed') throw new Error('the browser did not complete the download');
    return seconds;
  });
  if (picker) await page.evaluate(async () => (await navigator.storage.getDirectory()).removeEntry('saved.bin'));
  fs.rmSync(path.join(work, 'downloads'), { recursive: true, force: true });
  await page.close();
  return { ...result, idleMiB };
}

async function fetchOnly(sent) {
  const page = await browser.newPage();
  await page.goto(`${driver.base}/t/${sent.id}`);
  const seconds = await page.evaluate(async (id) => {
    const manifest = await (await fetch(`${id}/manifest`)).json();
    const started = performance.now();
    let next = 0;
    const lane = async () => {
      let buffer = new ArrayBuffer(1 << 20);
      for (let i = next++; i < manifest.chunkCount; i = next++) {
        const reader = (await fetch(`${id}/parts/${i + 1}`, { cache: 'no-store' })).body.getReader({ mode: 'byob' });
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

// The page's own pipeline (fetch, open, hash) into a sink that drops every part: what the
// page costs before anything is saved.
async function pipelineOnly(link) {
  const page = await browser.newPage(coresSeen || null);
  await page.goto(link);
  await page.waitFor(() => document.body.dataset.state === 'ready');
  const seconds = await page.evaluate(async () => {
    const { transferKeys } = await import('/assets/hkdf.mjs');
    const { PartPipeline } = await import('/assets/receive_pipeline.mjs');
    const bytes = (b64u) => Uint8Array.from(atob(b64u.replace(/-/g, '+').replace(/_/g, '/')), (c) => c.charCodeAt(0));
    const id = location.pathname.split('/').pop();
    const manifest = await (await fetch(`${id}/manifest`)).json();
    const transferId = bytes(id);
    const { dataKey } = await transferKeys(bytes(new URLSearchParams(location.hash.slice(1)).get('k')), transferId);
    const pipeline = new PartPipeline({ id, transferId, dataKey, count: manifest.chunkCount, fileUrl: null,
      totalSize: manifest.cipherSize - 16 * manifest.chunkCount }, {});
    const started = performance.now();
    await pipeline.run({ write: async (data, release) => release() });
    return (performance.now() - started) / 1000;
  });
  await page.close();
  return seconds;
}

async function hashOnly(parts) {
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

const rate = (bytes, s) => `${(bytes / MiB / s).toFixed(0)} MiB/s`;

try {
  await driver.startServer();
  browser = await Chromium.launch(path.join(work, 'profile'));
  downloaded = await browser.downloadsTo(path.join(work, 'downloads'));
  const quarter = driver.bigFile(Math.max(1, Math.round(mib / 4)));
  const small = driver.seal(quarter.file);
  fs.rmSync(quarter.file);
  const { file } = driver.bigFile(mib);
  const sent = driver.seal(file);
  fs.rmSync(file);
  const bytes = mib * MiB;
  const parts = Math.ceil(bytes / (8 * MiB));

  const fetchS = await fetchOnly(sent);
  const hashS = await hashOnly(parts);
  const pipelineS = await pipelineOnly(sent.link);
  const smallDownload = await receive(small.link, false);
  const download = await receive(sent.link, false);
  const picked = await receive(sent.link, true);
  console.log(`page receive of ${mib} MiB in headless Chromium, ${cores} of ${os.cpus().length} cores,` +
    ` load ${os.loadavg()[0].toFixed(1)}`);
  console.log(`  fetch only (4 at a time)   ${fetchS.toFixed(2)} s  ${rate(bytes, fetchS)}`);
  console.log(`  hash only (1 thread)       ${hashS.toFixed(2)} s  ${rate(bytes, hashS)}`);
  console.log(`  page, parts dropped        ${pipelineS.toFixed(2)} s  ${rate(bytes, pipelineS)}` +
    `  = ${(pipelineS / hashS).toFixed(2)}x hash, ${(pipelineS / fetchS).toFixed(2)}x fetch`);
  for (const [what, r] of [['page, downloads', download], ['page, picked file', picked]]) {
    console.log(`  ${what.padEnd(26)} ${r.seconds.toFixed(2)} s  ${rate(bytes, r.seconds)}` +
      `  = ${(r.seconds / hashS).toFixed(2)}x hash, ${(r.seconds / fetchS).toFixed(2)}x fetch;` +
      `  renderer RSS ${r.idleMiB.toFixed(0)} MiB ready, ${r.peakMiB.toFixed(0)} MiB peak`);
  }
  console.log(`  renderer peak RSS, downloads: ${smallDownload.peakMiB.toFixed(0)} MiB at ${Math.round(mib / 4)} MiB,` +
    ` ${download.peakMiB.toFixed(0)} MiB at ${mib} MiB`);
} finally {
  await browser?.close();
  await driver.close();
  fs.rmSync(work, { recursive: true, force: true });
}
