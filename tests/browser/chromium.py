"""Headless Chromium driven over its DevTools protocol (a WebSocket) with
the standard library alone, for the browser checks of this directory.

Chromium is chromium, chromium-browser, google-chrome or $CHROMIUM. Every
process started here runs in its own process group and is stopped by its
id on the way out. All waits share one deadline (set_budget), so that a
check ends before CTest's timeout with a message saying what it waited for."""

import base64
import hashlib
import http.client
import json
import os
import shutil
import signal
import socket
import struct
import subprocess
import sys
import time

SKIPPED = 77
_deadline = time.monotonic() + 45


class CheckFailed(Exception):
    pass


def set_budget(seconds):
    global _deadline
    _deadline = time.monotonic() + seconds


def remaining():
    left = _deadline - time.monotonic()
    if left <= 0:
        raise CheckFailed("out of time")
    return left


def wait_until(what, ready, interval=0.05):
    while True:
        result = ready()
        if result:
            return result
        if _deadline - time.monotonic() <= 0:
            raise CheckFailed(f"timed out waiting for {what}")
        time.sleep(interval)


def find_chromium():
    if os.environ.get("CHROMIUM"):
        return os.environ["CHROMIUM"]
    for name in ("chromium", "chromium-browser", "google-chrome"):
        path = shutil.which(name)
        if path:
            return path
    return None


def start(args, log_path):
    """A process in its own group, so that its children end with it."""
    with open(log_path, "wb") as log:
        return subprocess.Popen(args, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT,
                                start_new_session=True)


def stop(proc):
    if proc is None or proc.poll() is not None:
        return
    os.killpg(proc.pid, signal.SIGTERM)
    try:
        proc.wait(timeout=5)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()


# A minimal WebSocket client (RFC 6455): text frames, client-side masking.

class WebSocket:
    def __init__(self, url):
        assert url.startswith("ws://")
        hostport, _, path = url[len("ws://"):].partition("/")
        host, _, port = hostport.partition(":")
        self.sock = socket.create_connection((host, int(port)), timeout=remaining())
        key = base64.b64encode(os.urandom(16)).decode()
        self.sock.sendall((f"GET /{path} HTTP/1.1\r\nHost: {hostport}\r\nUpgrade: websocket\r\n"
                           f"Connection: Upgrade\r\nSec-WebSocket-Key: {key}\r\n"
                           "Sec-WebSocket-Version: 13\r\n\r\n").encode())
        head = b""
        while b"\r\n\r\n" not in head:
            chunk = self.sock.recv(4096)
            if not chunk:
                raise CheckFailed("DevTools closed the connection during the handshake")
            head += chunk
        head, _, self.buffer = head.partition(b"\r\n\r\n")
        accept = base64.b64encode(hashlib.sha1((key + "258EAFA5-E914-47DA-95CA-C5AB0DC85B11").encode()).digest())
        if not head.startswith(b"HTTP/1.1 101") or accept not in head:
            raise CheckFailed("DevTools refused the WebSocket: " + head.decode(errors="replace"))

    def send(self, text):
        payload = text.encode()
        n = len(payload)
        header = bytes([0x81])  # final frame, text
        if n < 126:
            header += bytes([0x80 | n])
        elif n < 1 << 16:
            header += bytes([0x80 | 126]) + struct.pack("!H", n)
        else:
            header += bytes([0x80 | 127]) + struct.pack("!Q", n)
        mask = os.urandom(4)
        self.sock.sendall(header + mask + bytes(b ^ mask[i % 4] for i, b in enumerate(payload)))

    def _read(self, n):
        while len(self.buffer) < n:
            self.sock.settimeout(remaining())
            chunk = self.sock.recv(1 << 20)
            if not chunk:
                raise CheckFailed("DevTools closed the connection")
            self.buffer += chunk
        out, self.buffer = self.buffer[:n], self.buffer[n:]
        return out

    def receive(self):
        """The next whole text message."""
        message = b""
        while True:
            first, second = self._read(2)
            n = second & 0x7F
            if n == 126:
                n = struct.unpack("!H", self._read(2))[0]
            elif n == 127:
                n = struct.unpack("!Q", self._read(8))[0]
            payload = self._read(n)
            opcode = first & 0x0F
            if opcode == 0x8:
                raise CheckFailed("DevTools closed the WebSocket")
            if opcode in (0x1, 0x2, 0x0):
                message += payload
                if first & 0x80:
                    return message.decode()


class DevTools:
    """One page target: commands by id; events (method and params) kept in
    arrival order until taken."""

    def __init__(self, url):
        self.ws = WebSocket(url)
        self.next_id = 0
        self.events = []

    def _receive(self):
        msg = json.loads(self.ws.receive())
        if "method" in msg:
            self.events.append(msg)
        return msg

    def call(self, method, **params):
        self.next_id += 1
        self.ws.send(json.dumps({"id": self.next_id, "method": method, "params": params}))
        while True:
            msg = self._receive()
            if msg.get("id") == self.next_id:
                if "error" in msg:
                    raise CheckFailed(f"{method}: {msg['error']}")
                return msg["result"]

    def wait_for_event(self, method):
        while not any(e["method"] == method for e in self.events):
            self._receive()

    def take_events(self):
        events, self.events = self.events, []
        return events

    def navigate(self, url):
        """Loads `url` (Page enabled) and answers the events of the load."""
        self.take_events()
        result = self.call("Page.navigate", url=url)
        if result.get("errorText"):
            raise CheckFailed(f"{url}: {result['errorText']}")
        self.wait_for_event("Page.loadEventFired")
        self.evaluate("0")  # a round trip: what the page logged on load has arrived
        return self.take_events()

    def reload(self):
        self.take_events()
        self.call("Page.reload")
        self.wait_for_event("Page.loadEventFired")
        self.evaluate("0")
        return self.take_events()

    def evaluate(self, expression):
        result = self.call("Runtime.evaluate", expression=expression, returnByValue=True)
        if "exceptionDetails" in result:
            raise CheckFailed("script failed: " + json.dumps(result["exceptionDetails"]))
        return result["result"].get("value")

    def set_width(self, width, height, mobile=False):
        self.call("Emulation.setDeviceMetricsOverride", width=width, height=height, deviceScaleFactor=1,
                  mobile=mobile)

    def click(self, selector):
        """A real mouse click in the middle of the element."""
        box = self.evaluate(f"(() => {{ const e = document.querySelector({json.dumps(selector)});"
                            " if (!e) return null; e.scrollIntoView({block: 'center'});"
                            " const r = e.getBoundingClientRect();"
                            " return {x: r.left + r.width / 2, y: r.top + r.height / 2}; })()")
        if box is None:
            raise CheckFailed(f"no element {selector}")
        for kind in ("mousePressed", "mouseReleased"):
            self.call("Input.dispatchMouseEvent", type=kind, x=box["x"], y=box["y"], button="left", clickCount=1)

    def screenshot(self, path):
        """The whole page, as tall as its content (at most 6000 px)."""
        size = self.call("Page.getLayoutMetrics")["cssContentSize"]
        clip = {"x": 0, "y": 0, "width": size["width"], "height": min(size["height"], 6000), "scale": 1}
        shot = self.call("Page.captureScreenshot", format="png", clip=clip, captureBeyondViewport=True)
        with open(path, "wb") as f:
            f.write(base64.b64decode(shot["data"]))


def page_target(profile):
    """The WebSocket URL of the browser's first page, once DevTools listens."""
    port_file = os.path.join(profile, "DevToolsActivePort")

    def port_written():
        try:
            with open(port_file) as f:
                return f.read().split()
        except OSError:
            return None

    port = int(wait_until("Chromium's DevTools port", port_written)[0])

    def first_page():
        conn = http.client.HTTPConnection("127.0.0.1", port, timeout=remaining())
        try:
            conn.request("GET", "/json/list")
            targets = json.loads(conn.getresponse().read())
        except OSError:
            return None
        finally:
            conn.close()
        return next((t["webSocketDebuggerUrl"] for t in targets if t.get("type") == "page"), None)

    return wait_until("a page target", first_page)


def launch(chromium, tmp, width, height):
    """Headless Chromium with a fresh profile under `tmp`: (process, page)."""
    profile = os.path.join(tmp, "profile")
    os.makedirs(profile, exist_ok=True)
    browser = start([chromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                     "--no-first-run", "--no-default-browser-check", f"--user-data-dir={profile}",
                     "--remote-debugging-port=0", f"--window-size={width},{height}", "about:blank"],
                    os.path.join(tmp, "chromium.log"))
    try:
        return browser, DevTools(page_target(profile))
    except BaseException:
        stop(browser)
        raise


def print_logs(tmp, names):
    """The ends of the logs of the processes a failed check started."""
    for name in names:
        path = os.path.join(tmp, name)
        if os.path.exists(path):
            with open(path, errors="replace") as f:
                sys.stderr.write(f"--- {name}\n" + f.read()[-4000:])
