// Forwards every request to an S3-compatible store, keeping the Host header, so URLs the
// service presigned for this gate's address are checked by the store as they were signed.
// Part uploads (PUT ...?partNumber=N) are logged with the store's answer and can be held
// after the first `pass`, or delayed by a hook; ranged GETs of objects are logged too. Lets a
// test act in the middle of an upload that goes straight from the app to the store.

import http from 'node:http';

// The moment a presigned URL stops being valid, in seconds since the epoch.
export function presignedExpiry(url) {
  const date = /^(\d{4})(\d\d)(\d\d)T(\d\d)(\d\d)(\d\d)Z$/.exec(url.searchParams.get('X-Amz-Date') ?? '');
  if (!date) return null;
  const [, y, mo, d, h, mi, s] = date.map(Number);
  return Date.UTC(y, mo - 1, d, h, mi, s) / 1000 + Number(url.searchParams.get('X-Amz-Expires'));
}

export class StoreGate {
  constructor(upstream) {
    this.upstream = new URL(upstream);
    this.log = [];  // {method, path, part, range, status}; status 'reset' when the store was gone
    this.beforePut = null;  // awaited before a part upload is forwarded, given its entry and URL
    // While set, part uploads are answered with this S3 error ({status, code, message})
    // instead of reaching the store, as a bucket over its quota answers them.
    this.refusePuts = null;
    this._held = [];
    this._pass = Infinity;
    this._server = http.createServer((req, res) => this._forward(req, res));
  }

  async listen() {
    await new Promise((resolve) => this._server.listen(0, '127.0.0.1', resolve));
    this.base = `http://127.0.0.1:${this._server.address().port}`;
  }

  holdPutsAfter(pass) { this._pass = pass; }
  get held() { return this._held.length; }
  release() {
    this._pass = Infinity;
    for (const go of this._held.splice(0)) go();
  }

  // The part uploads to the object `key`, in the order they reached the gate.
  puts(key) { return this.log.filter((e) => e.part !== null && e.path.endsWith(`/${key}`)); }

  _forward(req, res) {
    const url = new URL(req.url, this.base);
    const partNumber = req.method === 'PUT' ? url.searchParams.get('partNumber') : null;
    const entry = { method: req.method, path: url.pathname, part: partNumber === null ? null : Number(partNumber),
      range: req.headers.range ?? null, status: null, answeredAt: null };
    this.log.push(entry);
    const go = () => {
      if (req.destroyed) return;
      // A part's body waits for the store's 100 Continue. A store refusing the URL answers
      // before reading the body and closes, so a client writing on may see a broken pipe
      // instead of the refusal (as the app, which sends no Expect, may when it talks to the
      // store directly); here the refusal is always passed on.
      const headers = entry.part === null ? req.headers : { ...req.headers, expect: '100-continue' };
      const upstream = http.request({ host: this.upstream.hostname, port: this.upstream.port, method: req.method,
        path: req.url, headers, agent: false }, (answer) => {
        entry.status = answer.statusCode;
        entry.answeredAt = Date.now();
        res.writeHead(answer.statusCode, answer.headers);
        answer.pipe(res);
      });
      upstream.on('error', () => {
        if (entry.status !== null) return;
        entry.answeredAt = Date.now();
        entry.status = 'reset';
        req.socket.destroy();
      });
      res.on('close', () => { if (!res.writableFinished) upstream.destroy(); });
      if (entry.part === null) {
        req.pipe(upstream);
      } else {
        upstream.on('continue', () => req.pipe(upstream));
        upstream.flushHeaders();
      }
    };
    if (entry.part === null) { go(); return; }
    const refusal = this.refusePuts;
    if (refusal) {
      entry.status = refusal.status;
      entry.answeredAt = Date.now();
      const body = `<?xml version="1.0" encoding="UTF-8"?><Error><Code>${refusal.code}</Code><Message>${refusal.message}</Message></Error>`;
      res.writeHead(refusal.status, { 'content-type': 'application/xml', 'content-length': Buffer.byteLength(body), connection: 'close' });
      res.end(body);
      req.resume();
      return;
    }
    const forward = this.beforePut ? () => this.beforePut(entry, url).then(go) : go;
    if (this._pass <= 0) { this._held.push(forward); return; }
    this._pass -= 1;
    forward();
  }

  close() {
    this._server.closeAllConnections();
    this._server.close();
  }
}
