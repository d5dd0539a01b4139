// Receives the parts of a file and hands them, opened and in order, to a sink, while the
// file's SHA-256 is computed alongside. The work is spread so that no stage waits on another
// more than it must:
//   page thread   fetches a few parts at a time; a broken connection continues from the
//                 last byte received; keeps the order; passes buffers on without copying
//   open workers  open sealed parts (as many as the computer has cores to spare)
//   hash worker   hashes the opened parts strictly in file order, then returns each buffer
//                 to the page, which hands it to the sink without awaiting the write
// At most BUFFERS parts are held at once, in buffers used again once the sink has let go of
// them (left to the collector they pile up faster than it frees them), so memory stays the
// same for any file size.

import { CHUNK_SIZE, TAG_SIZE } from './part_format.mjs';
import { ReceiveError } from './receive_error.mjs';

const FETCHES = 4;
// Parts held at once, in every stage together: enough that a stage that stalls for a moment
// leaves the others work, few enough to keep memory flat.
const BUFFERS = 12;
const RETRIES = 5;
const SCRATCH_SIZE = 1 << 20;

// A promise with its settling functions; a rejection nobody waits for is not reported.
function deferred() {
  const d = {};
  d.promise = new Promise((resolve, reject) => { d.resolve = resolve; d.reject = reject; });
  d.promise.catch(() => {});
  return d;
}

const workerUrl = (file) => new URL(`../assets/${file}`, location.href);

// Answers a worker's replies in the order its requests went out, or by part index.
class WorkerLink {
  constructor(file, onReply) {
    this.worker = new Worker(workerUrl(file), { type: 'module' });
    this.waiting = new Map();
    this.worker.onmessage = ({ data }) => onReply(this, data);
    this.worker.onerror = (event) => this.failAll(new Error(`${file}: ${event.message || 'failed to start'}`));
  }

  failAll(error) {
    for (const { reject } of this.waiting.values()) reject(error);
    this.waiting.clear();
  }

  ask(key, message, transfer) {
    return new Promise((resolve, reject) => {
      this.waiting.set(key, { resolve, reject });
      this.worker.postMessage(message, transfer);
    });
  }

  answer(key, settle) {
    const entry = this.waiting.get(key);
    this.waiting.delete(key);
    if (entry) settle(entry);
  }
}

// The sentence for a refused manifest or part.
export async function refusal(response, messages) {
  let code = '';
  try { code = (await response.json()).error; } catch { /* not JSON */ }
  if (code === 'revoked') return messages.revoked;
  if (code === 'expired') return messages.expired;
  if (code === 'not_ready') return messages.notReady;
  if (code === 'downloads_used') return messages.downloadsUsed;
  if (code === 'grant_expired') return messages.grantExpired;
  if (code === 'grant_required') return messages.grantRequired;
  if (response.status === 404) return messages.notFound;
  return `The server refused the download (HTTP ${response.status}).`;
}

export class PartPipeline {
  // transfer: { id, transferId, dataKey, count, totalSize, fileUrl, grant }, where grant is
  // the DownloadGrant this download goes with, if any; messages: the page's sentences.
  constructor(transfer, messages) {
    this.t = transfer;
    this.messages = messages;
    this.fetched = 0;  // sealed bytes received, for the progress line
    this.spare = [];   // part buffers the sink has let go of
    this.scratch = []; // buffers for reading bodies into
  }

  takeBuffer() {
    return this.spare.pop() ?? new ArrayBuffer(this.plainSize(0) + TAG_SIZE);
  }

  plainSize(i) {
    return Math.min(CHUNK_SIZE, this.t.totalSize - i * CHUNK_SIZE);
  }

  // Sealed part i in a buffer of its own; a broken connection continues from the last byte.
  async fetchPart(i, signal) {
    const expected = this.plainSize(i) + TAG_SIZE;
    const bytes = new Uint8Array(this.takeBuffer(), 0, expected);
    let have = 0;
    let renewed = false;
    for (let attempt = 1; ; attempt += 1) {
      try {
        const response = await this.requestPart(i, have, expected, signal);
        if (this.t.fileUrl && response.status === 403) {  // the bucket's URL ran out: ask for a new one
          await this.renewFileUrl(signal);
          throw new Error('file URL expired');
        }
        if (response.status === 403) {
          // The download's grant lapsed (a save that stood still for an hour): renewed once.
          const sentence = await refusal(response, this.messages);
          if (!this.t.grant || renewed) throw new ReceiveError(sentence);
          renewed = true;
          await this.t.grant.renew(signal);
          throw new Error('grant renewed');
        }
        if ([404, 409, 410].includes(response.status)) throw new ReceiveError(await refusal(response, this.messages));
        if (this.t.fileUrl && response.status !== 206) throw new Error(`HTTP ${response.status} for a range`);
        if (response.status === 200 && have > 0) {  // the range was ignored: start the part over
          this.fetched -= have;
          have = 0;
        } else if (!(response.status === 200 || response.status === 206)) {
          throw new Error(`HTTP ${response.status}`);
        }
        await this.readBody(response.body, (value) => {
          if (have + value.length > expected) throw new ReceiveError(this.messages.damaged(i + 1));
          bytes.set(value, have);
          have += value.length;
          this.fetched += value.length;
        });
        if (have !== expected) throw new Error('part ended early');
        return bytes;
      } catch (error) {
        if (error instanceof ReceiveError || signal.aborted) throw error;
        if (attempt >= RETRIES) throw new ReceiveError(this.messages.network);
        await new Promise((resolve) => setTimeout(resolve, 400 * 2 ** (attempt - 1)));
      }
    }
  }

  // Passes each piece of a body to `take`. Where the browser can, pieces are read into a
  // scratch buffer used again and again: a fresh buffer for every piece (the default reader)
  // costs this thread nearly three times the CPU. Not straight into the part, because a
  // connection that breaks takes the buffer of the read in flight with it, and the bytes
  // before it must stay for the request that continues the part.
  async readBody(body, take) {
    let reader = null;
    try {
      reader = body.getReader({ mode: 'byob' });
    } catch {  // not a byte stream here
      reader = body.getReader();
      for (let r; !(r = await reader.read()).done;) take(r.value);
      return;
    }
    let scratch = this.scratch.pop() ?? new ArrayBuffer(SCRATCH_SIZE);
    for (;;) {
      const { done, value } = await reader.read(new Uint8Array(scratch));
      if (value) scratch = value.buffer;
      if (done) break;
      take(value);
    }
    this.scratch.push(scratch);
  }

  // Part i from the service, or from the bucket holding the sealed file as one object, where
  // part i starts at i * (CHUNK_SIZE + TAG_SIZE); in both from byte `have` of the part.
  requestPart(i, have, expected, signal) {
    if (!this.t.fileUrl) {
      const headers = { ...this.t.grant?.headers, ...(have > 0 ? { Range: `bytes=${have}-` } : {}) };
      return fetch(`${this.t.id}/parts/${i + 1}`, { headers, cache: 'no-store', signal });
    }
    const start = i * (CHUNK_SIZE + TAG_SIZE);
    const headers = { Range: `bytes=${start + have}-${start + expected - 1}` };
    return fetch(this.t.fileUrl, { headers, cache: 'no-store', credentials: 'omit', signal });
  }

  async renewFileUrl(signal) {
    if (this.t.grant) {  // a limited transfer's file address comes with its grant only
      await this.t.grant.renew(signal);
      this.t.fileUrl = this.t.grant.fileUrl ?? this.t.fileUrl;
      return;
    }
    const response = await fetch(`${this.t.id}/manifest`, { cache: 'no-store', signal });
    if (!response.ok) throw new ReceiveError(await refusal(response, this.messages));
    this.t.fileUrl = (await response.json()).fileUrl ?? null;
  }

  // The workers take a moment to load libsodium, so they are started with the page and kept
  // for the next save; a save that fails leaves them in an unknown state and ends them.
  static workers(messages) {
    PartPipeline.pool ??= (() => {
      const spare = Math.max(1, Math.min(3, (navigator.hardwareConcurrency || 2) - 1));
      const openers = Array.from({ length: spare }, () => new WorkerLink('open_worker.mjs', (link, data) =>
        link.answer(data.index, ({ resolve, reject }) => {
          if (data.damaged) reject(new ReceiveError(messages.damaged(data.index + 1)));
          else if (data.failed) reject(new Error(data.failed));
          else resolve(data);
        })));
      const hasher = new WorkerLink('hash_worker.mjs', (link, data) => {
        if (data.type === 'failed') return link.failAll(new Error(data.message));
        link.answer(data.type === 'digest' ? 'digest' : data.index, ({ resolve }) => resolve(data));
      });
      return { openers, hasher };
    })();
    return PartPipeline.pool;
  }

  static endWorkers() {
    const pool = PartPipeline.pool;
    PartPipeline.pool = null;
    for (const link of [...(pool?.openers || []), pool?.hasher]) link?.worker.terminate();
  }

  startWorkers() {
    ({ openers: this.openers, hasher: this.hasher } = PartPipeline.workers(this.messages));
    for (const link of this.openers) {
      link.worker.postMessage({ type: 'shape', transferId: this.t.transferId, dataKey: this.t.dataKey,
        count: this.t.count, totalSize: this.t.totalSize });
    }
    this.hasher.worker.postMessage({ type: 'start' });
  }

  open(i, sealed) {
    const link = this.openers[i % this.openers.length];
    return link.ask(i, { index: i, buffer: sealed.buffer, length: sealed.length }, [sealed.buffer]);
  }

  hash(part) {
    return this.hasher.ask(part.index, { index: part.index, buffer: part.buffer, length: part.length }, [part.buffer]);
  }

  // Feeds every part to sink.write in order; yields the file's SHA-256 in hex. The sink is
  // asked for (openSink()) only once the first part has opened, so a wrong key, a damaged
  // first part or a revoked link never start a download; it is left for the caller to
  // finish or abort. The first part is fetched alone, before any other: it is what starts
  // the download, so on a slow connection it must not share the line with three more.
  // Three loops run side by side, tied together only by the buffers: fetching (and opening)
  // takes a free one, hashing follows in file order as each part opens, and writing follows
  // the hash. A sink that stalls for a moment holds up neither the hash nor the fetches
  // until every buffer waits for it.
  async run(openSink) {
    const count = this.t.count;
    const stop = new AbortController();
    const opened = Array.from({ length: count }, deferred);
    const hashed = Array.from({ length: count }, deferred);
    const waiting = [];  // loops waiting for a buffer or a fetch to end
    const wakeAll = () => { for (const resolve of waiting.splice(0)) resolve(); };
    const until = async (ready) => { while (!ready()) await new Promise((resolve) => waiting.push(resolve)); };
    let failure = null;
    const fail = (error) => {
      if (failure) return;
      failure = error;
      stop.abort();
      for (const d of [...opened, ...hashed]) d.reject(error);
      wakeAll();
    };
    let held = 0;  // buffers taken and not yet let go by the sink
    let fetching = 0;
    this.startWorkers();

    const fetchAll = async () => {
      for (let i = 0; i < count; i += 1) {
        if (i === 1) await opened[0].promise;
        await until(() => failure || (held < BUFFERS && fetching < FETCHES));
        if (failure) return;
        held += 1;
        fetching += 1;
        this.fetchPart(i, stop.signal)
          .finally(() => { fetching -= 1; wakeAll(); })
          .then((sealed) => this.open(i, sealed))
          .then(opened[i].resolve, fail);
      }
    };
    // The hash worker's replies come back in the order the parts went in: file order.
    const hashAll = async () => {
      for (let i = 0; i < count; i += 1) {
        const part = await opened[i].promise;
        this.hash(part).then(hashed[i].resolve, fail);
      }
    };
    try {
      fetchAll().catch(fail);
      hashAll().catch(fail);
      let sink = null;
      for (let i = 0; i < count; i += 1) {
        const part = await hashed[i].promise;
        sink ??= await openSink();
        await sink.write(new Uint8Array(part.buffer, 0, part.length), (buffer = part.buffer) => {
          this.spare.push(buffer);
          held -= 1;
          wakeAll();
        });
      }
      return (await this.hasher.ask('digest', { type: 'final' })).hex;
    } catch (error) {
      fail(error);
      PartPipeline.endWorkers();
      throw failure;
    } finally {
      stop.abort();
    }
  }
}
