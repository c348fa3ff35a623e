"""The show in a real Chromium: the packaged page against show-render's frames.

  test_page.py --package DIR --linux-build DIR [--chromium PATH] [--work DIR]

Cases (each a fresh page of one browser):
  demo        stuff.dat beside index.html, "click to start": frames during the scroll
              equal show-render's frame at the same music position, the closing frame
              equals show-render's last one byte for byte, the position is smooth
              (<= 2 ms rms against a straight line) and ends at the tune's length,
              ESC ends the show ("the show has ended", full screen left)
  data-only   the same show from loose data/ files, started by ?autoplay: a scroll
              frame equals show-render's
  held-back   ?autoplay where the browser holds the sound back (no gesture): the
              page says so in the console and the show scrolls on, silent, by the clock
  damaged     a damaged kobu.jpg: the page shows show-render's one line
  missing     no nax.jpg: the same
  picked      index.html opened from the disk (file://, no server): the page asks
              for a show, a stuff.dat picked with its file input plays, leaving full
              screen (what the browser does with ESC there) ends it
  firefox     in firefox-esr (headless, over Marionette, sound to a private
              PulseAudio null sink): the demo from stuff.dat, the click takes the full
              screen, a scroll frame and the closing frame equal show-render's, the
              position is smooth, the page never reads its sound context's output
              latency (Firefox's page hangs on it now and then), ESC ends the show
              (skipped, saying so, where firefox-esr is not installed)
  firefox-late  the same start with the sound server held still from before the click
              until after the fade-in (as a busy machine's can answer late): the tune
              still plays and its position runs
Exit status 0 when every case passed."""
import argparse
import functools
import http.server
import os
import shutil
import struct
import subprocess
import sys
import tempfile
import threading
import time
import traceback
import zlib

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from devtools import Browser, BrowserError  # noqa: E402
from marionette import Firefox  # noqa: E402

WIDTH, HEIGHT = 800, 600


def read_png_rgb(path):
    """R, G, B bytes of an 8-bit RGB PNG (what show-render writes)."""
    with open(path, "rb") as f:
        data = f.read()
    assert data[:8] == b"\x89PNG\r\n\x1a\n", path
    pos, idat, header = 8, b"", None
    while pos < len(data):
        length, kind = struct.unpack(">I4s", data[pos:pos + 8])
        body = data[pos + 8:pos + 8 + length]
        if kind == b"IHDR":
            header = struct.unpack(">IIBBBBB", body)
        elif kind == b"IDAT":
            idat += body
        pos += 12 + length
    width, height, depth, colour, _, _, interlace = header
    assert depth == 8 and colour == 2 and interlace == 0, header
    raw = zlib.decompress(idat)
    stride = width * 3
    out = bytearray(height * stride)
    previous = bytearray(stride)
    for y in range(height):
        kind = raw[y * (stride + 1)]
        line = bytearray(raw[y * (stride + 1) + 1:(y + 1) * (stride + 1)])
        for x in range(stride):
            a = line[x - 3] if x >= 3 else 0
            b = previous[x]
            c = previous[x - 3] if x >= 3 else 0
            if kind == 1:
                line[x] = (line[x] + a) & 255
            elif kind == 2:
                line[x] = (line[x] + b) & 255
            elif kind == 3:
                line[x] = (line[x] + (a + b) // 2) & 255
            elif kind == 4:
                p = a + b - c
                pa, pb, pc = abs(p - a), abs(p - b), abs(p - c)
                line[x] = (line[x] + (a if pa <= pb and pa <= pc else b if pb <= pc else c)) & 255
        out[y * stride:(y + 1) * stride] = line
        previous = line
    return width, height, bytes(out)


def differing_pixels(rgba, rgb):
    """Pixels whose R, G, B differ, or that are not opaque."""
    count = 0
    for i in range(len(rgb) // 3):
        if rgba[4 * i:4 * i + 3] != rgb[3 * i:3 * i + 3] or rgba[4 * i + 3] != 255:
            count += 1
    return count


class Renderer:
    """show-render in a copy of a show folder: its log, single frames, its failure line."""

    def __init__(self, binary, folder, work):
        self.binary = binary
        self.folder = tempfile.mkdtemp(prefix="render.", dir=work)
        for name in os.listdir(folder):
            source = os.path.join(folder, name)
            if os.path.isdir(source):
                shutil.copytree(source, os.path.join(self.folder, name))
            else:
                shutil.copy(source, self.folder)
        self.rows = None

    def run(self, *args):
        return subprocess.run([self.binary, "-q", "--fps", "1000", "--hold", "0.1"] + list(args),
                              cwd=self.folder, capture_output=True, text=True, timeout=300)

    def log(self):
        if self.rows is None:
            done = self.run("--log", "log.csv")
            if done.returncode != 0:
                raise RuntimeError("show-render failed: " + done.stderr)
            with open(os.path.join(self.folder, "log.csv")) as f:
                next(f)
                self.rows = [tuple(int(v) for v in line.split(",")) for line in f]
        return self.rows

    def frame(self, index):
        out = os.path.join(self.folder, "frames-%d" % index)
        done = self.run("--range", "%d:%d" % (index, index), "--frames", out)
        if done.returncode != 0:
            raise RuntimeError("show-render failed: " + done.stderr)
        names = sorted(os.listdir(out))
        return read_png_rgb(os.path.join(out, names[0]))[2]

    # A frame whose music position falls into the same 256-byte unit as the page's:
    # the scroll offset is a function of that unit, so the frames are equal. The last
    # of the unit's run, since the fade-in's frames share position 0 with the
    # scroll's first ones.
    def frame_at(self, position):
        unit = position >> 8
        found = None
        for frame, _, at in self.log():
            if at >> 8 == unit:
                found = frame
            elif found is not None:
                break
        return found

    def failure_line(self):
        done = self.run()
        lines = [l for l in done.stderr.splitlines() if l.startswith("show: ")]
        if done.returncode != 1 or len(lines) != 1:
            raise RuntimeError("show-render did not fail with one line: %r" % done.stderr)
        return lines[0]


class Server:
    def __init__(self, root):
        handler = functools.partial(Quiet, directory=root)
        self.httpd = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
        self.url = "http://127.0.0.1:%d/" % self.httpd.server_address[1]
        self.root = root
        threading.Thread(target=self.httpd.serve_forever, daemon=True).start()

    def close(self):
        self.httpd.shutdown()
        self.httpd.server_close()


class Quiet(http.server.SimpleHTTPRequestHandler):
    def log_message(self, *args):
        pass


class Failure(Exception):
    pass


def check(condition, text):
    if not condition:
        raise Failure(text)


STATE = "Module.page.state()"
MESSAGE = "document.getElementById('message').textContent"


def capture_scroll_frames(browser, count, length):
    """Frames presented during the scroll, each with the position the show drew it at.
    Read between two of the show's frames: the canvas then holds the frame drawn
    with the position last given to the show."""
    frames = []
    deadline = time.monotonic() + 20 + count
    while len(frames) < count:
        check(time.monotonic() < deadline, "no scroll frames to compare (%d of %d, position %r)"
              % (len(frames), count, browser.evaluate("Module.page.audio.last * 2 * Module.page.audio.channels")))
        _, _, pixels, at = browser.canvas_pixels("Module.page.audio.last * 2 * Module.page.audio.channels")
        if 0 < at < length and (not frames or at >> 8 != frames[-1][0] >> 8):
            frames.append((at, pixels))
        time.sleep(0.5)
    return frames


def compare_scroll(renderer, frames):
    for at, pixels in frames:
        index = renderer.frame_at(at)
        check(index is not None, "show-render has no frame at position %d" % at)
        bad = differing_pixels(pixels, renderer.frame(index))
        check(bad == 0, "scroll frame at position %d: %d pixels differ from show-render's "
                        "frame %d" % (at, bad, index))


def position_smoothness(browser):
    """Samples the position every 10 ms for 2 s in the page; the rms distance in ms
    from the least-squares line, and the slope in frames per ms."""
    points = browser.evaluate("""(async () => {
        const a = Module.page.audio, out = [];
        for (let i = 0; i < 200; ++i) {
          await new Promise((r) => setTimeout(r, 10));
          out.push([performance.now(), a.heard()]);
        }
        return [a.rate, out]; })()""", timeout=20)
    rate, samples = points
    xs = [s[0] for s in samples]
    ys = [s[1] * 1000.0 / rate for s in samples]  # ms of tune
    n = len(xs)
    mx, my = sum(xs) / n, sum(ys) / n
    sxx = sum((x - mx) ** 2 for x in xs)
    slope = sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sxx
    rms = (sum((y - (my + slope * (x - mx))) ** 2 for x, y in zip(xs, ys)) / n) ** 0.5
    return rms, slope


def wait_for_closing(browser, renderer, rows):
    closing = renderer.frame(rows[-1][0])
    deadline = time.monotonic() + 60 + rows[-1][1] / 1000.0
    while True:
        _, _, pixels, _ = browser.canvas_pixels()
        bad = differing_pixels(pixels, closing)
        if bad == 0:
            return
        check(time.monotonic() < deadline, "the closing frame: %d pixels differ" % bad)
        time.sleep(0.5)


def end_with_escape(browser):
    browser.key("keyDown", "Escape", "Escape", 27)
    time.sleep(0.2)
    browser.key("keyUp", "Escape", "Escape", 27)
    browser.wait_for(STATE + " === 'ended'", 10, "ESC to end the show")
    check(browser.evaluate(MESSAGE) == "the show has ended", "no 'the show has ended'")
    check(browser.evaluate("document.fullscreenElement === null"), "full screen kept")


def case_demo(browser, server, renderer):
    browser.navigate(server.url)
    browser.wait_for(STATE + " === 'ready'", 30, "the page to offer the start")
    check(browser.evaluate(MESSAGE) == "click to start", "no 'click to start'")
    browser.click(512, 384)
    browser.wait_for(STATE + " === 'running' && Module.page.audio.playing", 30, "the scroll")
    check(browser.evaluate("document.fullscreenElement && document.fullscreenElement.id") ==
          "stage", "the click did not take the full screen")
    length = browser.evaluate("Module.page.audio.frames * 2 * Module.page.audio.channels")
    rows = renderer.log()
    check(length == rows[-1][2], "the page's tune is %d bytes long, show-render's %d"
          % (length, rows[-1][2]))
    frames = capture_scroll_frames(browser, 3, length)
    rms, slope = position_smoothness(browser)
    print("demo: position %.3f ms rms from a straight line, %.4f ms of tune per ms" % (rms, slope))
    check(rms <= 2.0, "the position is %.3f ms rms from a straight line (limit 2)" % rms)
    check(0.95 < slope < 1.05, "the position runs at %.4f of real time" % slope)
    compare_scroll(renderer, frames)
    browser.wait_for("Module.page.audio.last === Module.page.audio.frames", 60,
                     "the end of the tune")
    # The closing: show-render's last frame, once the pause and the first closing are over.
    wait_for_closing(browser, renderer, rows)
    end_with_escape(browser)


def case_data_only(browser, server, renderer):
    browser.navigate(server.url + "?show=cases/data-only/&autoplay=1")
    browser.wait_for(STATE + " === 'running' && Module.page.audio.playing", 30, "the scroll")
    frames = capture_scroll_frames(browser, 1, browser.evaluate(
        "Module.page.audio.frames * 2 * Module.page.audio.channels"))
    compare_scroll(renderer, frames)


# Waits for the tune to play in Firefox; where it does not, says what the page's sound
# context was doing and whether the browser had its sound server.
def wait_tune_plays(browser):
    try:
        browser.wait_for("Module.page.audio.playing", 30, "the tune to play")
    except BrowserError as error:
        # Firefox may answer a question about a context whose server hangs only late.
        try:
            state = browser.evaluate(
                "Module.page.audio.context ? Module.page.audio.context.state : 'not made'", 10)
        except BrowserError as late:
            state = str(late)
        raise BrowserError("%s (the page's sound context: %s; %s)"
                           % (error, state, browser.sound_note)) from None


def case_firefox(browser, server, renderer):
    rows = renderer.log()
    browser.navigate(server.url)
    browser.wait_for(STATE + " === 'ready'", 30, "the page to offer the start")
    # Firefox's page hangs now and then where it reads its sound context's output
    # latency (which getOutputTimestamp reads too): both count here, and answer without
    # asking Firefox, so that a page that reads them fails instead of hanging.
    browser.evaluate("(() => { window.latencyReads = 0; const P = AudioContext.prototype;"
                     " Object.defineProperty(P, 'outputLatency', { configurable: true,"
                     " get() { ++window.latencyReads; return 0; } });"
                     " P.getOutputTimestamp = function () { ++window.latencyReads;"
                     " return { contextTime: this.currentTime, performanceTime: performance.now() }; };"
                     " })()")
    browser.click(512, 384)
    browser.wait_for(STATE + " === 'running'", 30, "the show to start")
    check(browser.evaluate("document.fullscreenElement && document.fullscreenElement.id") ==
          "stage", "the click did not take the full screen")
    wait_tune_plays(browser)
    compare_scroll(renderer, capture_scroll_frames(browser, 1, rows[-1][2]))
    rms, slope = position_smoothness(browser)
    print("firefox: position %.3f ms rms from a straight line, %.4f ms of tune per ms"
          % (rms, slope))
    check(rms <= 2.0, "the position is %.3f ms rms from a straight line (limit 2)" % rms)
    check(0.95 < slope < 1.05, "the position runs at %.4f of real time" % slope)
    reads = browser.evaluate("window.latencyReads")
    check(reads == 0, "the page read its sound context's output latency %d times" % reads)
    wait_for_closing(browser, renderer, rows)
    end_with_escape(browser)


def case_firefox_late(browser, server, renderer):
    browser.navigate(server.url)
    browser.wait_for(STATE + " === 'ready'", 30, "the page to offer the start")
    # Firefox reaches its sound server once beforehand, so that making the page's
    # context in the click does not itself wait for the held server.
    browser.evaluate("(async () => { const c = new AudioContext(); await c.close(); })()")
    # When the page's context is made and when it first runs, by the page's clock: the
    # page is not asked anything while the server is held (Firefox 140 answers a
    # question about the context only 25 s later then, by which time the show has
    # given up waiting).
    browser.evaluate("(() => { const Made = window.AudioContext; window.AudioContext = function (options) {"
                     " const c = new Made(options); window.madeAt = performance.now();"
                     " c.addEventListener('statechange', () => { if (c.state === 'running' && !window.ranAt)"
                     " window.ranAt = performance.now(); }); return c; }; })()")
    browser.hold_sound()
    try:
        # Firefox may answer the click only once its sound, held with the server, goes
        # on: more than the usual 30 s for that answer.
        browser.click(512, 384, timeout=90)
        time.sleep(5)  # longer than the fade-in (3 s), after which the tune starts
    finally:
        browser.release_sound()
    wait_tune_plays(browser)
    browser.wait_for("Module.page.audio.last > 0", 30, "the tune's position to run")
    held = browser.evaluate("(window.ranAt - window.madeAt) / 1000")
    check(held >= 4, "the sound started %.1f s after the click, while its server was held" % held)


def case_picked(browser, server, renderer):
    browser.navigate("file://" + os.path.join(server.root, "index.html"))
    browser.wait_for(STATE + " === 'waiting'", 30, "the page to ask for a show")
    browser.pick_files("#pick-file", [os.path.join(renderer.folder, "stuff.dat")])
    browser.wait_for(STATE + " === 'ready'", 10, "the picked stuff.dat")
    browser.click(512, 384)
    browser.wait_for("Module.page.audio.last > 0", 30, "the scroll")
    # In full screen the browser keeps ESC for itself and leaves full screen, which
    # the page takes for ESC.
    check(browser.evaluate("document.fullscreenElement !== null"), "not in full screen")
    browser.evaluate("document.exitFullscreen()")
    browser.wait_for(STATE + " === 'ended'", 10, "leaving full screen to end the show")
    check(browser.evaluate(MESSAGE) == "the show has ended", "no 'the show has ended'")


def case_held_back(browser, server, renderer):
    browser.navigate(server.url + "?show=cases/data-only/&autoplay=1")
    browser.wait_for(STATE + " === 'running' && document.getElementById('screen')"
                     ".style.display === 'block'", 30, "the show to start")
    time.sleep(4)  # into the scroll: the fade-in takes 3 s
    check(not browser.evaluate("Module.page.audio.playing"), "the sound played without a gesture")
    _, _, first, _ = browser.canvas_pixels()
    time.sleep(1.5)
    _, _, later, _ = browser.canvas_pixels()
    check(first != later, "the scroll stands still while the sound is held back")
    check(browser.evaluate(STATE) == "running", "the show ended")
    warned = any(e.get("method") == "Runtime.consoleAPICalled" and
                 "holds the sound back" in str(e["params"].get("args"))
                 for e in browser.events)
    check(warned, "the console does not say that the sound is held back")


def case_failure(name):
    def run(browser, server, renderer):
        # A line that names the show's folder names, in the page, where its files came from.
        expected = renderer.failure_line().replace(renderer.folder,
                                                   server.url + "cases/%s/" % name)
        browser.events.clear()
        browser.navigate(server.url + "?show=cases/%s/" % name)
        browser.wait_for(STATE + " === 'ready'", 30, "the page to offer the start")
        browser.click(512, 384)
        browser.wait_for(STATE + " === 'ended'", 30, "the show to give up")
        shown = browser.evaluate(MESSAGE)
        check(shown == expected, "the page shows %r, show-render says %r" % (shown, expected))
        check(expected in browser.console_errors(), "the console lacks %r" % expected)
    return run


def damage_jpeg(path):
    with open(path, "r+b") as f:
        data = bytearray(f.read())
        # The start-of-image marker stays; the segment after it becomes nonsense.
        data[2:34] = bytes((0x5A + i * 37) & 0xFF for i in range(32))
        f.seek(0)
        f.write(data)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--package", required=True)
    parser.add_argument("--linux-build", required=True)
    parser.add_argument("--chromium", default="/usr/bin/chromium")
    parser.add_argument("--firefox", default="/usr/bin/firefox-esr")
    parser.add_argument("--work")
    parser.add_argument("cases", nargs="*")
    options = parser.parse_args()
    work = os.path.abspath(options.work or tempfile.mkdtemp(prefix="show-web-test."))
    shutil.rmtree(work, ignore_errors=True)
    root = os.path.join(work, "site")
    shutil.copytree(options.package, root)
    demo_data = os.path.join(root, "demo", "data")
    sets = {}
    for name in ("data-only", "damaged", "missing"):
        folder = os.path.join(root, "cases", name)
        shutil.copytree(demo_data, os.path.join(folder, "data"))
        sets[name] = folder
    damage_jpeg(os.path.join(sets["damaged"], "data", "kobu.jpg"))
    os.remove(os.path.join(sets["missing"], "data", "nax.jpg"))
    demo_only = os.path.join(work, "demo-stuff")
    os.makedirs(demo_only)
    shutil.copy(os.path.join(root, "stuff.dat"), demo_only)

    render = os.path.join(os.path.abspath(options.linux_build), "bin", "show-render")
    cases = [("demo", case_demo, demo_only), ("data-only", case_data_only, sets["data-only"]),
             ("held-back", case_held_back, sets["data-only"]),
             ("damaged", case_failure("damaged"), sets["damaged"]),
             ("missing", case_failure("missing"), sets["missing"]),
             ("picked", case_picked, demo_only), ("firefox", case_firefox, demo_only),
             ("firefox-late", case_firefox_late, demo_only)]
    if options.cases:
        cases = [c for c in cases if c[0] in options.cases]
    server = Server(root)
    failed = 0
    try:
        for name, run, folder in cases:
            firefox = name.startswith("firefox")
            if firefox and not os.path.exists(options.firefox):
                print("web: %s skipped: %s is not installed" % (name, options.firefox))
                continue
            started = time.monotonic()
            browser = None
            try:
                if firefox:
                    browser = Firefox(options.firefox)
                else:
                    browser = Browser(options.chromium, autoplay=name == "data-only")
                browser.open_page()
                run(browser, server, Renderer(render, folder, work))
                print("web: %s passed (%.1f s)" % (name, time.monotonic() - started))
            except (Failure, BrowserError, RuntimeError, AssertionError) as error:
                failed += 1
                # The case's own line that failed: what it was waiting for.
                at = [f.lineno for f in traceback.extract_tb(error.__traceback__)
                      if os.path.samefile(f.filename, __file__) and f.name != "check"][-1]
                print("web: %s FAILED after %.1f s, at line %d: %s"
                      % (name, time.monotonic() - started, at, error))
                for line in browser.failure_notes() if browser else []:
                    print("  " + line)
            finally:
                if browser:
                    browser.close()
    finally:
        server.close()
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
