// The desktop application ended in the middle of an upload, as its user or the system ends
// it: the window's question and "Quit", SIGTERM, and SIGKILL followed by the next start's
// offer. Runs under quit_test.sh (Xvfb, openbox, the accessibility bus, a private keyring);
// the reference service sits behind the end-to-end harness's gate, which holds part
// uploads so each case acts while parts are in flight.
//
//   node quit_test.mjs <kavroferrow> <ferrow> <kavroferrow-server> <server/web> <a11y_steps.py>

import assert from 'node:assert/strict';
import { execFile, spawn } from 'node:child_process';
import { createHash } from 'node:crypto';
import fs from 'node:fs';
import path from 'node:path';
import { promisify } from 'node:util';
import { Harness, PART, runCases, waitUntil } from '../e2e/harness.mjs';

const [appBin, ferrow, server, webDir, steps] = process.argv.slice(2);
const run = promisify(execFile);
const h = await new Harness({ ferrow, server, webDir }).start();
const QUESTION = 'A file is still being sent. Quit and continue later?';
const sha256 = (file) => createHash('sha256').update(fs.readFileSync(file)).digest('hex');

// Starts kavroferrow; `exited` settles with its exit code and signal.
function startApp(args = []) {
  const child = spawn(appBin, args, {
    env: h.env({ QT_LINUX_ACCESSIBILITY_ALWAYS_ON: '1' }), stdio: ['ignore', 'pipe', 'pipe'] });
  h._children.add(child);
  let log = '';
  child.stdout.on('data', (d) => { log += d; });
  child.stderr.on('data', (d) => { log += d; });
  const exited = new Promise((resolve) => child.on('close', (code, signal) => {
    h._children.delete(child);
    resolve({ code, signal, log });
  }));
  return { child, exited };
}

// The app sending file with part uploads held after the first: once that part is in the
// resume state and three more wait at the gate.
async function uploadHeld(file) {
  const before = new Set(h.uploadIds());
  h.gate.holdPutsAfter(1);
  const app = startApp([file]);
  let id;
  await waitUntil(() => {
    id = h.uploadIds().find((u) => !before.has(u));
    return id && h.stateParts(id).length >= 1 && h.gate.held >= 3;
  }, 'an upload with 1 part stored and 3 held', 60_000);
  return { app, id };
}

// The window as a screen reader meets it (see a11y_steps.py).
async function a11y(...list) {
  try {
    await run('/usr/bin/python3', [steps, ...list], { timeout: 60_000 });
  } catch (error) {
    throw new Error(`${error.stderr || error.message}`.trim());
  }
}

// Polled, not --sync: xdotool's search fails (BadWindow) on a window that goes away under
// it, as one made and dropped at start does.
async function windowId() {
  return waitUntil(async () => {
    const found = await run('xdotool', ['search', '--onlyvisible', '--name', '^KAVROFerrow$']).catch(() => null);
    return found?.stdout.trim().split('\n')[0] || null;
  }, 'the window to be shown', 20_000);
}

async function exitOf(app, what) {
  const timer = setTimeout(() => app.child.kill('SIGKILL'), 30_000);
  const end = await app.exited;
  clearTimeout(timer);
  assert.equal(end.signal, null, `${what}: ended by ${end.signal}; log:\n${end.log}`);
  assert.equal(end.code, 0, `${what}: status ${end.code}; log:\n${end.log}`);
}

function savedRecord(id) {
  return JSON.parse(fs.readFileSync(path.join(h.dataDir, 'transfers.json'), 'utf8')).find((r) => r.id === id);
}

await runCases(h, [
  ['Ctrl-Q and the close button ask; "Keep sending" keeps it going, "Quit" pauses and saves it', async () => {
    const { app, id } = await uploadHeld(h.writeFile('quit.bin', 5 * PART + 777));
    const win = await windowId();
    await run('xdotool', ['windowactivate', '--sync', win, 'key', 'ctrl+q']);
    await a11y(`show=${QUESTION}`, 'press=Keep sending', `gone=${QUESTION}`);
    // The window's own close button, in the sidebar's top-left corner.
    await run('xdotool', ['mousemove', '--window', win, '25', '23', 'click', '1']);
    await a11y(`show=${QUESTION}`, 'press=Quit');
    // The parts in flight finish and are kept; no new one starts (the file has 6).
    const inFlight = h.gate.held;
    h.gate.release();
    await exitOf(app, 'after "Quit"');
    assert.equal(savedRecord(id).status, 'paused');
    assert.equal(h.stateParts(id).length, 1 + inFlight, 'parts in the resume state');
    assert.equal(h.gate.puts().filter((e) => e.status === 200).length, 1 + inFlight);
    assert.ok(1 + inFlight < 6, `${inFlight} parts were in flight`);
  }],

  ['SIGTERM pauses without a question, and gives up parts that do not finish', async () => {
    const { app, id } = await uploadHeld(h.writeFile('term.bin', 5 * PART + 777));
    await windowId();
    app.child.kill('SIGTERM');
    await exitOf(app, 'after SIGTERM');  // the held parts never answer
    h.gate.release();
    assert.equal(savedRecord(id).status, 'paused');
    assert.equal(h.stateParts(id).length, 1);
  }],

  ['after SIGKILL the next start offers it with those "Quit" and SIGTERM paused, and "Resume all" sends all three', async () => {
    const file = h.writeFile('killed.bin', 5 * PART + 777);
    const { app, id } = await uploadHeld(file);
    app.child.kill('SIGKILL');
    await app.exited;
    h.gate.release();
    assert.equal(savedRecord(id).status, 'uploading');

    // The program's ends above paused theirs for later, and this one was cut off: all
    // three come back.
    const stopped = JSON.parse(fs.readFileSync(path.join(h.dataDir, 'transfers.json'), 'utf8'))
      .filter((r) => r.status === 'paused' || r.status === 'uploading').map((r) => r.id);
    assert.equal(stopped.length, 3, 'transfers stopped by Quit, SIGTERM and SIGKILL');
    const next = startApp();
    await windowId();
    await a11y('show=3 transfers were interrupted.');
    assert.equal(savedRecord(id).status, 'paused', 'nothing resumes before the user says so');
    await a11y('press=Resume all', 'gone=3 transfers were interrupted.');
    for (const each of stopped) {
      await waitUntil(() => savedRecord(each).status === 'ready', 'the resumed transfers to be ready', 60_000);
    }
    next.child.kill('SIGTERM');
    await exitOf(next, 'SIGTERM with nothing active');

    const link = await h.ferrow(['link', id]);
    assert.equal(link.code, 0, link.stderr);
    const dir = fs.mkdtempSync(path.join(h.work, 'got-'));
    const got = await h.ferrow(['get', link.stdout.trim(), '-o', dir]);
    assert.equal(got.code, 0, got.stderr);
    assert.equal(sha256(path.join(dir, 'killed.bin')), sha256(file), 'the received file differs');
  }],
]);
