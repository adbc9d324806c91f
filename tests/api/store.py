"""A real vardek-web on a free loopback port over a data directory made by
the real vardek-db, filled by real uploads (a binary to its job, or a build
record as a build worker posts it) or by rows written straight into its
database: builds with hostile names and consoles, reproduced and
unreproducible binaries, and hundreds of builds at once, which uploads
would take long to make.

Every process started here is stopped by its id on the way out."""

import base64
import hashlib
import os
import signal
import socket
import sqlite3
import subprocess
import time
import urllib.error
import urllib.request
import uuid as uuidlib

SKIPPED = 77
PS_PER_S = 10**12
USER, PASSWORD = "checker", "feeds"


class CheckFailed(Exception):
    pass


def bin_dir():
    path = os.path.join(os.environ.get("VARDEK_BINARY_DIR", "build"), "bin")
    for program in ("vardek-web", "vardek-db"):
        if not os.access(os.path.join(path, program), os.X_OK):
            raise CheckFailed(f"{path}/{program} is not built (set VARDEK_BINARY_DIR)")
    return path


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class _NoRedirect(urllib.request.HTTPRedirectHandler):
    def redirect_request(self, *args, **kwargs):
        return None


_unredirected = urllib.request.build_opener(_NoRedirect)


def request(url, headers=None, data=None, follow=True):
    """(status, headers, body), whatever the status; a redirect is the
    answer itself unless `follow`."""
    req = urllib.request.Request(url, data=data, headers=headers or {})
    try:
        with (urllib.request.urlopen if follow else _unredirected.open)(req, timeout=30) as resp:
            return resp.status, resp.headers, resp.read()
    except urllib.error.HTTPError as e:
        return e.code, e.headers, e.read()


class Store:
    """The data directory, its database and the server over it."""

    def __init__(self, tmp):
        self.tmp = tmp
        self.bin = bin_dir()
        self.datadir = os.path.join(tmp, "data")
        os.makedirs(self.datadir)
        os.makedirs(os.path.join(tmp, "config"))
        self.vardek_db("migrate")
        self.vardek_db("user-add", "--unrestricted", USER, stdin=(PASSWORD + "\n").encode())
        self.db = sqlite3.connect(os.path.join(self.datadir, "vardek.sqlite3"), isolation_level=None, timeout=10)
        self.user = self.db.execute("SELECT id FROM user").fetchone()[0]
        self.clock = 19000 * 86400  # seconds since the epoch, moved on by every build
        self.server = None
        self.base = None

    def vardek_db(self, *args, stdin=None):
        subprocess.run([os.path.join(self.bin, "vardek-db"), *args, "--datadir", self.datadir], input=stdin,
                       stdout=subprocess.DEVNULL, check=True, timeout=60)

    def start(self, *args):
        """The server with the options `args` besides its address and directories."""
        port = free_port()
        self.base = f"http://127.0.0.1:{port}"
        self.log = os.path.join(self.tmp, "vardek-web.log")
        self.server = subprocess.Popen(
            [os.path.join(self.bin, "vardek-web"), "--host", "127.0.0.1", "--port", str(port),
             "--datadir", self.datadir, "--configdir", os.path.join(self.tmp, "config"), *args],
            stdin=subprocess.DEVNULL, stdout=open(self.log, "wb"), stderr=subprocess.STDOUT,
            start_new_session=True)
        deadline = time.monotonic() + 30
        while time.monotonic() < deadline:
            if self.server.poll() is not None:
                raise CheckFailed("vardek-web exited: " + open(self.log, errors="replace").read())
            try:
                if request(self.base + "/robots.txt")[0] == 200:
                    return
            except OSError:
                pass
            time.sleep(0.05)
        raise CheckFailed("vardek-web did not answer")

    def stop(self):
        if self.server is None or self.server.poll() is not None:
            return
        os.killpg(self.server.pid, signal.SIGTERM)
        try:
            self.server.wait(timeout=5)
        except subprocess.TimeoutExpired:
            os.killpg(self.server.pid, signal.SIGKILL)
            self.server.wait()
        self.server = None

    def get(self, target, accept=None):
        return request(self.base + target, {"Accept": accept} if accept else {})

    def _post(self, target, content):
        status, _, body = request(self.base + target, basic_auth(USER, PASSWORD), content)
        if status != 201:
            raise CheckFailed(f"upload to {target} answered {status}: {body!r}")

    def upload_binary(self, job, content, platform="debian-12", binary_name="app.bin"):
        """A build uploaded over HTTP; its UUID."""
        self._post(f"/job/{job}/platform/{platform}/upload?binary_name={binary_name}", content)
        return self.db.execute("SELECT uuid FROM build ORDER BY id DESC LIMIT 1").fetchone()[0]

    def upload_record(self, job, **kwargs):
        """A build record (see record) as a build worker posts it to
        /upload; its UUID."""
        u, content = record(job, **kwargs)
        self._post("/upload", content)
        return u

    def job(self, name):
        self.db.execute("INSERT OR IGNORE INTO job (name) VALUES (?)", (name,))
        return self.db.execute("SELECT id FROM job WHERE name = ?", (name,)).fetchone()[0]

    def add_build(self, job, platform="debian-12", binary=None, input_id=None, code=0, msg=None,
                  console=b"0.000s:started\n", artifacts=()):
        """One build row (and its files); `binary` is the main binary's
        content, none for a failed build. Returns its UUID."""
        job_id = self.job(job)
        u = str(uuidlib.uuid4())
        self.clock += 60
        start, finish = self.clock, self.clock + 30
        rel = os.path.join(job, u)
        os.makedirs(os.path.join(self.datadir, rel))
        for name, data in (("console.txt", console), ("script.txt", b"build\n")):
            with open(os.path.join(self.datadir, rel, name), "wb") as f:
                f.write(data)
        cur = self.db.cursor()
        cur.execute("BEGIN IMMEDIATE")
        cur.execute(
            "INSERT INTO build (uuid, start_d, start_ps, finish_d, finish_ps, result_code, result_msg, console,"
            " script, platform, main_binary, user, job, input_id) VALUES (?,?,?,?,?,?,?,?,?,?,NULL,?,?,?)",
            (u, start // 86400, start % 86400 * PS_PER_S, finish // 86400, finish % 86400 * PS_PER_S,
             code, msg, os.path.join(rel, "console.txt"), os.path.join(rel, "script.txt"), platform,
             self.user, job_id, input_id))
        build_id = cur.lastrowid
        files = list(artifacts) + ([("bin/app.bin", binary)] if binary is not None else [])
        for path, data in files:
            digest = hashlib.sha256(data).digest()
            stored = os.path.join(self.datadir, "_artifacts", digest.hex()[:2], digest.hex())
            os.makedirs(os.path.dirname(stored), exist_ok=True)
            with open(stored, "wb") as f:
                f.write(data)
            cur.execute("INSERT INTO build_artifact (filepath, sha256, size, build) VALUES (?,?,?,?)",
                        (path, digest, len(data), build_id))
            if path == "bin/app.bin":
                cur.execute("UPDATE build SET main_binary = ? WHERE id = ?", (cur.lastrowid, build_id))
        cur.execute("COMMIT")
        return u


def basic_auth(user, password):
    """The Authorization field of HTTP Basic credentials."""
    return {"Authorization": "Basic " + base64.b64encode(f"{user}:{password}".encode()).decode()}


def record(job, platform="debian-12", code=0, signal=None, outputs=(), console=("started",), start=None):
    """A build record as a build worker makes it: (UUID, DER bytes). The
    build exited with `code`, or was killed by `signal`; `outputs` are
    (path, bytes) pairs, a path under bin/ being the main binary."""
    u = uuidlib.uuid4()
    start = time.time() - 60 if start is None else start
    result = _der(0xA1, _integer(signal)) if signal is not None else _der(0xA0, _integer(code))
    build = _sequence(
        _sequence(_utf8(job), _utf8("build\n"), _sequence(), _utf8(platform)),
        _utf8(u.bytes),
        _sequence(*(_sequence(_integer(i), _utf8(line)) for i, line in enumerate(console))),
        _sequence(_time(start), _time(start + 30)),
        result,
        _sequence(*(_sequence(_utf8(path), _utf8(data)) for path, data in outputs)))
    return str(u), _der(0xA0, build)


# DER, as much of it as a build record needs.

def _der(tag, content):
    n = len(content)
    if n < 0x80:
        return bytes([tag, n]) + content
    size = n.to_bytes((n.bit_length() + 7) // 8, "big")
    return bytes([tag, 0x80 | len(size)]) + size + content


def _sequence(*items):
    return _der(0x30, b"".join(items))


def _utf8(value):
    return _der(0x0C, value if isinstance(value, bytes) else value.encode())


def _integer(n):
    return _der(0x02, n.to_bytes(n.bit_length() // 8 + 1, "big", signed=True))


def _time(seconds):
    return _der(0x18, time.strftime("%Y%m%d%H%M%SZ", time.gmtime(seconds)).encode())
