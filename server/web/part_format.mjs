// How a transfer is sealed: 8 MiB parts, each an XChaCha20-Poly1305 box whose nonce and
// associated data bind it to its transfer, its place and the file's size; and the sealed
// description under the all-ones counter. Shared by the page and its opening worker.

export const CHUNK_SIZE = 8388608;
export const TAG_SIZE = 16;

const encoder = new TextEncoder();
const CHUNK_PREFIX = encoder.encode('kavroferrow/v1/chunk');
const META_PREFIX = encoder.encode('kavroferrow/v1/meta');

export function concat(...arrays) {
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

// Part index i (from 0), or -1 for the description.
export function nonce(transferId, i) {
  return concat(transferId, i === -1 ? new Uint8Array(8).fill(0xff) : be64(i));
}

export function partAad(transferId, i, count, totalSize) {
  return concat(CHUNK_PREFIX, transferId, be64(i), be64(count), be64(totalSize));
}

export function metaAad(transferId) {
  return concat(META_PREFIX, transferId);
}
