// The receiving page's reading of the sealed format, outside a browser: its constants are
// the ones core/format/transfer_format.h gives the sender and the service, and its modules
// open the transfers kept in tests/data/transfer_v1 (links already shared), byte for byte.
//   node page_format_test.mjs REPOSITORY

import assert from 'node:assert/strict';
import { createHash, hkdfSync } from 'node:crypto';
import fs from 'node:fs';
import { createRequire } from 'node:module';
import path from 'node:path';
import { pathToFileURL } from 'node:url';

const root = path.resolve(process.argv[2] ?? path.join(path.dirname(new URL(import.meta.url).pathname), '../..'));
const web = path.join(root, 'server/web');
const load = (file) => import(pathToFileURL(path.join(web, file)).href);
const { CHUNK_SIZE, TAG_SIZE, nonce, partAad, metaAad } = await load('part_format.mjs');
const { transferKeys } = await load('hkdf.mjs');
const { ManifestError, PASSWORD_LIMITS, checkManifest, openDescription } = await load('manifest.mjs');
const { passwordBytes } = await load('password.mjs');
const sodium = createRequire(path.join(web, 'package.json'))('libsodium-wrappers-sumo');
await sodium.ready;

const fromB64u = (text) => sodium.from_base64(text, sodium.base64_variants.URLSAFE_NO_PADDING);
const decrypt = (sealed, aad, iv, key) => sodium.crypto_aead_xchacha20poly1305_ietf_decrypt(null, sealed, aad, iv, key);
const sha256 = (bytes) => createHash('sha256').update(bytes).digest('hex');
const cases = [];
const check = (name, f) => cases.push([name, f]);

check('the page uses the format header\'s numbers and labels', async () => {
  const header = fs.readFileSync(path.join(root, 'core/format/transfer_format.h'), 'utf8');
  const number = (name) => Number(new RegExp(`${name} = (-?\\d+)[;,]`).exec(header)?.[1]);
  const label = (name) => new RegExp(`${name} = "([^"]+)";`).exec(header)?.[1];
  assert.equal(CHUNK_SIZE, number('kChunkSize'));
  assert.equal(TAG_SIZE, number('kTagSize'));
  // The bounds the page holds a manifest's password stretching to are the sender's and the service's.
  assert.deepEqual(PASSWORD_LIMITS, { opslimit: [number('kPasswordOpsMin'), number('kPasswordOpsMax')],
    memlimit: [number('kPasswordMemMin'), number('kPasswordMemMax')] });
  const id = new Uint8Array(16).fill(7);
  const text = (s) => Buffer.from(s, 'utf8');
  assert.deepEqual(Buffer.from(partAad(id, 0, 1, 0)).subarray(0, label('kChunkAadPrefix').length), text(label('kChunkAadPrefix')));
  assert.deepEqual(Buffer.from(metaAad(id)), Buffer.concat([text(label('kMetaAadPrefix')), id]));
  assert.equal(number('kMetaCounter'), -1);
  assert.deepEqual(Buffer.from(nonce(id, -1)).subarray(16), Buffer.alloc(8, 0xff));
  const key = new Uint8Array(32).fill(3);
  const { dataKey, metaKey } = await transferKeys(key, id);
  assert.deepEqual(Buffer.from(dataKey), Buffer.from(hkdfSync('sha256', key, id, text(label('kDataKeyInfo')), 32)));
  assert.deepEqual(Buffer.from(metaKey), Buffer.from(hkdfSync('sha256', key, id, text(label('kMetaKeyInfo')), 32)));
});

const vectors = path.join(root, 'tests/data/transfer_v1');
const ruleBytes = (n) => { const b = Buffer.alloc(n); for (let i = 0; i < n; i += 1) b[i] = i % 251; return b; };
function vector(dir) {
  const file = (name) => path.join(vectors, dir, name);
  const link = new URL(fs.readFileSync(file('link.txt'), 'utf8').trim());
  const id = link.pathname.split('/').pop();
  return {
    id,
    transferId: fromB64u(id),
    key: fromB64u(new URLSearchParams(link.hash.slice(1)).get('k')),
    manifest: JSON.parse(fs.readFileSync(file('manifest.json'), 'utf8')),
    plain: fs.existsSync(file('plain.bin')) ? fs.readFileSync(file('plain.bin')) : ruleBytes(CHUNK_SIZE + 100),
    part: (n) => (fs.existsSync(file(`part-${n}.bin`)) ? fs.readFileSync(file(`part-${n}.bin`)) : null),
    partDigest: (n) => fs.readFileSync(file(`part-${n}.sha256`), 'utf8').trim(),
    password: fs.existsSync(file('password.txt')) ? fs.readFileSync(file('password.txt'), 'utf8').replace(/\n$/, '') : null,
  };
}

// The manifest's stretching of a password as the page's worker does it (checked against
// libsodium in the browser test): the page's bytes of the password, libsodium's Argon2id.
const stretched = (m, typed) => sodium.crypto_pwhash(32, passwordBytes(typed), fromB64u(m.password.salt),
  m.password.opslimit, m.password.memlimit, sodium.crypto_pwhash_ALG_ARGON2ID13);
const kindOf = async (f) => {
  try { await f(); } catch (error) { if (error instanceof ManifestError) return error.kind; throw error; }
  return 'opened';
};

for (const [dir, name] of [['empty', 'empty'], ['small', 'Grüße.txt'], ['two_parts', 'parts.bin']]) {
  check(`the page opens the kept transfer "${dir}"`, async () => {
    const v = vector(dir);
    const t = await openDescription(checkManifest(v.manifest, v.id), v.transferId, v.key, decrypt, fromB64u);
    assert.equal(t.meta.name, name);
    assert.equal(t.totalSize, v.plain.length);
    assert.equal(t.meta.sha256, sha256(v.plain));
    const opened = [];
    for (let i = 0; i < t.count; i += 1) {
      const plain = v.plain.subarray(i * CHUNK_SIZE, Math.min(t.totalSize, (i + 1) * CHUNK_SIZE));
      const aad = partAad(t.transferId, i, t.count, t.totalSize);
      const sealed = v.part(i + 1);
      if (sealed) {
        opened.push(Buffer.from(decrypt(sealed, aad, nonce(t.transferId, i), t.dataKey)));
      } else {
        // Kept as its digest: sealing the rule's bytes under the page's nonce and data must give it.
        const made = sodium.crypto_aead_xchacha20poly1305_ietf_encrypt(plain, aad, null, nonce(t.transferId, i), t.dataKey);
        assert.equal(sha256(made), v.partDigest(i + 1), `part ${i + 1}`);
        opened.push(plain);
      }
    }
    assert.equal(sha256(Buffer.concat(opened)), t.meta.sha256);
  });
}

check('the page opens the kept transfer "password" with its password, and not without it', async () => {
  const v = vector('password');
  const m = checkManifest(v.manifest, v.id);
  const t = await openDescription(m, v.transferId, v.key, decrypt, fromB64u, stretched(m, v.password));
  assert.equal(t.totalSize, v.plain.length);
  const opened = decrypt(v.part(1), partAad(t.transferId, 0, 1, t.totalSize), nonce(t.transferId, 0), t.dataKey);
  assert.deepEqual(Buffer.from(opened), v.plain);
  assert.equal(t.meta.sha256, sha256(v.plain));
  // Typed decomposed (as some keyboards give "ä"), it is the same password.
  const decomposed = v.password.normalize('NFD');
  assert.notEqual(decomposed, v.password);
  assert.equal(await kindOf(() => openDescription(m, v.transferId, v.key, decrypt, fromB64u, stretched(m, decomposed))), 'opened');
  for (const [what, typed] of [['one letter changed', v.password.replace('K', 'k')], ['a space more', `${v.password} `],
    ['empty', '']]) {
    assert.equal(await kindOf(() => openDescription(m, v.transferId, v.key, decrypt, fromB64u, stretched(m, typed))),
      'wrongPassword', what);
  }
  assert.equal(await kindOf(() => openDescription(m, v.transferId, v.key, decrypt, fromB64u)), 'wrongKey', 'no password');
});

check('a wrong key, another transfer\'s id and a changed shape are refused with their kinds', async () => {
  const v = vector('small');
  const kind = kindOf;
  const other = Uint8Array.from(v.key, (b, i) => (i === 0 ? b ^ 1 : b));
  assert.equal(await kind(() => openDescription(v.manifest, v.transferId, other, decrypt, fromB64u)), 'wrongKey');
  assert.equal(await kind(() => checkManifest(v.manifest, vector('empty').id)), 'altered');
  assert.equal(await kind(() => checkManifest({ ...v.manifest, v: 2 }, v.id)), 'unreadable');
  // Two parts claimed for a file of one: the sizes still add up, the count does not.
  const twoParts = { ...v.manifest, chunkCount: 2, cipherSize: v.manifest.cipherSize + TAG_SIZE };
  assert.equal(await kind(() => openDescription(checkManifest(twoParts, v.id), v.transferId, v.key, decrypt, fromB64u)),
    'altered');
});

check('a password member outside what the page stretches is refused before anything is stretched', () => {
  const v = vector('small');
  const fine = { alg: 'argon2id13', opslimit: 3, memlimit: 67108864, salt: 'AAAAAAAAAAAAAAAAAAAAAA' };
  const kind = (password) => {
    try { checkManifest({ ...v.manifest, password }, v.id); } catch (error) { if (error instanceof ManifestError) return error.kind; throw error; }
    return 'accepted';
  };
  for (const [what, password, expected] of [
    ['the sender\'s default', fine, 'accepted'],
    ['the least work and memory', { ...fine, opslimit: 1, memlimit: 8192 }, 'accepted'],
    ['the most work and memory', { ...fine, opslimit: 10, memlimit: 268435456 }, 'accepted'],
    ['a gigabyte of memory', { ...fine, memlimit: 1073741824 }, 'unreadable'],
    ['one byte past the most memory', { ...fine, memlimit: 268435457 }, 'unreadable'],
    ['less memory than Argon2id takes', { ...fine, memlimit: 8191 }, 'unreadable'],
    ['no passes', { ...fine, opslimit: 0 }, 'unreadable'],
    ['eleven passes', { ...fine, opslimit: 11 }, 'unreadable'],
    ['passes as text', { ...fine, opslimit: '3' }, 'unreadable'],
    ['a fractional memory', { ...fine, memlimit: 67108864.5 }, 'unreadable'],
    ['another algorithm', { ...fine, alg: 'argon2i13' }, 'unreadable'],
    ['no algorithm', { opslimit: 3, memlimit: 67108864, salt: fine.salt }, 'unreadable'],
    ['a salt of 15 bytes', { ...fine, salt: 'AAAAAAAAAAAAAAAAAAAA' }, 'unreadable'],
    ['a salt of 17 bytes', { ...fine, salt: 'AAAAAAAAAAAAAAAAAAAAAAA' }, 'unreadable'],
    ['a salt with bits past its 16 bytes', { ...fine, salt: 'AAAAAAAAAAAAAAAAAAAAAB' }, 'unreadable'],
    ['a salt in the standard alphabet', { ...fine, salt: 'AAAAAAAAAAAAAAAAAAAA+A' }, 'unreadable'],
    ['no salt', { ...fine, salt: undefined }, 'unreadable'],
    ['not an object', 'argon2id13', 'unreadable'],
    ['null', null, 'unreadable'],
  ]) {
    assert.equal(kind(password), expected, what);
  }
});

let failed = 0;
for (const [name, f] of cases) {
  try {
    await f();
    console.log(`ok - ${name}`);
  } catch (error) {
    failed += 1;
    console.log(`not ok - ${name}\n${error.stack}`);
  }
}
process.exit(failed ? 1 : 0);
