// The three browser engines people receive files in, each from Debian's packages and each
// driven through the same small surface (newPage(init), goto, evaluate, waitFor, close):
// Chromium over DevTools, Firefox ESR over WebDriver BiDi, WebKitGTK from python under Xvfb.
// Each saves its downloads without asking, under their own names, into one folder.

import { Chromium } from './chromium_cdp.mjs';
import { Firefox } from './firefox.mjs';
import { WebKit } from './webkit.mjs';

export const ENGINES = { chromium: Chromium, firefox: Firefox, webkit: WebKit };

export function launchBrowser(engine, profileDir, downloadsDir) {
  const Engine = ENGINES[engine];
  if (!Engine) throw new Error(`no browser engine "${engine}": one of ${Object.keys(ENGINES).join(', ')}`);
  return Engine.launch(profileDir, downloadsDir);
}

// The processes that run a page's scripts, by their command lines, for measuring memory.
export const contentProcess = {
  chromium: (cmdline) => cmdline.includes('--type=renderer'),
  firefox: (cmdline) => cmdline.includes('-contentproc'),
  webkit: (cmdline) => cmdline.includes('WebKitWebProcess'),
};

// The endings a browser gives a download while it is still being written.
export const IN_PROGRESS = /\.(part|crdownload|download|wkdownload)$/;
