// What a person meets in `ferrow`, against the reference service: help and arguments, files
// refused before anything is sent, one next step per outcome, the wording of link, resume
// and revoke, the list and the progress output, --json, and the terminal QR code decoded
// back to the link.
//
//   node ferrow_cli.mjs <ferrow> <kavroferrow-server> <server/web folder>

import assert from 'node:assert/strict';
import { execFileSync, spawn } from 'node:child_process';
import fs from 'node:fs';
import path from 'node:path';
import { Harness, runCases, waitUntil, MiB } from '../e2e/harness.mjs';

const [ferrow, server, webDir] = process.argv.slice(2);
const h = await new Harness({ ferrow, server, webDir }).start();

const idOf = (link) => /\/t\/([A-Za-z0-9_-]{22})#/.exec(link)[1];
const offsetTime = /^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d[+-]\d\d:\d\d$/;

// A home of its own: an empty list of transfers.
function newHome() {
  const dir = h.tempDir();
  return h.env({ HOME: path.join(dir, 'home'), XDG_DATA_HOME: path.join(dir, 'data') });
}

// The free plan and its limits: the account (kept in the keychain every home shares) is
// signed out while body runs.
async function signedOut(body) {
  assert.equal((await h.ferrow(['logout'])).code, 0);
  try {
    await body();
  } finally {
    const r = await h.ferrow(['login', 'e2e@example.com', '--password-stdin'], { input: 'e2e-secret\n' });
    assert.equal(r.code, 0, r.stderr);
  }
}

// The half blocks of a terminal QR code back to modules, drawn as a PGM image (8 pixels a
// module) and read by zbarimg.
function decodeHalfBlocks(text) {
  const lines = text.split('\n').filter((l) => /^[█▀▄ ]+$/.test(l) && l.includes('█'));
  assert.ok(lines.length > 10, `no QR code in:\n${text}`);
  const rows = [];
  for (const line of lines) {
    const chars = [...line];
    rows.push(chars.map((c) => c === '█' || c === '▀'));  // true: light
    rows.push(chars.map((c) => c === '█' || c === '▄'));
  }
  const scale = 8;
  const width = rows[0].length * scale;
  const height = rows.length * scale;
  const pixels = Buffer.alloc(width * height);
  rows.forEach((row, y) => row.forEach((lightModule, x) => {
    for (let dy = 0; dy < scale; dy += 1) {
      pixels.fill(lightModule ? 255 : 0, (y * scale + dy) * width + x * scale, (y * scale + dy) * width + (x + 1) * scale);
    }
  }));
  const image = path.join(h.work, 'qr.pgm');
  fs.writeFileSync(image, Buffer.concat([Buffer.from(`P5 ${width} ${height} 255\n`), pixels]));
  return execFileSync('zbarimg', ['--quiet', '--raw', image], { encoding: 'utf8', stdio: ['ignore', 'pipe', 'ignore'] }).trim();
}

await runCases(h, [
  ['help and arguments: each command its help, -V, --, and usage errors with status 2', async () => {
    const cases = [
      // [args, status, stdout pattern, stderr pattern]
      [['help'], 0, /KAVRO_API_BASE[\s\S]*Exit status: 0 done; 1 failed/, /^$/],
      [['--help'], 0, /Halcyra account is optional[\s\S]*Data folder/, /^$/],
      [['help', 'send'], 0, /^Usage: ferrow send FILE \[--qr\] \[--json\]/, /^$/],
      [['send', '--help'], 0, /^Usage: ferrow send FILE/, /^$/],
      [['revoke', 'abc', '--help'], 0, /^Usage: ferrow revoke ID/, /^$/],
      [['list', '--help'], 0, /--with-keys/, /^$/],
      [['-V'], 0, /^ferrow \(KAVROFerrow\) \d+\.\d+\.\d+/, /^$/],
      [['--version'], 0, /^ferrow \(KAVROFerrow\) \d+\.\d+\.\d+/, /^$/],
      [['send'], 2, /^$/, /send takes one FILE\nTry `ferrow help send`\./],
      [['send', '--bogus', 'x'], 2, /^$/, /send has no option --bogus/],
      [['send', '--downloads', '0', 'x'], 2, /^$/, /--downloads takes a whole number from 1 to 1000, not "0"\.\nTry `ferrow help send`\./],
      [['send', '--downloads', '2.5', 'x'], 2, /^$/, /--downloads takes a whole number/],
      [['send', '--expires', '2d', 'x'], 2, /^$/, /--expires takes 1h, 1d, 3d or max/],
      [['send', '--password', '--password-file', 'p', 'x'], 2, /^$/, /--password and --password-file: choose one/],
      [['help', 'send'], 0, /--downloads N[\s\S]*offered only where the service announces them/, /^$/],
      [['list', '--with-keys'], 2, /^$/, /--with-keys goes with --json/],
      [['help', 'nope'], 2, /^$/, /unknown command "nope"/],
      [['nope'], 2, /^$/, /unknown command "nope"\nTry `ferrow help`\./],
    ];
    for (const [args, status, stdout, stderr] of cases) {
      const r = await h.ferrow(args);
      assert.equal(r.code, status, `${args.join(' ')}: ${r.stderr}`);
      assert.match(r.stdout, stdout, args.join(' '));
      assert.match(r.stderr, stderr, args.join(' '));
    }
    // After --, a name that starts with a dash is a file.
    const dir = h.tempDir();
    fs.writeFileSync(path.join(dir, '-dash.txt'), 'dash');
    const cwd = process.cwd();
    process.chdir(dir);
    try {
      const r = await h.ferrow(['send', '--', '-dash.txt']);
      assert.equal(r.code, 0, r.stderr);
    } finally {
      process.chdir(cwd);
    }
  }],

  ['refused early: what is not a file says what it is; too large is refused before hashing', async () => {
    const fifo = path.join(h.work, 'a-fifo');
    execFileSync('mkfifo', [fifo]);
    const creates = () => h.gate.log.filter((e) => e.method === 'POST' && e.path === '/v1/transfers').length;
    const before = creates();
    for (const [target, what] of [
      ['/dev/null', 'a device, not a file'],
      [fifo, 'a pipe (FIFO), not a file: it can be read only once'],
      ['/dev/stdin', 'standard input, not a file: it can be read only once'],
      [h.tempDir(), 'a folder, not a file'],
    ]) {
      const r = await h.ferrow(['send', target], { input: '' });
      assert.equal(r.code, 1, r.stderr);
      assert.ok(r.stderr.startsWith(`ferrow: ${target}: ${what}`), r.stderr);
      assert.equal(r.stdout, '');
    }
    // Larger than the free plan's 2 GiB (a sparse file): refused at once, no fingerprinting.
    const big = path.join(h.work, 'big.bin');
    fs.closeSync(fs.openSync(big, 'w'));
    fs.truncateSync(big, 2 * 1024 * MiB + 1);
    await signedOut(async () => {
      const r = await h.ferrow(['send', big]);
      assert.equal(r.code, 1, r.stderr);
      assert.equal(r.stderr,
        `ferrow: ${big}: This file is larger than your plan allows (up to 2.00 GB per transfer); send a smaller one.\n`
        + 'Signing in with a Halcyra account (ferrow login EMAIL) raises the limit.\n');
    });
    assert.equal(creates(), before, 'a refused send reached the service');
  }],

  ['one next step per outcome', async () => {
    // The free plan's three active links, then a fourth: its sentence is the step.
    await signedOut(async () => {
      const env = newHome();
      for (let k = 0; k < 3; k += 1) {
        const r = await h.ferrow(['send', h.writeFile(`active ${k}.txt`, 10)], { env });
        assert.equal(r.code, 0, r.stderr);
      }
      const fourth = await h.ferrow(['send', h.writeFile('fourth.txt', 10)], { env });
      assert.equal(fourth.code, 1);
      assert.match(fourth.stderr, /ferrow: Too many of your links are active\. Revoke one, or wait for one to expire\.\n$/);
      assert.doesNotMatch(fourth.stderr, /send the file again|ferrow resume/i);
      for (const r of JSON.parse((await h.ferrow(['list', '--json'], { env })).stdout)) {
        if (r.status === 'ready') assert.equal((await h.ferrow(['revoke', r.id], { env })).code, 0);
      }
    });

    // No service before the transfer exists: nothing to resume.
    const file = h.writeFile('offline.txt', 10);
    await h.stopService();
    try {
      const r = await h.ferrow(['send', file]);
      assert.equal(r.code, 1);
      assert.match(r.stderr, new RegExp(`ferrow: Could not reach ${h.gate.base}: .+\\. Is the service running\\? Nothing was sent\\.\\n$`));
      assert.doesNotMatch(r.stderr, /resume/);
    } finally {
      await h.startService();
    }

    // A file written to while its parts are in flight: send it again, not resume.
    const changing = h.writeFile('changing.bin', 3 * 8 * MiB);
    const { run } = await h.sendHeld(changing, { pass: 1, held: 2 });
    fs.appendFileSync(changing, 'more');
    h.gate.release();
    const r = await run.done;
    assert.equal(r.code, 1, r.stderr);
    assert.match(r.stderr, /ferrow: The file changed while it was being sent, so the link would not give it back\. Send it again as a new transfer once nothing writes to it\.\n$/);
    assert.doesNotMatch(r.stderr, /ferrow resume/);
    assert.equal(r.stdout, '');
  }],

  ['wording of resume, link and revoke', async () => {
    const file = h.writeFile('words.txt', 100);
    const link = await h.send(file);
    const id = idOf(link);
    let r = await h.ferrow(['resume', id]);
    assert.equal(r.code, 0, r.stderr);
    assert.match(r.stderr, /^ferrow: words\.txt is uploaded already; its link expires in (30|29) days\. Show it with: ferrow link .{8}\n$/);

    // An unfinished upload has no working link yet: paused by Ctrl-C with four parts in
    // flight and the sixth never started.
    const paused = h.writeFile('paused.bin', 6 * 8 * MiB);
    const held = await h.sendHeld(paused, { pass: 1, held: 4 });
    held.run.child.kill('SIGINT');
    h.gate.release();
    assert.equal((await held.run.done).code, 130);
    r = await h.ferrow(['link', held.id]);
    assert.equal(r.code, 1);
    assert.equal(r.stdout, '');
    assert.match(r.stderr, /^ferrow: paused\.bin is not uploaded completely, so its link would not work yet\.\nFinish it with: ferrow resume .{8}\n$/);

    r = await h.ferrow(['revoke', id]);
    assert.equal(r.code, 0, r.stderr);
    assert.match(r.stderr, /^Revoked: the link no longer works/);
    r = await h.ferrow(['revoke', id]);
    assert.equal(r.code, 0, r.stderr);
    assert.equal(r.stderr, 'Already revoked: the link no longer works.\n');
    r = await h.ferrow(['link', id]);
    assert.equal(r.code, 1);
    assert.equal(r.stderr, 'ferrow: words.txt was revoked: its link no longer works.\n');
  }],

  ['list: a header, long names shortened, no word twice, and --json times with an offset', async () => {
    const env = newHome();
    const longName = `${'n'.repeat(246)}.pdf`;
    const long = path.join(h.tempDir(), longName);
    fs.writeFileSync(long, 'long');
    const r1 = await h.ferrow(['send', long], { env });
    assert.equal(r1.code, 0, r1.stderr);
    const link = r1.stdout.trim();
    assert.equal((await h.ferrow(['revoke', idOf(link)], { env })).code, 0);
    const r = await h.ferrow(['list'], { env });
    assert.equal(r.code, 0, r.stderr);
    const lines = r.stdout.trim().split('\n');
    assert.equal(lines[0], '0 live · 0 in progress · 1 total');
    assert.match(lines[1], /^ID {8}STATUS {10}SIZE {2}CREATED {7}NAME {38}DETAILS$/);
    assert.ok(lines[2].includes('nnnnnnnn…nnnnnnnnn.pdf'), lines[2]);
    assert.ok(lines[2].length < 120, lines[2]);
    assert.match(lines[2], /revoked .* the link no longer works$/);
    assert.equal(lines[2].match(/revoked/g).length, 1, lines[2]);

    const json = await h.ferrow(['list', '--json'], { env });
    const [record] = JSON.parse(json.stdout);
    assert.match(record.created, offsetTime);
    assert.match(record.expiresAt, offsetTime);
    assert.equal(record.shareLink, undefined, 'the key without --with-keys');
    const sent = await h.ferrow(['send', '--json', h.writeFile('json.txt', 5)], { env });
    assert.equal(sent.code, 0, sent.stderr);
    const object = JSON.parse(sent.stdout);
    assert.deepEqual(Object.keys(object).sort(), ['expiresAt', 'id', 'link', 'name', 'size']);
    assert.equal(object.name, 'json.txt');
    assert.equal(object.size, 5);
    assert.match(object.expiresAt, offsetTime);
    const withKeys = JSON.parse((await h.ferrow(['list', '--json', '--with-keys'], { env })).stdout);
    assert.equal(withKeys.find((x) => x.id === object.id).shareLink, object.link);
  }],

  ['progress without a terminal: a line now and then, not one per part', async () => {
    const file = h.writeFile('ten parts.bin', 10 * 8 * MiB);
    const r = await h.ferrow(['send', file]);
    assert.equal(r.code, 0, r.stderr);
    const percentLines = r.stderr.split('\n').filter((l) => /^\d+%/.test(l));
    assert.ok(percentLines.length >= 1 && percentLines.length <= 3, r.stderr);
    assert.match(percentLines.at(-1), /^100% {2}80\.0 MB \/ 80\.0 MB/);
    assert.doesNotMatch(r.stderr, /—/);
  }],

  ['get and info: the link from standard input, -o - and DIR/, --quiet, and progress now and then', async () => {
    const file = h.writeFile('stdin link.bin', 3 * 8 * MiB + 5);
    const link = await h.send(file);
    const bytes = fs.readFileSync(file);
    for (const args of [['info'], ['info', '-']]) {
      const r = await h.ferrow(args, { input: `${link}\n` });
      assert.equal(r.code, 0, `${args}: ${r.stderr}`);
      assert.match(r.stdout, /^Name: {4}stdin link\.bin$/m, args.join(' '));
    }
    const dir = h.tempDir();
    let r = await h.ferrow(['get', '-o', `${dir}/`], { input: `${link}\n` });
    assert.equal(r.code, 0, r.stderr);
    assert.equal(r.stdout.trim(), path.join(dir, 'stdin link.bin'));
    assert.ok(fs.readFileSync(r.stdout.trim()).equals(bytes));
    // Without a terminal: a line every few seconds, not one per part.
    assert.ok(r.stderr.split('\n').filter((l) => /^\d+%/.test(l)).length <= 2, r.stderr);

    // -o -: the checked file on standard output, its bytes as they are.
    const piped = spawn(ferrow, ['get', '-', '-o', '-', '--quiet'], { env: h.env() });
    const chunks = [];
    let said = '';
    piped.stdout.on('data', (d) => chunks.push(d));
    piped.stderr.on('data', (d) => { said += d; });
    piped.stdin.end(`${link}\n`);
    const code = await new Promise((resolve) => piped.on('close', resolve));
    assert.equal(code, 0, said);
    assert.equal(said, '');
    assert.ok(Buffer.concat(chunks).equals(bytes), 'standard output is not the file');

    const missing = path.join(dir, 'no such folder');
    r = await h.ferrow(['get', link, '-o', `${missing}/`]);
    assert.equal(r.code, 1, r.stderr);
    assert.match(r.stderr, /there is no folder .*no such folder/);
    assert.equal(fs.existsSync(missing), false);

    // A link whose service is not there says where it looked.
    const nowhere = link.replace(/^http:\/\/127\.0\.0\.1:\d+/, 'http://127.0.0.1:1');
    for (const command of ['info', 'get']) {
      r = await h.ferrow([command, nowhere, ...(command === 'get' ? ['-o', `${dir}/`] : [])]);
      assert.equal(r.code, 1, r.stderr);
      assert.match(r.stderr, /^ferrow: Could not reach http:\/\/127\.0\.0\.1:1: .+\. Is the service running\?\n$/m, command);
      assert.doesNotMatch(r.stderr, /broke off/, command);
    }

    r = await h.ferrow(['get'], { input: '' });
    assert.equal(r.code, 2);
    assert.match(r.stderr, /get needs a LINK, as an argument or on standard input/);
  }],

  ['send --quiet, --json failures as one object, and remove of a live link', async () => {
    const env = newHome();
    let r = await h.ferrow(['send', '--quiet', h.writeFile('quiet.txt', 10)], { env });
    assert.equal(r.code, 0, r.stderr);
    assert.equal(r.stderr, '');
    const id = idOf(r.stdout.trim());

    const folder = h.tempDir();
    r = await h.ferrow(['send', '--json', folder], { env });
    assert.equal(r.code, 1);
    assert.equal(r.stdout, '');
    assert.deepEqual(JSON.parse(r.stderr), { error: 'failed', message: `${folder}: a folder, not a file` });
    r = await h.ferrow(['send', '--json'], { env });
    assert.equal(r.code, 2);
    assert.equal(JSON.parse(r.stderr).error, 'usage');

    r = await h.ferrow(['remove', id.slice(0, 8)], { env });
    assert.equal(r.code, 1);
    assert.match(r.stderr, /quiet\.txt is still live: .*Revoke it first \(ferrow revoke .{8}\), or remove it anyway with --force\./);
    assert.equal((await h.records({ env })).length, 1);
    r = await h.ferrow(['remove', id.slice(0, 8), '--force'], { env });
    assert.equal(r.code, 0, r.stderr);
    assert.match(r.stderr, /Its link keeps working until it expires/);
    assert.equal((await h.records({ env })).length, 0);
  }],

  ['list beside another program\'s upload shows it running', async () => {
    const { run, id } = await h.sendHeld(h.writeFile('elsewhere.bin', 3 * 8 * MiB), { pass: 1, held: 2 });
    try {
      const r = await h.ferrow(['list']);
      assert.equal(r.code, 0, r.stderr);
      assert.match(r.stdout, / 1 in progress /);
      const row = r.stdout.split('\n').find((l) => l.startsWith(id.slice(0, 8)));
      assert.match(row, /^.{8} {2}uploading .*elsewhere\.bin +uploading$/);
    } finally {
      h.gate.release();
      assert.equal((await run.done).code, 0);
    }
  }],

  ['the terminal QR code of send --qr and link --qr reads back as the link', async () => {
    const file = h.writeFile('phone.jpg', 1000);
    const sent = await h.ferrow(['send', '--qr', file]);
    assert.equal(sent.code, 0, sent.stderr);
    const link = sent.stdout.trim();
    assert.equal(sent.stdout, `${link}\n`, 'stdout is the link alone');
    assert.equal(decodeHalfBlocks(sent.stderr), link);
    const again = await h.ferrow(['link', '--qr', idOf(link)]);
    assert.equal(again.code, 0, again.stderr);
    assert.equal(again.stdout, `${link}\n`);
    assert.equal(decodeHalfBlocks(again.stderr), link);
  }],
]);
