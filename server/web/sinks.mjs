// Where the opened file goes. Each sink takes the parts in order through write(bytes,
// release), which returns as soon as the sink can take more (writes are not awaited one by
// one) and calls release(buffer) once it no longer reads the bytes, handing back their
// buffer (moved elsewhere and back, or, with no argument, bytes.buffer itself); then
// finish() resolves once the sink has the whole file, and abort() drops what it was given.
// Which one a browser gets is found by testing for what it can do, never by its name:
//   pickedFile       a file the user chose (File System Access); the browser commits it on
//                    close, and an aborted file keeps nothing of this save. Any size.
//   privateCopy      a file in the origin's private storage, written at the connection's
//                    pace and handed to the downloads as a local file once whole and checked,
//                    which the browser then saves at disk speed. Up to the storage's room.
//                    Refused or aborted, it is removed at once; handed over, when the page is
//                    left (and by the next receiving page, if this one crashed first).
//   streamedDownload the browser's downloads, fed by save_worker.js (needs service workers);
//                    any size, memory stays flat. finish() resolves once the browser has read
//                    the last byte; an abort fails the download, but a browser may keep what
//                    it had received as an incomplete file.
//   blobDownload     a download assembled in memory, where nothing can stream: up to
//                    BLOB_LIMIT, and the browser gives no word on whether it saved it

import { ReceiveError } from './receive_error.mjs';

export const BLOB_LIMIT = 400 * 1024 * 1024;

export const saveMessages = {
  writeFailed: (e) => `The file could not be written (${e?.message || e?.name || e}). Nothing was kept. ` +
    'Free some space or choose another place, then press Download again.',
  stopped: 'The browser stopped saving the file (the download was cancelled or failed), so it is not complete. ' +
    'Press Download again to start over.',
  workerLost: 'The browser stopped the part of this page that saves the file into your downloads, so it is not ' +
    'complete. Press Download again to start over.',
  noStream: 'The browser did not start the download. Allow downloads from this site, then press Download again.',
};

// Parts written into a file's writable stream, a few writes queued at a time.
function fileWriter(writable) {
  const pending = [];
  let failure = null;
  const check = () => { if (failure) throw failure; };
  return {
    async write(bytes, release) {
      check();
      pending.push(writable.write(bytes)
        .catch((error) => { failure ??= new ReceiveError(saveMessages.writeFailed(error)); }).finally(release));
      // Five writes queued keep the browser's writer busy (with two, it waited on the page
      // for a tenth of the time); their parts come from the page's fixed set of buffers.
      if (pending.length > 4) await pending.shift();
      check();
    },
    async finish() {
      await Promise.all(pending);
      check();
      try {
        await writable.close();
      } catch (error) {
        throw new ReceiveError(saveMessages.writeFailed(error));
      }
    },
    abort: () => writable.abort().catch(() => {}),
  };
}

export async function pickedFile(handle) {
  let writable;
  try {
    writable = await handle.createWritable();
  } catch (error) {
    throw new ReceiveError(saveMessages.writeFailed(error));
  }
  return { kind: 'file', ...fileWriter(writable) };
}

// The save dialog creates the chosen file (empty, an existing one truncated) as it closes,
// before the page has checked anything, and a failed save commits nothing to it: it is
// removed again where the browser lets a page remove a file. Yields whether it is gone.
export async function removePicked(handle) {
  if (typeof handle?.remove !== 'function') return false;
  try {
    await handle.remove();
    return true;
  } catch {
    return false;
  }
}

// The private storage's folder for copies; nothing else of this origin is kept in it. Each
// copy is named by a token, and its page holds the lock of that name for as long as it
// needs the copy, so a copy whose lock is free belongs to no open page.
const COPIES = 'received';
const copyLock = (token) => `kavro-copy-${token}`;

// Room for a copy in the origin's private storage, in bytes; null where the browser offers
// no such storage with writable files (older browsers, private windows).
export async function privateRoom() {
  if (typeof navigator.storage?.getDirectory !== 'function' || typeof navigator.storage.estimate !== 'function' ||
      typeof globalThis.FileSystemFileHandle?.prototype?.createWritable !== 'function' || !navigator.locks) return null;
  try {
    await navigator.storage.getDirectory();
    const { quota = 0, usage = 0 } = await navigator.storage.estimate();
    return quota - usage;
  } catch {
    return null;
  }
}

// Removes the copies no open page holds: what a page that crashed, or closed before its
// copy was removed, left in this browser.
export async function sweepCopies() {
  if (typeof navigator.storage?.getDirectory !== 'function' || !navigator.locks) return;
  let dir;
  try {
    dir = await (await navigator.storage.getDirectory()).getDirectoryHandle(COPIES);
  } catch {
    return;  // none made yet
  }
  const names = [];
  for await (const name of dir.keys()) names.push(name);
  for (const name of names) {
    await navigator.locks.request(copyLock(name), { ifAvailable: true }, async (lock) => {
      if (lock) await dir.removeEntry(name).catch(() => {});
    });
  }
}

// Holds a lock until the returned function is called.
async function hold(name) {
  let release;
  await new Promise((granted) => navigator.locks.request(name, () => {
    granted();
    return new Promise((resolve) => { release = resolve; });
  }));
  return release;
}

let lastCopy = null;

export async function privateCopy(name) {
  lastCopy?.();  // the copy handed over by the save before on this page
  lastCopy = null;
  const token = randomToken();
  const unlock = await hold(copyLock(token));
  let dir = null;
  let handle;
  let url = null;
  let handed = false;
  const remove = async () => {
    if (url) URL.revokeObjectURL(url);
    await dir?.removeEntry(token).catch(() => {});
    unlock();
  };
  let writer;
  try {
    dir = await (await navigator.storage.getDirectory()).getDirectoryHandle(COPIES, { create: true });
    handle = await dir.getFileHandle(token, { create: true });
    writer = fileWriter(await handle.createWritable());
  } catch (error) {
    await remove();
    throw new ReceiveError(saveMessages.writeFailed(error));
  }
  return {
    kind: 'copy',
    write: writer.write,
    async finish() {
      await writer.finish();
      // The file read back is backed by the copy on disk, not held in memory. The download
      // reads it after this returns, for as long as it takes: the copy goes when the page
      // is left or the next save begins.
      url = URL.createObjectURL(new Blob([await handle.getFile()], { type: 'application/octet-stream' }));
      clickDownload(url, name);
      handed = true;
      lastCopy = () => { removeEventListener('pagehide', lastCopy); remove(); };
      addEventListener('pagehide', lastCopy);
    },
    async abort() {
      if (handed) return;  // the download reads the copy: it goes with the page
      await writer.abort();
      await remove();
    },
  };
}

function randomToken() {
  const bytes = crypto.getRandomValues(new Uint8Array(16));
  return btoa(String.fromCharCode(...bytes)).replace(/\+/g, '-').replace(/\//g, '_').slice(0, 22);
}

const SAVE_SCOPE = new URL('../assets/save/', location.href);
let saverRegistration = null;

// Registers the saving worker early, so it is running when the button is pressed. Resolves
// to the active worker, or null where none can run (no service workers, an insecure page).
export function saver() {
  saverRegistration ??= (async () => {
    if (!('serviceWorker' in navigator) || typeof TransformStream !== 'function') return null;
    try {
      const registration = await navigator.serviceWorker.register(new URL('../assets/save_worker.js', location.href),
        { scope: SAVE_SCOPE.pathname });
      const worker = registration.active ?? registration.waiting ?? registration.installing;
      if (worker.state !== 'activated') {
        await new Promise((resolve, reject) => worker.addEventListener('statechange', () => {
          if (worker.state === 'activated') resolve();
          if (worker.state === 'redundant') reject(new Error('the saving worker stopped'));
        }));
      }
      return registration.active;
    } catch {
      return null;
    }
  })();
  return saverRegistration;
}

// Parts sent to the saving worker and not yet taken into its download: enough to keep the
// browser's download busy while the next part is opened, few enough to keep memory flat.
const IN_FLIGHT = 3;
let lastFrame = null;

export async function streamedDownload(worker, name, size) {
  if (!worker) return null;
  const token = randomToken();
  const channel = new MessageChannel();
  const port = channel.port1;
  let ready, started, saved, stopped;
  let inFlight = 0;
  const releases = [];  // for the parts' buffers, which come back in the order they went
  const waiting = [];  // writes waiting for the worker to take a part (the pipeline overlaps them)
  const wake = () => { for (const resolve of waiting.splice(0)) resolve(); };
  const whenReady = new Promise((resolve) => { ready = resolve; });
  const whenStarted = new Promise((resolve) => { started = resolve; });
  const whenSaved = new Promise((resolve, reject) => { saved = resolve; stopped = reject; });
  whenSaved.catch(() => {});
  let failure = null;
  port.onmessage = ({ data }) => {
    if (data.type === 'took') { inFlight -= 1; wake(); }
    if (data.type === 'alive') unanswered = 0;
    if (data.type === 'back') releases.shift()?.(data.buffer);
    if (data.type === 'ready') ready(true);
    if (data.type === 'started') started(true);
    if (data.type === 'saved') saved();
    if (data.type === 'stopped') {
      failure ??= new ReceiveError(saveMessages.stopped);
      stopped(failure);
      wake();
    }
  };
  // Held while this page sends the file: the browser lets go of it when the page closes or
  // crashes, which tells the worker to fail the download rather than leave it waiting.
  const lock = `kavro-save-${token}`;
  let unlock = () => {};
  if (navigator.locks) {
    await new Promise((granted) => navigator.locks.request(lock, () => {
      granted();
      return new Promise((resolve) => { unlock = resolve; });
    }));
  }
  worker.postMessage({ type: 'save', token, name, size, lock, port: channel.port2 }, [channel.port2]);
  const timeout = new Promise((resolve) => setTimeout(() => resolve(false), 10_000));
  const notStarted = () => {
    port.postMessage({ type: 'abort' });
    port.close();
    unlock();
    return new ReceiveError(saveMessages.noStream);
  };
  // A worker stopped while idle is started again by the message, and may then see the
  // download's request before it: the address is opened only once the worker holds the save.
  if (!await Promise.race([whenReady, timeout])) throw notStarted();

  // A download started by a link's download attribute bypasses service workers; a
  // navigation inside their scope reaches them, and an attachment does not replace the frame.
  // The frame that carries a download stays until the next save: a browser that turns a
  // response into a download only once its first bytes arrive, or after the body has
  // ended, cancels it with its frame, and the page cannot see when that has happened.
  lastFrame?.remove();
  const frame = lastFrame = document.createElement('iframe');
  frame.hidden = true;
  frame.src = new URL(`${token}/${encodeURIComponent(name)}`, SAVE_SCOPE).href;
  document.body.append(frame);
  if (!await Promise.race([whenStarted, timeout])) {
    frame.remove();
    throw notStarted();
  }

  // A service worker with no events is stopped after a while; a long save sends it some.
  // A worker that no longer answers for this save (the browser stopped it, or it crashed)
  // can never finish the download: after six unanswered the save fails rather than wait
  // for ever. Counted in messages, not time, so a page whose timers the browser slows in a
  // background tab is judged the same, and with room for a computer that is very busy.
  let unanswered = 0;
  const keep = setInterval(() => {
    if (++unanswered > 6) {
      failure ??= new ReceiveError(saveMessages.workerLost);
      stopped(failure);
      wake();
      return;
    }
    worker.postMessage({ type: 'keep', token });
  }, 10_000);
  const done = () => { clearInterval(keep); port.close(); unlock(); };
  return {
    kind: 'download',
    async write(bytes, release) {
      if (failure) throw failure;
      // The part's buffer moves to the worker and comes back once the download has read it:
      // no copy, and no fresh buffer per part for the collector to catch up with.
      releases.push(release);
      inFlight += 1;
      port.postMessage({ type: 'chunk', bytes }, [bytes.buffer]);
      while (inFlight >= IN_FLIGHT && !failure) await new Promise((resolve) => waiting.push(resolve));
      if (failure) throw failure;
    },
    async finish() {
      try {
        port.postMessage({ type: 'end' });
        await whenSaved;
      } finally {
        done();
      }
    },
    async abort() {
      port.postMessage({ type: 'abort' });
      done();
    },
  };
}

// A download of a local address (a blob URL) under the file's name.
function clickDownload(url, name) {
  const link = document.createElement('a');
  link.href = url;
  link.download = name;
  document.body.append(link);
  link.click();
  link.remove();
}

export function blobDownload(name) {
  let parts = [];
  return {
    kind: 'blob',
    async write(bytes, release) {
      parts.push(new Blob([bytes]));  // a copy
      release();
    },
    async finish() {
      // Never the sender's type: a blob URL of text/html would be a page on this origin.
      const url = URL.createObjectURL(new Blob(parts, { type: 'application/octet-stream' }));
      parts = [];
      clickDownload(url, name);
      setTimeout(() => URL.revokeObjectURL(url), 60_000);
    },
    async abort() { parts = []; },
  };
}
