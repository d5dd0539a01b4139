// Stretches a password with Argon2id (libsodium's crypto_pwhash) off the page's thread, so
// that the page stays responsive for the second or so it takes. The page ends the worker
// after one answer: the memory Argon2id took stays with a WebAssembly heap until then.

import { heapBuffer, loadSodium } from './sodium_heap.mjs';

const ALG_ARGON2ID13 = 2;

self.onmessage = async ({ data: { password, salt, opslimit, memlimit } }) => {
  try {
    const sodium = await loadSodium();
    const out = heapBuffer(sodium, 32);
    const input = heapBuffer(sodium, Math.max(1, password.length));
    const saltBytes = heapBuffer(sodium, 16);
    input.view(password.length).set(password);
    saltBytes.view().set(salt);
    // 64-bit lengths and limits go in as two 32-bit halves (low, high).
    const result = sodium._crypto_pwhash(out.pointer, 32, 0, input.pointer, password.length, 0,
      saltBytes.pointer, opslimit, 0, memlimit, ALG_ARGON2ID13);
    input.view(password.length).fill(0);
    if (result !== 0) throw new Error('out of memory');
    self.postMessage({ key: out.view().slice() });
  } catch (error) {
    self.postMessage({ failed: String(error?.message || error) });
  }
};
