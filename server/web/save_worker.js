// Streams a received file into the browser's downloads. The page hands over a port and
// then sends the opened file over it in order, each part's buffer moved, not copied, and
// moved back once the download has read it; the
// download address it opens is answered here with those parts as a stream, so no file is
// ever held whole in memory. The port says when each part has gone into the download
// ("took"), and when the browser has taken the last byte ("saved") or stopped taking them
// ("stopped"), which the page cannot see otherwise. Only addresses under /assets/save/ come here.

const waiting = new Map();  // token -> { port, name, size }, before the download's request
const running = new Map();  // token -> port, while the download runs

self.addEventListener('install', () => self.skipWaiting());

self.addEventListener('message', (event) => {
  const m = event.data;
  if (m && m.type === 'save') {
    waiting.set(m.token, m);
    m.port.postMessage({ type: 'ready' });
  }
  // 'keep' keeps this worker running while a long save goes on, and is answered for a save
  // it runs: a worker the browser stopped and started again has lost the save and is silent.
  if (m && m.type === 'keep') running.get(m.token)?.postMessage({ type: 'alive' });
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
  // Parts come over the port in order; the download pulls them one at a time.
  const queue = [];
  let arrived = null;
  let told = false;
  const tell = (type) => {
    running.delete(match[1]);
    if (!told) { told = true; save.port.postMessage({ type }); }
  };
  running.set(match[1], save.port);
  save.port.onmessage = ({ data }) => {
    queue.push(data);
    arrived?.();
  };
  // A part's buffer goes back to the page once the download has read past it, to be used
  // again: the download asks for a part only after reading the one before, and one more is
  // kept in hand before giving a buffer back.
  const reading = [];
  const giveBack = (keep) => {
    while (reading.length > keep) {
      const { buffer } = reading.shift();
      save.port.postMessage({ type: 'back', buffer }, [buffer]);
    }
  };
  let ended = false;
  const body = new ReadableStream({
    start(controller) {
      // The page holds this lock while it sends; once the browser lets go of it with the
      // file unfinished, the page has closed or crashed, and the download fails rather than
      // staying in progress for ever.
      if (save.lock) self.navigator.locks?.request(save.lock, () => {
        running.delete(match[1]);
        if (ended) return;
        ended = true;
        queue.length = 0;
        controller.error(new Error('the page closed before the file was complete'));
        arrived?.();
      });
    },
    async pull(controller) {
      while (!queue.length && !ended) await new Promise((resolve) => { arrived = resolve; });
      if (ended) return;
      const m = queue.shift();
      if (m.type === 'chunk') {
        controller.enqueue(m.bytes);
        reading.push(m.bytes);
        giveBack(2);
        save.port.postMessage({ type: 'took' });
      } else if (m.type === 'end') {
        ended = true;
        controller.close();
        giveBack(0);
        tell('saved');
      } else {
        ended = true;
        controller.error(new Error('the page stopped the download'));
        tell('stopped');
      }
    },
    cancel() {
      ended = true;
      tell('stopped');
      queue.length = 0;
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
