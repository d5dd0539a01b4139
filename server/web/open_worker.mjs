// Opens sealed parts off the page's thread. The page sends the data key and the transfer's
// shape once, then parts in any order; each comes back opened in the same ArrayBuffer
// (the plaintext is the first bytes), transferred, never copied through the page.

import { CHUNK_SIZE, TAG_SIZE, nonce, partAad } from './part_format.mjs';
import { heapBuffer, loadSodium } from './sodium_heap.mjs';

let shape;
const ready = loadSodium().then((sodium) => ({
  sodium,
  key: heapBuffer(sodium, 32),
  nonce: heapBuffer(sodium, 24),
  aad: heapBuffer(sodium, 128),
  sealed: heapBuffer(sodium, CHUNK_SIZE + TAG_SIZE),
  plain: heapBuffer(sodium, CHUNK_SIZE),
}));

function open(s, { index, buffer, length }) {
  const aad = partAad(shape.transferId, index, shape.count, shape.totalSize);
  s.nonce.view().set(nonce(shape.transferId, index));
  s.aad.view(aad.length).set(aad);
  s.sealed.view(length).set(new Uint8Array(buffer, 0, length));
  const result = s.sodium._crypto_aead_xchacha20poly1305_ietf_decrypt(
    s.plain.pointer, 0, 0, s.sealed.pointer, length, 0, s.aad.pointer, aad.length, 0,
    s.nonce.pointer, s.key.pointer);
  if (result !== 0) return { index, damaged: true };
  const plainLength = length - TAG_SIZE;
  new Uint8Array(buffer, 0, plainLength).set(s.plain.view(plainLength));
  return { index, buffer, length: plainLength };
}

self.onmessage = async ({ data }) => {
  try {
    const s = await ready;
    if (data.type === 'shape') {
      shape = data;
      s.key.view().set(data.dataKey);
      return;
    }
    const answer = open(s, data);
    self.postMessage(answer, answer.buffer ? [answer.buffer] : []);
  } catch (error) {
    self.postMessage({ index: data.index, failed: String(error && error.message) });
  }
};
