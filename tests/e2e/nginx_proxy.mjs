// The deployment people put on the open internet: Debian's nginx in front of the service,
// set up with the repository's configuration (server/deploy/nginx), a `ferrow send` and a
// receive in headless Chromium both through it, and the bytes compared. nginx runs as an
// ordinary user on a loopback port; TLS is left out (the proxy rules are what is tested).
//
//   node nginx_proxy.mjs <ferrow> <kavroferrow-server> <server/web folder>

import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { Harness, PART, runCases, waitUntil } from './harness.mjs';

const [ferrow, server, webDir] = process.argv.slice(2);
const deployDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../server/deploy/nginx');
const nginx = ['/usr/sbin/nginx', '/usr/bin/nginx'].find((p) => fs.existsSync(p));
assert.ok(nginx, 'nginx is not installed; scripts/setup installs it');

async function freePort() {
  const s = net.createServer();
  await new Promise((resolve) => s.listen(0, '127.0.0.1', resolve));
  const { port } = s.address();
  await new Promise((resolve) => s.close(resolve));
  return port;
}

function spawnTracked(h, command, args, log) {
  const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'] });
  h._children.add(child);
  child.on('exit', () => h._children.delete(child));
  child.stdout.on('data', (d) => { log.text += d; });
  child.stderr.on('data', (d) => { log.text += d; });
  return child;
}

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
    '--public-url', proxyBase, '--trust-proxy', '127.0.0.1', '--accounts', accounts], serviceLog);
  const servicePort = await waitUntil(() => /listening on http:\/\/127\.0\.0\.1:(\d+)/.exec(serviceLog.text)?.[1],
    'the service to listen', 30_000).catch((e) => { throw new Error(`${e.message}:\n${serviceLog.text}`); });
  assert.equal(service.exitCode, null);

  // nginx as an ordinary user: the repository's zones and locations, this test's upstream,
  // listener and paths. As root, the user is nobody, with a folder it owns.
  const runAs = process.getuid() === 0 ? 65534 : undefined;
  const dir = h.tempDir(runAs);
  // Copies, so an ordinary user can read them wherever the checkout is.
  for (const name of ['kavroferrow-zones.conf', 'kavroferrow-locations.conf'])
    fs.copyFileSync(path.join(deployDir, name), path.join(dir, name));
  const conf = path.join(dir, 'nginx.conf');
  fs.writeFileSync(conf, `
  daemon off;
  # One process, so the harness's SIGKILL at the end leaves no worker holding the port.
  master_process off;
  pid ${dir}/nginx.pid;
  error_log ${dir}/error.log warn;
  events { worker_connections 256; }
  http {
    access_log off;
    client_body_temp_path ${dir}/body;
    proxy_temp_path ${dir}/proxy;
    fastcgi_temp_path ${dir}/fastcgi;
    uwsgi_temp_path ${dir}/uwsgi;
    scgi_temp_path ${dir}/scgi;
    include ${dir}/kavroferrow-zones.conf;
    upstream kavroferrow_service { server 127.0.0.1:${servicePort}; keepalive 16; }
    server {
      listen 127.0.0.1:${proxyPort};
      include ${dir}/kavroferrow-locations.conf;
    }
  }
  `);
  const nginxArgs = ['-p', dir, '-c', conf, '-e', path.join(dir, 'error.log')];
  const asUser = (args) => (runAs === undefined ? [nginx, args]
    : ['setpriv', [`--reuid=${runAs}`, `--regid=${runAs}`, '--clear-groups', nginx, ...args]]);
  const check = spawnSync(...asUser(['-t', ...nginxArgs]), { encoding: 'utf8' });
  assert.equal(check.status, 0, `nginx refuses the configuration:\n${check.stderr}`);
  const proxyLog = { text: '' };
  const proxy = spawnTracked(h, ...asUser(nginxArgs), proxyLog);
  await waitUntil(async () => {
    if (proxy.exitCode !== null) throw new Error(`nginx exited with ${proxy.exitCode}:\n${proxyLog.text}`);
    return (await fetch(`${proxyBase}/v1/me`).catch(() => null))?.status === 200;
  }, 'nginx to answer /v1/me', 30_000);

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
