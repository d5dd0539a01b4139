// Opens a KAVROFerrow link in the browser: reads the key from the fragment (#k=...), asks
// for the sender's password where the transfer has one, opens the sealed description of the
// file, then (with the service's grant where it counts downloads) receives every part
// (receive_pipeline.mjs) into a file the person chose or their downloads (sinks.mjs), and
// says the file is saved only once the browser has it whole and its SHA-256 matched. The
// fragment and the password are never sent anywhere.

import sodium from './libsodium-wrappers.mjs';
import { DownloadGrant } from './download_grant.mjs';
import { ManifestError, checkManifest, openDescription } from './manifest.mjs';
import { stretchPassword } from './password.mjs';
import { TAG_SIZE } from './part_format.mjs';
import { PartPipeline, refusal } from './receive_pipeline.mjs';
import { ReceiveError } from './receive_error.mjs';
import {
  BLOB_LIMIT, blobDownload, pickedFile, privateCopy, privateRoom, removePicked, saver, streamedDownload, sweepCopies,
} from './sinks.mjs';

export const messages = {
  malformed: 'This link is incomplete: its address is cut short or changed. Ask the sender for the complete link.',
  noKey: 'This link has no key. Ask the sender for the complete link: the part after "#k=" is missing.',
  badKey: 'The key in this link is damaged or incomplete. Ask the sender for the complete link.',
  wrongKey: 'The key in this link does not open this file. Check that you copied the whole link, including everything after "#k=".',
  notFound: 'No file was found for this link. Check that you copied it completely.',
  revoked: 'The sender revoked this link. The file has been deleted from the server.',
  expired: 'This link has expired. The file has been deleted from the server.',
  notReady: 'The sender has not finished uploading this file yet. Try again in a moment.',
  mismatch: 'The downloaded file does not match what the sender sent (SHA-256 mismatch), so it was not saved.',
  network: 'The download broke off and could not be continued. Check your connection and try again.',
  noScript: 'This page could not load its decryption library.',
  unreadable: 'This transfer was stored in a form this page does not read.',
  altered: 'The description of this file does not fit the stored file: the transfer was changed on the server.',
  inMemoryOnly: `Ready to download. This browser can only save from this page by holding the whole file in memory, up to ${BLOB_LIMIT / 1024 / 1024} MB.`,
  tooLargeHere: `This browser can save files of up to ${BLOB_LIMIT / 1024 / 1024} MB from this page, and this one is larger. ` +
    'Open the link in a current Chrome, Edge, Firefox or Safari over HTTPS, outside a private window, or receive it with the ferrow command.',
  pickerRefused: (error) => `The browser would not open a save dialog (${error?.message || error?.name || error}). ` +
    'You can save the file to your downloads instead.',
  pickerClosed: 'The save dialog was closed, so nothing was saved.',
  damaged: (n) => `Part ${n} of the file does not open: it was changed on the server or the link is wrong.`,
  locked: 'The sender protected this file with a password. Enter it to open the file.',
  noPassword: 'Enter the password the sender gave you.',
  checkingPassword: 'Checking the password…',
  wrongPassword: 'The password is not right. Check it with the sender and try again.',
  passwordMemory: 'This browser could not find the memory the password check needs. Close other tabs or ' +
    'windows and try again, or receive the file with the ferrow command.',
  downloadsLeft: (n) => (n === 1 ? '1 download left' : `${n} downloads left`),
  downloadsUsed: 'This link has been downloaded as many times as its sender allowed.',
  grantExpired: 'This download\'s permission has run out. Open the link again.',
  grantRequired: 'This link allows a limited number of downloads; open it again to start one.',
  pickedKept: (name) => `The save dialog created ${name} where you chose to save it, and this browser does not let ` +
    'the page remove it: it holds nothing of this file, so delete it.',
  partialKept: (name) => `Your browser may keep an incomplete file from this download, named ${name} or a name ` +
    'like it ending in .part: it is not the file that was sent, so delete it.',
};

const $ = (id) => document.getElementById(id);

function setState(state, text) {
  document.body.dataset.state = state;
  $('status').textContent = text;
}

export function formatBytes(n) {
  if (n < 1024) return `${n} B`;
  const units = ['KB', 'MB', 'GB', 'TB'];
  let v = n / 1024;
  let i = 0;
  while (v >= 1024 && i < 3) { v /= 1024; i += 1; }
  return `${v.toFixed(v < 10 ? 2 : v < 100 ? 1 : 0)} ${units[i]}`;
}

export function expiryText(iso) {
  const at = new Date(iso);
  if (Number.isNaN(at.getTime())) return '';
  return `link expires ${new Intl.DateTimeFormat(undefined, { dateStyle: 'medium', timeStyle: 'short' }).format(at)}`;
}

function fromB64u(text) {
  return sodium.from_base64(text, sodium.base64_variants.URLSAFE_NO_PADDING);
}

function transferIdFromPath() {
  const match = /\/t\/([A-Za-z0-9_-]{22})\/?$/.exec(location.pathname);
  if (!match) throw new ReceiveError(messages.malformed);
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

// The wait a busy service's 429 or 503 asks for, when short enough to wait for; else null.
function shortRetryAfter(response) {
  if (![429, 503].includes(response.status)) return null;
  const text = (response.headers.get('Retry-After') ?? '').trim();
  if (!/^\d+$/.test(text) || Number(text) > 10) return null;
  return Math.max(Number(text) * 1000, 100);
}

async function fetchManifest(id) {
  let response;
  // A busy service that names a short wait is asked again after it, three tries in all.
  for (let attempt = 1; ; attempt += 1) {
    try {
      response = await fetch(`${id}/manifest`, { cache: 'no-store' });
    } catch {
      throw new ReceiveError(messages.network);
    }
    const wait = shortRetryAfter(response);
    if (wait === null || attempt === 3) break;
    await new Promise((resolve) => setTimeout(resolve, wait));
  }
  if (!response.ok) throw new ReceiveError(await refusal(response, messages));
  let m;
  try { m = await response.json(); } catch { throw new ReceiveError(messages.unreadable); }
  return described(() => checkManifest(m, id));
}

// A manifest's problem as the page's sentence for it.
async function described(read) {
  try {
    return await read();
  } catch (error) {
    if (error instanceof ManifestError) throw new ReceiveError(messages[error.kind]);
    throw error;
  }
}

function openTransfer(id, key, manifest, passwordKey = null) {
  const decrypt = (sealed, aad, iv, k) => sodium.crypto_aead_xchacha20poly1305_ietf_decrypt(null, sealed, aad, iv, k);
  return described(() => openDescription(manifest, fromB64u(id), key, decrypt, fromB64u, passwordKey));
}

// A transfer with a password opens only once the person has typed the right one; until
// then nothing about the file is known, and nothing is asked of the service but its manifest.
function unlock(id, key, manifest) {
  const form = $('unlock');
  const field = $('password');
  const button = $('unlock-button');
  const salt = fromB64u(manifest.password.salt);
  form.hidden = false;
  setState('locked', messages.locked);
  field.focus();
  return new Promise((resolve, reject) => {
    form.addEventListener('submit', async function submitted(event) {
      event.preventDefault();
      if (button.disabled) return;
      if (!field.value) {
        setState('locked', messages.noPassword);
        field.focus();
        return;
      }
      button.disabled = true;
      field.readOnly = true;
      setState('unlocking', messages.checkingPassword);
      try {
        let passwordKey;
        try {
          passwordKey = await stretchPassword(field.value, manifest.password, salt);
        } catch {
          throw new ReceiveError(messages.passwordMemory);
        }
        const transfer = await openTransfer(id, key, manifest, passwordKey);
        field.value = '';
        form.hidden = true;
        form.removeEventListener('submit', submitted);
        resolve(transfer);
      } catch (error) {
        if (!(error instanceof ReceiveError) || error.message !== messages.wrongPassword) {
          form.hidden = true;
          reject(error);
          return;
        }
        setState('error', messages.wrongPassword);
        field.setAttribute('aria-invalid', 'true');
        field.select();
      } finally {
        button.disabled = false;
        field.readOnly = false;
        field.focus();
      }
    });
  });
}

// The sender chooses the name, so it may carry right-to-left overrides and invisible
// characters that make "invoice\u202Efdp.exe" read as "invoiceexe.pdf". On screen they are
// spelled out; in the saved file's name they are left out.
const hiddenCharacters = /[\p{Cf}\p{Cc}\p{Zl}\p{Zp}]/gu;
const codePoint = (c) => `[U+${c.codePointAt(0).toString(16).toUpperCase().padStart(4, '0')}]`;
export const shownName = (name) => name.replace(hiddenCharacters, codePoint);
export const savedName = (name) => name.replace(hiddenCharacters, '') || 'download';

// Files larger than this go through a copy in the browser's private storage where there is
// room for one: a download fed at the connection's pace can be ended by the browser after a
// few minutes (Firefox does), while a local file's download takes seconds. A smaller file
// takes that long only on the slowest connections, and then needs no copy.
export const COPY_FROM = 16 * 1024 * 1024;

async function copyFits(size) {
  return size > COPY_FROM && (await privateRoom() ?? 0) >= size + COPY_FROM;
}

// How this browser saves, found by testing for what it can do: into a file the person
// picks, through a private copy, streamed into the downloads, or (where none is possible) a
// download held in memory, which has a size limit. Said on the page before anything is fetched.
async function savingPath(transfer) {
  if (typeof window.showSaveFilePicker === 'function') return { kind: 'file' };
  if (await copyFits(transfer.totalSize)) return { kind: 'copy' };
  if (await saver()) return { kind: 'download' };
  return { kind: 'blob', tooLarge: transfer.totalSize > BLOB_LIMIT };
}

// The save's sink, opened when the pipeline first asks for it (once the first part has
// opened, see PartPipeline.run) and only then: sink holds it, started says a download began.
// discard(), for a save that failed, removes what the save left and yields a sentence for
// what it could not remove, or null.
function lazySink(name, kind, make, discard = async () => null) {
  const plan = { name, kind, sink: null, started: false, discard };
  let opening = null;
  plan.open = () => (opening ??= make().then((sink) => {
    Object.assign(plan, { sink, started: kind === 'download' });
    return sink;
  }));
  return plan;
}

// How this save goes; the save dialog comes at once, as it needs the button's press. Null
// when the person closed it.
async function chooseSink(transfer, toDownloads) {
  const name = savedName(transfer.meta.name);
  if (!toDownloads && typeof window.showSaveFilePicker === 'function') {
    let handle;
    try {
      handle = await window.showSaveFilePicker({ suggestedName: name });
    } catch (error) {
      if (error?.name === 'AbortError') return null;
      $('to-downloads').hidden = false;
      throw new ReceiveError(messages.pickerRefused(error));
    }
    const picked = handle.name || name;
    // Nothing of a failed save is committed to the picked file, which holds what the dialog
    // made of it: nothing.
    return lazySink(picked, 'file', () => pickedFile(handle),
      async () => (await removePicked(handle) ? null : messages.pickedKept(shownName(picked))));
  }
  if (await copyFits(transfer.totalSize)) return lazySink(name, 'copy', () => privateCopy(name));
  const worker = await saver();
  if (worker) return lazySink(name, 'download', () => streamedDownload(worker, name, transfer.totalSize));
  if (transfer.totalSize > BLOB_LIMIT) throw new ReceiveError(messages.tooLargeHere);
  return lazySink(name, 'blob', async () => blobDownload(name));
}

function savedSentence(sink) {
  if (sink.kind === 'file') return `Saved as ${shownName(sink.name)}. Its SHA-256 matches what the sender sent.`;
  // The browser does not tell a page when it has written a download to disk, only (through
  // the saving worker) that it has read every byte of it.
  if (sink.kind === 'download') {
    return `Downloaded as ${shownName(sink.name)}: your browser has every byte, and its SHA-256 matches what the sender sent.`;
  }
  const handed = `Handed to your browser as ${shownName(sink.name)} after its SHA-256 matched what the sender sent. ` +
    'This browser does not say whether it finished saving it: check your downloads.';
  return sink.kind === 'copy' ? `${handed} A copy stays in this browser until you close this page.` : handed;
}

// The size, the expiry and, for a limited link, the downloads it has left.
function showDetails(transfer, downloadsLeft) {
  const left = Number.isSafeInteger(downloadsLeft) ? messages.downloadsLeft(downloadsLeft) : '';
  $('details').textContent = [formatBytes(transfer.meta.size), expiryText(transfer.expiresAt), left]
    .filter(Boolean).join(' · ');
}

// A download the service counts goes with a grant, asked for once the person pressed
// Download and chose where the file goes. One that failed keeps its grant for the next try,
// which then counts nothing more; a saved one is reported done, and saving it again counts.
let grant = null;

async function takeGrant(transfer) {
  if (!transfer.grantKind) return null;
  if (grant) {
    try {
      await grant.renew();
      return grant;
    } catch {
      grant = null;  // run out: this becomes a new download
    }
  }
  grant = await DownloadGrant.ask(transfer.id, messages);
  showDetails(transfer, grant.downloadsLeft);
  return grant;
}

let busy = false;

async function download(transfer, { toDownloads = false } = {}) {
  if (busy) return;
  busy = true;
  $('download').disabled = true;
  $('to-downloads').hidden = true;
  let sink = null;
  let redraw = null;
  try {
    sink = await chooseSink(transfer, toDownloads);
    if (!sink) {
      setState('ready', messages.pickerClosed);
      return;
    }
    $('progress').hidden = false;
    $('digest').hidden = true;
    setState('downloading', 'Downloading and decrypting…');
    transfer.grant = await takeGrant(transfer);
    if (transfer.grant?.fileUrl) transfer.fileUrl = transfer.grant.fileUrl;
    transfer.grant?.keepAlive();
    const pipeline = new PartPipeline(transfer, messages);
    const cipherSize = transfer.totalSize + TAG_SIZE * transfer.count;
    const started = performance.now();
    // The file's own size throughout: received sealed bytes scaled to the plain size.
    const draw = (final = false) => {
      const done = final ? transfer.totalSize
        : Math.min(transfer.totalSize, Math.round(pipeline.fetched * (transfer.totalSize / cipherSize || 0)));
      $('fill').style.width = `${(transfer.totalSize === 0 ? (final ? 100 : 0) : (done / transfer.totalSize) * 100).toFixed(1)}%`;
      const seconds = (performance.now() - started) / 1000;
      const rate = seconds > 0.5 && !final ? ` · ${formatBytes(Math.round(done / seconds))}/s` : '';
      $('progress-text').textContent = `${formatBytes(done)} of ${formatBytes(transfer.totalSize)}${rate}`;
    };
    redraw = setInterval(draw, 250);
    const digest = await pipeline.run(sink.open);
    if (digest !== transfer.meta.sha256.toLowerCase()) throw new ReceiveError(messages.mismatch);
    if (sink.kind === 'download') setState('downloading', 'Finishing the download…');
    await (await sink.open()).finish();
    sink.finished = true;
    if (transfer.grant) {
      const left = await transfer.grant.done();
      grant = null;
      showDetails(transfer, left ?? transfer.grant.downloadsLeft);
    }
    draw(true);
    setState(['blob', 'copy'].includes(sink.kind) ? 'handed' : 'done', savedSentence(sink));
    $('digest').hidden = false;
    $('digest').textContent = `SHA-256 ${digest}`;
    $('download').textContent = 'Save again';
  } catch (error) {
    // A file already saved or handed over stays whatever fails after it.
    if (!sink || sink.finished) throw error;
    await sink.sink?.abort(error).catch(() => {});
    const left = await sink.discard().catch(() => null);
    if (error instanceof ReceiveError) {
      // A download the browser had begun may stay in its list, with what it received so far.
      if (sink.started) throw new ReceiveError(`${error.message} ${messages.partialKept(shownName(sink.name))}`);
      if (left) throw new ReceiveError(`${error.message} ${left}`);
    }
    throw error;
  } finally {
    clearInterval(redraw);
    transfer.grant?.stop();
    busy = false;
    $('download').disabled = false;
  }
}

async function main() {
  saver();  // a service worker takes a moment to start: begin before the button is pressed
  sweepCopies().catch(() => {});
  const id = transferIdFromPath();
  try {
    await sodium.ready;
  } catch {
    throw new ReceiveError(messages.noScript);
  }
  const key = keyFromFragment();
  const manifest = await fetchManifest(id);
  // None left: said at once, before a password is asked for.
  const limited = manifest.grant === 'required' && Number.isSafeInteger(manifest.downloadsLeft);
  if (limited && manifest.downloadsLeft === 0) throw new ReceiveError(messages.downloadsUsed);
  const transfer = manifest.password ? await unlock(id, key, manifest) : await openTransfer(id, key, manifest);
  transfer.grantKind = ['required', 'counted'].includes(manifest.grant) ? manifest.grant : null;
  const shown = shownName(transfer.meta.name);
  $('name').textContent = shown;
  $('name').title = shown;
  showDetails(transfer, limited ? manifest.downloadsLeft : null);
  $('details').title = `${transfer.meta.size.toLocaleString('en')} bytes`;
  // A title is plain text: first-strong isolate and pop keep the name's direction inside it.
  document.title = `\u2068${shown}\u2069 · KAVROFerrow`;
  $('file').hidden = false;
  const path = await savingPath(transfer);
  if (path.tooLarge) {
    $('download').hidden = true;
    throw new ReceiveError(messages.tooLargeHere);
  }
  PartPipeline.workers(messages);
  setState('ready', path.kind === 'blob' ? messages.inMemoryOnly : 'Ready to download.');
  $('download').addEventListener('click', () => { download(transfer).catch(fail); });
  $('to-downloads').addEventListener('click', () => { download(transfer, { toDownloads: true }).catch(fail); });
}

function fail(error) {
  const text = error instanceof ReceiveError ? error.message : `Something went wrong: ${error && error.message}`;
  setState('error', text);
}

main().catch(fail);
