"""Runs the real routerd for the daemon tests and talks to its management socket.

A test gets a `Daemon` from the `routerd` fixture of conftest.py:

    def test_echo(routerd):
        d = routerd()                              # example configuration
        assert d.request({"method": "echo"}) == {"method": "echo"}

    def test_missing_app_conf(routerd):
        d = routerd(app=None, ready=False)         # no app.conf at all
        assert d.wait_exit() == 69
        d.wait_log("bacnet start failed(-1)")

Each configuration file is given as a dict or list (written as JSON), a str or
bytes (written as it is, for broken files), None (the file is not written),
DEFAULT (the file of tests/daemon/defaults/: one dummy port), or DIRECTORY or FIFO (that kind of file in
its place). The daemon runs in a fresh directory, with
its standard output and standard error read by threads into line lists, so a
test waits for a log line instead of sleeping. At the end the fixture kills
the daemon and fails the test when AddressSanitizer, LeakSanitizer or
UndefinedBehaviorSanitizer printed anything.

Management framing: an 8-byte header {u32 big-endian service type (0 JSON,
1 binary), u32 big-endian body length (at most 65536)} and the body; a JSON
body is the text followed by a NUL byte. `MgmtClient` sends raw bytes or
frames and reads replies; `Daemon.request` is the one-shot JSON exchange.
"""

import json
import os
import re
import shutil
import signal
import socket
import struct
import subprocess
import threading
import time
from pathlib import Path

SERVICE_JSON = 0
SERVICE_BIN = 1
MAX_BODY = 65536
HEADER = struct.Struct(">II")

CONFIG_FILES = ("app.conf", "network.conf", "resource.conf", "update.conf")
DEFAULT = object()  # "the file of tests/daemon/defaults/"
DIRECTORY = object()  # a directory under the file's name
FIFO = object()  # a named pipe that nobody writes

SANITIZER_MARKERS = (
    "ERROR: AddressSanitizer",
    "ERROR: LeakSanitizer",
    "runtime error:",
    "SUMMARY: UndefinedBehaviorSanitizer",
    "SUMMARY: AddressSanitizer",
    "WARNING: ThreadSanitizer",
)


def src_dir() -> Path:
    return Path(os.environ.get("ROUTERD_SRC", Path(__file__).resolve().parents[2]))


def routerd_path() -> Path:
    bin_dir = os.environ.get("ROUTERD_BIN")
    if bin_dir:
        return Path(bin_dir) / "routerd"
    return src_dir() / "build" / "test" / "bin" / "routerd"


def copy_for_any_user(dest: Path) -> Path:
    """What to run to start routerd as a user that cannot enter the tree (which may
    sit in root's home): the program copied into dest, a directory open to all;
    under emulation also the libusb stand-in it links and the run-bin/ wrapper,
    pointed at the copies. The copies get their modes here, whatever the umask."""
    def put(src: Path, dst: Path, text: str | None = None) -> Path:
        dst.parent.mkdir(mode=0o755, exist_ok=True)
        if text is None:
            shutil.copyfile(src, dst)
        else:
            dst.write_text(text)
        dst.chmod(0o755)
        return dst

    prog = routerd_path()
    if prog.parent.name != "run-bin":
        return put(prog, dest / "routerd")
    tree = prog.parent.parent
    real = tree / "bin" / "routerd"
    copy = put(real, dest / "bin" / "routerd")
    for lib in (tree / "lib" / "usbsim").iterdir():
        put(lib, dest / "lib" / lib.name)
    script = prog.read_text()
    assert str(real) in script, script
    # The program's run path names the stand-in in the tree; the emulator hands
    # LD_LIBRARY_PATH to the emulated loader, which searches it first.
    script = script.replace(str(real), str(copy)).replace(
        "\nexec ", f"\nLD_LIBRARY_PATH={dest / 'lib'}; export LD_LIBRARY_PATH\nexec ", 1)
    return put(prog, dest / "routerd", script)


def built_with_scripts() -> bool:
    """False for a daemon built without Lua (ROUTERD_NO_SCRIPTS), which refuses every script."""
    return os.environ.get("ROUTERD_SCRIPTS", "1") != "0"


def mgmt_address(pid: int) -> bytes:
    """The abstract socket address of the daemon with process id pid."""
    return b"\0bacnet_server_%d" % pid


def frame(service: int, body: bytes, length: int | None = None) -> bytes:
    """Header and body; `length` overrides the announced body length."""
    return HEADER.pack(service, len(body) if length is None else length) + body


def json_body(request) -> bytes:
    """A JSON request body: a dict/list is encoded compactly, a str or bytes taken as it is; + NUL."""
    if isinstance(request, (dict, list)):
        request = json.dumps(request, separators=(",", ":"))
    if isinstance(request, str):
        request = request.encode()
    return request + b"\0"


def read_line(pipe, what: str, timeout: float = 20.0):
    """The next line of a child's pipe (str or bytes, as the pipe gives them);
    AssertionError naming `what` when the pipe ends or no line comes within
    `timeout` seconds, so a peer that hangs or dies never holds the test."""
    got = []
    reader = threading.Thread(target=lambda: got.append(pipe.readline()), daemon=True)
    reader.start()
    reader.join(timeout)
    if not got:
        raise AssertionError(f"no line from {what} within {timeout:g} s")
    if not got[0]:
        raise AssertionError(f"{what} closed its output without a line")
    return got[0]


class ConnectionClosed(Exception):
    """The daemon closed the management connection."""


class MgmtClient:
    """One management connection. Every receive has a timeout (seconds)."""

    def __init__(self, pid: int, timeout: float = 5.0):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(timeout)
        self.sock.connect(mgmt_address(pid))
        self.timeout = timeout

    def close(self):
        self.sock.close()

    def __enter__(self):
        return self

    def __exit__(self, *exc):
        self.close()

    def send_raw(self, data: bytes):
        self.sock.sendall(data)

    def send_frame(self, service: int, body: bytes, length: int | None = None):
        self.send_raw(frame(service, body, length))

    def recv_exact(self, n: int, timeout: float | None = None, chunk: int = 1 << 16,
                   pause: float = 0.0) -> bytes:
        """n bytes; ConnectionClosed at end of stream, socket.timeout after `timeout`.
        `chunk` and `pause` read slowly (at most chunk bytes per read, pause seconds between)."""
        self.sock.settimeout(self.timeout if timeout is None else timeout)
        out = bytearray()
        while len(out) < n:
            try:
                part = self.sock.recv(min(chunk, n - len(out)))
            except ConnectionResetError as e:
                raise ConnectionClosed("reset") from e
            if not part:
                raise ConnectionClosed(f"closed after {len(out)} of {n} bytes")
            out += part
            if pause:
                time.sleep(pause)
        return bytes(out)

    def recv_frame(self, timeout: float | None = None, **slow) -> tuple[int, bytes]:
        """(service type, body) of the next reply."""
        service, length = HEADER.unpack(self.recv_exact(HEADER.size, timeout))
        return service, self.recv_exact(length, timeout, **slow)

    def request_json_text(self, request, timeout: float | None = None, **slow) -> str:
        """Sends a JSON request (see json_body) and returns the reply text without its NUL."""
        self.send_frame(SERVICE_JSON, json_body(request))
        service, body = self.recv_frame(timeout, **slow)
        assert service == SERVICE_JSON, f"reply of service {service}"
        assert body.endswith(b"\0") and b"\0" not in body[:-1], f"reply not one NUL-terminated text: {body[:80]!r}"
        return body[:-1].decode()

    def request_json(self, request, timeout: float | None = None, **slow):
        return json.loads(self.request_json_text(request, timeout, **slow))

    def request_bin(self, code: int, payload: bytes = b"", timeout: float | None = None) -> bytes:
        """A binary request (u32 big-endian code + payload); returns the reply body."""
        self.send_frame(SERVICE_BIN, struct.pack(">I", code) + payload)
        service, body = self.recv_frame(timeout)
        assert service == SERVICE_BIN, f"reply of service {service}"
        return body

    def expect_closed(self, timeout: float | None = None):
        """Asserts that the daemon closes the connection (unread reply bytes are an error)."""
        self.sock.settimeout(self.timeout if timeout is None else timeout)
        try:
            data = self.sock.recv(1 << 16)
        except ConnectionResetError:
            return
        except socket.timeout:
            raise AssertionError("connection still open") from None
        assert data == b"", f"got {data[:80]!r} instead of the close"

    def is_silent(self, seconds: float) -> bool:
        """True when nothing (neither data nor a close) arrives for `seconds`."""
        self.sock.settimeout(seconds)
        try:
            self.sock.recv(1, socket.MSG_PEEK)
        except socket.timeout:
            return True
        except ConnectionResetError:
            return False
        return False


class _LineReader(threading.Thread):
    """Collects the lines of one pipe; waiters are woken per line."""

    def __init__(self, pipe, cond: threading.Condition):
        super().__init__(daemon=True)
        self.pipe, self.cond = pipe, cond
        self.lines: list[str] = []
        self.raw = bytearray()

    def run(self):
        for line in iter(self.pipe.readline, b""):
            with self.cond:
                self.raw += line
                self.lines.append(line.decode(errors="replace").rstrip("\r\n"))
                self.cond.notify_all()
        with self.cond:
            self.cond.notify_all()


class Daemon:
    """A routerd process in its own working directory."""

    def __init__(self, workdir: Path, env: dict | None = None):
        self.workdir = Path(workdir)
        self.cond = threading.Condition()
        self.proc = subprocess.Popen([str(routerd_path())], cwd=self.workdir,
                                     stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env={**os.environ, **(env or {})})
        self.pid = self.proc.pid
        self._out = _LineReader(self.proc.stdout, self.cond)
        self._err = _LineReader(self.proc.stderr, self.cond)
        self._out.start()
        self._err.start()
        self._stopped = False

    # ---- output

    @property
    def lines(self) -> list[str]:
        """Standard output so far, one entry a line, without its "\\r\\n"."""
        with self.cond:
            return list(self._out.lines)

    @property
    def raw_output(self) -> bytes:
        """Standard output so far, byte for byte."""
        with self.cond:
            return bytes(self._out.raw)

    @property
    def stderr_lines(self) -> list[str]:
        with self.cond:
            return list(self._err.lines)

    def wait_log(self, pattern, timeout: float = 10.0, start: int = 0) -> str:
        """The first stdout line from index `start` on that contains `pattern` (a str)
        or matches it (a compiled regex, re.search); AssertionError after `timeout`
        seconds or when the daemon has ended without printing it."""
        match = (lambda s: pattern.search(s)) if isinstance(pattern, re.Pattern) else (lambda s: pattern in s)
        deadline = time.monotonic() + timeout
        with self.cond:
            while True:
                for line in self._out.lines[start:]:
                    if match(line):
                        return line
                ended = not self._out.is_alive()
                left = deadline - time.monotonic()
                if ended or left <= 0:
                    tail = "\n".join(self._out.lines[-30:] + self._err.lines[-30:])
                    raise AssertionError(f"no log line {pattern!r} ({'daemon ended' if ended else 'timeout'}); "
                                         f"output:\n{tail}")
                self.cond.wait(left)

    def log_count(self, pattern: str) -> int:
        return sum(pattern in line for line in self.lines)

    # ---- process

    def listening(self) -> bool:
        """True once the management socket listens: it appears in /proc/net/unix
        at bind, but refuses connections until listen sets its accept flag."""
        name = "@bacnet_server_%d" % self.pid
        so_acceptcon = 0x10000
        with open("/proc/net/unix") as f:
            for line in f.readlines()[1:]:
                cols = line.split()
                if len(cols) >= 8 and cols[-1] == name and int(cols[3], 16) & so_acceptcon:
                    return True
        return False

    def wait_ready(self, timeout: float = 10.0):
        """Waits until the management socket listens (just before the services
        are attached; a request sent earlier waits in the backlog)."""
        deadline = time.monotonic() + timeout
        while not self.listening():
            if self.proc.poll() is not None:
                self._reap()
                raise AssertionError(f"routerd exited with {self.proc.returncode}; output:\n" +
                                     "\n".join(self._out.lines + self._err.lines))
            if time.monotonic() > deadline:
                raise AssertionError("management socket did not appear; output:\n" + "\n".join(self.lines))
            time.sleep(0.01)

    def wait_started(self, timeout: float = 10.0):
        """Waits until the start is done, the ports open: the management socket
        listens before the modules start, but serves only after."""
        assert self.request({"method": "echo"}, timeout) == {"method": "echo"}

    def wait_exit(self, timeout: float = 10.0) -> int:
        """The exit status of a daemon that ends by itself (start-up failures)."""
        try:
            rc = self.proc.wait(timeout)
        except subprocess.TimeoutExpired:
            raise AssertionError("routerd still running; output:\n" + "\n".join(self.lines)) from None
        self._reap()
        self._exit_expected = True
        return rc

    def rss_kib(self) -> int:
        with open(f"/proc/{self.pid}/status") as f:
            for line in f:
                if line.startswith("VmRSS:"):
                    return int(line.split()[1])
        raise AssertionError("no VmRSS")

    def _reap(self):
        self._out.join(5)
        self._err.join(5)

    def sanitizer_report(self) -> str:
        """The sanitizer lines printed so far (empty when clean)."""
        with self.cond:
            text = self._out.lines + self._err.lines
        return "\n".join(line for line in text if any(m in line for m in SANITIZER_MARKERS))

    def stop(self):
        """Kills the daemon (it has no orderly stop) and fails when a sanitizer spoke."""
        if self._stopped:
            return
        self._stopped = True
        died = self.proc.poll()
        if died is None:
            self.proc.send_signal(signal.SIGKILL)
        self.proc.wait(10)
        self._reap()
        report = self.sanitizer_report()
        if report:
            raise AssertionError("sanitizer report from routerd:\n" + report + "\n" + "\n".join(self.stderr_lines))
        # routerd never ends by itself once started: a test that did not wait
        # for its exit must not pass over a crash (abort, a signal, an exit).
        if died is not None and not getattr(self, "_exit_expected", False):
            raise AssertionError(f"routerd ended by itself with status {died}; last lines:\n"
                                 + "\n".join(self.lines[-20:] + self.stderr_lines[-20:]))

    # ---- management

    def connect(self, timeout: float = 5.0) -> MgmtClient:
        return MgmtClient(self.pid, timeout)

    def request(self, request, timeout: float = 5.0):
        """One JSON exchange on a connection of its own; the parsed reply."""
        with self.connect(timeout) as c:
            return c.request_json(request)


def write_configs(workdir: Path, **files):
    """Writes the configuration files into workdir. Keyword names are the file
    names without ".conf" (app, network, resource, update); see the module text."""
    defaults = src_dir() / "tests" / "daemon" / "defaults"
    for name in CONFIG_FILES:
        value = files.pop(name.removesuffix(".conf"), DEFAULT)
        if value is DEFAULT:
            value = (defaults / name).read_bytes() if (defaults / name).exists() else None
        if value is None:
            continue
        if value is DIRECTORY:
            (workdir / name).mkdir()
            continue
        if value is FIFO:
            os.mkfifo(workdir / name)
            continue
        if isinstance(value, (dict, list)):
            value = json.dumps(value, indent="\t")
        if isinstance(value, str):
            value = value.encode()
        (workdir / name).write_bytes(value)
    if files:
        raise TypeError(f"unknown configuration files {sorted(files)}")


def start_daemon(workdir: Path, env: dict | None = None, **files) -> Daemon:
    """Writes the files into a new workdir and starts routerd there (not waiting)."""
    workdir.mkdir(parents=True, exist_ok=True)
    write_configs(workdir, **files)
    return Daemon(workdir, env)
