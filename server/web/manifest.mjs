// Reads the description a service hands out for a link (outside input until its sealed part
// opens under the link's key) with the same rules as ferrow's reader. Problems come back as
// the kind of sentence to show; the cipher is passed in so that tests can run this outside
// a browser.

import { transferKeys } from './hkdf.mjs';
import { CHUNK_SIZE, TAG_SIZE, metaAad, nonce } from './part_format.mjs';

export class ManifestError extends Error {
  // 'unreadable', 'altered', 'wrongKey' or 'wrongPassword'
  constructor(kind) { super(kind); this.kind = kind; }
}

// The stretching a sender may ask for, at most: the memory is what a browser tab must find
// for it, so a manifest from a hostile service cannot make the page ask for a gigabyte.
export const PASSWORD_LIMITS = { opslimit: [1, 10], memlimit: [8192, 268435456] };
const within = (v, [low, high]) => Number.isSafeInteger(v) && v >= low && v <= high;

const wholeNumber = (v) => Number.isSafeInteger(v) && v >= 0;
const partCount = (size) => (size === 0 ? 1 : Math.floor((size - 1) / CHUNK_SIZE) + 1);

// The public fields, checked before anything else is asked for.
export function checkManifest(m, id) {
  if (m?.v !== 1 || typeof m.id !== 'string' || m.chunkSize !== CHUNK_SIZE || !wholeNumber(m.chunkCount) ||
      !wholeNumber(m.cipherSize) || typeof m.meta !== 'string') {
    throw new ManifestError('unreadable');
  }
  if (m.password !== undefined) checkPassword(m.password);
  if (m.id !== id || m.chunkCount < 1 || m.cipherSize < TAG_SIZE * m.chunkCount) throw new ManifestError('altered');
  return m;
}

// How the sender's password is stretched: Argon2id, within the limits above, with 16 bytes
// of salt (22 characters of base64url, the last carrying 4 bits).
function checkPassword(p) {
  if (p?.alg !== 'argon2id13' || !within(p.opslimit, PASSWORD_LIMITS.opslimit) ||
      !within(p.memlimit, PASSWORD_LIMITS.memlimit) || typeof p.salt !== 'string' ||
      !/^[A-Za-z0-9_-]{21}[AQgw]$/.test(p.salt)) {
    throw new ManifestError('unreadable');
  }
}

// decrypt(sealed, aad, nonce, key) gives the plaintext or throws (libsodium's XChaCha20-Poly1305).
// passwordKey: the sender's password stretched as m.password says (32 bytes), for a transfer
// that has one; the keys then come from the link's key followed by it.
export async function openDescription(m, transferId, key, decrypt, fromB64u, passwordKey = null) {
  const ikm = passwordKey ? new Uint8Array([...key, ...passwordKey]) : key;
  const { dataKey, metaKey } = await transferKeys(ikm, transferId);
  let sealed;
  try { sealed = fromB64u(m.meta); } catch { throw new ManifestError('unreadable'); }
  let plain;
  try { plain = decrypt(sealed, metaAad(transferId), nonce(transferId, -1), metaKey); } catch {
    throw new ManifestError(passwordKey ? 'wrongPassword' : 'wrongKey');
  }
  let meta;
  try { meta = JSON.parse(new TextDecoder().decode(plain)); } catch { throw new ManifestError('unreadable'); }
  if (typeof meta?.name !== 'string' || !Number.isSafeInteger(meta.size) || typeof meta.sha256 !== 'string' ||
      !/^[0-9a-f]{64}$/i.test(meta.sha256)) {
    throw new ManifestError('unreadable');
  }
  const totalSize = m.cipherSize - TAG_SIZE * m.chunkCount;
  if (meta.size !== totalSize || partCount(totalSize) !== m.chunkCount) throw new ManifestError('altered');
  // fileUrl: where the service keeps parts in a bucket, the page reads them from it directly.
  return { id: m.id, transferId, dataKey, meta, count: m.chunkCount, totalSize, expiresAt: m.expiresAt,
           fileUrl: typeof m.fileUrl === 'string' ? m.fileUrl : null };
}
