// The file's SHA-256, fed part by part in file order after a 'start'. Each part's buffer
// goes back to the page once it is hashed, so the page can write it out without a copy.

import { CHUNK_SIZE } from './part_format.mjs';
import { heapBuffer, loadSodium } from './sodium_heap.mjs';

const ready = loadSodium().then((sodium) => {
  const state = heapBuffer(sodium, sodium._crypto_hash_sha256_statebytes());
  return { sodium, state, input: heapBuffer(sodium, CHUNK_SIZE), digest: heapBuffer(sodium, 32) };
});

self.onmessage = async ({ data }) => {
  try {
    const s = await ready;
    if (data.type === 'start') {
      s.sodium._crypto_hash_sha256_init(s.state.pointer);
      return;
    }
    if (data.type === 'final') {
      s.sodium._crypto_hash_sha256_final(s.state.pointer, s.digest.pointer);
      const hex = [...s.digest.view()].map((b) => b.toString(16).padStart(2, '0')).join('');
      self.postMessage({ type: 'digest', hex });
      return;
    }
    const { buffer, length } = data;
    for (let offset = 0; offset < length; offset += CHUNK_SIZE) {
      const n = Math.min(CHUNK_SIZE, length - offset);
      s.input.view(n).set(new Uint8Array(buffer, offset, n));
      s.sodium._crypto_hash_sha256_update(s.state.pointer, s.input.pointer, n, 0);
    }
    self.postMessage({ type: 'hashed', index: data.index, buffer, length }, [buffer]);
  } catch (error) {
    self.postMessage({ type: 'failed', message: String(error && error.message) });
  }
};
