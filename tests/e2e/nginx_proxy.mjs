// The deployment people put on the open internet: Debian's nginx in front of the service,
// set up with the repository's configuration (server/deploy/nginx), a `ferrow send` and a
// receive in headless Chromium both through it, and the bytes compared; readers that stall
// part downloads, which nginx must take off the service. nginx runs as an
// ordinary user on a loopback port; TLS is left out (the proxy rules are what is tested).
//
//   node nginx_proxy.mjs <ferrow> <kavroferrow-server> <server/web folder>

import assert from 'node:assert/strict';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { Harness, PART, runCases, waitUntil } from './harness.mjs';
import { freePort, spawnTracked, startNginx } from './nginx.mjs';

const [ferrow, server, webDir] = process.argv.slice(2);

const h = new Harness({ ferrow, server, webDir });
await h.gate.listen();  // not used: everything goes through nginx
const proxyPort = await freePort();
const proxyBase = `http://127.0.0.1:${proxyPort}`;
// ferrow's addresses, the browser's allowed origin and the links all name the proxy.
h.gate.base = proxyBase;

let serviceLog;
// Service and proxy up, ferrow signed in through the proxy; on failure nothing is left running.
async function setUp() {
  // The service, on a loopback port of its own, believing X-Forwarded-For from nginx only.
  const accounts = path.join(h.work, 'accounts.json');
  fs.writeFileSync(accounts, JSON.stringify([{ email: 'e2e@example.com', password: 'e2e-secret', plan: 'plus' }]));
  serviceLog = { text: '' };
  const service = spawnTracked(h, server, ['--listen', '127.0.0.1:0', '--data-dir', h.serviceData, '--web-dir', webDir,
    '--public-url', proxyBase, '--trust-proxy', '127.0.0.1', '--accounts', accounts, '--disk-reserve', '0'], serviceLog);
  const servicePort = await waitUntil(() => /listening on http:\/\/127\.0\.0\.1:(\d+)/.exec(serviceLog.text)?.[1],
    'the service to listen', 30_000).catch((e) => { throw new Error(`${e.message}:\n${serviceLog.text}`); });
  assert.equal(service.exitCode, null);

  await startNginx(h, { port: proxyPort, servicePorts: [servicePort] });

  const login = await h.ferrow(['login', 'e2e@example.com', '--password-stdin'], { input: 'e2e-secret\n' });
  assert.equal(login.code, 0, `login through nginx failed: ${login.stderr}`);
  return serviceLog;
}
try {
  serviceLog = await setUp();
} catch (error) {
  await h.close();
  throw error;
}

await runCases(h, [
  ['a file sent through nginx comes back identical through nginx in the browser', async () => {
    const file = h.writeFile('through the proxy.bin', 2 * PART + 4321);
    const link = await h.send(file);
    assert.ok(link.startsWith(`${proxyBase}/t/`), `the link names the service, not the proxy: ${link}`);
    await h.expectReceived(link, file, 'three parts through nginx');
    const [record] = await h.records();
    assert.equal(record.status, 'ready');
    assert.equal(record.doneChunks, 3);
  }],

  ['readers that stall part downloads from two addresses leave the service free and others answered', async () => {
    const file = h.writeFile('read slowly.bin', PART - 16);
    const link = await h.send(file);
    const id = new URL(link).pathname.split('/')[2];
    const before = serviceLog.text.length;
    // As many as nginx lets each address have (limit_conn 32), each reading nothing once
    // its answer starts.
    const stalled = [];
    for (const from of ['127.0.0.2', '127.0.0.3']) {
      for (let i = 0; i < 32; ++i) {
        const socket = net.connect({ host: '127.0.0.1', port: proxyPort, localAddress: from });
        socket.on('error', () => {});
        socket.once('data', () => socket.pause());
        socket.write(`GET /t/${id}/parts/1 HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n`);
        stalled.push(socket);
      }
    }
    try {
      // nginx took every part from the service at once (or its answer that every worker for
      // transfers was busy, when all 64 came together); the readers have had a few KiB.
      const answered = () => (serviceLog.text.slice(before).match(new RegExp(`GET /t/${id}/parts/1 (200|503)`, 'g')) ?? []).length;
      await waitUntil(() => answered() === 64, 'the service to hand every part over to nginx', 20_000)
        .catch((e) => { throw new Error(`${e.message} (${answered()} of 64)`); });
      let slowest = 0;
      for (let i = 0; i < 20; ++i) {
        const started = Date.now();
        const r = await fetch(`${proxyBase}/v1/me`, { signal: AbortSignal.timeout(5000) });
        assert.equal(r.status, 200);
        await r.text();
        slowest = Math.max(slowest, Date.now() - started);
        await new Promise((resolve) => setTimeout(resolve, 100));
      }
      assert.ok(slowest < 1000, `a normal request took ${slowest} ms beside the stalled readers`);
    } finally {
      for (const socket of stalled) socket.destroy();
    }
  }],

  ['nginx turns away a part body larger than a sealed part before the service sees it', async () => {
    const before = serviceLog.text.length;
    const r = await fetch(`${proxyBase}/s/AAAAAAAAAAAAAAAAAAAAAA/1?expires=1&sig=x`,
      { method: 'PUT', body: Buffer.alloc(PART + 17) });
    assert.equal(r.status, 413);
    assert.doesNotMatch(serviceLog.text.slice(before), /PUT \/s\//);
    // One byte less reaches the service, which judges the URL.
    const fits = await fetch(`${proxyBase}/s/AAAAAAAAAAAAAAAAAAAAAA/1?expires=1&sig=x`,
      { method: 'PUT', body: Buffer.alloc(PART + 16) });
    assert.equal(fits.status, 403);
  }],
]);
