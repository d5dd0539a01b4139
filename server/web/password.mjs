// The key a sender's password adds to the link's key: the password as typed, in Unicode NFC
// (so that "é" typed as one character or as "e" and an accent gives the same key), as
// UTF-8, stretched with Argon2id as the transfer's public description says.

export const passwordBytes = (text) => new TextEncoder().encode(text.normalize('NFC'));

// params: the manifest's checked `password` member; salt: its 16 bytes.
export function stretchPassword(text, params, salt) {
  const worker = new Worker(new URL('../assets/password_worker.mjs', location.href), { type: 'module' });
  const password = passwordBytes(text);
  return new Promise((resolve, reject) => {
    worker.onmessage = ({ data }) => (data.key ? resolve(data.key) : reject(new Error(data.failed)));
    worker.onerror = (event) => reject(new Error(event.message || 'the password worker did not start'));
    worker.postMessage({ password, salt, opslimit: params.opslimit, memlimit: params.memlimit }, [password.buffer]);
  }).finally(() => worker.terminate());
}
