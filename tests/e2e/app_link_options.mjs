// A link sent by the desktop app's own send path, its life, its number of downloads and its
// password chosen on the Send page's options row, received by the page in Chromium: the
// page asks for the password, says how many downloads are left before Download, saves the
// very bytes, and refuses the link once its one download is used; the app's record shows
// what was chosen and the service's counts.
//
//   node app_link_options.mjs <ferrow> <kavroferrow-server> <server/web folder> <app_send>

import assert from 'node:assert/strict';
import readline from 'node:readline';
import { Harness, PART, runCases } from './harness.mjs';

const [ferrow, server, webDir, appSend] = process.argv.slice(2);
const h = await new Harness({ ferrow, server, webDir }).start({ signIn: false });

// Starts the app's send of file with the options row's choices; yields its printed lines
// one by one (next()) and a way to end it.
function appSendOf(file, { expiry, downloads, password }) {
  const run = h.spawnChild(appSend, [h.gate.base, h.tempDir(), file, expiry, downloads],
    { env: h.env(), stdio: ['pipe', 'pipe', 'pipe'] });
  const lines = readline.createInterface({ input: run.child.stdout })[Symbol.asyncIterator]();
  run.child.stdin.write(`${password}\n`);
  return {
    async next(what) {
      const line = await Promise.race([lines.next(), run.done.then(({ code }) => ({ done: true, code }))]);
      assert.ok(!line.done, `app_send ended (${line.code}) before printing ${what}: ${run.stderr}`);
      return line.value;
    },
    ask(request) { run.child.stdin.write(`${request}\n`); },
    async end() {
      run.child.stdin.end();
      const { code } = await run.done;
      assert.equal(code, 0, `app_send failed: ${run.stderr}`);
    },
  };
}

await runCases(h, [
  ['the app\'s link of one hour, one download and a password: Chromium asks for it, saves the file once, then refuses it', async () => {
    const password = 'Möwen über der Förde';
    const file = h.writeFile('from the app.bin', PART + 301);
    const app = appSendOf(file, { expiry: '1 hour', downloads: '1 download', password });
    const link = (await app.next('the link')).replace(/^link /, '');
    assert.match(link, /^http:\/\/127\.0\.0\.1:\d+\/t\/[A-Za-z0-9_-]{22}#k=[A-Za-z0-9_-]{43}$/);
    assert.equal(await app.next('the record'), 'record 1 3600 password');
    const id = /\/t\/([A-Za-z0-9_-]{22})#/.exec(link)[1];
    const manifest = await (await fetch(`${h.gate.base}/t/${id}/manifest`)).json();
    const life = (Date.parse(manifest.expiresAt) - Date.now()) / 1000;
    assert.ok(life > 3000 && life <= 3600, `the service gives the link ${life} s`);

    const page = await (await h.browser()).newPage();
    try {
      await page.addInitScript(() => { delete window.showSaveFilePicker; });
      await page.goto(link);
      await page.waitForFunction(() => document.body.dataset.state !== 'loading');
      assert.equal(await page.evaluate(() => document.body.dataset.state), 'locked',
        `the page did not ask for a password: "${await page.textContent('#status')}"`);
      await page.fill('#password', password);
      await page.click('#unlock-button');
      await page.waitForFunction(() => document.body.dataset.state === 'ready');
      assert.match(await page.textContent('#details'), / · 1 download left$/);
      h.expectSaved(await h.save(page), file, 'the app\'s link in Chromium');
    } finally {
      await page.close();
    }
    app.ask('counts');
    assert.equal(await app.next('the counts'), 'counts 1 1 0');
    await app.end();

    const again = await h.receive(link);
    assert.deepEqual([again.state, again.status], ['error', again.messages.downloadsUsed]);
  }],
]);
