// Headless Chromium as the browser tests start it: Debian's /usr/bin/chromium with a fresh
// profile, and none of the background connections this closed network would refuse.
import path from 'node:path';

export function launchChromium(chromium, profileDir) {
  return chromium.launchPersistentContext(path.resolve(profileDir), {
    executablePath: '/usr/bin/chromium',
    headless: true,
    acceptDownloads: true,
    args: ['--headless', '--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run',
      '--disable-background-networking', '--disable-component-update', '--disable-sync',
      '--disable-dev-shm-usage'],
  });
}
