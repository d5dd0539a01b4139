// The receiving page's speed in headless Chromium, beside what the same browser does at best
// with the same bytes: fetch of the same sealed parts (four at a time, read and dropped),
// and the page's own SHA-256 (libsodium in a worker, one thread) over as many bytes. The
// page has to fetch, open and hash every byte, so its time is compared with both. The
// renderer's peak RSS is sampled at a quarter of the size and at the full size: it should
// not grow with the file. Prints figures; never fails on them.
//
//   node bench/page/run.mjs <kavroferrow-server> <kavro_seal_upload> <server/web> [MiB]

import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { MiB, PageDriver } from '../../tests/server/receive_page_driver.mjs';

const [serverBin, sealBin, webDir, mibArg] = process.argv.slice(2);
const mib = Number(mibArg || 1024);
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kavro-page-bench-'));
const driver = new PageDriver({ serverBin, sealBin, webDir, work });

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

async function receive(link, picker) {
  const page = await driver.open(link, { picker });
  await page.waitForTimeout(1000);  // the workers have loaded libsodium
  const idleMiB = rendererRssMiB();
  const result = await sampled(async () => {
    const started = performance.now();
    const saved = picker ? null : page.waitForEvent('download');
    await page.click('#download');
    await PageDriver.finished(page);
    const seconds = (performance.now() - started) / 1000;
    const { state, status } = await PageDriver.outcome(page);
    if (state !== 'done') throw new Error(`the page says: ${status}`);
    if (saved) await (await saved).delete();
    return seconds;
  });
  if (picker) await page.evaluate(async () => (await navigator.storage.getDirectory()).removeEntry('saved.bin'));
  await page.close();
  return { ...result, idleMiB };
}

async function fetchOnly(sent) {
  const page = await driver.context.newPage();
  await page.goto(`${driver.base}/t/${sent.id}`);
  const seconds = await page.evaluate(async (id) => {
    const manifest = await (await fetch(`${id}/manifest`)).json();
    const started = performance.now();
    let next = 0;
    const lane = async () => {
      for (let i = next++; i < manifest.chunkCount; i = next++) {
        const reader = (await fetch(`${id}/parts/${i + 1}`, { cache: 'no-store' })).body.getReader();
        while (!(await reader.read()).done) { /* dropped */ }
      }
    };
    await Promise.all([lane(), lane(), lane(), lane()]);
    return (performance.now() - started) / 1000;
  }, sent.id);
  await page.close();
  return seconds;
}

async function hashOnly(parts) {
  const page = await driver.context.newPage();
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
  await driver.start();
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
  const smallDownload = await receive(small.link, false);
  const download = await receive(sent.link, false);
  const picked = await receive(sent.link, true);
  console.log(`page receive of ${mib} MiB in headless Chromium, ${os.cpus().length} cores, load ${os.loadavg()[0].toFixed(1)}`);
  console.log(`  fetch only (4 at a time)   ${fetchS.toFixed(2)} s  ${rate(bytes, fetchS)}`);
  console.log(`  hash only (1 thread)       ${hashS.toFixed(2)} s  ${rate(bytes, hashS)}`);
  for (const [what, r] of [['page, downloads', download], ['page, picked file', picked]]) {
    console.log(`  ${what.padEnd(26)} ${r.seconds.toFixed(2)} s  ${rate(bytes, r.seconds)}` +
      `  = ${(r.seconds / hashS).toFixed(2)}x hash, ${(r.seconds / fetchS).toFixed(2)}x fetch;` +
      `  renderer RSS ${r.idleMiB.toFixed(0)} MiB ready, ${r.peakMiB.toFixed(0)} MiB peak`);
  }
  console.log(`  renderer peak RSS, downloads: ${smallDownload.peakMiB.toFixed(0)} MiB at ${Math.round(mib / 4)} MiB,` +
    ` ${download.peakMiB.toFixed(0)} MiB at ${mib} MiB`);
} finally {
  await driver.close();
  fs.rmSync(work, { recursive: true, force: true });
}
