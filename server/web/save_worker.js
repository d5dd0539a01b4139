// Streams a received file into the browser's downloads. The page hands over a stream of the
// opened file and a port; the download address it then opens is answered here with that
// stream, so no file is ever held whole in memory. The port says when the browser has taken
// the last byte ("saved") or stopped taking them ("stopped"), which the page cannot see
// otherwise, and when each chunk has arrived here ("took"). Only addresses under /assets/save/ come here.

const waiting = new Map();  // token -> { readable, port, name, size }

self.addEventListener('install', () => self.skipWaiting());

self.addEventListener('message', (event) => {
  const m = event.data;
  if (m && m.type === 'save') waiting.set(m.token, m);
  // Other messages ('keep') only keep this worker running while a long save goes on.
});

function attachment(name) {
  const ascii = name.replace(/[^\x20-\x7e]|["\\%;]/g, '_');
  return `attachment; filename="${ascii}"; filename*=UTF-8''${encodeURIComponent(name)}`;
}

self.addEventListener('fetch', (event) => {
  const match = /^\/assets\/save\/([A-Za-z0-9_-]{22})(\/|$)/.exec(new URL(event.request.url).pathname);
  if (!match) return;
  const save = waiting.get(match[1]);
  waiting.delete(match[1]);
  if (!save) {
    event.respondWith(new Response('This download has already been taken or has expired. Go back to the page and press Save again.',
      { status: 410, headers: { 'Content-Type': 'text/plain; charset=utf-8' } }));
    return;
  }
  const source = save.readable.getReader();
  let told = false;
  const tell = (type) => { if (!told) { told = true; save.port.postMessage({ type }); } };
  const body = new ReadableStream({
    async pull(controller) {
      try {
        const { done, value } = await source.read();
        if (done) {
          controller.close();
          tell('saved');
        } else {
          controller.enqueue(value);
          save.port.postMessage({ type: 'took' });  // the page may use that part's buffer again
        }
      } catch (error) {
        controller.error(error);
        tell('stopped');
      }
    },
    cancel(reason) {
      tell('stopped');
      return source.cancel(reason);
    },
  }, { highWaterMark: 0 });
  save.port.postMessage({ type: 'started' });
  event.respondWith(new Response(body, {
    headers: {
      'Content-Type': 'application/octet-stream',
      'Content-Length': String(save.size),
      'Content-Disposition': attachment(save.name),
      'X-Content-Type-Options': 'nosniff',
    },
  }));
});
