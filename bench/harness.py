#!/usr/bin/env python3
"""Runs Hearth, nginx, h2o and lighttpd side by side on loopback and measures them with wrk and h2load.

Called by bench/run (the main table), bench/scaling (workers and connections) and
bench/syscalls (system calls and CPU per request). Those scripts install the tools, build
Hearth in release mode and own the temporary directory; this file owns the fixture site, the
server configurations, the load runs and the tables. See bench/README.md for what each row
means and why the peers are configured as they are.

Every server runs in its own session (terminal signals do not reach it), is recorded in
WORK_DIR/pids for the shell's exit trap, and is stopped by its PID when the harness ends.
"""

from __future__ import annotations

import argparse
import json
import os
import re
import resource
import select
import shutil
import signal
import socket
import statistics
import subprocess
import sys
import threading
import time
from dataclasses import asdict, dataclass, field, replace
from pathlib import Path

BENCH_DIR = Path(__file__).resolve().parent
KIB = 1024
MIB = KIB * KIB
LAUNCH_LINE = re.compile(r"Hearth has launched from http://127\.0\.0\.1:(\d+)")
ANSI_ESCAPE = re.compile(r"\x1b\[[0-9;]*m")
CLOCK_TICKS = os.sysconf("SC_CLK_TCK")


STARTED = time.monotonic()
LOAD_AT_START = os.getloadavg()[0]


def say(text: str) -> None:
    """Progress goes to standard error, so that standard output holds only the tables."""
    print(f"bench [{time.monotonic() - STARTED:6.1f}s] {text}", file=sys.stderr, flush=True)


class BenchError(Exception):
    """A failure that ends the whole run (a server that cannot start, a missing tool)."""


# ---------------------------------------------------------------------------------------
# The fixture site, the same files for every server.


@dataclass
class Fixture:
    root: Path  # Hearth's working directory: holds www/static and www/error
    static: Path
    error: Path
    files: dict[str, bytes]  # request path -> exact body expected
    not_found_page: bytes


def write_fixture(root: Path) -> Fixture:
    static = root / "www" / "static"
    error = root / "www" / "error"
    static.mkdir(parents=True)
    error.mkdir(parents=True)

    def padded(head: str, line: str, tail: str, size: int) -> bytes:
        body = head
        while len(body) + len(line) + len(tail) <= size:
            body += line
        return (body + tail).ljust(size)[:size].encode()

    index = padded("<!doctype html>\n<html><head><title>Hearth bench</title></head><body>\n",
                   "<p>A paragraph of a small page served by every server.</p>\n",
                   "</body></html>\n", KIB)
    medium = padded("// medium.js: 64 KiB of script\n", "function f(a, b) { return a + b; }\n",
                    "\n", 64 * KIB)
    # One byte short of the size from which Hearth sends a file without copying it: the
    # spike row's body, whose bytes pass through Hearth's buffers.
    copied = padded("// copied.js: 16 KiB less one byte of script\n",
                    "function g(a, b) { return a - b; }\n", "\n", 16 * KIB - 1)
    large = os.urandom(16 * MIB)
    not_found = (b"<!doctype html>\n<html><head><title>404 Not Found</title></head>"
                 b"<body><h1>Not found</h1><p>There is no such page on this site.</p>"
                 b"</body></html>\n")
    files = {"/index.html": index, "/medium.js": medium, "/copied.js": copied, "/large.bin": large}
    for path, body in files.items():
        (static / path.lstrip("/")).write_bytes(body)
    (error / "404.html").write_bytes(not_found)
    # Workers of nginx and h2o may run as another user: everything must be readable.
    for path in [root, root / "www", static, error]:
        path.chmod(0o755)
    return Fixture(root, static, error, files, not_found)


# ---------------------------------------------------------------------------------------
# Processes: trees, memory, CPU time.


def children_of(pid: int) -> list[int]:
    found = []
    for entry in Path("/proc").iterdir():
        if not entry.name.isdigit():
            continue
        try:
            stat = (entry / "stat").read_text()
        except OSError:
            continue
        # The command name may hold blanks and parentheses: fields start after the last ")".
        fields = stat[stat.rfind(")") + 2:].split()
        if int(fields[1]) == pid:
            found.append(int(entry.name))
    return found


def process_tree(pid: int) -> list[int]:
    """`pid` and all its descendants that are alive (nginx: master and workers)."""
    tree, todo = [], [pid]
    while todo:
        current = todo.pop()
        if Path(f"/proc/{current}").exists():
            tree.append(current)
            todo.extend(children_of(current))
    return tree


def status_field(pid: int, name: str) -> int:
    try:
        for line in Path(f"/proc/{pid}/status").read_text().splitlines():
            if line.startswith(name + ":"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def rss_kib(pids: list[int]) -> int:
    return sum(status_field(pid, "VmRSS") for pid in pids)


@dataclass
class CpuSample:
    user_s: float = 0.0
    system_s: float = 0.0
    context_switches: int = 0

    def __sub__(self, other: CpuSample) -> CpuSample:
        return CpuSample(self.user_s - other.user_s, self.system_s - other.system_s,
                         self.context_switches - other.context_switches)


def cpu_sample(pids: list[int]) -> CpuSample:
    sample = CpuSample()
    for pid in pids:
        try:
            stat = Path(f"/proc/{pid}/stat").read_text()
            fields = stat[stat.rfind(")") + 2:].split()
            sample.user_s += int(fields[11]) / CLOCK_TICKS  # utime: all threads
            sample.system_s += int(fields[12]) / CLOCK_TICKS  # stime: all threads
            for task in Path(f"/proc/{pid}/task").iterdir():
                sample.context_switches += status_field_in(task, "voluntary_ctxt_switches")
                sample.context_switches += status_field_in(task, "nonvoluntary_ctxt_switches")
        except OSError:
            continue
    return sample


def status_field_in(task_dir: Path, name: str) -> int:
    try:
        for line in (task_dir / "status").read_text().splitlines():
            if line.startswith(name + ":"):
                return int(line.split()[1])
    except OSError:
        pass
    return 0


def signal_pid(pid: int, sig: int) -> None:
    try:
        os.kill(pid, sig)
    except ProcessLookupError:
        pass


# ---------------------------------------------------------------------------------------
# The servers.


def register(setup: Setup, pid: int, executable: str) -> None:
    """Records `pid` for the shell's exit trap, which stops it if the harness could not."""
    with open(setup.work_dir / "pids", "a") as registry:
        registry.write(f"{pid} {os.path.realpath(executable)}\n")


class PortAllocator:
    """Free loopback ports, never the same one twice in a run."""

    def __init__(self) -> None:
        self.used: set[int] = set()

    def take(self) -> int:
        while True:
            with socket.socket() as probe:
                probe.bind(("127.0.0.1", 0))
                port = probe.getsockname()[1]
            if port not in self.used:
                self.used.add(port)
                return port


@dataclass
class Setup:
    """What every server and load run of one invocation shares."""

    work_dir: Path
    hearth_binary: Path
    fixture: Fixture
    ports: PortAllocator
    server_cpus: str
    client_cpus: str
    duration: int
    runs: int
    wrk_threads: int = 4
    # Another Hearth executable that takes its turn right after the one measured, labelled
    # "hearth (base)": the build of an earlier commit, to tell a change from the machine.
    baseline_binary: Path | None = None


class Server:
    """One server process, started pinned to `cpus` and stopped by its PID.

    Each subclass is the one place that describes its server: the configuration it writes
    into its own directory and the command that starts it. `logging` selects the logging
    row's configuration (Hearth at log level "normal", a peer with its access log); without
    it no server logs requests. `label` names the server in the tables and tells two
    configurations of one server apart ("hearth" at "critical", "hearth (log off)")."""

    name = "server"
    executable = ""
    stop_signal = signal.SIGTERM

    def __init__(self, setup: Setup, workers: int, cpus: str, logging: bool = False,
                 tag: str = "") -> None:
        self.setup = setup
        self.workers = workers
        self.cpus = cpus
        self.logging = logging
        self.label = self.name
        tag = tag or ("-logged" if logging else "")
        self.dir = setup.work_dir / f"{self.name}{tag}-w{workers}-{os.getpid()}-{time.monotonic_ns()}"
        self.dir.mkdir()
        self.dir.chmod(0o755)
        self.h1_port = setup.ports.take()
        self.h2_port = self.h1_port
        self.process: subprocess.Popen | None = None
        self.output = self.dir / "output.txt"
        # What the logging row counts and truncates after each run (peers: the access log).
        self.log_file: Path | None = self.dir / "access.log" if logging else None

    # Subclasses give the command, its environment and working directory, and readiness.
    def command(self) -> list[str]:
        raise NotImplementedError

    def environment(self) -> dict[str, str]:
        return dict(os.environ)

    def wait_ready(self, deadline: float) -> None:
        for port in sorted({self.h1_port, self.h2_port}):
            while True:
                self.check_alive()
                try:
                    with socket.create_connection(("127.0.0.1", port), timeout=1):
                        break
                except OSError:
                    if time.monotonic() > deadline:
                        raise BenchError(f"{self.name} did not listen on port {port}: {self.tail()}")
                    time.sleep(0.05)

    def url(self, protocol: str, path: str) -> str:
        port = self.h2_port if protocol == "h2" else self.h1_port
        return f"http://127.0.0.1:{port}{path}"

    def start(self) -> None:
        say(f"starting {self.label} ({self.workers} workers on CPUs {self.cpus})")
        with open(self.output, "ab") as output:
            self.process = subprocess.Popen(
                ["taskset", "-c", self.cpus, *self.command()], cwd=self.working_directory(),
                env=self.environment(), stdin=subprocess.DEVNULL, stdout=output,
                stderr=subprocess.STDOUT, start_new_session=True)
        register(self.setup, self.process.pid, self.executable)
        self.wait_ready(time.monotonic() + 20)

    def working_directory(self) -> Path:
        return self.dir

    def check_alive(self) -> None:
        if self.process is None or self.process.poll() is not None:
            raise BenchError(f"{self.name} exited during start-up: {self.tail()}")

    def tail(self, lines: int = 8) -> str:
        try:
            text = ANSI_ESCAPE.sub("", self.output.read_text(errors="replace"))
        except OSError:
            return "(no output)"
        return " | ".join(text.strip().splitlines()[-lines:]) or "(no output)"

    def pids(self) -> list[int]:
        return process_tree(self.process.pid) if self.process else []

    def truncate_log(self) -> int:
        """Empties `log_file` and returns the bytes it held (0 when there is none). Every
        server opens its log for appending, so its next line starts the file anew."""
        if self.log_file is None or not self.log_file.exists():
            return 0
        size = self.log_file.stat().st_size
        os.truncate(self.log_file, 0)
        return size

    def stop(self) -> None:
        if self.process is None:
            return
        tree = self.pids()
        if self.process.poll() is None:
            signal_pid(self.process.pid, self.stop_signal)
            try:
                self.process.wait(timeout=15)
            except subprocess.TimeoutExpired:
                say(f"{self.name} did not stop within 15 s: killing PID {self.process.pid}")
                signal_pid(self.process.pid, signal.SIGKILL)
                self.process.wait(timeout=5)
        # Workers may outlive their master by a moment (lighttpd's watcher exits while its
        # workers are still closing), and those of a master that died abruptly would stay
        # behind: give them 5 s, then end the ones we saw whose PID still runs the same
        # program (a zombie has no executable and is left to be reaped).
        executable = os.path.realpath(self.executable)

        def running(pid: int) -> bool:
            try:
                return pid != self.process.pid and os.readlink(f"/proc/{pid}/exe") == executable
            except OSError:
                return False

        deadline = time.monotonic() + 5
        while any(running(pid) for pid in tree) and time.monotonic() < deadline:
            time.sleep(0.05)
        for pid in tree:
            if running(pid):
                say(f"{self.label} worker PID {pid} still runs after its master stopped: killing it")
                signal_pid(pid, signal.SIGKILL)
        self.process = None


class Hearth(Server):
    name = "hearth"
    stop_signal = signal.SIGINT  # Ctrl-C: Hearth's own orderly shutdown

    def __init__(self, setup: Setup, workers: int, cpus: str, logging: bool = False,
                 log_level: str | None = None, baseline: bool = False) -> None:
        # The quiet rows run at "critical" and the logging row at "normal"; any other level
        # (the 404 row's "off") is a configuration of its own, with a label of its own, and
        # so is the baseline executable (at the usual level only).
        usual = "normal" if logging else "critical"
        log_level = log_level or usual
        assert not baseline or log_level == usual
        tag = "-base" if baseline else ("" if log_level == usual else "-" + log_level)
        super().__init__(setup, workers, cpus, logging, tag=tag)
        self.executable = str(setup.baseline_binary if baseline else setup.hearth_binary)
        self.log_level = log_level
        self.log_file = self.output if logging else None  # the console's lines, to a file
        if baseline:
            self.label = "hearth (base)"
        elif log_level != usual:
            self.label = f"hearth (log {log_level})"

    def command(self) -> list[str]:
        return [self.executable]

    def working_directory(self) -> Path:
        return self.setup.fixture.root  # Hearth serves ./www/static and ./www/error

    def environment(self) -> dict[str, str]:
        # Only our settings: a HEARTH_ variable of the caller's shell must not change the run.
        env = {k: v for k, v in os.environ.items() if not k.upper().startswith("HEARTH_")}
        env.update(HEARTH_ADDRESS="127.0.0.1", HEARTH_PORT=str(self.h1_port),
                   HEARTH_WORKERS=str(self.workers), HEARTH_LOG_LEVEL=self.log_level)
        return env

    def wait_ready(self, deadline: float) -> None:
        if self.log_level == "off":
            return super().wait_ready(deadline)  # no launch report: ready once it listens
        while time.monotonic() < deadline:
            self.check_alive()
            match = LAUNCH_LINE.search(ANSI_ESCAPE.sub("", self.output.read_text(errors="replace")))
            if match:
                if int(match.group(1)) != self.h1_port:
                    raise BenchError(f"hearth launched on port {match.group(1)}, not {self.h1_port}")
                return
            time.sleep(0.05)
        raise BenchError(f"hearth printed no launch line within 20 s: {self.tail()}")


class Nginx(Server):
    name = "nginx"
    executable = shutil.which("nginx") or "/usr/sbin/nginx"
    stop_signal = signal.SIGTERM  # fast shutdown; the master stops its workers

    def __init__(self, setup: Setup, workers: int, cpus: str, logging: bool = False) -> None:
        super().__init__(setup, workers, cpus, logging)
        self.h2_port = setup.ports.take()  # nginx 1.22 needs its own h2c-only port
        fixture = setup.fixture
        user = "user root;" if os.geteuid() == 0 else ""  # workers run as the harness's user
        access = f"access_log {self.log_file};" if self.log_file else "access_log off;"
        temp = "\n".join(f"  {kind}_temp_path {self.dir}/{kind}_temp;"
                         for kind in ["client_body", "proxy", "fastcgi", "uwsgi", "scgi"])
        (self.dir / "nginx.conf").write_text(f"""\
# Written by bench/harness.py for one benchmark run; nothing outside {self.dir} is used.
{user}
worker_processes {workers};
daemon off;
master_process on;
pid {self.dir}/nginx.pid;
error_log {self.dir}/error.log warn;
events {{
  worker_connections 10240;
}}
http {{
  types {{
    text/html html;
    application/javascript js;
    application/octet-stream bin;
  }}
  default_type application/octet-stream;
  {access}
  # Hearth keeps an idle HTTP/1.1 connection open with no limit and serves any number of
  # requests on it; nginx's defaults (75 s, 1000 requests) would make it reconnect mid-run.
  keepalive_timeout 300s;
  keepalive_requests 100000000;
{temp}
  server {{
    listen 127.0.0.1:{self.h1_port};
    listen 127.0.0.1:{self.h2_port} http2;
    root {fixture.static};
    error_page 404 /404.html;
    location = /404.html {{
      root {fixture.error};
      internal;
    }}
  }}
}}
""")

    def command(self) -> list[str]:
        return [self.executable, "-p", f"{self.dir}/", "-e", f"{self.dir}/error.log",
                "-c", f"{self.dir}/nginx.conf"]


class H2o(Server):
    name = "h2o"
    executable = shutil.which("h2o") or "/usr/bin/h2o"
    stop_signal = signal.SIGTERM

    def __init__(self, setup: Setup, workers: int, cpus: str, logging: bool = False) -> None:
        super().__init__(setup, workers, cpus, logging)
        fixture = setup.fixture
        user = "user: root\n" if os.geteuid() == 0 else ""
        # Without an access-log directive h2o writes none.
        access = f"access-log: {self.log_file}\n" if self.log_file else ""
        (self.dir / "h2o.conf").write_text(f"""\
# Written by bench/harness.py for one benchmark run; nothing outside {self.dir} is used.
{user}{access}num-threads: {workers}
max-connections: 10240
http1-request-timeout: 300
http2-idle-timeout: 300
pid-file: {self.dir}/h2o.pid
error-log: {self.dir}/error.log
listen:
  host: 127.0.0.1
  port: {self.h1_port}
hosts:
  default:
    paths:
      /:
        file.dir: {fixture.static}
      /.bench-errors:
        file.dir: {fixture.error}
    error-doc:
      status: 404
      url: /.bench-errors/404.html
""")

    def command(self) -> list[str]:
        return [self.executable, "-c", f"{self.dir}/h2o.conf"]


class Lighttpd(Server):
    name = "lighttpd"
    executable = shutil.which("lighttpd") or "/usr/sbin/lighttpd"
    stop_signal = signal.SIGTERM  # immediate shutdown; the watcher process stops its workers

    def __init__(self, setup: Setup, workers: int, cpus: str, logging: bool = False) -> None:
        super().__init__(setup, workers, cpus, logging)
        fixture = setup.fixture
        # lighttpd runs as the user that starts it unless server.username is set (it is not).
        # Its limits are per process: each worker may hold up to half its descriptors as
        # connections, and it refuses a descriptor limit above the one it inherits.
        fds = min(resource.getrlimit(resource.RLIMIT_NOFILE)[0], 20480)
        modules = '"mod_accesslog"' if self.log_file else ""
        access = f'accesslog.filename = "{self.log_file}"' if self.log_file else "# no access log"
        (self.dir / "lighttpd.conf").write_text(f"""\
# Written by bench/harness.py for one benchmark run; nothing outside {self.dir} is used.
# Without mod_deflate there is no compression; lighttpd keeps its default network backend
# (it sends larger file bodies with sendfile).
server.modules = ({modules})
{access}
server.document-root = "{fixture.static}"
server.bind = "127.0.0.1"
server.port = {self.h1_port}
server.pid-file = "{self.dir}/lighttpd.pid"
server.errorlog = "{self.dir}/error.log"
# {workers} worker processes forked by one watcher process that accepts nothing itself.
server.max-worker = {workers}
server.max-fds = {fds}
server.max-connections = {min(10240, fds // 2)}
# No stat cache: lighttpd asks the file system about the file for every request.
server.stat-cache-engine = "disable"
# HTTP/2 with prior knowledge (and Upgrade: h2c) on the same port as HTTP/1.1.
server.feature-flags += ("server.h2proto" => "enable", "server.h2c" => "enable")
# The 404 page is ERROR-DIR/404.html.
server.errorfile-prefix = "{fixture.error}/"
# The largest value it takes (an unsigned 16-bit number; larger ones wrap around): a
# connection reopens after 65,535 HTTP/1.1 requests. Idle connections stay for 300 s.
server.max-keep-alive-requests = 65535
server.max-keep-alive-idle = 300
server.max-read-idle = 300
mimetype.assign = (
  ".html" => "text/html",
  ".js" => "application/javascript",
  ".bin" => "application/octet-stream",
)
""")

    def command(self) -> list[str]:
        return [self.executable, "-D", "-f", f"{self.dir}/lighttpd.conf"]


SERVER_TYPES: dict[str, type[Server]] = {"hearth": Hearth, "nginx": Nginx, "h2o": H2o, "lighttpd": Lighttpd}
SERVER_NAMES = list(SERVER_TYPES)
PEERS = [n for n in SERVER_NAMES if n != "hearth"]


class Servers:
    """Starts a list of servers and stops every one of them on leaving, whatever happens."""

    def __init__(self, servers: list[Server]) -> None:
        self.servers = servers

    def __enter__(self) -> list[Server]:
        try:
            for server in self.servers:
                server.start()
        except BaseException:
            self.__exit__()
            raise
        return self.servers

    def __exit__(self, *_: object) -> None:
        for server in self.servers:
            try:
                server.stop()
            except Exception as failure:  # keep stopping the others
                say(f"stopping {server.label} failed: {failure}")


# ---------------------------------------------------------------------------------------
# Checking the answers before measuring them.


def check_answers(server: Server, protocol: str, fixture: Fixture, client_cpus: str) -> str | None:
    """None when `server` answers every fixture path correctly over `protocol`, else why not."""
    cases = [(path, 200, body) for path, body in fixture.files.items()]
    cases.append(("/missing.html", 404, fixture.not_found_page))
    for path, status, body in cases:
        target = server.dir / "check.body"
        command = ["taskset", "-c", client_cpus, "curl", "-s", "--max-time", "10", "-o", str(target),
                   "-w", "%{http_code} %{http_version}", server.url(protocol, path)]
        if protocol == "h2":
            command.insert(4, "--http2-prior-knowledge")
        try:
            done = subprocess.run(command, capture_output=True, text=True, timeout=30)
        except subprocess.TimeoutExpired:
            return f"curl {path} did not finish"
        got = done.stdout.split()
        if done.returncode != 0 or len(got) != 2:
            return f"curl {path} failed (exit {done.returncode})"
        if protocol == "h2" and got[1] != "2":
            return f"answered {path} with HTTP/{got[1]}"
        if int(got[0]) != status:
            return f"{path}: status {got[0]}, expected {status}"
        if target.read_bytes() != body:
            return f"{path}: body differs from the fixture"
    return None


# ---------------------------------------------------------------------------------------
# Load runs.


@dataclass
class Workload:
    key: str
    title: str
    protocol: str  # "h1", "h2", "idle" or "spike" (the memory rows)
    path: str = "/index.html"
    connections: int = 64
    streams: int = 10  # h2load -m
    close: bool = False  # HTTP/1.1: `Connection: close` on every request
    status: int = 200
    unit: str = "MB/s"
    # wrk threads as a multiple of --client-threads. Opening a connection costs
    # the client about as much as serving it costs the server: with as many
    # threads as the servers have workers the load generator, not the server,
    # sets the pace of the new-connection row, and every server ties.
    client_factor: int = 1
    # The logging row: Hearth at "normal" with its console to a file, peers with an access log.
    logging: bool = False
    # Hearth's log levels besides the usual one ("critical", or "normal" when logging) that
    # the row also measures, each as a row of its own (the 404 row at "off").
    extra_hearth_levels: tuple[str, ...] = ()


@dataclass
class Measurement:
    requests: int = 0  # completed responses
    rps: float = 0.0
    p99_ms: float = 0.0
    bytes_per_s: float = 0.0
    kib_per_connection: float | None = None
    rss_mib: tuple[float, float, float] | None = None  # spike row: before, at the end, after
    failure: str | None = None
    note: str = ""
    runs: list[float] = field(default_factory=list)  # req/s of every run


def client(setup: Setup, *command: str) -> list[str]:
    return ["taskset", "-c", setup.client_cpus, *command]


def run_wrk(setup: Setup, url: str, workload: Workload, connections: int) -> Measurement:
    threads = min(setup.wrk_threads * workload.client_factor, connections)
    command = client(setup, "wrk", f"-t{threads}", f"-c{connections}", f"-d{setup.duration}s",
                     "--timeout", "10s", "-s", str(BENCH_DIR / "wrk_report.lua"))
    if workload.close:
        command += ["-H", "Connection: close"]
    command.append(url)
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=setup.duration + 60)
    except subprocess.TimeoutExpired:
        return Measurement(failure="wrk did not finish")
    line = next((l for l in done.stdout.splitlines() if l.startswith("WRK_JSON ")), None)
    if done.returncode != 0 or line is None:
        return Measurement(failure=f"wrk failed: {(done.stderr or done.stdout).strip()[-200:]}")
    r = json.loads(line[len("WRK_JSON "):])
    seconds = r["duration_us"] / 1e6
    m = Measurement(requests=r["requests"], rps=r["requests"] / seconds, p99_ms=r["p99_us"] / 1000,
                    bytes_per_s=r["bytes"] / seconds)
    socket_errors = r["connect"] + r["read"] + r["write"] + r["timeout"]
    # wrk counts every status >= 400 as an error: for the 404 row they all must be.
    wrong_status = r["status"] if workload.status < 400 else r["requests"] - r["status"]
    if r["requests"] == 0:
        m.failure = "no complete response"
    elif wrong_status > 0.01 * r["requests"]:
        m.failure = f"{wrong_status} of {r['requests']} answers had an unexpected status"
    elif socket_errors > 0.01 * r["requests"]:
        m.failure = f"{socket_errors} socket errors for {r['requests']} requests"
    elif socket_errors:
        m.note = f"{socket_errors} socket errors"
    return m


H2LOAD_FINISHED = re.compile(r"finished in ([\d.]+)(m?s)")
H2LOAD_REQUESTS = re.compile(r"requests: (\d+) total, (\d+) started, (\d+) done, (\d+) succeeded, "
                             r"(\d+) failed, (\d+) errored, (\d+) timeout")
H2LOAD_TRAFFIC = re.compile(r"traffic: \S+ \((\d+)\) total")
H2LOAD_STATUS = re.compile(r"status codes: (\d+) 2xx, (\d+) 3xx, (\d+) 4xx, (\d+) 5xx")


def run_h2load(setup: Setup, url: str, workload: Workload, connections: int) -> Measurement:
    threads = min(setup.wrk_threads, connections)
    log = setup.work_dir / "h2load.log"
    command = client(setup, "h2load", f"-t{threads}", f"-c{connections}", f"-m{workload.streams}",
                     f"-D{setup.duration}", f"--log-file={log}", url)
    try:
        done = subprocess.run(command, capture_output=True, text=True, timeout=setup.duration + 60)
    except subprocess.TimeoutExpired:
        return Measurement(failure="h2load did not finish")
    finished = H2LOAD_FINISHED.search(done.stdout)
    counts = H2LOAD_REQUESTS.search(done.stdout)
    traffic = H2LOAD_TRAFFIC.search(done.stdout)
    statuses = H2LOAD_STATUS.search(done.stdout)
    if not (finished and counts and traffic and statuses):
        return Measurement(failure=f"h2load failed: {(done.stderr or done.stdout).strip()[-200:]}")
    seconds = float(finished.group(1)) / (1000 if finished.group(2) == "ms" else 1)
    total, _, completed, succeeded, failed, errored, timed_out = map(int, counts.groups())
    ok = int(statuses.group(1))
    if succeeded == 0 or ok == 0:
        return Measurement(failure=f"h2load: {succeeded} of {total} requests succeeded "
                                   f"({failed} failed, {errored} errored)")
    # One line per request: start (µs since the epoch), status, µs to the end of the response.
    lines = log.read_text().splitlines() if log.exists() else []
    log.unlink(missing_ok=True)
    latencies = sorted(int(line.split("\t")[2]) for line in lines if line.count("\t") == 2)
    if not latencies:
        return Measurement(failure="h2load wrote no per-request times")
    m = Measurement(requests=ok, rps=ok / seconds, bytes_per_s=int(traffic.group(1)) / seconds,
                    p99_ms=latencies[min(len(latencies) - 1, int(0.99 * len(latencies)))] / 1000)
    bad = failed + errored + timed_out
    if bad > 0.01 * max(completed, 1) or ok < 0.99 * succeeded:
        m.failure = f"h2load: {bad} failed, {succeeded - ok} non-2xx of {completed}"
    elif bad:
        m.note = f"{bad} failed requests"
    return m


def warm_up(setup: Setup, server: Server) -> None:
    """A second of the 1 KiB load and a pause: whatever a server sets up at its first
    requests (a worker's first connections, the first use of a thread and of its
    allocator's heap) is then in place before a memory row reads its first figure."""
    run_load(replace(setup, duration=1), server, WARM_UP)
    time.sleep(2.0)


SETTLE_STEP_S = 0.25
SETTLE_QUIET_S = 1.5  # longer than the period of Hearth's memory collection (1 s)
SETTLE_LIMIT_S = 8.0


def settled_rss_kib(server: Server) -> tuple[int, bool]:
    """The resident set of the server's processes once it has stopped changing: read every
    SETTLE_STEP_S seconds until it has stayed the same for SETTLE_QUIET_S seconds, or the last
    reading after SETTLE_LIMIT_S seconds. The second value tells whether it settled. A server
    that hands freed memory back on a timer (Hearth's workers once a second) is read after
    that has happened, not at a moment that falls before or after it by chance."""
    start = time.monotonic()
    last = rss_kib(server.pids())
    since = start
    while True:
        time.sleep(SETTLE_STEP_S)
        now = time.monotonic()
        current = rss_kib(server.pids())
        if current != last:
            last, since = current, now
        elif now - since >= SETTLE_QUIET_S:
            return current, True
        if now - start >= SETTLE_LIMIT_S:
            return current, False


def measure_idle(setup: Setup, server: Server, count: int) -> Measurement:
    """RSS growth of the server's processes per idle keep-alive connection."""
    warm_up(setup, server)
    before, before_settled = settled_rss_kib(server)
    holder = subprocess.Popen(
        client(setup, sys.executable, str(BENCH_DIR / "idle_clients.py"),
               "--port", str(server.h1_port), "--count", str(count)),
        stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
    try:
        ready = read_line(holder, timeout=180)
        if not ready.startswith("ready "):
            return Measurement(failure=f"idle client: {ready or 'no answer'}")
        opened, failed = map(int, ready.split()[1:3])
        after, after_settled = settled_rss_kib(server)
        holder.stdin.write("\n")
        holder.stdin.flush()
        still = read_line(holder, timeout=30)
        still_open = int(still.split()[1]) if still.startswith("open ") else 0
    finally:
        if holder.poll() is None:
            holder.stdin.close()
            try:
                holder.wait(timeout=30)
            except subprocess.TimeoutExpired:
                holder.kill()
                holder.wait()
    unsettled = [name for name, settled in (("before", before_settled), ("after", after_settled))
                 if not settled]
    m = Measurement(kib_per_connection=(after - before) / max(opened, 1),
                    note=f"RSS {before / 1024:.1f} -> {after / 1024:.1f} MiB, {still_open} still open"
                         + (f"; still changing after {SETTLE_LIMIT_S:.0f} s: {', '.join(unsettled)}"
                            if unsettled else ""))
    if opened < 0.99 * count:
        m.failure = f"only {opened} of {count} connections answered ({failed} failed)"
    elif still_open < 0.99 * opened:
        m.failure = f"server closed {opened - still_open} of {opened} idle connections"
    return m


def read_line(process: subprocess.Popen, timeout: float) -> str:
    ready, _, _ = select.select([process.stdout], [], [], timeout)
    return process.stdout.readline().strip() if ready else ""


SPIKE_H1_CONNECTIONS = 200
SPIKE_H2_CONNECTIONS, SPIKE_H2_STREAMS = 80, 64
SPIKE_SETTLE_S = 5


def measure_spike(setup: Setup, server: Server, path: str) -> Measurement:
    """RSS of the server's processes before a spike, at its end and SPIKE_SETTLE_S seconds
    after: wrk with SPIKE_H1_CONNECTIONS HTTP/1.1 connections and h2load with
    SPIKE_H2_CONNECTIONS HTTP/2 connections of SPIKE_H2_STREAMS streams each, both on `path`
    for setup.duration seconds at the same time, then every connection closed."""
    warm_up(setup, server)
    before = rss_kib(server.pids())
    h1 = Workload("spike-h1", "", "h1", path=path, connections=SPIKE_H1_CONNECTIONS)
    h2 = Workload("spike-h2", "", "h2", path=path, connections=SPIKE_H2_CONNECTIONS,
                  streams=SPIKE_H2_STREAMS)
    results: dict[str, Measurement] = {}
    loads = [threading.Thread(target=lambda w=w: results.__setitem__(w.key, run_load(setup, server, w)))
             for w in (h1, h2)]
    for load in loads:
        load.start()
    peak = before
    while any(load.is_alive() for load in loads):
        peak = max(peak, rss_kib(server.pids()))
        time.sleep(0.1)
    for load in loads:
        load.join()
    end = rss_kib(server.pids())
    time.sleep(SPIKE_SETTLE_S)
    after = rss_kib(server.pids())
    failed = next((f"{key}: {m.failure}" for key, m in results.items() if m.failure), None)
    m = Measurement(requests=sum(r.requests for r in results.values()),
                    rps=sum(r.rps for r in results.values()),
                    bytes_per_s=sum(r.bytes_per_s for r in results.values()),
                    rss_mib=(before / 1024, end / 1024, after / 1024), failure=failed,
                    note=f"RSS peak {peak / 1024:.1f} MiB during the load; "
                         f"{after / 1024 - before / 1024:+.1f} MiB kept {SPIKE_SETTLE_S} s after it")
    return m


def median_run(results: list[Measurement]) -> Measurement:
    """The run with the median req/s, its p99 and throughput with it; failed if any run failed."""
    failed = next((r for r in results if r.failure), None)
    if failed:
        return failed
    ordered = sorted(results, key=lambda r: r.rps)
    chosen = ordered[(len(ordered) - 1) // 2]
    chosen.runs = [r.rps for r in results]
    notes = sorted({r.note for r in results if r.note})
    if len(ordered) > 1 and (ordered[-1].rps - ordered[0].rps) > 0.15 * chosen.rps:
        notes.append("runs spread: " + ", ".join(f"{r.rps:,.0f}" for r in results) + " req/s")
    chosen.note = "; ".join(notes)
    return chosen


def run_load(setup: Setup, server: Server, workload: Workload, connections: int | None = None) -> Measurement:
    """One run of `workload` against `server`: wrk for HTTP/1.1, h2load for HTTP/2."""
    url = server.url(workload.protocol, workload.path)
    run = run_h2load if workload.protocol == "h2" else run_wrk
    return run(setup, url, workload, connections or workload.connections)


def measure_workload(setup: Setup, workload: Workload, servers: list[Server],
                     answers: dict[tuple[str, str], str | None],
                     connections: int | None = None, after_run=None) -> dict[str, Measurement]:
    """Runs `workload` setup.runs times against each server and keeps medians, by label.

    The servers take turns within each repetition (A B C D, A B C D, ...), so that a change
    in the machine's load during the row falls on all of them alike."""
    connections = connections or workload.connections
    runs: dict[str, list[Measurement]] = {s.label: [] for s in servers}
    results: dict[str, Measurement] = {}
    for server in servers:
        problem = answers.get((server.label, workload.protocol))
        if problem:
            results[server.label] = Measurement(failure=problem)
    for repetition in range(setup.runs):
        for server in servers:
            if server.label in results:
                continue
            say(f"{workload.key} c{connections} {server.label} run {repetition + 1}/{setup.runs}")
            run = run_load(setup, server, workload, connections)
            if after_run:
                after_run(server, run)
            runs[server.label].append(run)
            if run.failure:
                say(f"  {server.label}: {run.failure}")
                results[server.label] = run  # a failed server is not run again
    for label, measured in runs.items():
        if label not in results:
            results[label] = median_run(measured)
    return {s.label: results[s.label] for s in servers}  # in the order of the turns


# ---------------------------------------------------------------------------------------
# Tables.


def format_rate(bytes_per_s: float, unit: str) -> str:
    return f"{bytes_per_s / 1e9:.2f} GB/s" if unit == "GB/s" else f"{bytes_per_s / 1e6:,.1f} MB/s"


def format_ms(ms: float) -> str:
    return f"{ms:.2f} ms" if ms < 10 else f"{ms:.1f} ms"


def is_hearth(label: str) -> bool:
    """True for every configuration of Hearth ("hearth", "hearth (log off)"), false for a peer."""
    return label.split()[0] == "hearth"


def best_peer(results: dict[str, Measurement], lower_is_better: bool = False) -> tuple[str, Measurement] | None:
    peers = [(n, m) for n, m in results.items() if not is_hearth(n) and not m.failure]
    if not peers:
        return None
    if lower_is_better:
        return min(peers, key=lambda p: p[1].kib_per_connection)
    return max(peers, key=lambda p: p[1].rps)


def ratio_of(hearth: Measurement, peer: Measurement, memory: bool) -> str:
    """Hearth's req/s over the peer's (above 1: Hearth is faster); in the idle row its memory
    per connection over the peer's (above 1: Hearth needs more)."""
    if memory:
        if peer.kib_per_connection <= 0:
            return "- (grew 0)"
        return f"{hearth.kib_per_connection / peer.kib_per_connection:.2f}"
    return f"{hearth.rps / peer.rps:.2f}" if peer.rps else "-"


def ratio_text(results: dict[str, Measurement], memory: bool, hearth_label: str = "hearth",
               peer: str | None = None) -> str:
    """Hearth (the configuration `hearth_label`) against `peer`, or against the best peer,
    whose name follows in parentheses."""
    hearth = results.get(hearth_label)
    if not hearth or hearth.failure:
        return "-"
    if peer:
        other = results.get(peer)
        return "-" if not other or other.failure else ratio_of(hearth, other, memory)
    best = best_peer(results, lower_is_better=memory)
    return f"{ratio_of(hearth, best[1], memory)} ({best[0]})" if best else "-"


def render_table(headers: list[str], rows: list[list[str]], right: set[int]) -> str:
    widths = [max(len(r[i]) for r in [headers, *rows]) for i in range(len(headers))]

    def line(cells: list[str]) -> str:
        return "  ".join(c.rjust(w) if i in right else c.ljust(w)
                         for i, (c, w) in enumerate(zip(cells, widths))).rstrip()

    rule = "  ".join("-" * w for w in widths)
    return "\n".join([line(headers), rule, *(line(r) for r in rows)])


def main_table(rows: list[tuple[Workload, dict[str, Measurement]]]) -> str:
    table_rows, notes = [], []
    for workload, results in rows:
        memory = workload.protocol == "idle"
        title = workload.title.format(count=workload.connections)
        for index, (label, m) in enumerate(results.items()):
            cells = [title if index == 0 else "", label]
            if m.failure:
                cells += ["failed", "", ""]
                notes.append(f"{workload.key} / {label}: {m.failure}")
            elif memory:
                cells += ["", "", f"{m.kib_per_connection * 1024:,.0f} B/conn"]
            elif workload.protocol == "spike":
                before, end, after = m.rss_mib
                cells += [f"{m.rps:,.0f}", "", f"{before:.0f} → {end:.0f} → {after:.0f} MiB"]
            else:
                cells += [f"{m.rps:,.0f}", format_ms(m.p99_ms), format_rate(m.bytes_per_s, workload.unit)]
            if m.note:
                notes.append(f"{workload.key} / {label}: {m.note}")
            if is_hearth(label) and workload.protocol != "spike":  # memory kept: see the notes
                cells += [ratio_text(results, memory, label, peer="nginx"), ratio_text(results, memory, label)]
            else:
                cells += ["", ""]
            table_rows.append(cells)
    text = render_table(["workload", "server", "req/s", "p99", "throughput", "hearth/nginx", "hearth/best"],
                        table_rows, right={2, 3, 4, 5})
    if notes:
        text += "\n\nnotes:\n" + "\n".join(f"  {n}" for n in notes)
    return text


# ---------------------------------------------------------------------------------------
# The three commands.


WORKLOADS = [
    Workload("h1-1k", "HTTP/1.1 keep-alive, 1 KiB", "h1"),
    # Also at log level "off": at "critical" Hearth writes its warnings about every 404 to the
    # console, and the second row shows what the request costs without them.
    Workload("h1-404", "HTTP/1.1 keep-alive, 404 page", "h1", path="/missing.html", status=404,
             extra_hearth_levels=("off",)),
    Workload("h1-64k", "HTTP/1.1 keep-alive, 64 KiB", "h1", path="/medium.js"),
    Workload("h1-16m", "HTTP/1.1, 16 MiB, 4 conns", "h1", path="/large.bin", connections=4, unit="GB/s"),
    Workload("h1-close", "HTTP/1.1, new conn per request", "h1", close=True, client_factor=2),
    Workload("h2-1k", "HTTP/2 prior knowledge, 1 KiB", "h2"),
    Workload("h2-64k", "HTTP/2 prior knowledge, 64 KiB", "h2", path="/medium.js"),
    Workload("idle", "{count:,} idle keep-alive conns", "idle", connections=5000),
    Workload("spike", "after the spike ({count} workers)", "spike", path="/copied.js"),
    Workload("h1-1k-log", "HTTP/1.1 1 KiB, logging on", "h1", logging=True),
]


WARM_UP = Workload("warm-up", "", "h1")


def make_servers(setup: Setup, names: list[str], workers: int, cpus: str,
                 workloads: list[Workload]) -> list[Server]:
    """The servers that `workloads` need, in the order in which they take turns: each of
    `names` once (in the logging configuration when the rows are the logging row), and
    Hearth once more, right after itself, for every extra log level of those rows."""
    logging = any(w.logging for w in workloads)
    assert all(w.logging == logging for w in workloads) and "one server configuration per group"
    servers: list[Server] = []
    for name in names:
        servers.append(SERVER_TYPES[name](setup, workers, cpus, logging=logging))
        if name == "hearth":
            if setup.baseline_binary:
                servers.append(Hearth(setup, workers, cpus, logging=logging, baseline=True))
            levels = dict.fromkeys(level for w in workloads for level in w.extra_hearth_levels)
            servers += [Hearth(setup, workers, cpus, logging=logging, log_level=level) for level in levels]
    return servers


def servers_for(workload: Workload, servers: list[Server]) -> list[Server]:
    """Those of `servers` that `workload` measures: the peers, Hearth at its usual level,
    and Hearth at the row's extra levels."""
    return [s for s in servers if not isinstance(s, Hearth) or s.label in ("hearth", "hearth (base)")
            or s.log_level in workload.extra_hearth_levels]


def cpu_range(first: int, count: int) -> str:
    return f"{first}-{first + count - 1}" if count > 1 else str(first)


def cpu_sets(workers: int, args: argparse.Namespace, reserve: int | None = None) -> tuple[str, str]:
    """Servers on the first `workers` CPUs, the load generators on the CPUs after `reserve`."""
    cpus = os.cpu_count() or 1
    reserve = reserve or workers
    server = args.server_cpus or cpu_range(0, workers)
    if args.client_cpus:
        return server, args.client_cpus
    if cpus - reserve < 2:
        say(f"only {cpus} CPUs: the load generator shares CPUs with the servers")
        return server, cpu_range(0, cpus)
    return server, cpu_range(reserve, cpus - reserve)


def make_setup(args: argparse.Namespace, server_cpus: str, client_cpus: str) -> Setup:
    work_dir = Path(args.work_dir)
    fixture_root = work_dir / "site"
    fixture = load_fixture(fixture_root) if fixture_root.exists() else write_fixture(fixture_root)
    return Setup(work_dir=work_dir, hearth_binary=Path(args.hearth), fixture=fixture,
                 ports=PORTS, server_cpus=server_cpus, client_cpus=client_cpus,
                 duration=args.duration, runs=args.runs, wrk_threads=args.client_threads,
                 baseline_binary=Path(args.baseline).resolve() if args.baseline else None)


def load_fixture(root: Path) -> Fixture:
    static, error = root / "www" / "static", root / "www" / "error"
    files = {f"/{p.name}": p.read_bytes() for p in sorted(static.iterdir())}
    return Fixture(root, static, error, files, (error / "404.html").read_bytes())


PORTS = PortAllocator()


def peer_list(names: list[str]) -> str:
    """"nginx, h2o and lighttpd": the peers among `names`, for a title."""
    peers = [n for n in names if n != "hearth"]
    return " and ".join([", ".join(peers[:-1]), peers[-1]] if len(peers) > 1 else peers) or "no peer"


def describe(setup: Setup, args: argparse.Namespace, title: str, placement: str = "",
             turns: str = "") -> str:
    def version(command: list[str]) -> str:
        try:
            done = subprocess.run(command, capture_output=True, text=True, timeout=10)
        except (OSError, subprocess.TimeoutExpired):
            return "?"
        text = (done.stdout + done.stderr).strip().splitlines()
        return text[0].split(" - ")[0] if text else "?"  # lighttpd adds " - a light and fast ..."

    revision = version(["git", "-C", str(BENCH_DIR.parent), "rev-parse", "--short", "HEAD"])
    binary = setup.hearth_binary
    if binary.is_relative_to(BENCH_DIR.parent):
        shown = f"{binary.relative_to(BENCH_DIR.parent)} (working tree on {revision})"
    else:
        shown = str(binary)
    factors = {w.client_factor for w in WORKLOADS if w.client_factor != 1}
    client_note = (f", {setup.wrk_threads * max(factors)} in the new-connection row"
                   if args.command == "table" and factors else "")
    runs = f"{setup.duration} s per run" + (f", median of {setup.runs}" if args.command != "syscalls" else "")
    versions = [version([SERVER_TYPES[n].executable, "-v"]) for n in SERVER_NAMES if n != "hearth"]
    return (f"{title}\n"
            f"  hearth {shown}, {', '.join(versions)}\n"
            f"  {placement or f'{args.workers} workers per server on CPUs {setup.server_cpus}'}; "
            f"load generator on CPUs {setup.client_cpus} ({os.cpu_count()} CPUs, "
            f"{setup.wrk_threads} client threads{client_note}); {runs}\n"
            + (f"  {turns}\n" if turns else "") +
            f"  1-minute load average {LOAD_AT_START:.1f} at the start, {os.getloadavg()[0]:.1f} at the end "
            f"(other processes on these CPUs make every figure lower and noisier)")


def command_table(args: argparse.Namespace) -> int:
    server_cpus, client_cpus = cpu_sets(args.workers, args)
    setup = make_setup(args, server_cpus, client_cpus)
    chosen = [w for w in WORKLOADS if not args.only or w.key in args.only]
    names = args.servers
    results: dict[str, dict[str, Measurement]] = {}
    turns: list[Server] = []  # the servers of the load rows, in the order of their turns

    idle = next((w for w in chosen if w.protocol == "idle"), None)
    if idle:
        # Fresh servers: memory left over from the load rows would hide the growth.
        idle.connections = args.idle_connections
        with Servers(make_servers(setup, names, args.workers, server_cpus, [idle])) as servers:
            results[idle.key] = {}
            for server in servers:
                say(f"idle: {args.idle_connections} connections to {server.label}")
                results[idle.key][server.label] = measure_idle(setup, server, args.idle_connections)
    spike = next((w for w in chosen if w.protocol == "spike"), None)
    if spike:
        # Fresh servers with their own worker count: what the load rows or the idle row
        # left would blur the figure before the spike.
        spike.connections = args.spike_workers
        spike_cpus = cpu_range(0, args.spike_workers)
        with Servers(make_servers(setup, names, args.spike_workers, spike_cpus, [spike])) as servers:
            answers = check_all(setup, servers, {"h1", "h2"})
            results[spike.key] = {}
            for server in servers:
                problem = answers.get((server.label, "h1")) or answers.get((server.label, "h2"))
                say(f"spike: {args.duration} s of load on {server.label}, then {SPIKE_SETTLE_S} s idle")
                results[spike.key][server.label] = (Measurement(failure=problem) if problem else
                                                    measure_spike(setup, server, spike.path))
    quiet = [w for w in chosen if w.protocol not in ("idle", "spike") and not w.logging]
    if quiet:
        with Servers(make_servers(setup, names, args.workers, server_cpus, quiet)) as servers:
            turns = servers
            answers = check_all(setup, servers, {w.protocol for w in quiet})
            for workload in quiet:
                results[workload.key] = measure_workload(setup, workload, servers_for(workload, servers),
                                                         answers)
    logged = [w for w in chosen if w.logging]
    if logged:
        with Servers(make_servers(setup, names, args.workers, server_cpus, logged)) as servers:
            turns = turns or servers
            answers = check_all(setup, servers, {w.protocol for w in logged})
            for workload in logged:
                written: dict[str, list[float]] = {}

                def count_log(server: Server, run: Measurement) -> None:
                    size = server.truncate_log()
                    if run.requests and not run.failure:
                        written.setdefault(server.label, []).append(size / run.requests)

                results[workload.key] = measure_workload(setup, workload, servers_for(workload, servers),
                                                         answers, after_run=count_log)
                for label, sizes in written.items():
                    m = results[workload.key][label]
                    m.note = "; ".join(filter(None, [m.note, f"~{statistics.mean(sizes):.0f} log bytes/request"]))

    rows = [(w, results[w.key]) for w in chosen if w.key in results]
    order = " → ".join(s.label for s in turns)
    print(describe(setup, args, f"Hearth against {peer_list(names)} (loopback)",
                   turns=f"within each repetition of a row the servers take turns ({order}; then again)"
                   if turns else ""))
    print()
    print(main_table(rows))
    save_json(args, {"table": {w.key: {n: asdict(m) for n, m in r.items()} for w, r in rows}})
    return 0


def check_all(setup: Setup, servers: list[Server], protocols: set[str]) -> dict[tuple[str, str], str | None]:
    """For every server (by label) and protocol: None when it answers every fixture path
    correctly, else why not."""
    answers = {}
    for server in servers:
        for protocol in sorted(protocols - {"idle"}):
            problem = check_answers(server, protocol, setup.fixture, setup.client_cpus)
            if problem:
                say(f"{server.label} over {protocol}: {problem}")
            answers[(server.label, protocol)] = f"wrong answer: {problem}" if problem else None
    return answers


def save_json(args: argparse.Namespace, data: dict) -> None:
    if args.json:
        Path(args.json).write_text(json.dumps(data, indent=2) + "\n")
        say(f"results written to {args.json}")


def command_scaling(args: argparse.Namespace) -> int:
    worker_counts = [int(w) for w in args.scale_workers.split(",")]
    connection_counts = [int(c) for c in args.scale_connections.split(",")]
    reserve = max(worker_counts + [args.workers])
    client_cpus = cpu_sets(reserve, args)[1]  # the same client CPUs for every point
    setup = make_setup(args, cpu_range(0, args.workers), client_cpus)
    workload = WORKLOADS[0]
    points = [(w, 64) for w in worker_counts] + [(args.workers, c) for c in connection_counts if c != 64]
    by_point: dict[tuple[int, int], dict[str, Measurement]] = {}

    def scaled_servers(workers: int, names: list[str]) -> list[Server]:
        cpus = args.server_cpus or cpu_range(0, workers)
        return make_servers(setup, names, workers, cpus, [workload])

    peers = [args.peer] if args.peer in PEERS else PEERS
    if args.peer == "best":
        # The better peer at the default point (default workers, 64 connections) goes on.
        with Servers(scaled_servers(args.workers, ["hearth", *peers])) as servers:
            answers = check_all(setup, servers, {"h1"})
            by_point[(args.workers, 64)] = measure_workload(setup, workload, servers, answers, 64)
        best = best_peer(by_point[(args.workers, 64)])
        peers = [best[0]] if best else ["nginx"]
        say(f"best peer at {args.workers} workers / 64 connections: {peers[0]}")
    for workers in sorted({w for w, _ in points}):
        todo = [p for p in points if p[0] == workers and p not in by_point]
        if not todo:
            continue
        with Servers(scaled_servers(workers, ["hearth", *peers])) as servers:
            answers = check_all(setup, servers, {"h1"})
            for _, connections in todo:
                by_point[(workers, connections)] = measure_workload(setup, workload, servers, answers,
                                                                    connections)
    names = ["hearth", *peers]
    rows = []
    for point in points:
        results = by_point[point]
        cells = [str(point[0]), f"{point[1]:,}"]
        for name in names:
            m = results.get(name)
            cells += ["failed", ""] if (m is None or m.failure) else [f"{m.rps:,.0f}", format_ms(m.p99_ms)]
        shown = {n: results[n] for n in names if n in results}
        if "nginx" in peers:
            cells.append(ratio_text(shown, memory=False, peer="nginx"))
        cells.append(ratio_text(shown, memory=False))
        rows.append(cells)
    headers = ["workers", "conns"]
    for name in names:
        headers += [f"{name} req/s", "p99"]
    headers += ["hearth/nginx"] if "nginx" in peers else []
    headers.append("hearth/best")
    print(describe(setup, args, "Scaling: HTTP/1.1 keep-alive, 1 KiB",
                   placement="each server on CPUs 0..workers-1",
                   turns=f"at every point the servers take turns ({' → '.join(names)}; then again)"))
    print()
    print(render_table(headers, rows, right=set(range(len(headers) - 1))))
    notes = [f"  {w}w/{c}c {n}: {m.failure}" for (w, c), r in by_point.items()
             for n, m in r.items() if m.failure]
    if notes:
        print("\nnotes:\n" + "\n".join(notes))
    save_json(args, {"scaling": {f"{w}w-{c}c": {n: asdict(m) for n, m in r.items()}
                                 for (w, c), r in by_point.items()}})
    return 0


STRACE_LINE = re.compile(r"^\s*[\d.]+\s+[\d.]+\s+\d+\s+(\d+)\s+(\d+)?\s*(\w+)\s*$")


def strace_counts(setup: Setup, server: Server, workload: Workload,
                  seconds: int) -> tuple[dict[str, tuple[int, int]], Measurement]:
    """System calls (count, failed) of every process and thread of `server` during one run of
    `workload` that lasts `seconds`, and that run (its `requests` divide the counts)."""
    out, err = server.dir / "strace.txt", server.dir / "strace.err"
    out.unlink(missing_ok=True)
    pids = server.pids()
    command = ["strace", "-c", "-f", "-o", str(out)]
    for pid in pids:
        command += ["-p", str(pid)]
    with open(err, "wb") as errors:
        tracer = subprocess.Popen(command, stdout=subprocess.DEVNULL, stderr=errors,
                                  start_new_session=True)
    register(setup, tracer.pid, shutil.which("strace") or "strace")
    try:
        deadline = time.monotonic() + 10
        while err.read_text(errors="replace").count("attached") < len(pids):
            if tracer.poll() is not None or time.monotonic() > deadline:
                raise BenchError(f"strace could not attach to {server.label}: {err.read_text()[-300:]}")
            time.sleep(0.05)
        run = run_load(replace(setup, duration=seconds), server, workload)
    finally:
        signal_pid(tracer.pid, signal.SIGINT)  # strace detaches and writes its summary
        try:
            tracer.wait(timeout=60)
        except subprocess.TimeoutExpired:
            signal_pid(tracer.pid, signal.SIGKILL)
            tracer.wait()
    calls = {}
    for line in out.read_text().splitlines() if out.exists() else []:
        match = STRACE_LINE.match(line)
        if match and match.group(3) != "total":
            calls[match.group(3)] = (int(match.group(1)), int(match.group(2) or 0))
    return calls, run


def perf_profile(setup: Setup, server: Server, workload: Workload, seconds: int) -> str:
    if not shutil.which("perf"):
        return "    perf is not installed (Debian: apt-get install linux-perf)"
    data = server.dir / f"perf-{workload.key}.data"
    pids = ",".join(map(str, server.pids()))
    recorder = subprocess.Popen(["perf", "record", "-q", "-e", "cpu-clock", "-F", "1999", "-p", pids,
                                 "-o", str(data), "--", "sleep", str(seconds)],
                                stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                                start_new_session=True)
    run_load(replace(setup, duration=seconds), server, workload)
    _, errors = recorder.communicate(timeout=seconds + 60)
    if recorder.returncode != 0:
        return f"perf record failed: {errors.strip()[-300:]}"
    sections = []
    for sort, limit in [("dso", 12), ("dso,sym", 30)]:
        report = subprocess.run(["perf", "report", "-i", str(data), "--stdio", "--no-children",
                                 "--sort", sort, "--percent-limit", "0.5"],
                                capture_output=True, text=True, timeout=300)
        lines = [l for l in report.stdout.splitlines() if l.strip() and not l.startswith("#")]
        sections.append("\n".join(f"    {l.strip()[:120]}" for l in lines[:limit]))
    return "\n\n".join(sections)


@dataclass
class CostRow:
    """What one server spent per request on one row of bench/run."""

    rps: float = 0.0  # of the untraced run
    user_us: float = 0.0
    system_us: float = 0.0
    context_switches: float = 0.0
    calls: dict[str, tuple[float, float]] = field(default_factory=dict)  # per request: made, failed
    failure: str | None = None


def measure_costs(setup: Setup, server: Server, workload: Workload, trace_seconds: int) -> CostRow:
    """CPU time and context switches per request over one untraced run of `workload`, then
    system calls per request over a traced run of `trace_seconds`."""
    run_load(replace(setup, duration=1), server, workload)  # warm-up
    say(f"{workload.key} {server.label}: CPU time over a {setup.duration} s run")
    before = cpu_sample(server.pids())
    run = run_load(setup, server, workload)
    spent = cpu_sample(server.pids()) - before
    if run.failure or run.requests == 0:
        return CostRow(failure=run.failure or "no complete response")
    cost = CostRow(rps=run.rps, user_us=spent.user_s / run.requests * 1e6,
                   system_us=spent.system_s / run.requests * 1e6,
                   context_switches=spent.context_switches / run.requests)
    say(f"{workload.key} {server.label}: strace -c -f over a {trace_seconds} s run")
    calls, traced = strace_counts(setup, server, workload, trace_seconds)
    if traced.failure or traced.requests == 0:
        cost.failure = f"under strace: {traced.failure or 'no complete response'}"
    else:
        cost.calls = {name: (c / traced.requests, e / traced.requests) for name, (c, e) in calls.items()}
    return cost


def command_syscalls(args: argparse.Namespace) -> int:
    server_cpus, client_cpus = cpu_sets(args.workers, args)
    setup = make_setup(args, server_cpus, client_cpus)
    chosen = [w for w in WORKLOADS if w.protocol not in ("idle", "spike") and (not args.only or w.key in args.only)]
    costs: dict[str, dict[str, CostRow]] = {}  # row key -> server label -> cost
    profiles: list[tuple[str, str, str]] = []  # row key, server label, report
    for group in ([w for w in chosen if not w.logging], [w for w in chosen if w.logging]):
        if not group:
            continue
        # Every server of the group is up; only the one being measured has load, and its own
        # processes are the ones sampled and traced. They take turns within each row.
        with Servers(make_servers(setup, args.servers, args.workers, server_cpus, group)) as servers:
            answers = check_all(setup, servers, {w.protocol for w in group})
            for workload in group:
                costs[workload.key] = {}
                for server in servers_for(workload, servers):
                    problem = answers.get((server.label, workload.protocol))
                    if problem:
                        costs[workload.key][server.label] = CostRow(failure=problem)
                        continue
                    costs[workload.key][server.label] = measure_costs(setup, server, workload,
                                                                      args.trace_seconds)
                    server.truncate_log()  # the logging row writes hundreds of MB otherwise
                    if args.perf and (isinstance(server, Hearth) or args.perf_all):
                        say(f"{workload.key} {server.label}: perf record over {setup.duration} s")
                        profiles.append((workload.key, server.label,
                                         perf_profile(setup, server, workload, setup.duration)))

    print(describe(setup, args, "Cost per request on the rows of bench/run",
                   turns="within each row the servers take turns, one run each; the CPU time is "
                         "from an untraced run, the system calls from a separate run under strace"))
    print()
    rows, notes = [], []
    for workload in chosen:
        for index, (label, cost) in enumerate(costs.get(workload.key, {}).items()):
            cells = [workload.key if index == 0 else "", label]
            if cost.failure and not cost.rps:
                cells += ["failed", "", "", "", ""]
            else:
                total = sum(c for c, _ in cost.calls.values())
                cells += [f"{cost.rps:,.0f}", f"{cost.user_us:.1f}", f"{cost.system_us:.1f}",
                          f"{cost.context_switches:.2f}", f"{total:.2f}" if cost.calls else "failed"]
            if cost.failure:
                notes.append(f"{workload.key} / {label}: {cost.failure}")
            rows.append(cells)
    print(render_table(["row", "server", "req/s", "user µs/req", "sys µs/req", "ctx sw/req", "syscalls/req"],
                       rows, right={2, 3, 4, 5, 6}))
    if notes:
        print("\nnotes:\n" + "\n".join(f"  {n}" for n in notes))
    for workload in chosen:
        traced = {label: cost.calls for label, cost in costs.get(workload.key, {}).items() if cost.calls}
        if not traced:
            continue
        labels = list(traced)
        names = sorted({n for calls in traced.values() for n in calls},
                       key=lambda n: -max(traced[l].get(n, (0, 0))[0] for l in labels))
        lines = []
        for name in names:
            if max(traced[l].get(name, (0, 0))[0] for l in labels) < 0.01:
                continue
            cells = [name]
            for label in labels:
                c, e = traced[label].get(name, (0, 0))
                cells.append(f"{c:.2f}" + (f" ({e:.2f} err)" if e >= 0.01 else ""))
            lines.append(cells)
        lines.append(["total", *(f"{sum(c for c, _ in traced[l].values()):.2f}" for l in labels)])
        print(f"\nSystem calls per request, {workload.key} ({workload.title.format(count=workload.connections)}; "
              f"strace -c -f over {args.trace_seconds} s; \"err\": calls that failed, e.g. EAGAIN)")
        print(render_table(["syscall", *labels], lines, right=set(range(1, len(labels) + 1))))
    for key, label, text in profiles:
        print(f"\nperf record -e cpu-clock, {key}, {label}, {setup.duration} s (share of samples):\n{text}")
    save_json(args, {"costs": {k: {l: asdict(c) for l, c in r.items()} for k, r in costs.items()}})
    return 0


def parse_arguments(argv: list[str]) -> argparse.Namespace:
    parser = argparse.ArgumentParser(prog="bench", description="Hearth against nginx, h2o and lighttpd.")
    parser.add_argument("command", choices=["table", "scaling", "syscalls"])
    parser.add_argument("--work-dir", required=True, help=argparse.SUPPRESS)
    parser.add_argument("--hearth", required=True, help=argparse.SUPPRESS)
    parser.add_argument("--workers", type=int, default=4, help="worker threads/processes per server (4)")
    parser.add_argument("--duration", type=int, help="seconds per load run (10; --quick: 3)")
    parser.add_argument("--runs", type=int, help="runs per row, the median is shown (3; --quick: 1)")
    parser.add_argument("--quick", action="store_true", help="3 s runs, 1 repetition")
    parser.add_argument("--servers", default=",".join(SERVER_NAMES),
                        help=f"comma-separated subset, in the order of their turns ({','.join(SERVER_NAMES)})")
    parser.add_argument("--only", help="table, syscalls: comma-separated row keys: "
                                       + ",".join(w.key for w in WORKLOADS))
    parser.add_argument("--idle-connections", type=int, default=5000, help="table: idle row (5000)")
    parser.add_argument("--spike-workers", type=int, default=2,
                        help="table: worker threads/processes per server in the spike row (2)")
    parser.add_argument("--client-threads", type=int, default=4,
                        help="threads of wrk and h2load (4: wrk -t4)")
    parser.add_argument("--server-cpus", help="taskset list for the servers (default 0..workers-1)")
    parser.add_argument("--client-cpus", help="taskset list for wrk/h2load (default: the other CPUs)")
    parser.add_argument("--scale-workers", default="1,2,4,8", help="scaling: worker counts")
    parser.add_argument("--scale-connections", default="64,256,1024", help="scaling: connection counts")
    parser.add_argument("--peer", default="best", choices=["best", *PEERS, "all"],
                        help="scaling: the peer beside Hearth (best: the faster one at the default point)")
    parser.add_argument("--trace-seconds", type=int, default=3,
                        help="syscalls: length of the run under strace, per row and server (3)")
    parser.add_argument("--perf", action="store_true", help="syscalls: also a perf profile of Hearth")
    parser.add_argument("--perf-all", action="store_true", help="syscalls: perf profile of every server")
    parser.add_argument("--json", help="also write the results as JSON to this file")
    parser.add_argument("--baseline", help="table, scaling, syscalls: also measure this hearth "
                                           "executable, labelled \"hearth (base)\", in the turn "
                                           "after Hearth's (the build of an earlier commit)")
    parser.add_argument("--binary", help="measure this hearth executable instead of building "
                                         "build/bench (handled by the shell script)")
    args = parser.parse_args(argv)
    args.duration = args.duration or (3 if args.quick else 10)
    args.runs = args.runs or (1 if args.quick else 3)
    args.perf = args.perf or args.perf_all
    args.servers = [s for s in args.servers.split(",") if s]
    unknown = set(args.servers) - set(SERVER_NAMES)
    if unknown:
        parser.error(f"unknown servers: {', '.join(sorted(unknown))}")
    args.only = set(args.only.split(",")) if args.only else None
    if args.only and args.only - {w.key for w in WORKLOADS}:
        parser.error(f"unknown rows: {', '.join(sorted(args.only - {w.key for w in WORKLOADS}))}")
    return args


def main(argv: list[str]) -> int:
    args = parse_arguments(argv)
    # SIGTERM (the shell forwards Ctrl-C as SIGTERM) unwinds like an exception, so every
    # `with Servers(...)` block stops its servers on the way out.
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(143))
    signal.signal(signal.SIGHUP, lambda *_: sys.exit(129))
    commands = {"table": command_table, "scaling": command_scaling, "syscalls": command_syscalls}
    try:
        return commands[args.command](args)
    except BenchError as failure:
        say(f"error: {failure}")
        return 1


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
