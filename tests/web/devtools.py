"""Debian's chromium, headless, driven over the DevTools protocol on a pipe
(--remote-debugging-pipe: commands on the browser's fd 3, answers on its fd 4,
each message JSON ended by a NUL). Every wait has a limit."""
import base64
import json
import os
import select
import shutil
import subprocess
import tempfile
import time


class BrowserError(Exception):
    pass


class Browser:
    def __init__(self, chromium="/usr/bin/chromium", width=1024, height=768, autoplay=False):
        self.profile = tempfile.mkdtemp(prefix="show-web-profile.")
        to_browser_r, self._to_browser = os.pipe()
        self._from_browser, from_browser_w = os.pipe()
        flags = [
            chromium, "--headless", "--disable-gpu", "--no-first-run",
            "--disable-background-networking", "--disable-component-update",
            "--disable-sync", "--user-data-dir=" + self.profile,
            "--remote-debugging-pipe", "--window-size=%d,%d" % (width, height),
            "--no-default-browser-check", "--mute-audio",
        ]
        if autoplay:  # what a streaming program's browser source allows
            flags.append("--autoplay-policy=no-user-gesture-required")
        if os.geteuid() == 0:
            flags.append("--no-sandbox")  # chromium refuses to run as root with it

        def pipes():
            os.dup2(to_browser_r, 3)
            os.dup2(from_browser_w, 4)
            # A pipe that already was 3 or 4 is left as it was by dup2: close-on-exec.
            os.set_inheritable(3, True)
            os.set_inheritable(4, True)

        self._log = open(os.path.join(self.profile, "chromium.log"), "wb")
        self.process = subprocess.Popen(flags + ["about:blank"], preexec_fn=pipes,
                                        close_fds=False, stdout=self._log,
                                        stderr=subprocess.STDOUT)
        os.close(to_browser_r)
        os.close(from_browser_w)
        self._buffer = b""
        self._next_id = 0
        self.events = []
        self.session = None

    def close(self):
        try:
            self.send("Browser.close", timeout=5)
        except Exception:
            pass
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait(timeout=10)
        for fd in (self._to_browser, self._from_browser):
            try:
                os.close(fd)
            except OSError:
                pass
        self._log.close()
        shutil.rmtree(self.profile, ignore_errors=True)

    def _read_message(self, deadline):
        while b"\0" not in self._buffer:
            left = deadline - time.monotonic()
            if left <= 0:
                raise BrowserError("chromium gave no answer in time")
            ready, _, _ = select.select([self._from_browser], [], [], left)
            if not ready:
                continue
            chunk = os.read(self._from_browser, 1 << 20)
            if not chunk:
                raise BrowserError("chromium closed its pipe (exit %s)" % self.process.poll())
            self._buffer += chunk
        message, self._buffer = self._buffer.split(b"\0", 1)
        return json.loads(message)

    def send(self, method, params=None, timeout=30, session=True):
        self._next_id += 1
        message = {"id": self._next_id, "method": method, "params": params or {}}
        if session and self.session:
            message["sessionId"] = self.session
        os.write(self._to_browser, json.dumps(message).encode() + b"\0")
        deadline = time.monotonic() + timeout
        while True:
            answer = self._read_message(deadline)
            if answer.get("id") == self._next_id:
                if "error" in answer:
                    raise BrowserError("%s: %s" % (method, answer["error"]))
                return answer.get("result", {})
            if "method" in answer:
                self.events.append(answer)

    def open_page(self):
        target = self.send("Target.createTarget", {"url": "about:blank"}, session=False)
        attached = self.send("Target.attachToTarget",
                             {"targetId": target["targetId"], "flatten": True}, session=False)
        self.session = attached["sessionId"]
        self.send("Page.enable")
        self.send("Runtime.enable")

    def navigate(self, url):
        self.send("Page.navigate", {"url": url})

    def evaluate(self, expression, timeout=30):
        """The value of a JavaScript expression (awaited when it is a promise)."""
        result = self.send("Runtime.evaluate", {"expression": expression, "awaitPromise": True,
                                                "returnByValue": True}, timeout=timeout)
        if "exceptionDetails" in result:
            details = result["exceptionDetails"]
            text = details.get("exception", {}).get("description") or details.get("text")
            raise BrowserError("page: %s" % text)
        return result["result"].get("value")

    def wait_for(self, expression, timeout, what):
        """Polls until the expression is truthy; its last value on success."""
        deadline = time.monotonic() + timeout
        while True:
            try:
                value = self.evaluate(expression)
            except BrowserError:
                value = None  # the page is still loading
            if value:
                return value
            if time.monotonic() > deadline:
                raise BrowserError("waited %g s for %s" % (timeout, what))
            time.sleep(0.05)

    def canvas_pixels(self, beside="null"):
        """The canvas's backing pixels (not its scaled view) as R, G, B, A bytes, with
        the value of the expression beside, read in the same task."""
        data = self.evaluate(
            "(() => { const b = (" + beside + "); const c = document.getElementById('screen');"
            " const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;"
            " let s = ''; for (let i = 0; i < d.length; i += 0x8000)"
            " s += String.fromCharCode.apply(null, d.subarray(i, i + 0x8000));"
            " return [c.width, c.height, btoa(s), b]; })()")
        return data[0], data[1], base64.b64decode(data[2]), data[3]

    def pick_files(self, selector, paths):
        """Gives a file input of the page these files, as a user picking them would."""
        document = self.send("DOM.getDocument")
        node = self.send("DOM.querySelector", {"nodeId": document["root"]["nodeId"],
                                               "selector": selector})
        self.send("DOM.setFileInputFiles", {"nodeId": node["nodeId"], "files": paths})

    def click(self, x, y):
        for kind in ("mousePressed", "mouseReleased"):
            self.send("Input.dispatchMouseEvent", {"type": kind, "x": x, "y": y,
                                                   "button": "left", "clickCount": 1})

    def key(self, kind, key, code, key_code):
        self.send("Input.dispatchKeyEvent", {"type": kind, "key": key, "code": code,
                                             "windowsVirtualKeyCode": key_code})

    def console_errors(self):
        lines = []
        for event in self.events:
            if event.get("method") == "Runtime.consoleAPICalled" and \
                    event["params"].get("type") == "error":
                lines.append(" ".join(str(a.get("value", "")) for a in event["params"]["args"]))
        return lines

    def failure_notes(self):
        return ["console: " + line for line in self.console_errors()[-5:]]
