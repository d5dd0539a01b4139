// Bounded soak of `ferrow` against the reference service on loopback: many sends of small
// and medium files with random Ctrl-C pauses, resumes, revokes and removals, then every link
// of a ready transfer downloaded and compared with its source, and the memory of the
// service and of ferrow compared between the start and the end. Stops by itself.
//
//   node soak.mjs <ferrow> <kavroferrow-server> <server/web folder>
//   SOAK_SENDS (default 200), SOAK_SEED (default: random; printed) choose the run.
// Run through bench/soak/run.sh, which gives it a private Secret Service.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import { Harness, PART } from '../../tests/e2e/harness.mjs';
import { openLink } from '../../tests/e2e/open_link.mjs';

const [ferrow, server, webDir] = process.argv.slice(2);
const SENDS = Number(process.env.SOAK_SENDS ?? 200);
const SEED = Number(process.env.SOAK_SEED ?? Math.floor(Math.random() * 2 ** 31));

// A small seeded generator, so a run that found something can be repeated.
let state = SEED >>> 0;
const random = () => {
  state = (state + 0x6d2b79f5) >>> 0;
  let t = state;
  t = Math.imul(t ^ (t >>> 15), t | 1);
  t ^= t + Math.imul(t ^ (t >>> 7), t | 61);
  return ((t ^ (t >>> 14)) >>> 0) / 2 ** 32;
};
const pick = (list) => list[Math.floor(random() * list.length)];
const short = (id) => id.slice(0, 8);

const h = await new Harness({ ferrow, server, webDir }).start();
const counts = { sends: 0, pausedByCtrlC: 0, stoppedBeforeCreated: 0, resumes: 0, revokes: 0, removals: 0 };
const failures = [];
const sources = new Map();  // file path -> kept for the end
const ferrowRss = { small: [], medium: [] };  // peak RSS (KiB) of uninterrupted sends, in order
const serviceRss = [];      // [sends so far, memory] along the run

function serviceMemory() {
  const status = fs.readFileSync(`/proc/${h.service.pid}/status`, 'utf8');
  const kb = (name) => Number(new RegExp(`${name}:\\s+(\\d+) kB`).exec(status)[1]);
  return { rssKb: kb('VmRSS'), peakKb: kb('VmHWM') };
}

function expect(what, condition, detail) {
  if (!condition) failures.push(`${what}: ${detail}`);
  return condition;
}

// Runs ferrow under /usr/bin/time; the peak RSS of sends is kept, by file size class, to
// compare the start with the end.
async function timed(args) {
  const r = await h.ferrow(args, { peakRss: true });
  if (args[0] === 'send' && r.peakRssKb) {
    (sources.get(args[1]) > PART ? ferrowRss.medium : ferrowRss.small).push(r.peakRssKb);
  }
  return r;
}

function newFile(i) {
  // Mostly small (including empty and exact part sizes), one in three medium (2 to 5 parts).
  const size = random() < 0.66
    ? pick([0, 1, 1000, 65536, 300_000, PART, PART + 1])
    : PART + Math.floor(random() * 4 * PART);
  const file = h.writeFile(`soak-${i}.bin`, size);
  sources.set(file, size);
  return file;
}

async function records() { return h.records(); }

const started = Date.now();
const memoryAtStart = serviceMemory();  // idle, before any transfer
console.log(`soak: ${SENDS} sends, seed ${SEED}, service at ${h.gate.base}`);

for (let i = 1; i <= SENDS; i += 1) {
  const file = newFile(i);
  counts.sends += 1;
  if (random() < 0.3) {
    // Ctrl-C at a random moment once the send has begun: while hashing, creating,
    // uploading or already done.
    const run = h.spawnFerrow(['send', file]);
    const delay = Math.floor(random() * 300);
    let timer;
    const begun = setInterval(() => {
      if (!run.stderr.includes('Fingerprinting')) return;
      clearInterval(begun);
      timer = setTimeout(() => run.child.kill('SIGINT'), delay);
    }, 5);
    const r = await run.done;
    clearInterval(begun);
    clearTimeout(timer);
    if (r.code === 130 && /Paused with/.test(r.stderr)) counts.pausedByCtrlC += 1;
    else if (r.code === 130) counts.stoppedBeforeCreated += 1;
    else expect(`send ${i} with Ctrl-C after ${delay} ms`, r.code === 0, `exit ${r.code}: ${r.stderr}`);
  } else {
    const r = await timed(['send', file]);
    expect(`send ${i}`, r.code === 0, `exit ${r.code}: ${r.stderr}`);
  }

  const list = await records();
  const paused = list.filter((r) => r.status === 'paused');
  if (paused.length && random() < 0.5) {
    const target = pick(paused);
    const r = await timed(['resume', short(target.id)]);
    counts.resumes += 1;
    expect(`resume ${short(target.id)}`, r.code === 0, `exit ${r.code}: ${r.stderr}`);
  }
  const ready = list.filter((r) => r.status === 'ready');
  if (ready.length > 3 && random() < 0.1) {
    const target = pick(ready);
    const r = await timed(['revoke', short(target.id)]);
    counts.revokes += 1;
    expect(`revoke ${short(target.id)}`, r.code === 0, `exit ${r.code}: ${r.stderr}`);
  }
  if (list.length > 3 && random() < 0.05) {
    const target = pick(list);
    const r = await timed(['remove', short(target.id)]);
    counts.removals += 1;
    expect(`remove ${short(target.id)}`, r.code === 0, `exit ${r.code}: ${r.stderr}`);
  }
  if (i % 25 === 0) console.log(`  ${i} sends, ${((Date.now() - started) / 1000).toFixed(0)} s`);
  if (i === Math.ceil(SENDS / 10) || i === Math.ceil(SENDS / 2) || i === SENDS) serviceRss.push([i, serviceMemory()]);
}

// Whatever is still paused is resumed, so every transfer ends ready, revoked or removed.
for (const r of (await records()).filter((x) => x.status === 'paused' || x.status === 'failed')) {
  const resumed = await timed(['resume', short(r.id)]);
  counts.resumes += 1;
  expect(`final resume ${short(r.id)}`, resumed.code === 0, `exit ${resumed.code}: ${resumed.stderr}`);
}

const final = await records();
const byStatus = {};
for (const r of final) byStatus[r.status] = (byStatus[r.status] ?? 0) + 1;
expect('no record stuck', !final.some((r) => ['uploading', 'preparing', 'paused', 'failed'].includes(r.status)),
  JSON.stringify(byStatus));

let verified = 0;
for (const r of final.filter((x) => x.status === 'ready')) {
  const link = await h.ferrow(['link', short(r.id)]);
  if (!expect(`link ${short(r.id)}`, link.code === 0, link.stderr)) continue;
  try {
    const { bytes } = await openLink(link.stdout.trim(), webDir);
    if (expect(`download ${short(r.id)} (${r.name})`, bytes.equals(fs.readFileSync(r.path)), 'bytes differ')) verified += 1;
  } catch (error) {
    expect(`download ${short(r.id)} (${r.name})`, false, error.message);
  }
}
// A sample through the receiving page itself.
const sample = final.find((x) => x.status === 'ready' && x.size > 0);
if (sample) {
  const link = (await h.ferrow(['link', short(sample.id)])).stdout.trim();
  try {
    await h.expectReceived(link, sample.path, `browser sample ${short(sample.id)}`);
  } catch (error) {
    expect('browser sample', false, error.message);
  }
}

serviceRss.push(['end, after the downloads', serviceMemory()]);
const mib = (kb) => (kb / 1024).toFixed(1);
const max = (list) => (list.length ? mib(Math.max(...list)) : '-');
const runs = (kind) => `${kind} files: first 10 max ${max(ferrowRss[kind].slice(0, 10))} MiB, `
  + `last 10 max ${max(ferrowRss[kind].slice(-10))} MiB (${ferrowRss[kind].length} sends)`;
console.log(`
operations    ${counts.sends} sends (${counts.pausedByCtrlC} paused by Ctrl-C, ${counts.stoppedBeforeCreated} stopped by it before the transfer was created), ${counts.resumes} resumes, ${counts.revokes} revokes, ${counts.removals} removals
records       ${JSON.stringify(byStatus)}
links checked ${verified} of ${final.filter((x) => x.status === 'ready').length} ready links downloaded identical${sample ? ', one also through the browser' : ''}
service RSS   idle ${mib(memoryAtStart.rssKb)} MiB; ${serviceRss.map(([when, m]) => `${when}: ${mib(m.rssKb)} MiB (peak ${mib(m.peakKb)})`).join('; ')}
ferrow peak   ${runs('small')}
              ${runs('medium')}
time          ${((Date.now() - started) / 1000).toFixed(0)} s, seed ${SEED}
failures      ${failures.length}${failures.map((f) => `\n  - ${f}`).join('')}`);
await h.close();
process.exitCode = failures.length ? 1 : 0;
