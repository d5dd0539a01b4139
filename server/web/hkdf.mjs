// HKDF-SHA256 (RFC 5869) through the browser's WebCrypto, and the two keys of a transfer.

import { ReceiveError } from './receive_error.mjs';

const encoder = new TextEncoder();

export async function hkdfSha256(ikm, salt, info, length) {
  // WebCrypto exists only in secure contexts (HTTPS, or this computer's own addresses).
  if (!globalThis.crypto?.subtle) {
    throw new ReceiveError('This page must be opened over HTTPS: the browser offers its decryption only on secure pages.');
  }
  const key = await crypto.subtle.importKey('raw', ikm, 'HKDF', false, ['deriveBits']);
  const bits = await crypto.subtle.deriveBits({ name: 'HKDF', hash: 'SHA-256', salt, info }, key, length * 8);
  return new Uint8Array(bits);
}

export async function transferKeys(key, transferId) {
  const [dataKey, metaKey] = await Promise.all([
    hkdfSha256(key, transferId, encoder.encode('kavroferrow/v1/data'), 32),
    hkdfSha256(key, transferId, encoder.encode('kavroferrow/v1/meta'), 32)]);
  return { dataKey, metaKey };
}
