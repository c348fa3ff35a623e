"""Debian's firefox-esr, headless, driven over Marionette (its own protocol on a
local TCP port: "length:JSON" messages, commands [0, id, name, parameters] and
answers [1, id, error, result]). The same calls as devtools.Browser, as far as the
checks of the page need them. Every wait has a limit."""
import json
import os
import shutil
import signal
import socket
import subprocess
import tempfile
import time

from devtools import BrowserError


class Firefox:
    def __init__(self, firefox="/usr/bin/firefox-esr", width=1024, height=768, autoplay=False):
        self.profile = tempfile.mkdtemp(prefix="show-web-firefox.")
        self._pulse = self.process = self._socket = self._log = self._pulse_log = None
        self.sound_note = "pulseaudio is not installed"
        try:
            self._start(firefox, width, height, autoplay)
        except BaseException:
            self.close()
            raise

    # Firefox plays Web Audio only through a sound server; a machine without a
    # sound card gets PulseAudio with a null sink, private to this browser. A server
    # that ends at its start is started once more (its log keeps both tries).
    def _start_sound(self):
        if not shutil.which("pulseaudio"):
            return {}
        runtime = os.path.join(self.profile, "runtime")
        os.makedirs(runtime, mode=0o700)
        env = dict(os.environ, XDG_RUNTIME_DIR=runtime)
        self._pulse_log = open(os.path.join(self.profile, "pulse.log"), "wb")
        for _ in range(2):
            self._pulse = subprocess.Popen(
                ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--disallow-exit",
                 "--disable-shm", "--load=module-null-sink sink_name=null",
                 "--load=module-native-protocol-unix"],
                env=env, stdout=self._pulse_log, stderr=subprocess.STDOUT)
            deadline = time.monotonic() + 10
            while not os.path.exists(os.path.join(runtime, "pulse", "native")):
                status = self._pulse.poll()
                if status is not None or time.monotonic() > deadline:
                    break
                time.sleep(0.05)
            else:
                self.sound_note = "its sound server was up"
                return {"XDG_RUNTIME_DIR": runtime}
            if status is None:
                break
        # No sound: the page's audio then runs silent.
        self.sound_note = ("pulseaudio ended with status %s" % status if status is not None
                           else "pulseaudio had no socket after 10 s")
        return {}

    def _start(self, firefox, width, height, autoplay):
        prefs = {
            "marionette.port": 0,  # any free port; Firefox names it in MarionetteActivePort
            "browser.shell.checkDefaultBrowser": False,
            "datareporting.policy.dataSubmissionEnabled": False,
            "toolkit.telemetry.reportingpolicy.firstRun": False,
            "browser.aboutwelcome.enabled": False,
            "app.update.disabledForTesting": True,
            "media.volume_scale": "0.0",
            "full-screen-api.allow-trusted-requests-only": False,
            "full-screen-api.warning.timeout": 0,
        }
        if autoplay:
            prefs["media.autoplay.default"] = 0
            prefs["media.autoplay.blocking_policy"] = 0
        with open(os.path.join(self.profile, "user.js"), "w") as f:
            for name, value in prefs.items():
                f.write("user_pref(%s, %s);\n" % (json.dumps(name), json.dumps(value)))
        self._log = open(os.path.join(self.profile, "firefox.log"), "wb")
        env = dict(os.environ, MOZ_HEADLESS="1", MOZ_HEADLESS_WIDTH=str(width),
                   MOZ_HEADLESS_HEIGHT=str(height), **self._start_sound())
        self.process = subprocess.Popen([firefox, "--headless", "--marionette", "--no-remote",
                                         "--profile", self.profile, "about:blank"],
                                        stdout=self._log, stderr=subprocess.STDOUT, env=env)
        self._next_id = 0
        self.events = []
        self._socket = self._connect(60)
        self._buffer = b""
        self._read(time.monotonic() + 30)  # the server's greeting
        self.send("WebDriver:NewSession", {"capabilities": {"alwaysMatch": {}}})

    def _connect(self, timeout):
        port_file = os.path.join(self.profile, "MarionetteActivePort")
        deadline = time.monotonic() + timeout
        while True:
            if self.process.poll() is not None:
                raise BrowserError("firefox ended (exit %s)" % self.process.returncode)
            if os.path.exists(port_file):
                try:
                    port = int(open(port_file).read().strip())
                    return socket.create_connection(("127.0.0.1", port), timeout=5)
                except (ValueError, OSError):
                    pass
            if time.monotonic() > deadline:
                raise BrowserError("firefox offered no Marionette port within %d s" % timeout)
            time.sleep(0.2)

    def _read(self, deadline):
        while True:
            if b":" in self._buffer:
                head, rest = self._buffer.split(b":", 1)
                length = int(head)
                if len(rest) >= length:
                    self._buffer = rest[length:]
                    return json.loads(rest[:length])
            left = deadline - time.monotonic()
            if left <= 0:
                raise TimeoutError()
            self._socket.settimeout(left)
            try:
                chunk = self._socket.recv(1 << 20)
            except socket.timeout:
                continue
            if not chunk:
                raise BrowserError("firefox closed its Marionette connection")
            self._buffer += chunk

    def send(self, name, parameters=None, timeout=30):
        self._next_id += 1
        body = json.dumps([0, self._next_id, name, parameters or {}]).encode()
        self._socket.sendall(str(len(body)).encode() + b":" + body)
        deadline = time.monotonic() + timeout
        while True:
            try:
                answer = self._read(deadline)
            except TimeoutError:
                raise BrowserError("firefox gave no answer to %s in %g s" % (name, timeout)) from None
            if answer[0] == 1 and answer[1] == self._next_id:
                if answer[2]:
                    raise BrowserError("%s: %s" % (name, answer[2].get("message", answer[2])))
                return answer[3]

    # The sound server held still and let go again: Firefox's sound then starts
    # only once it is let go, as from a server that answers late.
    def hold_sound(self):
        if not self._pulse:
            raise BrowserError("no sound server to hold (pulseaudio did not start)")
        self._pulse.send_signal(signal.SIGSTOP)

    def release_sound(self):
        if self._pulse and self._pulse.poll() is None:
            self._pulse.send_signal(signal.SIGCONT)

    def close(self):
        if self._socket:
            try:
                self.send("Marionette:Quit", {"flags": ["eForceQuit"]}, timeout=10)
            except Exception:
                pass
        if self.process:
            try:
                self.process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait(timeout=10)
        if self._socket:
            self._socket.close()
        for log in (self._log, self._pulse_log):
            if log:
                log.close()
        if self._pulse:
            self.release_sound()
            self._pulse.terminate()
            try:
                self._pulse.wait(timeout=10)
            except subprocess.TimeoutExpired:
                self._pulse.kill()
                self._pulse.wait(timeout=10)
        shutil.rmtree(self.profile, ignore_errors=True)

    def open_page(self):
        pass

    def navigate(self, url):
        self.send("WebDriver:Navigate", {"url": url}, timeout=60)

    def evaluate(self, expression, timeout=30):
        script = ("const done = arguments[arguments.length - 1];"
                  " Promise.resolve().then(() => (" + expression + "))"
                  ".then((v) => done({ok: v}), (e) => done({error: String(e)}));")
        result = self.send("WebDriver:ExecuteAsyncScript",
                           {"script": script, "args": [], "scriptTimeout": int(timeout * 1000)},
                           timeout=timeout + 5)["value"]
        if "error" in result:
            raise BrowserError("page: " + result["error"])
        return result.get("ok")

    def wait_for(self, expression, timeout, what):
        deadline = time.monotonic() + timeout
        while True:
            try:
                value = self.evaluate(expression)
            except BrowserError:
                value = None
            if value:
                return value
            if time.monotonic() > deadline:
                raise BrowserError("waited %g s for %s" % (timeout, what))
            time.sleep(0.05)

    def canvas_pixels(self, beside="null"):
        import base64
        data = self.evaluate(
            "(() => { const b = (" + beside + "); const c = document.getElementById('screen');"
            " const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;"
            " let s = ''; for (let i = 0; i < d.length; i += 0x8000)"
            " s += String.fromCharCode.apply(null, d.subarray(i, i + 0x8000));"
            " return [c.width, c.height, btoa(s), b]; })()")
        return data[0], data[1], base64.b64decode(data[2]), data[3]

    def click(self, x, y, timeout=30):
        self.send("WebDriver:PerformActions", {"actions": [{
            "type": "pointer", "id": "mouse", "parameters": {"pointerType": "mouse"},
            "actions": [{"type": "pointerMove", "x": x, "y": y},
                        {"type": "pointerDown", "button": 0},
                        {"type": "pointerUp", "button": 0}]}]}, timeout=timeout)

    def key(self, kind, key, code, key_code):
        value = "\ue00c" if key == "Escape" else key
        self.send("WebDriver:PerformActions", {"actions": [{
            "type": "key", "id": "keyboard",
            "actions": [{"type": "keyDown" if kind == "keyDown" else "keyUp", "value": value}]}]})

    def console_errors(self):
        return []

    # For a failed case: the last lines the sound server and Firefox wrote, and
    # whether the server still runs (the profile holding them goes with close()).
    def failure_notes(self):
        notes = []
        if self._pulse:
            status = self._pulse.poll()
            notes.append("pulseaudio " + ("still runs" if status is None else "ended with status %s" % status))
        for name in ("pulse.log", "firefox.log"):
            try:
                with open(os.path.join(self.profile, name), "rb") as f:
                    lines = f.read().decode("utf-8", "replace").splitlines()
            except OSError:
                continue
            notes += ["%s: %s" % (name, line) for line in lines[-8:]]
        return notes
