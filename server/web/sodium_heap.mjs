// libsodium's WebAssembly build used directly, for the workers: the wrapper library needs an
// import map, which does not reach workers, and it allocates on every call. Each worker
// keeps fixed buffers on the WebAssembly heap and copies parts through them.

import createSodium from './libsodium-sumo.mjs';

export async function loadSodium() {
  const sodium = await createSodium({
    getRandomValue: () => crypto.getRandomValues(new Uint32Array(1))[0],
  });
  if (sodium._sodium_init() < 0) throw new Error('libsodium did not start');
  return sodium;
}

// Heap bytes that stay allocated for the worker's life. The heap can grow, which replaces
// its ArrayBuffer, so views are taken afresh at every use.
export function heapBuffer(sodium, size) {
  const pointer = sodium._malloc(size);
  if (!pointer) throw new Error('out of WebAssembly memory');
  return { pointer, size, view: (n = size) => sodium.HEAPU8.subarray(pointer, pointer + n) };
}
