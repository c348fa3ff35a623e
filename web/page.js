// The page around the show: finds the show's assets (beside index.html, or given by
// the user), starts the program on a click or key (or at once with ?autoplay),
// and is the program's screen, keyboard, clock and sound (Module.page, called from
// src/platform/web and src/audio/web).
'use strict';

(function () {
  const ASSETS = ['lmvend.jpg', 'kobu.jpg', 'nax.jpg', 'font.bmp', 'font.bmp.fan', 'lmv26.txt',
                  'lmvend.mp3', 'bass.dll'];
  const params = new URLSearchParams(location.search);
  const flag = (name) => params.has(name) && params.get(name) !== '0' && params.get(name) !== 'false';
  // ?autoplay: no start click (a streaming program's browser source). ?show=DIR/:
  // the show's folder relative to the page.
  const autoplay = flag('autoplay');
  // How long a start waits for the browser to start the sound it allows. Firefox
  // took up to about 2 s on a loaded machine; beyond this the show runs silent.
  const SOUND_START_MS = 10000;
  const gecko = /\bGecko\/\d/.test(navigator.userAgent);  // not Chromium's "like Gecko)"
  let base = params.get('show') || '';
  if (base && !base.endsWith('/')) base += '/';

  const canvas = document.getElementById('screen');
  const context = canvas.getContext('2d');
  const panel = document.getElementById('panel');
  const message = document.getElementById('message');
  const pickers = document.getElementById('pickers');
  let image = null;

  // 'loading', 'waiting' (for files), 'ready' (for the click), 'running', 'ended'
  let state = 'loading';
  let files = new Map();  // path in the show's folder -> bytes
  let filesFrom = '';  // where they came from, for the messages that name the folder
  // Both the program and the fetch beside the page must be in before it can start.
  let runtimeReady = false;
  let fetched = false;
  const errors = [];

  function say(text, isError) {
    message.textContent = text;
    message.className = isError ? 'error' : '';
    panel.style.display = '';
  }

  // ---- keys: the state of each key the program can name, and their events in order
  const held = new Set();
  const keyEvents = [];
  let quitHeld = false;  // leaving full screen by the browser's own ESC
  function virtualKey(event) {
    const code = event.code || '';
    if (code === 'Escape' || event.key === 'Escape') return 0x1B;
    if (code === 'Enter' || code === 'NumpadEnter') return 0x0D;
    if (code === 'Space') return 0x20;
    if (/^Key[A-Z]$/.test(code)) return code.charCodeAt(3);
    if (/^Digit[0-9]$/.test(code)) return code.charCodeAt(5);
    return 0;
  }
  window.addEventListener('keydown', (event) => {
    if (state === 'ready') { event.preventDefault(); start(true); return; }
    if (state !== 'running') return;
    const key = virtualKey(event);
    if (!key) return;
    event.preventDefault();
    held.add(key);
    keyEvents.push(key | (event.repeat ? 0x20000 : 0));
  });
  window.addEventListener('keyup', (event) => {
    const key = virtualKey(event);
    if (!key) return;
    held.delete(key);
    if (state === 'running') keyEvents.push(key | 0x10000);
  });
  window.addEventListener('blur', () => held.clear());
  // In full screen the browser takes ESC for itself and leaves full screen; the page
  // then never sees the key. Leaving full screen while the show runs ends it, as ESC.
  let fullscreenTaken = false;
  document.addEventListener('fullscreenchange', () => {
    if (document.fullscreenElement) { fullscreenTaken = true; return; }
    if (fullscreenTaken && state === 'running') quitHeld = true;
    fullscreenTaken = false;
  });

  // ---- frames: the program waits for the next animation frame (or 100 ms, for a
  // page in the background, where the browser gives none)
  function nextFrame() {
    return new Promise((resolve) => {
      let done = false;
      const finish = () => { if (!done) { done = true; resolve(); } };
      requestAnimationFrame(finish);
      setTimeout(finish, 100);
    });
  }

  // ---- sound: the audio library's Web Audio device (src/audio/web) hands over the
  // decoded tune in pieces; they play back to back on the context's clock.
  const audio = {
    context: null,
    rate: 44100, channels: 2, frames: 0,
    fed: 0, pending: [], pieces: [], playing: false, nextStart: 0,
    last: 0,  // the frames heard as last told to the program (never less than before)
    clock: null,  // now()'s last reading
    init(rate) {
      if (!this.context) {
        const Context = window.AudioContext || window.webkitAudioContext;
        if (!Context) return false;
        try { this.context = new Context({ sampleRate: rate }); } catch (e) {
          try { this.context = new Context(); } catch (e2) { return false; }
        }
      }
      return true;
    },
    stop() {
      for (const piece of this.pieces) if (piece.node) try { piece.node.stop(); } catch (e) {}
      this.pieces = []; this.pending = []; this.playing = false;
    },
    free() {
      this.stop();
      if (this.context) { this.context.close().catch(() => {}); this.context = null; }
    },
    open(rate, channels, frames) {
      this.stop();
      Object.assign(this, { rate, channels, frames, fed: 0, nextStart: 0, last: 0, clock: null });
    },
    // The time of what is heard now. The context's output timestamp, carried forward
    // by the page's clock, is smooth where the browser stamps each buffer (Chromium);
    // where the stamp moves in whole buffers (Firefox) it lags the truth by up to one
    // buffer. So the time runs on at the page's clock's rate from its last value,
    // kept between the stamp and the stamp plus the largest jump of the stamp seen
    // beyond the page's clock (0 where the stamp is smooth).
    // Gecko's own time is what its stamp comes to (both stamp values are less the
    // same output latency), and the stamp is not read there: reading the latency
    // asks Firefox's audio process while holding a lock its audio thread needs, and
    // with the sound just started that now and then hangs the page for good.
    stamped() {
      const c = this.context;
      if (gecko) return c.currentTime;
      const stamp = c.getOutputTimestamp ? c.getOutputTimestamp() : null;
      if (stamp && stamp.performanceTime > 0) {
        return stamp.contextTime + (performance.now() - stamp.performanceTime) / 1000;
      }
      return c.currentTime - (c.outputLatency || c.baseLatency || 0);
    },
    now() {
      const at = performance.now() / 1000;
      const stamp = this.stamped();
      const clock = this.clock;
      let time = stamp;
      if (clock) {
        const jump = (stamp - clock.stamp) - (at - clock.at);
        clock.step = Math.min(0.1, Math.max(clock.step, jump));
        time = Math.min(Math.max(clock.time + (at - clock.at), stamp), stamp + clock.step);
      }
      this.clock = { at, stamp, time, step: clock ? clock.step : 0 };
      return time;
    },
    queue(pointer, count) {
      const samples = new Int16Array(Module.HEAPU8.buffer, pointer, count * this.channels);
      const buffer = new AudioBuffer({ numberOfChannels: this.channels, length: count,
                                       sampleRate: this.rate });
      for (let ch = 0; ch < this.channels; ++ch) {
        const out = buffer.getChannelData(ch);
        for (let i = 0, j = ch; i < count; ++i, j += this.channels) out[i] = samples[j] / 32768;
      }
      const piece = { buffer, first: this.fed, count, start: 0, node: null };
      this.fed += count;
      if (this.playing) this.schedule(piece); else this.pending.push(piece);
    },
    // Right after the piece before; after a gap (the page was held up), from now.
    schedule(piece) {
      const start = Math.max(this.nextStart, this.context.currentTime + 0.02);
      const node = this.context.createBufferSource();
      node.buffer = piece.buffer;
      node.connect(this.context.destination);
      node.start(start);
      Object.assign(piece, { node, start, buffer: null });
      this.nextStart = start + piece.count / this.rate;
      this.pieces.push(piece);
    },
    // Without a user's gesture the browser may keep the context suspended: then
    // nothing plays, and the library follows the clock instead (silently).
    play() {
      if (!this.context || this.context.state !== 'running') {
        console.warn('show: the browser holds the sound back; the show runs silent');
        return false;
      }
      this.playing = true;
      this.nextStart = 0;
      for (const piece of this.pending) this.schedule(piece);
      this.pending = [];
      return true;
    },
    ahead() {
      if (!this.playing) return this.fed / this.rate;
      return Math.max(0, this.nextStart - this.now());
    },
    // Sample frames heard: within the piece playing now, or the end of the last
    // one heard when the sound ran dry.
    heard() {
      if (!this.playing) return this.last;
      const t = this.now();
      while (this.pieces.length > 1 && this.pieces[1].start <= t) this.pieces.shift();
      let heard = this.pieces.length ? this.pieces[0].first : 0;
      for (const piece of this.pieces) {
        if (t < piece.start) break;
        heard = Math.min(piece.first + piece.count, piece.first + (t - piece.start) * this.rate);
      }
      this.last = Math.max(this.last, Math.floor(heard));
      return this.last;
    },
  };

  // ---- the program's side of the page
  const page = {
    audio,
    keyHeld(key) {
      if (key === 0x1B && quitHeld) { quitHeld = false; return true; }
      return held.has(key);
    },
    nextKey() { return keyEvents.length ? keyEvents.shift() : -1; },
    nextFrame,
    setTitle(title) { document.title = title; },
    takeScreen(width, height) {
      canvas.width = width;
      canvas.height = height;
      image = context.createImageData(width, height);
      canvas.style.display = 'block';
      panel.style.display = 'none';
    },
    giveScreenBack() {
      if (document.fullscreenElement) {
        fullscreenTaken = false;
        document.exitFullscreen().catch(() => {});
      }
    },
    // The surface's 32-bit words are 0x00RRGGBB; the canvas takes R, G, B, A bytes.
    present(pointer, width, height) {
      if (!image || image.width !== width || image.height !== height) return;
      const source = new Uint32Array(Module.HEAPU8.buffer, pointer, width * height);
      const target = new Uint32Array(image.data.buffer);
      for (let i = 0; i < source.length; ++i) {
        const p = source[i];
        target[i] = 0xFF000000 | ((p & 0xFF) << 16) | (p & 0xFF00) | ((p >>> 16) & 0xFF);
      }
      context.putImageData(image, 0, 0);
    },
    showCursor(show) { canvas.style.cursor = show ? '' : 'none'; },
    ended(code) {
      state = 'ended';
      audio.free();
      page.giveScreenBack();
      canvas.style.display = 'none';
      if (code === 0) say('the show has ended');
      else say(errors.length ? errors[errors.length - 1] : 'the show could not start', true);
    },
    state: () => state,
    showFolder: () => filesFrom,
  };

  // ---- the show's assets
  async function fetchAssets() {
    const found = new Map();
    const paths = ['stuff.dat'].concat(ASSETS.map((name) => 'data/' + name));
    await Promise.all(paths.map(async (path) => {
      try {
        const response = await fetch(base + path, { cache: 'no-store' });
        if (response.ok) found.set(path, new Uint8Array(await response.arrayBuffer()));
      } catch (e) { /* not served (or a file:// page): the user gives the files */ }
    }));
    return found;
  }

  // A stuff.dat on its own, or a folder holding stuff.dat and/or data/ (or data/ itself).
  function pathOf(relative) {
    const parts = relative.split('/').filter((p) => p);
    const name = parts[parts.length - 1];
    if (parts.length >= 2 && parts[parts.length - 2] === 'data') return 'data/' + name;
    if (name === 'stuff.dat' && parts.length <= 2) return 'stuff.dat';
    return null;
  }
  async function takeFiles(list) {
    const found = new Map();
    for (const [relative, file] of list) {
      const path = pathOf(relative);
      if (path) found.set(path, new Uint8Array(await file.arrayBuffer()));
    }
    if (!found.size) { say('no stuff.dat and no data/ folder among those files', true); return; }
    files = found;
    filesFrom = 'the files given to the page';
    fetched = true;
    ready();
  }
  function entryFiles(entry, prefix) {
    return new Promise((resolve) => {
      if (entry.isFile) { entry.file((f) => resolve([[prefix + f.name, f]]), () => resolve([])); return; }
      const reader = entry.createReader();
      const all = [];
      const more = () => reader.readEntries(async (entries) => {
        if (!entries.length) { resolve(all); return; }
        for (const e of entries) all.push(...await entryFiles(e, prefix + entry.name + '/'));
        more();
      }, () => resolve(all));
      more();
    });
  }
  document.getElementById('pick-file').addEventListener('change', (event) => {
    takeFiles([...event.target.files].map((f) => [f.name, f]));
  });
  document.getElementById('pick-folder').addEventListener('change', (event) => {
    takeFiles([...event.target.files].map((f) => [f.webkitRelativePath || f.name, f]));
  });
  window.addEventListener('dragover', (event) => {
    event.preventDefault();
    document.body.classList.add('dragging');
  });
  window.addEventListener('dragleave', () => document.body.classList.remove('dragging'));
  window.addEventListener('drop', async (event) => {
    event.preventDefault();
    document.body.classList.remove('dragging');
    if (state === 'running' || state === 'ended') return;
    const list = [];
    for (const item of [...event.dataTransfer.items]) {
      const entry = item.webkitGetAsEntry ? item.webkitGetAsEntry() : null;
      if (entry) list.push(...await entryFiles(entry, ''));
      else if (item.getAsFile()) list.push([item.getAsFile().name, item.getAsFile()]);
    }
    takeFiles(list);
  });

  function ready() {
    if (!runtimeReady || !fetched || state === 'running' || state === 'ended') return;
    if (!files.size) {
      state = 'waiting';
      say('Drop a stuff.dat or a show folder on the page, or pick one:');
      pickers.style.display = 'block';
      return;
    }
    pickers.style.display = 'none';
    state = 'ready';
    if (autoplay) { start(false); return; }
    say('click to start');
  }
  panel.addEventListener('click', (event) => {
    if (state === 'ready' && !pickers.contains(event.target)) start(true);
  });

  function start(gesture) {
    if (state !== 'ready') return;
    state = 'running';
    if (gesture) {
      const stage = document.getElementById('stage');
      if (stage.requestFullscreen) stage.requestFullscreen().catch(() => {});
    }
    // Made in the gesture, so that the browser lets it play.
    audio.init(44100);
    const sound = audio.context;
    const resumed = sound && sound.state !== 'running' ? sound.resume() : null;
    if (resumed) resumed.catch(() => {});
    say('');
    const FS = Module.FS;
    FS.mkdir('/show');
    FS.mkdir('/show/data');
    for (const [path, bytes] of files) FS.writeFile('/show/' + path, bytes);
    FS.chdir('/show');
    files = new Map();
    // The tune starts at the end of the fade-in, and a context not running by then
    // stays silent for the whole show. Firefox starts even a context it lets play
    // only once its sound server answers, which on a busy machine takes seconds: so
    // the show waits for that start, up to SOUND_START_MS (a browser with no sound
    // output never starts it; the show then runs silent).
    let started = false;
    let timer = 0;
    const run = () => {
      if (started) return;
      started = true;
      clearTimeout(timer);
      Module.callMain([]);
    };
    if (resumed && soundAllowed(sound, gesture)) {
      say('starting the sound…');
      resumed.then(run, run);
      timer = setTimeout(run, SOUND_START_MS);
    } else {
      run();
    }
  }

  // Whether the browser lets a context that is not running yet play. Firefox says
  // so; Chromium starts a context it lets play at once (running from the start), and
  // a context made in the user's gesture may play.
  function soundAllowed(sound, gesture) {
    if (navigator.getAutoplayPolicy) {
      try { return navigator.getAutoplayPolicy(sound) === 'allowed'; } catch (e) { /* older form */ }
      try { return navigator.getAutoplayPolicy('audiocontext') === 'allowed'; } catch (e) { /* none */ }
    }
    return gesture;
  }

  window.Module = {
    page,
    print: (text) => console.log(text),
    // The program's standard error: its one line shows on the page as well.
    printErr: (text) => {
      console.error(text);
      errors.push(text);
      if (state === 'running' || state === 'ended') say(text, true);
    },
    onRuntimeInitialized: () => { runtimeReady = true; ready(); },
  };

  fetchAssets().then((found) => {
    if (!files.size) {  // files given meanwhile win
      files = found;
      filesFrom = new URL(base || '.', location.href).href;
    }
    fetched = true;
    ready();
  });
})();
