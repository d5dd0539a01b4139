// "choose a file" as a desktop user meets it: pressed through the accessibility interface,
// a chooser window appears, a file is chosen in it, and the link card shows. Once with a
// desktop portal (a test portal on the private bus, which must be asked for the app's own
// window), once with none, where Qt's own dialog must open instead.
//
//   node picker_test.mjs <kavroferrow> <ferrow> <kavroferrow-server> <server/web> <test-portal> <a11y_steps.py>

import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { Harness, runCases, waitUntil } from '../e2e/harness.mjs';

const [appBin, ferrow, server, webDir, portalBin, steps] = process.argv.slice(2);
const run = promisify(execFile);
// Without the one-pass send, so a send shows its hash pass, as the cases look for.
const h = await new Harness({ ferrow, server, webDir }).start({ twoPassOnly: true });
const CHOOSE = 'Drop a file here, or choose a file from this computer';
const READY = 'Your link is ready';

function start(bin, args = []) {
  const child = spawn(bin, args, {
    env: h.env({ QT_LINUX_ACCESSIBILITY_ALWAYS_ON: '1' }), stdio: ['ignore', 'pipe', 'pipe'] });
  h._children.add(child);
  const proc = { child, log: '' };
  child.stdout.on('data', (d) => { proc.log += d; });
  child.stderr.on('data', (d) => { proc.log += d; });
  proc.exited = new Promise((resolve) => child.on('close', () => { h._children.delete(child); resolve(); }));
  return proc;
}

async function stop(proc) {
  proc.child.kill('SIGTERM');
  const timer = setTimeout(() => proc.child.kill('SIGKILL'), 20_000);
  await proc.exited;
  clearTimeout(timer);
}

async function a11y(...list) {
  try {
    await run('/usr/bin/python3', [steps, ...list], { timeout: 60_000 });
  } catch (error) {
    throw new Error(`${error.stderr || error.message}`.trim());
  }
}

async function windowOf(name) {
  const { stdout } = await run('xdotool', ['search', '--sync', '--onlyvisible', '--name', name],
    { timeout: 20_000 });
  return stdout.trim().split('\n')[0];
}

function savedNames() {
  const file = path.join(h.dataDir, 'transfers.json');
  if (!fs.existsSync(file)) return [];
  return JSON.parse(fs.readFileSync(file, 'utf8')).filter((r) => r.status === 'ready').map((r) => r.name);
}

const folder = fs.mkdtempSync(path.join(h.work, 'pick-'));
fs.writeFileSync(path.join(folder, 'through-portal.bin'), Buffer.alloc(300_000, 7));
fs.writeFileSync(path.join(folder, 'through-dialog.bin'), Buffer.alloc(200_000, 9));

await runCases(h, [
  ['with a portal: its chooser opens for the app\'s window, and the chosen file is sent', async () => {
    const portal = start(portalBin, [folder]);
    await waitUntil(() => portal.log.includes('ready'), 'the test portal to take its name', 20_000);
    const app = start(appBin);
    try {
      const win = await windowOf('^KAVROFerrow$');
      await a11y(`press=${CHOOSE}`);
      await waitUntil(() => /^open /m.test(portal.log), 'the portal to be asked', 20_000);
      const [, parent, ...title] = /^open .*$/m.exec(portal.log)[0].split(' ');
      assert.equal(parent, `x11:${Number(win).toString(16)}`, 'the chooser is tied to the main window');
      assert.equal(title.join(' '), 'Choose a file to send');
      await windowOf('^Test portal$');
      await a11y('app=Test portal', 'press=through-portal.bin', 'app=KAVROFerrow', `show=${READY}`);
      assert.ok(savedNames().includes('through-portal.bin'), 'the chosen file is the one sent');
      assert.doesNotMatch(app.log, /Qt's own file dialog/);
    } finally {
      await stop(app);
      await stop(portal);
    }
  }],

  ['"Pause" while the file is hashed is disabled for the reader too, and its press changes nothing', async () => {
    // Sparse and large, so its hashing lasts while the reader looks (the account is Plus).
    const big = path.join(h.work, 'hashing.bin');
    fs.closeSync(fs.openSync(big, 'w'));
    fs.truncateSync(big, 6 * 1024 ** 3);
    const app = start(appBin, [big]);
    try {
      await windowOf('^KAVROFerrow$');
      await a11y('show=Reading and fingerprinting\u2026', 'disabled=Pause', 'press=Pause');
      // Pressed while disabled: the transfer goes on instead of vanishing with the drop zone back.
      await new Promise((resolve) => setTimeout(resolve, 1000));
      await a11y('show=hashing.bin');
      await a11y(`gone=${CHOOSE}`);
    } finally {
      await stop(app);
    }
  }],

  ['without a portal: Qt\'s own dialog opens, and the file typed into it is sent', async () => {
    const app = start(appBin);
    try {
      await windowOf('^KAVROFerrow$');
      await a11y(`press=${CHOOSE}`);
      const dialog = await windowOf('^Choose a file to send$');
      await run('xdotool', ['windowactivate', '--sync', dialog]);
      await run('xdotool', ['type', '--delay', '20', path.join(folder, 'through-dialog.bin')]);
      await run('xdotool', ['key', 'Return']);
      await a11y(`show=${READY}`);
      assert.ok(savedNames().includes('through-dialog.bin'), 'the chosen file is the one sent');
      assert.match(app.log, /Qt's own file dialog opens instead/);
    } finally {
      await stop(app);
    }
  }],
]);
