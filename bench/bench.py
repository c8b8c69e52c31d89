#!/usr/bin/env python3
"""Measures tavri-server side by side with plain tools on the same machine.

Started by bench/run.sh. Every figure is taken together with its anchor in the
same run and reported as a ratio; only loopback traffic, every wait bounded,
every child process stopped before the program returns.
"""

import argparse
import concurrent.futures
import grp
import hashlib
import json
import os
import pwd
import re
import resource
import shutil
import signal
import socket
import sqlite3
import statistics
import subprocess
import sys
import tempfile
import threading
import time

CONVERT = "/usr/bin/convert"  # Debian's ImageMagick, by its full name
MB = 1e6

# Sizes of the full and the quick form.
SIZES = {
    "full": dict(big=1 << 30, mid_files=200, par_conns=16, par_files=50, small_files=200,
                 jpegs=40, heics=20, ls_files=1000, ls_videos=200, scan_files=10000,
                 scan_videos=1000, idle_conns=1000, repeats=5, copy_files=40,
                 move_files=400, move_size=1 << 20,
                 huge_heics=15, huge_side=12000, huge_budget_mb=0, check_bytes=2 << 30,
                 start_files=100000, start_videos=200),
    # The quick form's huge pictures are smaller and its budget too, so that
    # the budget still binds: each picture alone fits, two do not.
    "quick": dict(big=64 << 20, mid_files=40, par_conns=16, par_files=4, small_files=50,
                  jpegs=6, heics=3, ls_files=200, ls_videos=40, scan_files=1000,
                  scan_videos=100, idle_conns=200, repeats=3, copy_files=8,
                  move_files=200, move_size=64 << 10,
                  huge_heics=4, huge_side=6000, huge_budget_mb=512, check_bytes=64 << 20,
                  start_files=5000, start_videos=20),
}
MID = 3 << 20
SMALL = 30 * 1024
USER = "bench"

_children = []
_children_lock = threading.Lock()


def log(msg):
    print("bench: " + msg, file=sys.stderr, flush=True)


class BenchError(Exception):
    pass


# ---------------------------------------------------------------- processes

def spawn(argv, **kw):
    """Starts a child in its own process group; stop_all() ends it."""
    kw.setdefault("stdin", subprocess.DEVNULL)
    p = subprocess.Popen(argv, start_new_session=True, **kw)
    with _children_lock:
        _children.append(p)
    return p


def stop(p, timeout=10.0):
    if p.poll() is None:
        try:
            os.killpg(p.pid, signal.SIGTERM)
        except ProcessLookupError:
            pass
        try:
            p.wait(timeout)
        except subprocess.TimeoutExpired:
            try:
                os.killpg(p.pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
            p.wait(5)
    with _children_lock:
        if p in _children:
            _children.remove(p)


def stop_all():
    with _children_lock:
        procs = list(_children)
    for p in procs:
        stop(p, 5.0)


def run(argv, timeout=600, **kw):
    kw.setdefault("stdin", subprocess.DEVNULL)
    r = subprocess.run(argv, timeout=timeout, **kw)
    if r.returncode != 0:
        raise BenchError("%s failed with status %d" % (argv[0], r.returncode))
    return r


def wait_for(cond, timeout, what, step=0.002):
    deadline = time.monotonic() + timeout
    while True:
        v = cond()
        if v:
            return v
        if time.monotonic() > deadline:
            raise BenchError("timed out after %.0f s waiting for %s" % (timeout, what))
        time.sleep(step)


def free_port():
    with socket.socket(socket.AF_INET, socket.SOCK_STREAM) as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def is_listening(port):
    """True when something listens on TCP `port` (read from /proc, no connect)."""
    want = ":%04X" % port
    with open("/proc/net/tcp") as f:
        next(f)
        for line in f:
            parts = line.split()
            if parts[1].endswith(want) and parts[3] == "0A":
                return True
    return False


def children_of(pid):
    kids = []
    try:
        for tid in os.listdir("/proc/%d/task" % pid):
            with open("/proc/%d/task/%s/children" % (pid, tid)) as f:
                kids += f.read().split()
    except FileNotFoundError:
        pass
    return kids


def cpu_ticks(pid, children=False):
    """utime + stime of `pid` in clock ticks (with `children`: of its reaped children)."""
    try:
        with open("/proc/%d/stat" % pid) as f:
            fields = f.read().rsplit(")", 1)[1].split()
    except FileNotFoundError:
        return 0
    # fields[0] is the state (field 3); utime, stime, cutime, cstime are fields 14-17.
    i = 13 if children else 11
    return int(fields[i]) + int(fields[i + 1])


def proc_status(pid, key):
    with open("/proc/%d/status" % pid) as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise BenchError("no %s in /proc/%d/status" % (key, pid))


# ---------------------------------------------------------------- protocol client

def connect(port, timeout=300, source=None):
    s = socket.create_connection(("127.0.0.1", port), timeout=timeout,
                                 source_address=(source, 0) if source else None)
    s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
    return s


def block(**kv):
    return ("".join("%s:%s\r\n" % (k, v) for k, v in kv.items()) + "\r\n").encode()


class Reader:
    """Buffered reads of header blocks and bodies from one socket."""

    def __init__(self, sock):
        self.sock = sock
        self.buf = bytearray()
        self.scratch = bytearray(1 << 20)

    def header(self):
        """The next header block as {lower-case key: value} plus the first line; None at EOF."""
        while True:
            i = self.buf.find(b"\r\n\r\n")
            if i >= 0:
                raw = bytes(self.buf[:i])
                del self.buf[:i + 4]
                break
            chunk = self.sock.recv(65536)
            if not chunk:
                if self.buf:
                    raise BenchError("connection closed inside a header block")
                return None
            self.buf += chunk
        lines = raw.decode("utf-8", "replace").split("\r\n")
        fields = {}
        for line in lines:
            k, sep, v = line.partition(":")
            if sep:
                fields[k.strip().lower()] = v.strip()
        fields[""] = lines[0]
        return fields

    def skip(self, n):
        """Reads and drops exactly n body bytes."""
        take = min(n, len(self.buf))
        del self.buf[:take]
        n -= take
        view = memoryview(self.scratch)
        while n > 0:
            got = self.sock.recv_into(view, min(n, len(self.scratch)))
            if got == 0:
                raise BenchError("connection closed with %d body bytes missing" % n)
            n -= got

    def rest(self):
        out = bytearray(self.buf)
        self.buf.clear()
        while True:
            chunk = self.sock.recv(65536)
            if not chunk:
                return bytes(out)
            out += chunk


def finish_stream(sock):
    """Ends our side and waits until the peer has closed (all it received is handled)."""
    sock.shutdown(socket.SHUT_WR)
    while sock.recv(65536):
        pass
    sock.close()


def send_files(sock, paths):
    for p in paths:
        with open(p, "rb") as f:
            sock.sendfile(f)


def count_visible(port, token, access, album):
    """Files in the album's raw folder as "lsn" answers; the server answers
    once the album's files still waiting to become durable are visible."""
    s = connect(port)
    s.sendall(block(cmd="lsn", token=token, user=USER, access=access, dir=album))
    h = Reader(s).header()
    s.close()
    if h is None or "count" not in h:
        raise BenchError("lsn of %s got no answer" % album)
    return int(h["count"])


def push_files(port, token, access, album, files):
    """Uploads (name, path) pairs on one connection; returns when the server has
    stored them: it closed the connection, and a listing of the album on a new
    connection (which waits for files still being made durable) shows them."""
    s = connect(port)
    first = True
    for name, path in files:
        kv = dict(cmd="push")
        if first:
            kv.update(token=token, user=USER)
            first = False
        kv.update(access=access, dir=album, fname=name, len=os.path.getsize(path))
        s.sendall(block(**kv))
        with open(path, "rb") as f:
            s.sendfile(f)
    finish_stream(s)
    if count_visible(port, token, access, album) < len(files):
        raise BenchError("the album %s does not show all %d files" % (album, len(files)))


def auth(port, token):
    s = connect(port, 30)
    s.sendall(block(cmd="auth", user=USER, token=token))
    answer = Reader(s).rest()
    s.close()
    if b"authr:1" not in answer:
        raise BenchError("sign-in refused: %r" % answer[:80])


def http_get_each(port, paths):
    """One kept-alive connection, one GET per path, each answer read whole; bytes of bodies."""
    s = connect(port)
    r = Reader(s)
    total = 0
    for p in paths:
        s.sendall(("GET %s HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: keep-alive\r\n\r\n" % p).encode())
        h = r.header()
        if h is None or " 200 " not in h[""] + " ":
            raise BenchError("GET %s answered %r" % (p, h and h[""]))
        n = int(h["content-length"])
        r.skip(n)
        total += n
    s.close()
    return total


def pull(port, token, album, names):
    s = connect(port)
    s.sendall(block(cmd="pull", token=token, user=USER, access="private", owner=USER, dir=album,
                    fname=",".join(names)))
    r = Reader(s)
    total = 0
    for _ in names:
        h = r.header()
        if h is None:
            raise BenchError("pull ended early")
        n = int(h["len"])
        r.skip(n)
        total += n
    s.close()
    return total


def fi(port, token, album, name):
    """The "fi" answer for a stored file of USER: (digest, length)."""
    s = connect(port)
    s.sendall(block(cmd="fi", token=token, user=USER, access="private", owner=USER, dir=album, fname=name))
    h = Reader(s).header()
    s.close()
    if h is None or "md5" not in h:
        raise BenchError("fi of %s/%s got no answer" % (album, name))
    return h["md5"], int(h["flen"])


def ls(port, token, album):
    s = connect(port)
    s.sendall(block(cmd="ls", token=token, user=USER, access="private", dir=album))
    r = Reader(s)
    h = r.header()
    if h is None:
        raise BenchError("ls of %s got no answer" % album)
    body = r.rest()
    s.close()
    if len(body) != int(h["len"]):
        raise BenchError("ls body of %d bytes, announced %s" % (len(body), h["len"]))
    return body


# ---------------------------------------------------------------- the server

def server_env(base, extra_env=None):
    """The environment of a tavri-server whose home, data and temporary folders are under `base`."""
    for d in ("home", "data", "tmp"):
        os.makedirs(os.path.join(base, d), exist_ok=True)
    env = dict(os.environ, HOME=os.path.join(base, "home"),
               XDG_DATA_HOME=os.path.join(base, "data"), TMPDIR=os.path.join(base, "tmp"))
    env.update(extra_env or {})
    return env


def catalogue_rows(base, album):
    """Rows of `album` in the catalogue of the server under `base` that have a digest."""
    folder = os.path.join(base, "data", "tavri-assistant")
    names = [n for n in os.listdir(folder) if n.startswith("catalogue-") and n.endswith(".sqlite")]
    if not names:
        return 0
    db = sqlite3.connect("file:%s?mode=ro" % os.path.join(folder, names[0]), uri=True, timeout=10)
    try:
        return db.execute("SELECT COUNT(*) FROM files WHERE album=? AND md5 != ''", (album,)).fetchone()[0]
    except sqlite3.Error:
        return 0
    finally:
        db.close()


class Server:
    def __init__(self, exe, work, name, root, extra_env=None, extra_args=()):
        self.base = os.path.join(work, name)
        self.root = root
        self.data = os.path.join(root, "kelpbox_data")
        env = server_env(self.base, extra_env)
        self.exe, self.env = exe, env
        self.started = time.perf_counter()
        self.err_path = os.path.join(self.base, "stderr.log")
        # A port free a moment ago can be taken before the server binds it (an
        # outgoing connection's local port, after the many connections of an
        # earlier figure): the server then says so and exits; take another.
        for attempt in range(3):
            self.port = free_port()
            self.out = open(os.path.join(self.base, "stdout.log"), "wb")
            self.err = open(self.err_path, "wb")
            self.started = time.perf_counter()
            self.p = spawn([exe, "--port", str(self.port), "--root", root] + list(extra_args), stdout=self.out,
                           stderr=self.err, env=env)
            wait_for(lambda: self.p.poll() is not None or "listen on:" in self.log(), 30, "tavri-server to listen")
            try:
                wait_for(lambda: self.p.poll() is not None or is_listening(self.port), 10, "the listening socket")
            except BenchError as e:
                raise BenchError("%s; tavri-server's log:\n%s" % (e, self.log()))
            if self.p.poll() is None:
                break
            self.out.close()
            self.err.close()
            if "Another instance is running!" not in self.log() or attempt == 2:
                raise BenchError("tavri-server ended at start:\n" + self.log())
        with open(os.path.join(self.base, "data", "tavri-assistant", "token.txt")) as f:
            self.token = f.read().strip()

    def once(self, args, **kw):
        """tavri-server run once with `args` in this server's environment."""
        return run([self.exe] + list(args), env=self.env, **kw)

    def log(self):
        with open(self.err_path, "rb") as f:
            return f.read().decode("utf-8", "replace")

    def scan_ms(self):
        m = re.search(r"scan_root cost: (\d+) ms", self.log())
        return int(m.group(1)) if m else None

    def helper(self):
        """Pid of the server's thumbnail helper (tavri-thumbd), or None."""
        for kid in children_of(self.p.pid):
            try:
                with open("/proc/%s/comm" % kid) as f:
                    if f.read().strip() == "tavri-thumbd":
                        return int(kid)
            except FileNotFoundError:
                pass
        return None

    def wait_idle(self, timeout=600):
        """Waits until, for half a second, no ffmpeg child has run and the
        thumbnail helper has used no CPU."""
        quiet_since = [None]
        last = [None]

        def idle():
            helper = self.helper()
            others = [k for k in children_of(self.p.pid) if helper is None or int(k) != helper]
            used = cpu_ticks(helper) if helper else None
            busy = bool(others) or used != last[0]
            last[0] = used
            if busy:
                quiet_since[0] = None
                return False
            if quiet_since[0] is None:
                quiet_since[0] = time.monotonic()
            return time.monotonic() - quiet_since[0] > 0.5
        wait_for(idle, timeout, "the thumbnail worker to go idle", 0.05)

    def raw(self, album):
        return os.path.join(self.data, USER, "private", album, "raw")

    def stop(self):
        stop(self.p)
        self.out.close()
        self.err.close()


# ---------------------------------------------------------------- nginx

class Nginx:
    def __init__(self, work, docroot):
        self.prefix = os.path.join(work, "nginx")
        os.makedirs(self.prefix, exist_ok=True)
        self.port = free_port()
        user = ""
        if os.geteuid() == 0:
            # A master started as root hands its workers to "nobody", who could
            # not read the private temporary folder.
            user = "user %s %s;" % (pwd.getpwuid(os.getuid()).pw_name, grp.getgrgid(os.getgid()).gr_name)
        conf = os.path.join(self.prefix, "nginx.conf")
        pfx = self.prefix
        with open(conf, "w") as f:
            f.write("""%(user)s
worker_processes 1;
pid %(pfx)s/nginx.pid;
error_log %(pfx)s/error.log;
events { worker_connections 4096; }
http {
  access_log off;
  sendfile on;
  tcp_nodelay on;
  keepalive_requests 1000000;
  keepalive_timeout 300s;
  default_type application/octet-stream;
  client_body_temp_path %(pfx)s/body;
  proxy_temp_path %(pfx)s/proxy;
  fastcgi_temp_path %(pfx)s/fastcgi;
  uwsgi_temp_path %(pfx)s/uwsgi;
  scgi_temp_path %(pfx)s/scgi;
  server {
    listen 127.0.0.1:%(port)d;
    root %(root)s;
  }
}
""" % dict(user=user, pfx=pfx, port=self.port, root=docroot))
        self.log = open(os.path.join(self.prefix, "stderr.log"), "wb")
        self.p = spawn(["nginx", "-p", pfx, "-e", pfx + "/error.log", "-c", conf, "-g", "daemon off;"],
                       stdout=self.log, stderr=self.log)
        wait_for(lambda: self.p.poll() is not None or is_listening(self.port), 20, "nginx to listen")
        if self.p.poll() is not None:
            raise BenchError("nginx ended at start; see " + self.prefix)

    def stop(self):
        stop(self.p)
        self.log.close()


# ---------------------------------------------------------------- fixtures

def write_random(path, size, seed):
    """A file of `size` bytes that compress poorly and differ between seeds."""
    block_ = os.urandom(1 << 20) if size >= (1 << 20) else os.urandom(size)
    with open(path, "wb") as f:
        f.write(seed.to_bytes(8, "little"))
        left = size - 8
        while left > 0:
            n = min(left, len(block_))
            f.write(block_[:n])
            left -= n


def warm(paths):
    for p in paths:
        with open(p, "rb") as f:
            while f.read(1 << 22):
                pass


class Fixtures:
    def __init__(self, work, sz):
        self.dir = os.path.join(work, "fixtures")
        os.makedirs(self.dir, exist_ok=True)
        self.sz = sz

    def path(self, *parts):
        p = os.path.join(self.dir, *parts)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        return p

    def make_data(self):
        sz = self.sz
        self.big = self.path("big", "big.bin")
        write_random(self.big, sz["big"], 1)
        self.mid = []
        for i in range(sz["mid_files"]):
            p = self.path("mid", "m%03d.dat" % i)
            write_random(p, MID, 100 + i)
            self.mid.append(p)
        self.small = []
        for i in range(sz["small_files"]):
            p = self.path("small", "s%03d.dat" % i)
            write_random(p, SMALL, 1000 + i)
            self.small.append(p)

    def make_pictures(self):
        """40 JPEG photos of 4032x3024 (an ImageMagick fractal, scaled and tinted by
        ffmpeg) and 20 HEIC pictures encoded by heif-enc from the same kind of source."""
        sz = self.sz
        seed = self.path("pics", "seed.png")
        run([CONVERT, "-seed", "7", "-size", "1008x756", "plasma:fractal", seed])
        count = sz["jpegs"] + sz["heics"]
        run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-loop", "1", "-framerate", "1", "-i", seed,
             "-vf", "scale=4032:3024:flags=bicubic,hue=h=t*7", "-frames:v", str(count), "-q:v", "3",
             self.path("pics", "IMG_%04d.JPG")])
        all_jpegs = [self.path("pics", "IMG_%04d.JPG" % (i + 1)) for i in range(count)]
        self.jpegs = all_jpegs[:sz["jpegs"]]
        self.heics = []
        jobs = []
        for src in all_jpegs[sz["jpegs"]:]:
            dst = src[:-4] + ".HEIC"
            jobs.append(["heif-enc", "-q", "60", "-p", "preset=ultrafast", "-o", dst, src])
            self.heics.append(dst)
        with concurrent.futures.ThreadPoolExecutor(max(1, os.cpu_count() // 4)) as ex:
            list(ex.map(lambda a: run(a, stdout=subprocess.DEVNULL), jobs))
        for src in all_jpegs[sz["jpegs"]:]:
            os.unlink(src)

    def make_videos(self):
        """A few short H.264/AAC clips of different lengths, in MP4 and MOV."""
        self.videos = []
        for i, secs in enumerate((1, 2, 3, 5, 8)):
            for ext in ("mp4", "mov"):
                p = self.path("videos", "clip%d.%s" % (i, ext))
                run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y",
                     "-f", "lavfi", "-i", "testsrc2=size=160x120:rate=30",
                     "-f", "lavfi", "-i", "sine=frequency=%d" % (300 + 100 * i),
                     "-t", str(secs), "-c:v", "libx264", "-preset", "ultrafast", "-c:a", "aac", p])
                self.videos.append(p)


def fill_album(raw, files, videos, fixtures_videos, seed):
    """`files` entries in `raw`, `videos` of them copies of the clips, the rest small pictures' stand-ins."""
    os.makedirs(raw, exist_ok=True)
    names = []
    payload = os.urandom(2048)
    for i in range(files):
        if i < videos:
            src = fixtures_videos[i % len(fixtures_videos)]
            name = "VID_%05d.%s" % (i, src.rsplit(".", 1)[1])
            shutil.copyfile(src, os.path.join(raw, name))
        else:
            name = "IMG_%05d.JPG" % i
            with open(os.path.join(raw, name), "wb") as f:
                f.write(seed.to_bytes(4, "little") + i.to_bytes(4, "little") + payload)
        names.append(name)
    return names


# ---------------------------------------------------------------- figures

class Row:
    def __init__(self, figure, unit, ours, anchor, goal_op, goal, note=""):
        self.figure, self.unit, self.ours, self.anchor = figure, unit, ours, anchor
        self.goal_op, self.goal, self.note = goal_op, goal, note

    def ratio(self):
        if self.anchor is None:
            return None
        return self.ours / self.anchor if self.anchor else float("inf")

    def met(self):
        v = self.ratio() if self.anchor is not None else self.ours
        return v >= self.goal if self.goal_op == ">=" else v <= self.goal

    def cells(self):
        def num(v):
            return "%.0f" % v if abs(v) >= 100 else ("%.1f" % v if abs(v) >= 10 else "%.3g" % v)
        ratio = self.ratio()
        goal = ("%s %g×" if self.anchor is not None else "%s %g " + self.unit) % (self.goal_op.replace(">=", "≥").replace("<=", "≤"), self.goal)
        return [self.figure, "%s %s" % (num(self.ours), self.unit),
                "%s %s" % (num(self.anchor), self.unit) if self.anchor is not None else "—",
                "%.2f×" % ratio if ratio is not None else "—", goal, "met" if self.met() else "missed"]


def timed(fn, *a):
    t0 = time.perf_counter()
    fn(*a)
    return time.perf_counter() - t0


def check_stored(raw, pairs):
    for name, src in pairs:
        p = os.path.join(raw, name)
        if not os.path.isfile(p) or os.path.getsize(p) != os.path.getsize(src):
            raise BenchError("upload of %s was not stored whole" % p)


def socat_sink(port, out):
    return spawn(["socat", "-u", "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr" % port,
                  "OPEN:%s,creat,trunc,wronly" % out], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)


def raw_stream(paths, out):
    """Sends the files as one raw TCP stream into socat, which writes them to `out`."""
    port = free_port()
    p = socat_sink(port, out)
    wait_for(lambda: is_listening(port), 10, "socat to listen")
    t0 = time.perf_counter()
    s = connect(port)
    send_files(s, paths)
    finish_stream(s)
    p.wait(120)
    return time.perf_counter() - t0


def fig_upload_big(srv, fx, tmp):
    pairs = [("big.bin", fx.big)]
    warm([fx.big])
    ours = timed(push_files, srv.port, srv.token, "private", "big", pairs)
    check_stored(srv.raw("big"), pairs)
    out = os.path.join(tmp, "socat-big.bin")
    anchor = raw_stream([fx.big], out)
    os.unlink(out)
    size = os.path.getsize(fx.big)
    return Row("upload of one %s file, one connection" % human(size), "MB/s", size / MB / ours,
               size / MB / anchor, ">=", 1.2)


def fig_fi_second(srv, fx):
    """ "fi" of the stored big file once its digest job has recorded it, against
    md5sum of the same file, both with the file in the page cache."""
    path = os.path.join(srv.raw("big"), "big.bin")
    warm([path])
    md5sum_s = min(timed(lambda: run(["md5sum", path], stdout=subprocess.DEVNULL)) for _ in range(3))
    want = run(["md5sum", path], stdout=subprocess.PIPE).stdout.split()[0].decode()
    # The first ask reads the file when the digest job has not yet recorded
    # it; from then on the answer comes from the catalogue.
    wait_for(lambda: fi(srv.port, srv.token, "big", "big.bin")[0] == want, 120, "fi of the big file", 0.2)
    times = []
    for _ in range(5):
        t0 = time.perf_counter()
        got = fi(srv.port, srv.token, "big", "big.bin")
        times.append(time.perf_counter() - t0)
        if got != (want, os.path.getsize(path)):
            raise BenchError("fi answered %s, md5sum %s" % (got, want))
    return Row("fi of the stored %s file, second ask (ms)" % human(os.path.getsize(path)), "ms",
               statistics.median(times) * 1000, md5sum_s * 1000, "<=", 0.01)


def fig_upload_mid(srv, inline_srv, fx, tmp):
    """Two rows against one tar anchor: the server as shipped (files made
    durable by its queue), and a server that makes each file durable on the
    connection's thread before it reads the next one."""
    pairs = [(os.path.basename(p), p) for p in fx.mid]
    warm(fx.mid)
    srv.wait_idle()
    ours = timed(push_files, srv.port, srv.token, "private", "mid", pairs)
    check_stored(srv.raw("mid"), pairs)
    warm(fx.mid)
    inline_srv.wait_idle()
    ours_inline = timed(push_files, inline_srv.port, inline_srv.token, "private", "mid", pairs)
    check_stored(inline_srv.raw("mid"), pairs)
    warm(fx.mid)
    dest = os.path.join(tmp, "untar")
    os.makedirs(dest)
    port = free_port()
    recv = spawn(["sh", "-c", 'socat -u TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr STDOUT | tar -xf - -C "$1"' % port,
                  "sh", dest])
    wait_for(lambda: is_listening(port), 10, "socat to listen")
    t0 = time.perf_counter()
    run(["sh", "-c", 'tar -cf - -C "$1" . | socat -u STDIN TCP:127.0.0.1:%d' % port, "sh", os.path.dirname(fx.mid[0])])
    recv.wait(120)
    anchor = time.perf_counter() - t0
    if recv.returncode != 0 or len(os.listdir(dest)) != len(fx.mid):
        raise BenchError("the tar anchor did not unpack every file")
    shutil.rmtree(dest)
    total = MID * len(fx.mid)
    return [Row("upload of %d × 3 MiB on one connection (fsync and rename per file)" % len(fx.mid), "MB/s",
                total / MB / ours, total / MB / anchor, ">=", 0.9),
            Row("the same, each file made durable on the connection's thread", "MB/s",
                total / MB / ours_inline, total / MB / anchor, ">=", 0.6,
                "tavri-server with TAVRI_BENCH_FLUSH_ON_CONNECTION=1, beside the row above; "
                "the goal is the one that row had before the durability queue")]


def fig_upload_parallel(srv, fx, tmp, conns, per_conn):
    files = fx.mid[:per_conn]
    warm(files)
    srv.wait_idle()
    pairs = [(os.path.basename(p), p) for p in files]
    errors = []

    def one_push(i):
        try:
            push_files(srv.port, srv.token, "private", "par%02d" % i, pairs)
        except Exception as e:  # reported after the join
            errors.append(e)

    def all_at_once(target, n):
        threads = [threading.Thread(target=target, args=(i,)) for i in range(n)]
        t0 = time.perf_counter()
        for t in threads:
            t.start()
        for t in threads:
            t.join(600)
        if any(t.is_alive() for t in threads):
            raise BenchError("a stream did not finish in 600 s")
        return time.perf_counter() - t0

    ours = all_at_once(one_push, conns)
    if errors:
        raise BenchError("parallel upload failed: %s" % errors[0])
    for i in range(conns):
        check_stored(srv.raw("par%02d" % i), pairs)

    ports = [free_port() for _ in range(conns)]
    outs = [os.path.join(tmp, "par%02d.bin" % i) for i in range(conns)]
    sinks = [socat_sink(ports[i], outs[i]) for i in range(conns)]
    for port in ports:
        wait_for(lambda: is_listening(port), 10, "socat to listen")

    def one_stream(i):
        try:
            s = connect(ports[i])
            send_files(s, files)
            finish_stream(s)
        except Exception as e:
            errors.append(e)
    t0 = time.perf_counter()
    anchor = all_at_once(one_stream, conns)
    for p in sinks:
        p.wait(60)
    if errors:
        raise BenchError("socat streams failed: %s" % errors[0])
    # The same bytes made durable: each stream's file, then their folder,
    # fsync'd, all at once. A durable upload cannot outrun the disk; this
    # anchor shows how fast the disk took these bytes in this run.
    def fsync_one(path):
        fd = os.open(path, os.O_RDONLY)
        try:
            os.fsync(fd)
        finally:
            os.close(fd)
    with concurrent.futures.ThreadPoolExecutor(conns) as ex:
        list(ex.map(fsync_one, outs))
    fsync_one(tmp)
    durable = time.perf_counter() - t0
    for o in outs:
        os.unlink(o)
    total = MID * per_conn * conns
    figure = "%d connections × %d × 3 MiB at once" % (conns, per_conn)
    return [Row(figure, "MB/s", total / MB / ours, total / MB / anchor, ">=", 0.9),
            Row("the same against socat streams whose files are then fsync'd", "MB/s", total / MB / ours,
                total / MB / durable, ">=", 0.9,
                "the anchor's time runs from the first byte sent to the last stream's fsync, so it is the "
                "rate at which this disk made the same bytes durable in this run; its disk writes begin only "
                "at the fsync while ours begin as the bytes arrive, so ours may pass it. Near 1× or above, "
                "the disk, not the server, holds the upload back")]


def fig_upload_catalogue(exe, work, fx):
    """The 3 MiB uploads on one connection to a server with its catalogue,
    until the digest of every file is recorded, against the same server
    without a catalogue; best of two each, taken in turns."""
    pairs = [(os.path.basename(p), p) for p in fx.mid]
    with_cat = Server(exe, work, "server-catalogue", os.path.join(work, "root-catalogue"))
    without = Server(exe, work, "server-no-catalogue", os.path.join(work, "root-no-catalogue"),
                     {"TAVRI_BENCH_NO_CATALOGUE": "1"})
    try:
        ours, anchor = [], []
        for turn in range(2):
            album = "cat%d" % turn
            warm(fx.mid)
            t0 = time.perf_counter()
            push_files(with_cat.port, with_cat.token, "private", album, pairs)
            wait_for(lambda: catalogue_rows(with_cat.base, album) >= len(pairs), 300, "the digests", 0.01)
            ours.append(time.perf_counter() - t0)
            warm(fx.mid)
            anchor.append(timed(push_files, without.port, without.token, "private", album, pairs))
    finally:
        with_cat.stop()
        without.stop()
    total = MID * len(fx.mid)
    return Row("upload of %d × 3 MiB with the catalogue, digests included" % len(fx.mid), "MB/s",
               total / MB / min(ours), total / MB / min(anchor), ">=", 0.95,
               "anchor: the same server without its catalogue (TAVRI_BENCH_NO_CATALOGUE=1)")


def fig_check_rate(exe, work, sz):
    """tavri-server --check of a library (its digests recorded by a first
    --check) against md5sum of the same files, both with the files in the
    page cache."""
    base = os.path.join(work, "check-server")
    root = os.path.join(work, "check-root")
    raw = os.path.join(root, "kelpbox_data", USER, "private", "check", "raw")
    os.makedirs(raw)
    count = 16
    paths = []
    for i in range(count):
        p = os.path.join(raw, "c%02d.dat" % i)
        write_random(p, sz["check_bytes"] // count, 500 + i)
        paths.append(p)
    env = server_env(base)
    argv = [exe, "--root", root, "--check"]
    first = run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    if first.returncode != 0:
        raise BenchError("the first --check ended with %d: %s" % (first.returncode, first.stderr[-500:]))
    ours, anchor = [], []
    for _ in range(2):
        warm(paths)
        t0 = time.perf_counter()
        r = run(argv, env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        ours.append(time.perf_counter() - t0)
        if r.returncode != 0 or b"check: %d files, 0 damaged" % count not in r.stdout:
            raise BenchError("--check answered %d: %r" % (r.returncode, r.stdout[-300:]))
        warm(paths)
        anchor.append(timed(lambda: run(["md5sum"] + paths, stdout=subprocess.DEVNULL)))
    shutil.rmtree(root)
    total = sz["check_bytes"]
    return Row("the check's read rate over %s of stored files" % human(total), "MB/s",
               total / MB / min(ours), total / MB / min(anchor), ">=", 0.8,
               "anchor: md5sum of the same files; tavri-server --check at idle I/O priority and nice 19, "
               "its start and catalogue included")


def fig_startup(exe, work, fx, files, videos):
    """A restart with `files` catalogued files in one album: the first "ls" of
    that album and the full index (the scan's end), against the start-up scan
    as it was without the catalogue."""
    root = os.path.join(work, "start-root")
    raw = os.path.join(root, "kelpbox_data", USER, "private", "big")
    fill_album(raw + "/raw", files, videos, fx.videos, 9)
    # The first start builds the catalogue (every file read once).
    srv = Server(exe, work, "start-server", root)
    try:
        wait_for(lambda: "catalogue reconciled:" in srv.log(), 1200, "the catalogue to be built", 0.05)
    finally:
        srv.stop()

    def one_start(name, env):
        # Each start with the files in the page cache, its own log.
        warm([os.path.join(raw, "raw", n) for n in os.listdir(os.path.join(raw, "raw"))[:videos]])
        s = Server(exe, work, name, root, env)
        try:
            body = ls(s.port, s.token, "big")
            first = time.perf_counter() - s.started
            if body.count(b"\n") != files:
                raise BenchError("ls at start listed %d of %d files" % (body.count(b"\n"), files))
            wait_for(lambda: "scan_root cost" in s.log(), 600, "the start-up scan", 0.002)
            full = time.perf_counter() - s.started
        finally:
            s.stop()
        return first, full

    # The restart keeps the home and data folders (token, catalogue); the
    # old kind of start gets folders of its own, without a catalogue.
    ours_first, ours_full = one_start("start-server", None)
    old_first, old_full = one_start("start-server-old", {"TAVRI_BENCH_NO_CATALOGUE": "1"})
    return [Row("restart with %d catalogued files: first \"ls\" of their album" % files, "s",
                ours_first, old_full, "<=", 1.0,
                "anchor: the whole start-up scan without the catalogue (%.2f s to the first \"ls\" there)"
                % old_first),
            Row("restart with %d catalogued files: full index" % files, "s",
                ours_full, old_full, "<=", 1.5, "anchor: the start-up scan without the catalogue")]


def fig_get_big(srv, ngx, fx):
    size = os.path.getsize(fx.big)
    warm([os.path.join(srv.raw("big"), "big.bin")])
    ours = timed(http_get_each, srv.port, ["/%s/private/big/big.bin" % USER])
    anchor = timed(http_get_each, ngx.port, ["/%s/private/big/raw/big.bin" % USER])
    return Row("GET of a %s file" % human(size), "MB/s", size / MB / ours, size / MB / anchor, ">=", 1.0)


def fig_small(srv, ngx, fx, repeats):
    raw = srv.raw("small")
    os.makedirs(raw, exist_ok=True)
    names = []
    for p in fx.small:
        shutil.copyfile(p, os.path.join(raw, os.path.basename(p)))
        names.append(os.path.basename(p))
    warm([os.path.join(raw, n) for n in names])
    ours_paths = ["/%s/private/small/%s" % (USER, n) for n in names]
    ngx_paths = ["/%s/private/small/raw/%s" % (USER, n) for n in names]
    expect = SMALL * len(names)
    get_t, pull_t, ngx_t = [], [], []
    for _ in range(repeats):
        t0 = time.perf_counter()
        got = http_get_each(srv.port, ours_paths)
        get_t.append(time.perf_counter() - t0)
        t0 = time.perf_counter()
        got2 = pull(srv.port, srv.token, "small", names)
        pull_t.append(time.perf_counter() - t0)
        t0 = time.perf_counter()
        got3 = http_get_each(ngx.port, ngx_paths)
        ngx_t.append(time.perf_counter() - t0)
        if not got == got2 == got3 == expect:
            raise BenchError("small files: %d/%d/%d bytes, expected %d" % (got, got2, got3, expect))
    anchor = statistics.median(ngx_t)
    n = len(names)
    return [Row("%d files of 30 KiB, one kept-alive GET connection" % n, "s", statistics.median(get_t), anchor,
                "<=", 1.0),
            Row("%d files of 30 KiB, one \"pull\" of %d names" % (n, n), "s", statistics.median(pull_t), anchor,
                "<=", 1.0)]


class ServerCpu:
    """CPU seconds the server's thumbnail work used between start() and stop():
    the helper's own time plus that of reaped children (ffmpeg runs, a helper
    that was replaced)."""

    def __init__(self, srv):
        self.srv = srv

    def _now(self):
        helper = self.srv.helper()
        return helper, (cpu_ticks(helper) if helper else 0), cpu_ticks(self.srv.p.pid, children=True)

    def start(self):
        self.first = self._now()

    def stop(self):
        helper, own, reaped = self._now()
        h0, own0, reaped0 = self.first
        used = (own - own0 if helper == h0 else own) + reaped - reaped0
        return used / os.sysconf("SC_CLK_TCK")


def children_cpu():
    r = resource.getrusage(resource.RUSAGE_CHILDREN)
    return r.ru_utime + r.ru_stime


def vips_each(files, out, jobs):
    """vipsthumbnail -s 90 once per file, `jobs` at a time; wall and CPU seconds."""
    os.makedirs(out)
    cpu0 = children_cpu()
    t0 = time.perf_counter()
    run(["xargs", "-0", "-n", "1", "-P", str(jobs), "vipsthumbnail", "-s", "90", "-o", out + "/%s.jpg"],
        input=b"\0".join(f.encode() for f in files), stdin=None)
    wall = time.perf_counter() - t0
    cpu = children_cpu() - cpu0
    if len(os.listdir(out)) != len(files):
        raise BenchError("vipsthumbnail made %d of %d thumbnails" % (len(os.listdir(out)), len(files)))
    return wall, cpu


def burst(srv, album, files):
    """Uploads `files` on one connection; seconds from the upload's end to the
    last thumbnail on disk, and the CPU seconds of the thumbnail work."""
    srv.wait_idle()
    warm(files)
    pairs = [(os.path.basename(p), p) for p in files]
    cpu = ServerCpu(srv)
    cpu.start()
    push_files(srv.port, srv.token, "private", album, pairs)
    t0 = time.perf_counter()
    thumb = os.path.join(srv.data, USER, "private", album, "thumb")
    want = [os.path.join(thumb, n + ".jpg") for n, _ in pairs]
    wait_for(lambda: all(os.path.exists(p) for p in want), 600, "the thumbnails", 0.002)
    wall = time.perf_counter() - t0
    srv.wait_idle()
    return wall, cpu.stop()


def fig_thumbs(srv, fx, tmp):
    jobs = os.cpu_count()
    files = fx.jpegs + fx.heics
    ours, _ = burst(srv, "photos", files)
    helper = srv.helper()
    peak = proc_status(helper, "VmHWM") if helper else 0
    idle = proc_status(helper, "VmRSS") if helper else 0
    warm(files)
    each, _ = vips_each(files, os.path.join(tmp, "vips-each"), jobs)
    out = os.path.join(tmp, "vips")
    os.makedirs(out)
    t0 = time.perf_counter()
    run(["vipsthumbnail", "-s", "90", "-o", out + "/%s.jpg"] + files)
    one_call = time.perf_counter() - t0
    if len(os.listdir(out)) != len(files):
        raise BenchError("vipsthumbnail made %d of %d thumbnails" % (len(os.listdir(out)), len(files)))

    jpeg_wall, jpeg_cpu = burst(srv, "jpegs", fx.jpegs)
    _, vips_jpeg_cpu = vips_each(fx.jpegs, os.path.join(tmp, "vips-jpegs"), jobs)
    heic_wall, heic_cpu = burst(srv, "heics", fx.heics)
    _, vips_heic_cpu = vips_each(fx.heics, os.path.join(tmp, "vips-heics"), jobs)
    what = "%d JPEG 4032×3024 + %d HEIC" % (len(fx.jpegs), len(fx.heics))
    return [Row("thumbnails of %s, last upload's end to last thumbnail, vs vipsthumbnail -s 90 per file, %d at once"
                % (what, jobs), "s", ours, each, "<=", 1.0,
                "thumbnail helper tavri-thumbd: peak VmHWM %d KB over the run, VmRSS %d KB idle after the burst"
                % (peak, idle)),
            Row("thumbnails of %s, the same burst vs one vipsthumbnail call over all files" % what, "s", ours,
                one_call, "<=", 1.0),
            Row("CPU per JPEG thumbnail (%d JPEGs), ours vs vipsthumbnail per file" % len(fx.jpegs), "s",
                jpeg_cpu / len(fx.jpegs), vips_jpeg_cpu / len(fx.jpegs), "<=", 1.0,
                "JPEG-only burst: %.3g s wall" % jpeg_wall),
            Row("CPU per HEIC thumbnail (%d HEICs), ours vs vipsthumbnail per file" % len(fx.heics), "s",
                heic_cpu / len(fx.heics), vips_heic_cpu / len(fx.heics), "<=", 1.0,
                "HEIC-only burst: %.3g s wall" % heic_wall)]


def fig_helper_memory(exe, work, sz):
    """A burst of huge HEICs (one grey picture, sent under several names) to a
    server of its own, whose helper is fresh: the helper's resident peak
    against the memory budget it says it took."""
    side, count = sz["huge_side"], sz["huge_heics"]
    d = os.path.join(work, "fixtures", "huge")
    os.makedirs(d, exist_ok=True)
    png, heic = os.path.join(d, "grey.png"), os.path.join(d, "huge.heic")
    run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
         "color=c=gray:size=%dx%d" % (side, side), "-frames:v", "1", png])
    run(["heif-enc", "-q", "10", "-p", "preset=ultrafast", "-o", heic, png], stdout=subprocess.DEVNULL)
    os.unlink(png)
    env = {"TAVRI_THUMB_MEMORY_MB": str(sz["huge_budget_mb"])} if sz["huge_budget_mb"] else {}
    srv = Server(exe, work, "server-huge", os.path.join(work, "root-huge"), env)
    try:
        wait_for(lambda: "tavri-thumbd: memory budget" in srv.log(), 30, "the helper's budget line")
        budget_mib = int(re.search(r"tavri-thumbd: memory budget (\d+) MiB", srv.log()).group(1))
        helper = srv.helper()
        pairs = [("HUGE_%02d.HEIC" % i, heic) for i in range(count)]
        t0 = time.perf_counter()
        push_files(srv.port, srv.token, "private", "huge", pairs)
        thumb = os.path.join(srv.data, USER, "private", "huge", "thumb")
        want = [os.path.join(thumb, n + ".jpg") for n, _ in pairs]
        wait_for(lambda: all(os.path.exists(p) for p in want), 900, "the huge pictures' thumbnails", 0.05)
        wall = time.perf_counter() - t0
        if srv.helper() != helper:
            raise BenchError("the thumbnail helper was replaced during the burst of huge pictures")
        peak = proc_status(helper, "VmHWM") * 1024 / MB
    finally:
        srv.stop()
    budget = budget_mib * (1 << 20) / MB
    return Row("thumbnail helper's resident peak (VmHWM) over a burst of %d HEIC %d×%d, vs its memory budget"
               % (count, side, side), "MB", peak, budget, "<=", 1.0,
               "budget %d MiB (%s); every thumbnail made, %.3g s from the upload's start to the last"
               % (budget_mib, "TAVRI_THUMB_MEMORY_MB" if env else "the default", wall))


def stat_walk(folder):
    n = 0
    with os.scandir(folder) as it:
        for e in it:
            os.stat(e.path)
            n += 1
    return n


def fig_ls(srv, fx, files, videos, repeats):
    raw = srv.raw("listing")
    names = fill_album(raw, files, videos, fx.videos, 5)
    first = ls(srv.port, srv.token, "listing")
    lines = first.decode().splitlines()
    if len(lines) != len(names) or not any(line.startswith("VID_") and line.split(",")[-2] != "0"
                                           for line in lines):
        raise BenchError("first ls listed %d of %d files, or no playing time" % (len(lines), len(names)))
    ours, anchor = [], []
    for _ in range(repeats):
        t0 = time.perf_counter()
        body = ls(srv.port, srv.token, "listing")
        ours.append(time.perf_counter() - t0)
        if body.count(b"\n") != len(names):
            raise BenchError("ls listed %d files" % body.count(b"\n"))
        t0 = time.perf_counter()
        stat_walk(raw)
        anchor.append(time.perf_counter() - t0)
    return Row("second \"ls\" of a %d-file album with %d videos" % (files, videos), "ms",
               statistics.median(ours) * 1000, statistics.median(anchor) * 1000, "<=", 2.0)


def simple(port, **kv):
    """One request on its own connection; everything the server answers."""
    s = connect(port, 30)
    s.sendall(block(**kv))
    try:
        return Reader(s).rest()
    finally:
        s.close()


def log_volume(srv):
    """Lines and bytes the server has written to its two logs so far."""
    total_lines = total_bytes = 0
    listing = 0
    for name in ("stdout.log", "stderr.log"):
        with open(os.path.join(srv.base, name), "rb") as f:
            data = f.read()
        total_lines += data.count(b"\n")
        total_bytes += len(data)
        listing += sum(1 for line in data.split(b"\n") if line.startswith(b"ls chunk") or b",album," in line
                       or line.startswith(b"IMG_") or b"has file count" in line)
    return total_lines, total_bytes, listing


def fig_log_volume(exe, work, requests=1000):
    """The log a mix of phone requests writes, per 1,000 requests: uploads,
    listings, queries, downloads, empty connections and wrong tokens, in the
    proportions a phone at work and a neighbour's scan give."""
    srv = Server(exe, work, "server-log", os.path.join(work, "root-log"))
    try:
        raw = srv.raw("Holiday")
        os.makedirs(raw)
        for i in range(200):
            write_random(os.path.join(raw, "IMG_%04d.jpg" % i), 2048, i)
        for i in range(50):
            os.makedirs(os.path.join(srv.data, USER, "public", "Album %02d" % i, "raw"))
        auth(srv.port, srv.token)
        picture = os.path.join(work, "log-picture.jpg")
        run(["ffmpeg", "-hide_banner", "-loglevel", "error", "-y", "-f", "lavfi", "-i", "testsrc=size=320x240",
             "-frames:v", "1", picture])
        with open(picture, "rb") as f:
            body = f.read()
        start_lines, start_bytes, _ = log_volume(srv)
        t, n = srv.token, 0

        def one(i):
            kind = i % 10
            if kind == 0:
                s = connect(srv.port, 30)
                s.sendall(block(cmd="push", token=t, user=USER, access="private", dir="Holiday",
                                fname="NEW_%05d, album Holiday, X.jpg" % i, len=len(body)) + body)
                finish_stream(s)
            elif kind == 1:
                simple(srv.port, cmd="ls", token=t, user=USER, access="private", dir="Holiday")
            elif kind == 2:
                simple(srv.port, cmd="ls", token=t, user=USER, access="private", dir="Holiday", chunk="1")
            elif kind == 3:
                simple(srv.port, cmd="lsdir", token=t, user=USER)
            elif kind == 4:
                simple(srv.port, cmd="lsn", token=t, user=USER, access="private", dir="Holiday")
            elif kind == 5:
                simple(srv.port, cmd="fi", token=t, user=USER, access="private", owner=USER, dir="Holiday",
                       fname="IMG_%04d.jpg" % (i % 200))
            elif kind == 6:
                simple(srv.port, cmd="hasfile", token=t, user=USER, owner=USER, fname="IMG_%04d.jpg" % (i % 200))
            elif kind == 7:
                http_get_each(srv.port, ["/%s/private/Holiday/IMG_%04d.jpg" % (USER, i % 200)])
            elif kind == 8:
                s = connect(srv.port, 30)
                s.close()
            else:
                simple(srv.port, cmd="lsn", token="0badc0de", user=USER, access="private", dir="Holiday")

        for i in range(requests):
            one(i)
            n += 1
        count_visible(srv.port, t, "private", "Holiday")
        time.sleep(0.5)
        lines, size, listing = log_volume(srv)
        lines -= start_lines
        size -= start_bytes
        per = 1000.0 / n
        note = "%d mixed requests (uploads, ls, ls chunks, lsdir, lsn, fi, hasfile, GET, empty connections, " \
               "wrong tokens); %d listing lines" % (n, listing)
        return [Row("log lines per 1,000 mixed requests", "lines", lines * per, None, "<=", 1100, note),
                Row("log bytes per 1,000 mixed requests", "KiB", size * per / 1024, None, "<=", 200)]
    finally:
        srv.stop()


def fig_idle_memory(srv, count):
    pid = srv.p.pid
    # Threads of connections that are just ending are no baseline: wait until
    # the count has held still for half a second.
    steady = [proc_status(pid, "Threads"), time.monotonic()]

    def settled():
        now = proc_status(pid, "Threads")
        if now != steady[0]:
            steady[0], steady[1] = now, time.monotonic()
        return time.monotonic() - steady[1] > 0.5
    wait_for(settled, 30, "the server's thread count to settle", 0.05)
    base_threads = proc_status(pid, "Threads")
    before = proc_status(pid, "VmRSS")
    vsz_before = proc_status(pid, "VmSize")
    socks = []
    try:
        # The server caps the connections of one address; the idle peers come
        # from 16 loopback addresses (127.0.0.2 to 127.0.0.17, all this machine's).
        for i in range(count):
            socks.append(connect(srv.port, 30, "127.0.0.%d" % (2 + i % 16)))
        wait_for(lambda: proc_status(pid, "Threads") >= base_threads + count, 60,
                 "the server to take every connection", 0.01)
        time.sleep(0.5)
        after = proc_status(pid, "VmRSS")
        vsz_after = proc_status(pid, "VmSize")
    finally:
        for s in socks:
            s.close()
    return Row("resident memory per idle connection, %d connections" % count, "KB",
               (after - before) / count, None, "<=", 100.0, "VmRSS %d → %d KB, VmSize %d → %d MB" % (before, after, vsz_before // 1024, vsz_after // 1024))


def fig_scan(exe, work, fx, files, videos):
    root = os.path.join(work, "scanroot")
    albums = 10
    per_album = files // albums
    video_paths = []
    for a in range(albums):
        raw = os.path.join(root, "kelpbox_data", USER, "private", "album%02d" % a, "raw")
        names = fill_album(raw, per_album, videos // albums, fx.videos, a)
        video_paths += [os.path.join(raw, n) for n in names if n.startswith("VID_")]
    warm(video_paths)

    def probe(p):
        return subprocess.run(["ffprobe", "-v", "error", "-show_entries", "format=duration", "-of", "csv=p=0", p],
                              stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, timeout=60).stdout
    t0 = time.perf_counter()
    with concurrent.futures.ThreadPoolExecutor(os.cpu_count()) as ex:
        results = list(ex.map(probe, video_paths))
    anchor = time.perf_counter() - t0
    if not all(results):
        raise BenchError("ffprobe gave no duration for some video")

    srv = Server(exe, work, "scan-server", root)
    try:
        cost = wait_for(srv.scan_ms, 600, "the start-up scan", 0.02)
    finally:
        srv.stop()
    return Row("start-up scan of %d files with %d videos" % (albums * per_album, len(video_paths)), "s",
               cost / 1000.0, anchor, "<=", 0.5)


# ---------------------------------------------------------------- second copy

# The filters tavri-server's second copy gives rclone (host/second_copy.cpp):
# the raw files only. The anchors by hand use the same, so that both move the
# same bytes.
COPY_FILTERS = ["--filter", "- /.tavri-replaced/**", "--filter", "- .upload-*", "--filter", "- .thumb-*",
                "--filter", "+ /*/*/*/raw/**", "--filter", "- **"]


def raw_files(data):
    out = []
    for dirpath, _, names in os.walk(data):
        if os.path.basename(dirpath) == "raw":
            out += [os.path.join(dirpath, n) for n in names if not n.startswith(".upload-")]
    return out


def fig_copy_local(srv, work, rclone_env):
    """The second copy of the benchmark's albums to an empty local folder:
    tavri-server --copy-now until its copy ends (it then checks), against
    `rclone copy` of the same tree by hand into another empty folder."""
    files = raw_files(srv.data)
    size = sum(os.path.getsize(p) for p in files)
    ours_dest = os.path.join(work, "copy-ours")
    hand_dest = os.path.join(work, "copy-hand")
    os.makedirs(ours_dest)
    os.makedirs(hand_dest)
    srv.once(["--copy-to", ours_dest, "--pairing"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    warm(files)
    env = dict(srv.env, **rclone_env)
    t0 = time.perf_counter()
    p = spawn([srv.exe, "--copy-now"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    copied = None
    lines = []
    for line in p.stderr:
        lines.append(line.decode("utf-8", "replace"))
        if copied is None and b"Second copy: checking" in line:
            copied = time.perf_counter() - t0
    if p.wait(600) != 0 or copied is None:
        raise BenchError("tavri-server --copy-now failed:\n" + "".join(lines[-20:]))
    warm(files)
    hand = timed(lambda: run(["rclone", "copy", srv.data, hand_dest] + COPY_FILTERS, env=env,
                             stdout=subprocess.DEVNULL))
    copies = raw_files(ours_dest)
    if len(copies) != len(files) or len(raw_files(hand_dest)) != len(files):
        raise BenchError("the copies hold %d and %d of %d raw files" % (len(copies), len(raw_files(hand_dest)),
                                                                      len(files)))
    shutil.rmtree(ours_dest)
    shutil.rmtree(hand_dest)
    return Row("second copy of the albums (%d raw files, %s) to a local folder" % (len(files), human(size)),
               "MB/s", size / MB / copied, size / MB / hand, ">=", 0.95,
               "tavri-server --copy-now until its check begins, against rclone copy of the same tree by hand")


def fig_restore_all(srv, work, rclone_env):
    """The whole library brought back from a local second copy onto an empty
    album root, with no catalogue on this computer (it comes from DEST):
    tavri-server --restore-all until its files are in place (every one
    compared with its digest; the thumbnails it makes afterwards are left
    out), against `rclone copy` of the same tree by hand into another empty
    folder."""
    dest = os.path.join(work, "restore-dest")
    hand_dest = os.path.join(work, "restore-hand")
    base = os.path.join(work, "restore-server")
    root = os.path.join(work, "restore-root")
    os.makedirs(hand_dest)
    os.makedirs(root)
    env = dict(server_env(base), **rclone_env)
    # DEST as the second copy lays it out: the raw files the catalogue knows
    # (the copy sends what it names), the library's marker and the
    # catalogue's last good copy under .tavri-copy/.
    with open(os.path.join(srv.data, ".tavri-library")) as f:
        library = json.load(f)["library"]
    catalogue = os.path.join(srv.base, "data", "tavri-assistant", "catalogue-%s.sqlite" % library)
    src = sqlite3.connect("file:%s?mode=ro" % catalogue, uri=True, timeout=10)
    os.makedirs(os.path.join(dest, ".tavri-copy"))
    out = sqlite3.connect(os.path.join(dest, ".tavri-copy", "catalogue.sqlite"))
    try:
        known = ["%s/%s/%s/raw/%s" % r for r in src.execute(
            "SELECT owner, access, album, name FROM files WHERE md5 != '' AND folder = "
            "(SELECT id FROM folders WHERE data_dir = ?)", (srv.data,))]
        src.backup(out)
    finally:
        src.close()
        out.close()
    listed = os.path.join(work, "restore-files.txt")
    with open(listed, "w") as f:
        f.write("".join(k + "\n" for k in known))
    run(["rclone", "copy", srv.data, dest, "--files-from-raw", listed], env=env, stdout=subprocess.DEVNULL)
    os.remove(listed)
    with open(os.path.join(dest, ".tavri-copy", "library.json"), "w") as f:
        json.dump({"library": library}, f)
    files = [os.path.join(srv.data, k) for k in known]
    size = sum(os.path.getsize(p) for p in files)
    appdata = os.path.join(base, "data", "tavri-assistant")
    os.makedirs(appdata, exist_ok=True)
    with open(os.path.join(appdata, "cfg.txt"), "w") as f:
        json.dump({"root": root, "copy_to": dest}, f)
    copies = [os.path.join(dest, os.path.relpath(p, srv.data)) for p in files]
    warm(copies)
    t0 = time.perf_counter()
    p = spawn([srv.exe, "--restore-all"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    placed = None
    lines = []
    for line in p.stderr:
        lines.append(line.decode("utf-8", "replace"))
        if placed is None and b"restore: files in place" in line:
            placed = time.perf_counter() - t0
    if p.wait(600) != 0 or placed is None:
        raise BenchError("tavri-server --restore-all failed:\n" + "".join(lines[-20:]))
    warm(copies)
    hand = timed(lambda: run(["rclone", "copy", dest, hand_dest] + COPY_FILTERS, env=env,
                             stdout=subprocess.DEVNULL))
    restored = raw_files(os.path.join(root, "kelpbox_data"))
    if len(restored) != len(files) or len(raw_files(hand_dest)) != len(files):
        raise BenchError("the restores hold %d and %d of %d raw files" % (len(restored), len(raw_files(hand_dest)),
                                                                        len(files)))
    for d in (dest, hand_dest, root, base):
        shutil.rmtree(d)
    return Row("restore of the whole library (%d raw files, %s) from a local folder" % (len(files), human(size)),
               "s", placed, hand, "<=", 1.5,
               "tavri-server --restore-all onto an empty root without a catalogue until its files are in place "
               "(each compared with its digest; thumbnails after that not counted), against rclone copy of the "
               "same tree by hand")


def fig_verify_readback(srv, work, rclone_env):
    """The verify by read-back: a second copy to `rclone serve webdav` on
    127.0.0.1 (a remote with vendor=other, which has no hashes, so every file
    is read back and its MD5 compared with the catalogue's), from the
    "checking" line of tavri-server --copy-now to its "up to date, verified",
    against `rclone check --download` of the same files by hand."""
    files = raw_files(srv.data)
    size = sum(os.path.getsize(p) for p in files)
    served = os.path.join(work, "dav-served")
    os.makedirs(served)
    port = free_port()
    password = "bench-Dav7"
    dav = spawn(["rclone", "serve", "webdav", served, "--addr", "127.0.0.1:%d" % port, "--user", "bench",
                 "--pass", password], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL,
                env=dict(os.environ, **rclone_env))
    try:
        wait_for(lambda: is_listening(port), 30, "rclone serve webdav")
        obscured = subprocess.run(["rclone", "obscure", password], capture_output=True, check=True,
                                  env=dict(os.environ, **rclone_env)).stdout.decode().strip()
        with open(rclone_env["RCLONE_CONFIG"], "a") as f:
            f.write("[benchdav]\ntype = webdav\nurl = http://127.0.0.1:%d\nvendor = other\nuser = bench\n"
                    "pass = %s\n" % (port, obscured))
        env = dict(srv.env, **rclone_env)
        run([srv.exe, "--copy-to", "benchdav:", "--pairing"], env=env, stdout=subprocess.DEVNULL)
        warm(files)
        p = spawn([srv.exe, "--copy-now"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
        checking = verified = None
        lines = []
        for line in p.stderr:
            lines.append(line.decode("utf-8", "replace"))
            if checking is None and b"Second copy: checking" in line:
                checking = time.perf_counter()
            if verified is None and b"Second copy: up to date, verified" in line:
                verified = time.perf_counter()
        if p.wait(600) != 0 or checking is None or verified is None:
            raise BenchError("tavri-server --copy-now to WebDAV failed:\n" + "".join(lines[-20:]))
        listed = os.path.join(work, "dav-files.txt")
        with open(listed, "w") as f:
            f.write("".join(os.path.relpath(x, srv.data) + "\n" for x in files))
        warm(files)
        hand = timed(lambda: run(["rclone", "check", "--download", srv.data, "benchdav:", "--files-from-raw", listed],
                                 env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
        os.remove(listed)
    finally:
        dav.terminate()
        dav.wait(10)
    shutil.rmtree(served)
    return Row("verify by read-back of the second copy (%d raw files, %s) on WebDAV without hashes" %
               (len(files), human(size)), "s", verified - checking, hand, "<=", 1.2,
               "tavri-server --copy-now to rclone serve webdav on 127.0.0.1 (vendor=other: no hashes, every file "
               "read back), from its \"checking\" line to \"up to date, verified\", against rclone check "
               "--download of the same files by hand")


def copy_figures_alone(exe, work, sz):
    """The second copy's figures alone (bench/run.sh --only copy), on albums
    like those the whole run leaves: the big file, the 3 MiB files, and the
    parallel uploads' albums."""
    fx = Fixtures(work, sz)
    log("making fixtures (data only)")
    fx.make_data()
    srv = Server(exe, work, "server", os.path.join(work, "root"))
    try:
        push_files(srv.port, srv.token, "private", "big", [("big.bin", fx.big)])
        push_files(srv.port, srv.token, "private", "mid", [(os.path.basename(p), p) for p in fx.mid])
        for c in range(sz["par_conns"]):
            pairs = [("c%02d-%s" % (c, os.path.basename(p)), p) for p in fx.mid[:sz["par_files"]]]
            push_files(srv.port, srv.token, "private", "par%02d" % c, pairs)
        srv.wait_idle()
    finally:
        # Stopped first: a running server takes up a --copy-to set by a
        # one-shot command and would copy beside the one measured.
        srv.stop()
    conf = os.path.join(work, "rclone.conf")
    open(conf, "w").close()
    rclone_env = {"RCLONE_CONFIG": conf}
    log("second copy")
    return [fig_copy_local(srv, work, rclone_env), fig_restore_all(srv, work, rclone_env),
            fig_verify_readback(srv, work, rclone_env)]


def fig_copy_after_backup(exe, work, fx, rclone_env, count):
    """A running tavri-server with a second copy: the time from a backup's end
    (its log line) to "up to date, verified", against rclone copy and rclone
    check --one-way of the same new files run by hand."""
    dest = os.path.join(work, "copy-live")
    hand = os.path.join(work, "copy-live-hand")
    os.makedirs(dest)
    os.makedirs(hand)
    srv = Server(exe, work, "copy-server", os.path.join(work, "root-copy"),
                 dict(rclone_env, TAVRI_BENCH_BACKUP_QUIET_MS="2000"), ["--copy-to", dest])
    verified = "Second copy: up to date, verified ("
    try:
        wait_for(lambda: verified in srv.log(), 120, "the start-up copy")
        pairs = [(os.path.basename(p), p) for p in fx.mid[:count]]
        warm(fx.mid[:count])
        push_files(srv.port, srv.token, "private", "copied", pairs)
        ended = wait_for(lambda: time.perf_counter() if "backup ended:" in srv.log() else None, 120,
                         "the backup to end", 0.002)
        done = wait_for(lambda: time.perf_counter() if srv.log().count(verified) >= 2 else None, 600,
                        "the copy after the backup", 0.002)
    finally:
        srv.stop()
    env = dict(os.environ, **rclone_env)
    t0 = time.perf_counter()
    run(["rclone", "copy", srv.data, hand] + COPY_FILTERS, env=env, stdout=subprocess.DEVNULL)
    run(["rclone", "check", srv.data, hand, "--one-way"] + COPY_FILTERS, env=env, stdout=subprocess.DEVNULL,
        stderr=subprocess.DEVNULL)
    anchor = time.perf_counter() - t0
    if len(raw_files(dest)) != count:
        raise BenchError("the second copy holds %d of %d files" % (len(raw_files(dest)), count))
    shutil.rmtree(dest)
    shutil.rmtree(hand)
    return Row("from a backup's end (%d × 3 MiB) to \"up to date, verified\"" % count, "s", done - ended, anchor,
               "<=", 1.5, "against rclone copy and rclone check --one-way of the same files by hand; "
               "the backup ends 2 s after its last upload here (30 s as shipped)")


def fig_library_move(exe, work, files, size):
    """A move of the library across two file systems (tmpfs to the work
    folder's disk), continued by tavri-server at start from a journal, against
    what standard tools do for the same safety: cp -a, sync, the MD5 of every
    copy compared with its original, rm -r. None when /dev/shm and the work
    folder are one file system (the move is then one rename)."""
    if os.stat("/dev/shm").st_dev == os.stat(work).st_dev:
        log("library move: /dev/shm is on the work folder's file system; figure left out")
        return None
    shm = tempfile.mkdtemp(prefix="tavri-bench-move-", dir="/dev/shm")
    try:
        def library(root):
            paths = []
            for n in range(files):
                raw = os.path.join(root, "kelpbox_data", USER, "private", "album%02d" % (n % 10), "raw")
                os.makedirs(raw, exist_ok=True)
                paths.append(os.path.join(raw, "IMG_%05d.jpg" % n))
                write_random(paths[-1], size, n)
            return paths
        ours_from, anchor_from = os.path.join(shm, "ours"), os.path.join(shm, "anchor")
        library(ours_from)
        originals = library(anchor_from)
        ours_to, anchor_to = os.path.join(work, "move-ours"), os.path.join(work, "move-anchor")
        os.makedirs(ours_to)
        os.makedirs(anchor_to)

        def md5(path):
            h = hashlib.md5()
            with open(path, "rb") as f:
                for chunk in iter(lambda: f.read(1 << 20), b""):
                    h.update(chunk)
            return h.hexdigest()
        t0 = time.perf_counter()
        run(["cp", "-a", os.path.join(anchor_from, "kelpbox_data"), anchor_to])
        run(["sync", "-f", anchor_to])
        for p in originals:
            if md5(p) != md5(os.path.join(anchor_to, os.path.relpath(p, anchor_from))):
                raise BenchError("cp made a different copy of " + p)
        run(["rm", "-r", os.path.join(anchor_from, "kelpbox_data")])
        anchor = time.perf_counter() - t0

        appdata = os.path.join(work, "move-server", "data", "tavri-assistant")
        os.makedirs(appdata)
        with open(os.path.join(appdata, "library-move.json"), "w") as f:
            json.dump({"from": ours_from, "to": ours_to, "whole_rename": False, "cancelled": False,
                       "started_ms": 1}, f)
        srv = Server(exe, work, "move-server", ours_to)
        try:
            m = re.search(r"library moved from .*, (\d+) ms", srv.log())
        finally:
            srv.stop()
        if not m:
            raise BenchError("tavri-server did not move the library:\n" + srv.log()[-2000:])
        for p in originals:
            if not os.path.isfile(os.path.join(ours_to, os.path.relpath(p, anchor_from))):
                raise BenchError("the move lost " + p)
        return Row("library move across file systems, %d files of %s" % (files, human(size)), "s",
                   int(m.group(1)) / 1000.0, anchor, "<=", 2)
    finally:
        shutil.rmtree(shm, ignore_errors=True)
        for d in ("move-ours", "move-anchor"):
            shutil.rmtree(os.path.join(work, d), ignore_errors=True)


def human(size):
    if size >= 1 << 30:
        return "%g GiB" % (size / (1 << 30))
    if size < 1 << 20:
        return "%g KiB" % (size / (1 << 10))
    return "%g MiB" % (size / (1 << 20))


# ---------------------------------------------------------------- table

HEAD = ["figure", "ours", "anchor", "ratio", "goal", "result"]


def print_table(rows):
    cells = [HEAD] + [r.cells() for r in rows]
    widths = [max(len(c[i]) for c in cells) for i in range(len(HEAD))]
    for n, c in enumerate(cells):
        print("  ".join(c[i].ljust(widths[i]) for i in range(len(HEAD))))
        if n == 0:
            print("  ".join("-" * w for w in widths))
    for r in rows:
        if r.note:
            print("%s: %s." % (r.figure, r.note))


def markdown(rows, form, elapsed):
    out = ["| " + " | ".join(HEAD) + " |", "|" + "---|" * len(HEAD)]
    for r in rows:
        out.append("| " + " | ".join(r.cells()) + " |")
    cpu = ""
    try:
        with open("/proc/cpuinfo") as f:
            m = re.search(r"model name\s*:\s*(.*)", f.read())
            cpu = m.group(1).strip() if m else ""
    except OSError:
        pass
    out.append("")
    out.append("%s form, %s, %d cores, %s; measured %s in %.0f s (load average %.1f at the end). MB = 10^6 bytes; "
               "the ratio is ours / anchor." %
               (form, cpu or "unknown CPU", os.cpu_count(), os.uname().release,
                time.strftime("%Y-%m-%d"), elapsed, os.getloadavg()[0]))
    notes = [r for r in rows if r.note]
    for r in notes:
        out.append("%s: %s." % (r.figure, r.note))
    return "\n".join(out) + "\n"


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--server", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--out", default="", help="Markdown table file; none when empty")
    ap.add_argument("--quick", action="store_true")
    ap.add_argument("--only", default="", help="some figures alone: \"log\" for the log volume, \"copy\" for the second copy's")
    a = ap.parse_args()
    form = "quick" if a.quick else "full"
    sz = SIZES[form]

    def on_signal(signum, frame):
        raise KeyboardInterrupt
    signal.signal(signal.SIGTERM, on_signal)

    soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
    want = 2 * sz["idle_conns"] + 512
    if soft < want and (hard == resource.RLIM_INFINITY or hard >= want):
        resource.setrlimit(resource.RLIMIT_NOFILE, (want, hard))  # the server inherits it too

    t_start = time.perf_counter()
    tmp = os.path.join(a.work, "anchors")
    os.makedirs(tmp)
    rows = []
    srv = ngx = None
    try:
        if a.only == "log":
            rows += fig_log_volume(a.server, a.work)
            print_table(rows)
            return 0
        if a.only == "copy":
            rows += copy_figures_alone(a.server, a.work, sz)
            print_table(rows)
            return 0
        fx = Fixtures(a.work, sz)
        log("making fixtures (%s form)" % form)
        fx.make_data()
        fx.make_pictures()
        fx.make_videos()

        root = os.path.join(a.work, "root")
        srv = Server(a.server, a.work, "server", root)
        auth(srv.port, srv.token)  # lets 127.0.0.1 use plain GET

        log("uploads")
        rows.append(fig_upload_big(srv, fx, tmp))
        rows.append(fig_fi_second(srv, fx))
        inline_srv = Server(a.server, a.work, "server-inline", os.path.join(a.work, "root-inline"),
                            {"TAVRI_BENCH_FLUSH_ON_CONNECTION": "1"})
        try:
            rows += fig_upload_mid(srv, inline_srv, fx, tmp)
        finally:
            inline_srv.stop()
        rows += fig_upload_parallel(srv, fx, tmp, sz["par_conns"], sz["par_files"])
        rows.append(fig_upload_catalogue(a.server, a.work, fx))
        srv.wait_idle()
        log("downloads")
        ngx = Nginx(a.work, srv.data)
        rows.append(fig_get_big(srv, ngx, fx))
        rows += fig_small(srv, ngx, fx, sz["repeats"])
        ngx.stop()
        ngx = None
        log("thumbnails")
        rows += fig_thumbs(srv, fx, tmp)
        srv.wait_idle()
        log("thumbnail helper memory")
        rows.append(fig_helper_memory(a.server, a.work, sz))
        log("listing")
        rows.append(fig_ls(srv, fx, sz["ls_files"], sz["ls_videos"], sz["repeats"]))
        log("log volume")
        rows += fig_log_volume(a.server, a.work)
        log("idle connections")
        rows.append(fig_idle_memory(srv, sz["idle_conns"]))
        log("second copy")
        conf = os.path.join(a.work, "rclone.conf")
        open(conf, "w").close()
        rclone_env = {"RCLONE_CONFIG": conf}
        # Stopped first: a running server takes up a --copy-to set by a
        # one-shot command and would copy beside the one measured.
        srv.stop()
        stopped, srv = srv, None
        rows.append(fig_copy_local(stopped, a.work, rclone_env))
        rows.append(fig_restore_all(stopped, a.work, rclone_env))
        rows.append(fig_verify_readback(stopped, a.work, rclone_env))
        rows.append(fig_copy_after_backup(a.server, a.work, fx, rclone_env, sz["copy_files"]))
        log("start-up scan")
        rows.append(fig_scan(a.server, a.work, fx, sz["scan_files"], sz["scan_videos"]))
        log("library move")
        move = fig_library_move(a.server, a.work, sz["move_files"], sz["move_size"])
        if move is not None:
            rows.append(move)
        log("catalogue: check and restart")
        rows.append(fig_check_rate(a.server, a.work, sz))
        rows += fig_startup(a.server, a.work, fx, sz["start_files"], sz["start_videos"])
    except KeyboardInterrupt:
        log("interrupted")
        return 130
    except (BenchError, OSError, subprocess.SubprocessError) as e:
        log("failed: %s" % e)
        if srv is not None:
            log("server log tail:\n" + srv.log()[-2000:])
        return 1
    finally:
        if ngx is not None:
            ngx.stop()
        if srv is not None:
            srv.stop()
        stop_all()

    print_table(rows)
    if a.out:
        # The table replaces the one at the top; dated sections written
        # below it by hand (from the first "## " heading on) are kept.
        kept = ""
        try:
            with open(a.out) as f:
                old = f.read()
            at = old.find("\n## ")
            kept = old[at:] if at >= 0 else ""
        except FileNotFoundError:
            pass
        with open(a.out, "w") as f:
            f.write(markdown(rows, form, time.perf_counter() - t_start) + kept)
        log("table written to %s" % a.out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
