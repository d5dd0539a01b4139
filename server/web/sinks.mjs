// Where the opened file goes. Each sink takes the parts in order through write(bytes,
// release), which returns as soon as the sink can take more (writes are not awaited one by
// one) and calls release() once it no longer reads the bytes; then
// finish() resolves only once the file is really saved, and abort() leaves nothing behind.
//   pickedFile       a file the user chose (File System Access); the browser commits it on close
//   streamedDownload the browser's downloads, fed by save_worker.js; any size, memory stays flat
//   blobDownload     a download assembled in memory, where nothing can stream; the browser
//                    gives no word on whether it saved it, so it is only used for small files

import { ReceiveError } from './receive_error.mjs';

export const BLOB_LIMIT = 400 * 1024 * 1024;

export const saveMessages = {
  writeFailed: (e) => `The file could not be written (${e?.message || e?.name || e}). Nothing was kept. ` +
    'Free some space or choose another place, then press Download again.',
  stopped: 'The browser stopped saving the file (the download was cancelled or failed), so it is not complete. ' +
    'Press Download again to start over.',
  noStream: 'The browser did not start the download. Allow downloads from this site, then press Download again.',
};

export async function pickedFile(handle) {
  let writable;
  try {
    writable = await handle.createWritable();
  } catch (error) {
    throw new ReceiveError(saveMessages.writeFailed(error));
  }
  const pending = [];
  let failure = null;
  const check = () => { if (failure) throw failure; };
  return {
    kind: 'file',
    async write(bytes, release) {
      check();
      pending.push(writable.write(bytes)
        .catch((error) => { failure ??= new ReceiveError(saveMessages.writeFailed(error)); }).finally(release));
      // Two writes queued keep the disk busy without holding many parts in memory.
      if (pending.length > 2) await pending.shift();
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

// Whether a stream can be handed to a worker here (transferable streams).
function canTransferStreams() {
  try {
    const { port1 } = new MessageChannel();
    const stream = new ReadableStream();
    port1.postMessage(stream, [stream]);
    port1.close();
    return true;
  } catch {
    return false;
  }
}

export async function streamedDownload(worker, name, size) {
  if (!worker || !canTransferStreams()) return null;
  const token = randomToken();
  const { readable, writable } = new TransformStream();
  const channel = new MessageChannel();
  let started, saved, stopped;
  const releases = [];  // of the chunks not yet taken by the saving worker, oldest first
  const whenStarted = new Promise((resolve) => { started = resolve; });
  const whenSaved = new Promise((resolve, reject) => { saved = resolve; stopped = reject; });
  whenSaved.catch(() => {});
  channel.port1.onmessage = ({ data }) => {
    if (data.type === 'took') releases.shift()?.();
    if (data.type === 'started') started(true);
    if (data.type === 'saved') saved();
    if (data.type === 'stopped') stopped(new ReceiveError(saveMessages.stopped));
  };
  worker.postMessage({ type: 'save', token, name, size, readable, port: channel.port2 }, [readable, channel.port2]);

  // A download started by a link's download attribute bypasses service workers; a
  // navigation inside their scope reaches them, and an attachment does not replace the frame.
  const frame = document.createElement('iframe');
  frame.hidden = true;
  frame.src = new URL(`${token}/${encodeURIComponent(name)}`, SAVE_SCOPE).href;
  document.body.append(frame);
  setTimeout(() => frame.remove(), 60_000);
  const timeout = new Promise((resolve) => setTimeout(() => resolve(false), 10_000));
  if (!await Promise.race([whenStarted, timeout])) {
    await writable.abort().catch(() => {});
    throw new ReceiveError(saveMessages.noStream);
  }

  // A service worker with no events is stopped after a while; a long save sends it some.
  const keep = setInterval(() => worker.postMessage({ type: 'keep' }), 10_000);
  const writer = writable.getWriter();
  let failure = null;
  whenSaved.catch((error) => { failure = error; });
  const done = () => { clearInterval(keep); channel.port1.close(); };
  return {
    kind: 'download',
    async write(bytes, release) {
      if (failure) throw failure;
      // The chunk is copied across only when the stream passes it on, which may be after this
      // write has resolved; the worker says when it has it.
      releases.push(release);
      writer.write(bytes).catch(() => {});
      try {
        await Promise.race([writer.ready, whenSaved]);
      } catch (error) {
        // A cancelled download errors the stream, often before the worker's word arrives.
        throw error instanceof ReceiveError ? error : new ReceiveError(saveMessages.stopped);
      }
      if (failure) throw failure;
    },
    async finish() {
      try {
        await writer.close();
        await whenSaved;
      } catch (error) {
        throw error instanceof ReceiveError ? error : new ReceiveError(saveMessages.stopped);
      } finally {
        done();
      }
    },
    async abort(reason) {
      done();
      await writer.abort(reason).catch(() => {});
    },
  };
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
      const link = document.createElement('a');
      link.href = url;
      link.download = name;
      document.body.append(link);
      link.click();
      link.remove();
      setTimeout(() => URL.revokeObjectURL(url), 60_000);
    },
    async abort() { parts = []; },
  };
}
