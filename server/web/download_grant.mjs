// A download grant: the service's permission for one download of a transfer whose sender
// limited (or counts) its downloads. Asking for one counts a download; the grant then goes
// with every part request, is renewed while a long save runs (it lapses an hour after its
// last use), and is reported done at the end. A bucket's file address comes with it.

import { ReceiveError } from './receive_error.mjs';
import { refusal } from './receive_pipeline.mjs';

// Well inside the hour a grant outlives its last use: a save whose sink stalls keeps it.
const RENEW_EVERY = 15 * 60 * 1000;

export class DownloadGrant {
  constructor(id, answer, messages) {
    this.id = id;
    this.messages = messages;
    this.renewing = null;
    this.timer = null;
    this.take(answer);
  }

  // Counts one started download. Not tried again when the answer is lost: it may have counted.
  static async ask(id, messages) {
    return new DownloadGrant(id, await DownloadGrant.post(`${id}/grants`, {}, 201, messages), messages);
  }

  static async post(url, body, expected, messages, signal) {
    let response;
    try {
      response = await fetch(url, { method: 'POST', cache: 'no-store', signal,
        headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });
    } catch (error) {
      if (signal?.aborted) throw error;
      throw new ReceiveError(messages.network);
    }
    if (response.status !== expected) throw new ReceiveError(await refusal(response, messages));
    try { return await response.json(); } catch { throw new ReceiveError(messages.unreadable); }
  }

  take(answer) {
    if (typeof answer?.grant !== 'string' || !/^[A-Za-z0-9_-]{43}$/.test(answer.grant)) {
      throw new ReceiveError(this.messages.unreadable);
    }
    this.value = answer.grant;
    this.fileUrl = typeof answer.fileUrl === 'string' ? answer.fileUrl : null;
    this.downloadsLeft = Number.isSafeInteger(answer.downloadsLeft) ? answer.downloadsLeft : null;
  }

  get headers() {
    return { 'X-Download-Grant': this.value };
  }

  // A new hour and a fresh file address, counting nothing; the part fetches that find the
  // grant run out share one renewal.
  renew(signal) {
    this.renewing ??= DownloadGrant.post(`${this.id}/grants`, { grant: this.value }, 200, this.messages, signal)
      .then((answer) => this.take(answer))
      .finally(() => { this.renewing = null; });
    return this.renewing;
  }

  keepAlive() {
    clearInterval(this.timer);
    this.timer = setInterval(() => this.renew().catch(() => {}), RENEW_EVERY);
  }

  stop() {
    clearInterval(this.timer);
    this.timer = null;
  }

  // Counts the download complete; the downloads left after it, or null when not known. The
  // file is saved by then, so a failure here only leaves the count to the grant's expiry.
  async done() {
    this.stop();
    try {
      const answer = await DownloadGrant.post(`${this.id}/grants/${this.value}/done`, {}, 200, this.messages);
      return Number.isSafeInteger(answer?.downloadsLeft) ? answer.downloadsLeft : null;
    } catch {
      return null;
    }
  }
}
