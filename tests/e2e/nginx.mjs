// Debian's nginx in front of service processes for the end-to-end tests: the repository's
// zones and locations (server/deploy/nginx), the test's upstream, listener and paths, run as
// an ordinary user on a loopback port, one process, tracked by the harness so that its
// close() leaves nothing running. TLS is left out: the proxy rules are what is tested.

import assert from 'node:assert/strict';
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import net from 'node:net';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { setprivAs, waitUntil } from './harness.mjs';

const deployDir = path.resolve(path.dirname(fileURLToPath(import.meta.url)), '../../server/deploy/nginx');

export async function freePort() {
  const s = net.createServer();
  await new Promise((resolve) => s.listen(0, '127.0.0.1', resolve));
  const { port } = s.address();
  await new Promise((resolve) => s.close(resolve));
  return port;
}

// Starts a child the harness kills at close(); its output, both streams, goes to log.text.
export function spawnTracked(h, command, args, log, { env } = {}) {
  const child = spawn(command, args, { stdio: ['ignore', 'pipe', 'pipe'], env: env ?? process.env });
  h._children.add(child);
  child.on('exit', () => h._children.delete(child));
  child.stdout.on('data', (d) => { log.text += d; });
  child.stderr.on('data', (d) => { log.text += d; });
  return child;
}

// The parameters of the shipped upstream's server lines (its passive health checks).
export function shippedServerParameters() {
  const conf = fs.readFileSync(path.join(deployDir, 'kavroferrow.conf'), 'utf8');
  const line = /^\s*server 127\.0\.0\.1:\d+ ([^;]*);/m.exec(conf);
  assert.ok(line, 'server/deploy/nginx/kavroferrow.conf lists no upstream server');
  return line[1];
}

// nginx on 127.0.0.1:port with an upstream of the service ports; resolves once a request
// through it reaches a service (/v1/me answers). passiveChecks: each server line carries
// the shipped configuration's parameters.
export async function startNginx(h, { port, servicePorts, passiveChecks = false }) {
  const nginx = ['/usr/sbin/nginx', '/usr/bin/nginx'].find((p) => fs.existsSync(p));
  assert.ok(nginx, 'nginx is not installed; scripts/setup installs it');
  // As root, the user is nobody, with a folder it owns.
  const runAs = process.getuid() === 0 ? 65534 : undefined;
  const dir = h.tempDir(runAs);
  // Copies, so an ordinary user can read them wherever the checkout is.
  for (const name of ['kavroferrow-zones.conf', 'kavroferrow-locations.conf'])
    fs.copyFileSync(path.join(deployDir, name), path.join(dir, name));
  const conf = path.join(dir, 'nginx.conf');
  const parameters = passiveChecks ? ` ${shippedServerParameters()}` : '';
  const servers = servicePorts.map((p) => `server 127.0.0.1:${p}${parameters};`).join(' ');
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
    upstream kavroferrow_service { ${servers} keepalive 16; }
    server {
      listen 127.0.0.1:${port};
      include ${dir}/kavroferrow-locations.conf;
    }
  }
  `);
  const nginxArgs = ['-p', dir, '-c', conf, '-e', path.join(dir, 'error.log')];
  const asUser = (args) => (runAs === undefined ? [nginx, args]
    : ['setpriv', [...setprivAs(runAs), nginx, ...args]]);
  const check = spawnSync(...asUser(['-t', ...nginxArgs]), { encoding: 'utf8' });
  assert.equal(check.status, 0, `nginx refuses the configuration:\n${check.stderr}`);
  const log = { text: '' };
  const proxy = spawnTracked(h, ...asUser(nginxArgs), log);
  await waitUntil(async () => {
    if (proxy.exitCode !== null) throw new Error(`nginx exited with ${proxy.exitCode}:\n${log.text}`);
    return (await fetch(`http://127.0.0.1:${port}/v1/me`).catch(() => null))?.status === 200;
  }, 'nginx to answer /v1/me', 30_000);
  return { proxy, log, errorLog: () => fs.readFileSync(path.join(dir, 'error.log'), 'utf8') };
}
