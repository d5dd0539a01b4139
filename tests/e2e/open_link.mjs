// Downloads and opens a share link outside the browser: the manifest and every sealed part
// from the service, opened with libsodium under keys derived from the link's fragment, the
// SHA-256 checked against the sealed description. A second reader of the format, written
// apart from the receiving page, for checks that need many downloads.

import { createHash, hkdfSync } from 'node:crypto';
import { createRequire } from 'node:module';
import path from 'node:path';

const PART = 8 * 1024 * 1024;
const TAG = 16;
const text = (s) => Buffer.from(s, 'utf8');

function be64(value) {
  const out = Buffer.alloc(8);
  out.writeBigUInt64BE(BigInt(value));
  return out;
}

let sodiumReady;
function sodiumFrom(webDir) {
  sodiumReady ??= (async () => {
    const sodium = createRequire(path.join(webDir, 'package.json'))('libsodium-wrappers-sumo');
    await sodium.ready;
    return sodium;
  })();
  return sodiumReady;
}

async function get(url) {
  const response = await fetch(url, { cache: 'no-store' });
  if (!response.ok) {
    const body = await response.text();
    throw Object.assign(new Error(`GET ${url}: HTTP ${response.status} ${body}`), { status: response.status });
  }
  return response;
}

// Yields { name, bytes } of the file behind the link; throws when anything does not open or
// the digest differs.
export async function openLink(link, webDir) {
  const sodium = await sodiumFrom(webDir);
  const url = new URL(link);
  const key = Buffer.from(new URLSearchParams(url.hash.slice(1)).get('k') ?? '', 'base64url');
  if (key.length !== 32) throw new Error(`no 32-byte key in ${link}`);
  const idText = url.pathname.split('/').pop();
  const id = Buffer.from(idText, 'base64url');
  const base = `${url.origin}/t/${idText}`;
  const derive = (info) => Buffer.from(hkdfSync('sha256', key, id, text(info), 32));
  const dataKey = derive('kavroferrow/v1/data');
  const metaKey = derive('kavroferrow/v1/meta');

  const manifest = await (await get(`${base}/manifest`)).json();
  const count = manifest.chunkCount;
  const total = manifest.cipherSize - TAG * count;
  const meta = JSON.parse(Buffer.from(sodium.crypto_aead_xchacha20poly1305_ietf_decrypt(null,
    Buffer.from(manifest.meta, 'base64url'), Buffer.concat([text('kavroferrow/v1/meta'), id]),
    Buffer.concat([id, Buffer.alloc(8, 0xff)]), metaKey)).toString('utf8'));
  if (meta.size !== total) throw new Error(`the description says ${meta.size} bytes, the parts hold ${total}`);

  const plain = [];
  const hash = createHash('sha256');
  for (let i = 0; i < count; i += 1) {
    const sealed = Buffer.from(await (await get(`${base}/parts/${i + 1}`)).arrayBuffer());
    const aad = Buffer.concat([text('kavroferrow/v1/chunk'), id, be64(i), be64(count), be64(total)]);
    const part = Buffer.from(sodium.crypto_aead_xchacha20poly1305_ietf_decrypt(null, sealed, aad,
      Buffer.concat([id, be64(i)]), dataKey));
    if (part.length !== Math.min(PART, total - i * PART)) throw new Error(`part ${i + 1} has ${part.length} bytes`);
    hash.update(part);
    plain.push(part);
  }
  const digest = hash.digest('hex');
  if (digest !== meta.sha256.toLowerCase()) throw new Error(`SHA-256 ${digest}, the description says ${meta.sha256}`);
  return { name: meta.name, bytes: Buffer.concat(plain) };
}
