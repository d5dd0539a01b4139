// A file past the size at which a download assembled in memory was silently dropped
// (~500 MiB in Chromium), received by the page through the downloads, through a private copy and
// through a picked file: the saved bytes are the sender's, and "Saved" appears only once the save is whole.
// A download cancelled mid-file, a saving worker stopped mid-file and a browser where
// nothing can stream each get a sentence; a page closed mid-file leaves a failed download,
// not one in progress for ever.
//
//   node receive_large_test.mjs <kavroferrow-server> <kavro_seal_upload> <server/web> [MiB]
//
// 1 GiB by default; its speed is measured by bench/page/run.sh, not here.

import assert from 'node:assert/strict';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';

import { PageDriver } from './receive_page_driver.mjs';

const [serverBin, sealBin, webDir, mibArg] = process.argv.slice(2);
if (!serverBin || !sealBin || !webDir) {
  console.error('usage: node receive_large_test.mjs <kavroferrow-server> <kavro_seal_upload> <server/web> [MiB]');
  process.exit(2);
}
const mib = Number(mibArg || 1024);
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'kavro-receive-large-'));
const driver = new PageDriver({ serverBin, sealBin, webDir, work });

async function main() {
  await driver.start();
  const { file, sha256 } = driver.bigFile(mib);
  const sent = driver.seal(file);
  fs.rmSync(file);
  const name = path.basename(file);

  // Through the downloads: the state may say "Saved" only after the browser has every byte.
  {
    const page = await driver.open(sent.link);
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#download')]);
    const saved = await download.path();
    await PageDriver.finished(page);
    assert.deepEqual(await PageDriver.outcome(page), { state: 'done',
      status: `Downloaded as ${name}: your browser has every byte, and its SHA-256 matches what the sender sent.` });
    assert.equal(fs.statSync(saved).size, mib * 1024 * 1024);
    assert.equal(PageDriver.fileDigest(saved), sha256, 'the downloaded file differs from the source');
    await download.delete();
    console.log(`ok - ${mib} MiB through the downloads, identical`);
    await page.close();
  }

  // Through a copy in the origin's private storage, which has room for the whole file and
  // which the browser's download then reads.
  {
    const page = await driver.open(sent.link, { copies: true });
    const handedOver = page.waitForEvent('download', { timeout: 0 });
    await page.click('#download');
    await PageDriver.finished(page);
    assert.deepEqual(await PageDriver.outcome(page), { state: 'handed',
      status: `Handed to your browser as ${name} after its SHA-256 matched what the sender sent. ` +
        'This browser does not say whether it finished saving it: check your downloads. ' +
        'A copy stays in this browser until you close this page.' });
    const download = await handedOver;
    const saved = await download.path();
    assert.equal(fs.statSync(saved).size, mib * 1024 * 1024);
    assert.equal(PageDriver.fileDigest(saved), sha256, 'the downloaded copy differs from the source');
    await download.delete();
    console.log(`ok - ${mib} MiB through a private copy, identical`);
    await page.close();
  }

  // Through a picked file.
  {
    const page = await driver.open(sent.link, { picker: true });
    await page.click('#download');
    await PageDriver.finished(page);
    assert.deepEqual(await PageDriver.outcome(page), { state: 'done',
      status: 'Saved as saved.bin. Its SHA-256 matches what the sender sent.' });
    assert.deepEqual(await PageDriver.pickedDigest(page), { size: mib * 1024 * 1024, sha256 });
    console.log(`ok - ${mib} MiB into a picked file, identical`);
    await page.close();
  }

  // A download the browser stops half-way is a failure with a sentence, never "Saved".
  {
    const page = await driver.open(sent.link);
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#download')]);
    await page.waitForFunction(() => parseFloat(document.getElementById('fill').style.width) > 10);
    await download.cancel();
    await PageDriver.finished(page);
    const { state, status } = await PageDriver.outcome(page);
    assert.equal(state, 'error');
    assert.match(status, /^The browser stopped saving the file/);
    console.log(`ok - a download cancelled mid-file: "${status}"`);
    await page.close();
  }

  // A page closed mid-file: the browser's download fails at once rather than staying in
  // progress with nobody left to finish it.
  {
    const page = await driver.open(sent.link);
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#download')]);
    await page.waitForFunction(() => parseFloat(document.getElementById('fill').style.width) > 10);
    await page.close();
    const failure = await Promise.race([download.failure(),
      new Promise((resolve) => setTimeout(() => resolve('still in progress after 60 s'), 60_000))]);
    assert.ok(failure && !/still in progress/.test(failure), `the download ended with: ${failure}`);
    console.log(`ok - a page closed mid-file: its download ${failure}`);
  }

  // A saving worker the browser stops mid-file can never finish the download: the page says
  // the save stopped rather than show it in progress for ever.
  {
    const page = await driver.open(sent.link);
    const [download] = await Promise.all([page.waitForEvent('download'), page.click('#download')]);
    await page.waitForFunction(() => parseFloat(document.getElementById('fill').style.width) > 10);
    const devtools = await page.context().newCDPSession(page);
    await devtools.send('ServiceWorker.enable');
    await devtools.send('ServiceWorker.stopAllWorkers');
    await devtools.detach();
    const ended = await Promise.race([PageDriver.finished(page).then(() => true),
      new Promise((resolve) => setTimeout(() => resolve(false), 120_000))]);
    assert.ok(ended, 'the page still shows the save in progress 120 s after its worker stopped');
    const { state, status } = await PageDriver.outcome(page);
    assert.equal(state, 'error');
    assert.match(status, /^The browser stopped the part of this page that saves the file/);
    assert.notEqual(await download.failure(), null);
    console.log(`ok - a saving worker stopped mid-file: "${status}"`);
    await page.close();
  }

  // Where nothing streams (no service workers, no save dialog) a file this large is refused
  // with the limit as the page opens, and no part is fetched.
  {
    const parts = [];
    const page = await driver.open(sent.link, { streams: false,
      onRequest: (url) => { if (url.includes('/parts/')) parts.push(url); } });
    const { state, status } = await PageDriver.outcome(page);
    assert.equal(state, 'error');
    assert.match(status, /^This browser can save files of up to 400 MB from this page/);
    assert.equal(await page.isVisible('#download'), false, 'the page still offers a download');
    assert.deepEqual(parts, []);
    console.log(`ok - no streaming here: "${status}"`);
    await page.close();
  }
}

try {
  await main();
  console.log('receive page, large file: all checks passed');
} catch (error) {
  console.error(error);
  process.exitCode = 1;
} finally {
  await driver.close();
  fs.rmSync(work, { recursive: true, force: true });
}
// A failed check may leave a proxy or a page's server listening: end now, not at the time-out.
process.exit(process.exitCode ?? 0);
