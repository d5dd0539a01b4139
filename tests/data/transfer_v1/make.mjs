// Writes the transfers of this folder. Kept to show how they were made; they are never
// remade by a test: the files are the format, and every reader is checked against them.
//   node tests/data/transfer_v1/make.mjs   (needs server/web's node_modules)
// Written apart from the sender and both receivers, from core/FORMAT.md alone.

import { createHash, hkdfSync } from 'node:crypto';
import { createRequire } from 'node:module';
import fs from 'node:fs';
import path from 'node:path';

const here = path.dirname(new URL(import.meta.url).pathname);
const sodium = createRequire(path.join(here, '../../../server/web/package.json'))('libsodium-wrappers-sumo');
await sodium.ready;

const PART = 8388608;
const TAG = 16;
const text = (s) => Buffer.from(s, 'utf8');
const be64 = (v) => { const b = Buffer.alloc(8); b.writeBigUInt64BE(BigInt.asUintN(64, BigInt(v))); return b; };
const bytes = (n, from) => Buffer.from(Array.from({ length: n }, (_, i) => (from + i) & 0xff));
const b64u = (b) => Buffer.from(b).toString('base64url');

// The two-part file's bytes: byte i is i mod 251, so a reader can make them without a file.
export const ruleBytes = (n) => { const b = Buffer.alloc(n); for (let i = 0; i < n; i += 1) b[i] = i % 251; return b; };

const transfers = [
  { dir: 'empty', key: bytes(32, 0x00), id: bytes(16, 0xa0), name: 'empty', mime: 'application/octet-stream', plain: Buffer.alloc(0) },
  { dir: 'small', key: bytes(32, 0x20), id: bytes(16, 0xb0), name: 'Grüße.txt', mime: 'text/plain',
    plain: text('Sealed in one part of at most 8 MiB; opened only with the key in the link.\n') },
  { dir: 'two_parts', key: bytes(32, 0x40), id: bytes(16, 0xc0), name: 'parts.bin', mime: 'application/octet-stream',
    plain: ruleBytes(PART + 100) },
  // Opened only with the link and the password together; the sender's default stretching.
  { dir: 'password', key: bytes(32, 0x60), id: bytes(16, 0xd0), name: 'Schlüssel.txt', mime: 'text/plain',
    plain: text('Sealed under the link\'s key and a key stretched from the password.\n'),
    password: { text: 'Tür zu, Käse & 7 Zwerge', opslimit: 3, memlimit: 67108864, salt: bytes(16, 0xe0) } },
];

for (const t of transfers) {
  const dir = path.join(here, t.dir);
  fs.mkdirSync(dir, { recursive: true });
  // With a password, HKDF's input is the link's key followed by the key stretched from it.
  const pw = t.password;
  const pwKey = pw && Buffer.from(sodium.crypto_pwhash(32, text(pw.text.normalize('NFC')), pw.salt, pw.opslimit, pw.memlimit,
    sodium.crypto_pwhash_ALG_ARGON2ID13));
  const ikm = pw ? Buffer.concat([t.key, pwKey]) : t.key;
  const derive = (info) => Buffer.from(hkdfSync('sha256', ikm, t.id, text(info), 32));
  const dataKey = derive('kavroferrow/v1/data');
  const metaKey = derive('kavroferrow/v1/meta');
  const size = t.plain.length;
  const count = size === 0 ? 1 : Math.floor((size - 1) / PART) + 1;
  const sha256 = createHash('sha256').update(t.plain).digest('hex');
  const meta = JSON.stringify({ created: 1767225600, mime: t.mime, name: t.name, sha256, size });
  const sealedMeta = sodium.crypto_aead_xchacha20poly1305_ietf_encrypt(text(meta),
    Buffer.concat([text('kavroferrow/v1/meta'), t.id]), null, Buffer.concat([t.id, be64(-1)]), metaKey);
  const id = b64u(t.id);
  const manifest = { v: 1, id, chunkSize: PART, chunkCount: count, cipherSize: size + TAG * count, meta: b64u(sealedMeta) };
  if (pw) {
    manifest.password = { alg: 'argon2id13', opslimit: pw.opslimit, memlimit: pw.memlimit, salt: b64u(pw.salt) };
    fs.writeFileSync(path.join(dir, 'password.txt'), `${pw.text}\n`);
  }
  fs.writeFileSync(path.join(dir, 'manifest.json'), `${JSON.stringify(manifest, null, 2)}\n`);
  fs.writeFileSync(path.join(dir, 'link.txt'), `https://ferrow.example/t/${id}#k=${b64u(t.key)}\n`);
  for (let i = 0; i < count; i += 1) {
    const part = t.plain.subarray(i * PART, Math.min(size, (i + 1) * PART));
    const aad = Buffer.concat([text('kavroferrow/v1/chunk'), t.id, be64(i), be64(count), be64(size)]);
    const sealed = Buffer.from(sodium.crypto_aead_xchacha20poly1305_ietf_encrypt(part, aad, null,
      Buffer.concat([t.id, be64(i)]), dataKey));
    // A whole 8 MiB part is kept as its digest only: a reader seals the rule's bytes and compares.
    if (part.length === PART) fs.writeFileSync(path.join(dir, `part-${i + 1}.sha256`), `${createHash('sha256').update(sealed).digest('hex')}\n`);
    else fs.writeFileSync(path.join(dir, `part-${i + 1}.bin`), sealed);
  }
  if (size < PART) fs.writeFileSync(path.join(dir, 'plain.bin'), t.plain);
}
