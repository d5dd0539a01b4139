// What every engine's driver (chromium_cdp.mjs, firefox.mjs, webkit.mjs) waits with: a
// function run in the page again and again until it yields something truthy, which is
// returned. A page that is navigating or not yet loaded counts as not yet.

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

export async function waitFor(page, fn, arg, everyMs = 100) {
  for (;;) {
    const value = await page.evaluate(fn, arg).catch(() => null);
    if (value) return value;
    await sleep(everyMs);
  }
}
