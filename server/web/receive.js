// Opens a KAVROFerrow link in the browser: reads the key from the fragment (#k=...), opens
// the sealed description of the file, then fetches, opens and writes out every sealed part
// in order while hashing the plaintext, and offers the file only when its SHA-256 matches.
// The fragment is never sent anywhere; all opening happens on this page.

import sodium from './libsodium-wrappers.mjs';

const CHUNK_SIZE = 8388608;
const TAG_SIZE = 16;
const RETRIES = 5;
const encoder = new TextEncoder();
const CHUNK_PREFIX = encoder.encode('kavroferrow/v1/chunk');
const META_PREFIX = encoder.encode('kavroferrow/v1/meta');
const DATA_INFO = encoder.encode('kavroferrow/v1/data');
const META_INFO = encoder.encode('kavroferrow/v1/meta');

export const messages = {
  noKey: 'This link has no key. Ask the sender for the complete link: the part after "#k=" is missing.',
  badKey: 'The key in this link is damaged or incomplete. Ask the sender for the complete link.',
  wrongKey: 'The key in this link does not open this file. Check that you copied the whole link, including everything after "#k=".',
  notFound: 'No file was found for this link. Check that you copied it completely.',
  revoked: 'The sender revoked this link. The file has been deleted from the server.',
  expired: 'This link has expired. The file has been deleted from the server.',
  notReady: 'The sender has not finished uploading this file yet. Try again in a moment.',
  mismatch: 'The downloaded file does not match what the sender sent (SHA-256 mismatch). It was not saved.',
  network: 'The download broke off and could not be continued. Check your connection and try again.',
  noScript: 'This page could not load its decryption library.',
  altered: 'The description of this file does not fit the stored file: the transfer was changed on the server.',
  damaged: (n) => `Part ${n} of the file does not open: it was changed on the server or the link is wrong.`,
};

// A failure with a sentence for the person at the browser.
class ReceiveError extends Error {}

const $ = (id) => document.getElementById(id);

function setState(state, text) {
  document.body.dataset.state = state;
  $('status').textContent = text;
}

function formatBytes(n) {
  if (n < 1024) return `${n} B`;
  const units = ['KB', 'MB', 'GB', 'TB'];
  let v = n / 1024;
  let i = 0;
  while (v >= 1024 && i < 3) { v /= 1024; i += 1; }
  return `${v.toFixed(v < 10 ? 2 : v < 100 ? 1 : 0)} ${units[i]}`;
}

function concat(...arrays) {
  const out = new Uint8Array(arrays.reduce((n, a) => n + a.length, 0));
  let offset = 0;
  for (const a of arrays) { out.set(a, offset); offset += a.length; }
  return out;
}

function be64(value) {
  const out = new Uint8Array(8);
  new DataView(out.buffer).setBigUint64(0, BigInt.asUintN(64, BigInt(value)));
  return out;
}

function hmac(key, ...messageParts) {
  const state = sodium.crypto_auth_hmacsha256_init(key);
  for (const part of messageParts) sodium.crypto_auth_hmacsha256_update(state, part);
  return sodium.crypto_auth_hmacsha256_final(state);
}

// HKDF-SHA256 (RFC 5869) with a 32-byte output: one extract, one expand block.
function hkdf32(ikm, salt, info) {
  return hmac(hmac(salt, ikm), info, Uint8Array.of(1));
}

function fromB64u(text) {
  return sodium.from_base64(text, sodium.base64_variants.URLSAFE_NO_PADDING);
}

// Everything after "/t/" up to the next slash.
function transferIdFromPath() {
  const match = /\/t\/([A-Za-z0-9_-]{22})\/?$/.exec(location.pathname);
  if (!match) throw new ReceiveError(messages.notFound);
  return match[1];
}

function keyFromFragment() {
  const params = new URLSearchParams(location.hash.slice(1));
  const text = params.get('k');
  if (!text) throw new ReceiveError(messages.noKey);
  let key;
  try { key = fromB64u(text); } catch { throw new ReceiveError(messages.badKey); }
  if (key.length !== 32) throw new ReceiveError(messages.badKey);
  return key;
}

async function refusal(response) {
  let code = '';
  try { code = (await response.json()).error; } catch { /* not JSON */ }
  if (code === 'revoked') return messages.revoked;
  if (code === 'expired') return messages.expired;
  if (code === 'not_ready') return messages.notReady;
  if (response.status === 404) return messages.notFound;
  return `The server refused the download (HTTP ${response.status}).`;
}

async function fetchManifest(id) {
  let response;
  try {
    response = await fetch(`${id}/manifest`, { cache: 'no-store' });
  } catch {
    throw new ReceiveError(messages.network);
  }
  if (!response.ok) throw new ReceiveError(await refusal(response));
  const m = await response.json();
  const wholeNumber = (v) => Number.isSafeInteger(v) && v >= 0;
  if (m.v !== 1 || m.id !== id || m.chunkSize !== CHUNK_SIZE || !wholeNumber(m.chunkCount) ||
      m.chunkCount < 1 || !wholeNumber(m.cipherSize) || typeof m.meta !== 'string') {
    throw new ReceiveError('This transfer was stored in a form this page does not read.');
  }
  return m;
}

class Transfer {
  constructor(id, key, manifest) {
    this.id = id;
    this.transferId = fromB64u(id);
    this.dataKey = hkdf32(key, this.transferId, DATA_INFO);
    this.metaKey = hkdf32(key, this.transferId, META_INFO);
    this.count = manifest.chunkCount;
    this.totalSize = manifest.cipherSize - TAG_SIZE * manifest.chunkCount;
    this.cipherSize = manifest.cipherSize;
    this.meta = this.openMeta(fromB64u(manifest.meta));
    if (this.meta.size !== this.totalSize) throw new ReceiveError(messages.altered);
  }

  nonce(counter) {
    return concat(this.transferId, counter === -1 ? new Uint8Array(8).fill(0xff) : be64(counter));
  }

  openMeta(sealed) {
    let plain;
    try {
      plain = sodium.crypto_aead_xchacha20poly1305_ietf_decrypt(
        null, sealed, concat(META_PREFIX, this.transferId), this.nonce(-1), this.metaKey);
    } catch {
      throw new ReceiveError(messages.wrongKey);
    }
    const meta = JSON.parse(new TextDecoder().decode(plain));
    if (typeof meta.name !== 'string' || !Number.isSafeInteger(meta.size) || typeof meta.sha256 !== 'string') {
      throw new ReceiveError('This transfer was stored in a form this page does not read.');
    }
    return meta;
  }

  plainSize(i) {
    return Math.min(CHUNK_SIZE, this.totalSize - i * CHUNK_SIZE);
  }

  openPart(i, sealed) {
    const aad = concat(CHUNK_PREFIX, this.transferId, be64(i), be64(this.count), be64(this.totalSize));
    try {
      return sodium.crypto_aead_xchacha20poly1305_ietf_decrypt(null, sealed, aad, this.nonce(i), this.dataKey);
    } catch {
      throw new ReceiveError(messages.damaged(i + 1));
    }
  }

  // Sealed part i; a broken connection continues from the last byte received.
  async fetchPart(i, onProgress) {
    const expected = this.plainSize(i) + TAG_SIZE;
    let chunks = [];
    let have = 0;
    for (let attempt = 1; ; attempt += 1) {
      try {
        const headers = have > 0 ? { Range: `bytes=${have}-` } : {};
        const response = await fetch(`${this.id}/parts/${i + 1}`, { headers, cache: 'no-store' });
        if ([404, 409, 410].includes(response.status)) throw new ReceiveError(await refusal(response));
        if (response.status === 200 && have > 0) { chunks = []; have = 0; }  // the range was ignored
        else if (!(response.status === 200 || response.status === 206)) throw new Error(`HTTP ${response.status}`);
        const reader = response.body.getReader();
        for (;;) {
          const { done, value } = await reader.read();
          if (done) break;
          chunks.push(value);
          have += value.length;
          onProgress(have);
        }
        if (have !== expected) throw new Error('part ended early');
        return concat(...chunks);
      } catch (error) {
        if (error instanceof ReceiveError) throw error;
        if (attempt >= RETRIES) throw new ReceiveError(messages.network);
        await new Promise((resolve) => setTimeout(resolve, 400 * 2 ** (attempt - 1)));
      }
    }
  }
}

// The sender chooses the name, so it may carry right-to-left overrides and invisible
// characters that make "invoice\u202Efdp.exe" read as "invoiceexe.pdf". On screen they are
// spelled out; in the saved file's name they are left out.
const hiddenCharacters = /[\p{Cf}\p{Cc}\p{Zl}\p{Zp}]/gu;
const codePoint = (c) => `[U+${c.codePointAt(0).toString(16).toUpperCase().padStart(4, '0')}]`;
export const shownName = (name) => name.replace(hiddenCharacters, codePoint);
export const savedName = (name) => name.replace(hiddenCharacters, '') || 'download';

// Where the plaintext goes: straight to a file the user picked where the browser can write
// one (memory stays flat), otherwise into a download assembled from the parts.
async function openSink(name) {
  if (typeof window.showSaveFilePicker === 'function') {
    const handle = await window.showSaveFilePicker({ suggestedName: name });
    const writable = await handle.createWritable();
    return {
      write: (bytes) => writable.write(bytes),
      finish: () => writable.close(),
      abort: () => writable.abort(),  // nothing of the file is kept
    };
  }
  let parts = [];
  return {
    write: async (bytes) => { parts.push(new Blob([bytes])); },
    finish: async () => {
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
    abort: async () => { parts = []; },
  };
}

async function download(transfer) {
  const { meta } = transfer;
  let sink;
  try {
    sink = await openSink(savedName(meta.name));
  } catch (error) {
    if (error && error.name === 'AbortError') return;  // the user closed the save dialog
    throw error;
  }
  $('download').disabled = true;
  $('progress').hidden = false;
  setState('downloading', 'Downloading and decrypting…');
  const hash = sodium.crypto_hash_sha256_init();
  const started = performance.now();
  let before = 0;
  const progress = (have) => {
    const done = before + have;
    const fraction = transfer.cipherSize === 0 ? 1 : done / transfer.cipherSize;
    $('fill').style.width = `${(fraction * 100).toFixed(1)}%`;
    const seconds = (performance.now() - started) / 1000;
    const rate = seconds > 0.2 ? ` · ${formatBytes(Math.round(done / seconds))}/s` : '';
    $('progress-text').textContent = `${formatBytes(done)} of ${formatBytes(transfer.cipherSize)}${rate}`;
  };
  try {
    for (let i = 0; i < transfer.count; i += 1) {
      const sealed = await transfer.fetchPart(i, progress);
      const plain = transfer.openPart(i, sealed);
      sodium.crypto_hash_sha256_update(hash, plain);
      await sink.write(plain);
      before += sealed.length;
    }
    const digest = sodium.to_hex(sodium.crypto_hash_sha256_final(hash));
    if (digest !== meta.sha256.toLowerCase()) throw new ReceiveError(messages.mismatch);
    await sink.finish();
    progress(0);
    setState('done', `Done. The file's SHA-256 matches what the sender sent.`);
    $('digest').hidden = false;
    $('digest').textContent = `SHA-256 ${digest}`;
  } catch (error) {
    await sink.abort().catch(() => {});
    $('download').disabled = false;
    throw error;
  }
}

async function main() {
  const id = transferIdFromPath();
  try {
    await sodium.ready;
  } catch {
    throw new ReceiveError(messages.noScript);
  }
  const key = keyFromFragment();
  const transfer = new Transfer(id, key, await fetchManifest(id));
  $('name').textContent = shownName(transfer.meta.name);
  $('details').textContent = `${formatBytes(transfer.meta.size)} · ${transfer.count} part${transfer.count === 1 ? '' : 's'}`;
  // A title is plain text: first-strong isolate and pop keep the name's direction inside it.
  document.title = `\u2068${shownName(transfer.meta.name)}\u2069 · KAVROFerrow`;
  $('file').hidden = false;
  setState('ready', 'Ready to download.');
  $('download').addEventListener('click', () => {
    download(transfer).catch(fail);
  });
}

function fail(error) {
  const text = error instanceof ReceiveError ? error.message : `Something went wrong: ${error && error.message}`;
  setState('error', text);
}

main().catch(fail);
