"""A test case base for starts of the real program against a local
distributor, with what fault and hostile-input tests need around it: the
launcher held while it runs (so the window model can be read), snapshots of
a tree, mounts that are undone at the end, and waiting with limits."""

import hashlib
import os
import signal
import stat
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import distributor  # noqa: E402
import screen  # noqa: E402

BINARY = os.environ.get("BOOTSTRAP_E2E_BINARY", "build/tests/e2e/tarvolin-bootstrap-e2e")

FAILED_INIT = "Failed to initialize: "
FAIL_DOWNLOAD = "Failed to download new launcher:"
CLOSED_PROXY = "http://127.0.0.1:9"  # nothing listens there: a start without network
# What the recording launcher and the start log leave at the top of the launcher directory;
# snapshots that compare the trees leave them out.
RECORDS = ("record.args", "record.cwd", "record.pwd", "record.fds", "record.nofile", "record.runs",
           "record.hold", "record.held", ".bootstrap.log")


class Start:
    """One run of the program; `wait` collects status and output."""

    def __init__(self, data_dir, home, proxy, extra_env=None, drop_env=(), nofile=None):
        """`nofile`, when given, is the (soft, hard) limit of open files the
        program starts with."""
        env = distributor.program_env(home, proxy)
        for name in drop_env:
            env.pop(name, None)
        env.update(extra_env or {})
        # prlimit sets the limits and becomes the program (exec), so the
        # process is the program's own.
        limit = ["prlimit", "--nofile=%d:%d" % nofile, "--"] if nofile else []
        self.proc = subprocess.Popen([*limit, BINARY, "-path", data_dir], stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=env, text=True)

    @property
    def pid(self):
        return self.proc.pid

    def alive(self):
        return self.proc.poll() is None

    def wait(self, timeout=60):
        out, err = self.proc.communicate(timeout=timeout)
        return self.proc.returncode, out, err

    def end(self, signum=signal.SIGTERM, timeout=10):
        self.proc.send_signal(signum)
        return self.wait(timeout)


def wait_until(condition, timeout, interval=0.05):
    """Polls `condition` until it holds or `timeout` seconds have passed;
    returns its last value."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(interval)


def file_digest(path):
    with open(path, "rb") as f:
        return hashlib.sha256(f.read()).hexdigest()


def snapshot(root, skip=()):
    """Everything under `root`: relative path -> (kind, content digest or link
    target, permission bits). Top-level names in `skip` are left out."""
    tree = {}
    for dirpath, dirnames, filenames in os.walk(root):
        rel_dir = os.path.relpath(dirpath, root)
        if rel_dir == ".":
            dirnames[:] = [d for d in dirnames if d not in skip]
            filenames = [f for f in filenames if f not in skip]
        for name in dirnames + filenames:
            path = os.path.join(dirpath, name)
            rel = os.path.normpath(os.path.join(rel_dir, name))
            st = os.lstat(path)
            if stat.S_ISLNK(st.st_mode):
                tree[rel] = ("link", os.readlink(path), 0)
            elif stat.S_ISDIR(st.st_mode):
                tree[rel] = ("dir", "", stat.S_IMODE(st.st_mode))
            else:
                tree[rel] = ("file", file_digest(path), stat.S_IMODE(st.st_mode))
    return tree


def destination(data_dir, route):
    """Where the file the distributor serves at `route` is installed."""
    kind, _, rest = route.lstrip("/").partition("/")
    if kind == "rt":
        component, _, rel = rest.partition("/")
        return os.path.join(data_dir, "runtime", component, "linux", rel)
    return os.path.join(data_dir, "launcher", rest)


def part_files(root):
    """Temporary download files (".<name>.tb-part-XXXXXX") under `root`."""
    found = []
    for dirpath, _, filenames in os.walk(root):
        found.extend(os.path.join(dirpath, f) for f in filenames if ".tb-part-" in f)
    return sorted(found)


class Case(unittest.TestCase):
    """A fresh home, launcher directory, distribution and distributor per
    test; one X server for the class when there is no display."""

    @classmethod
    def setUpClass(cls):
        cls.xvfb = distributor.ensure_display()

    @classmethod
    def tearDownClass(cls):
        if cls.xvfb:
            cls.xvfb.kill()
            cls.xvfb.wait()

    def setUp(self):
        self._tmp = tempfile.TemporaryDirectory()
        self.tmp = self._tmp.name
        self.home = os.path.join(self.tmp, "home")
        os.makedirs(self.home)
        self.data = os.path.join(self.tmp, "data")
        self.dist = distributor.Distribution()
        self.server = distributor.Server(self.dist)
        self.starts = []
        # Cleanups run last-in first-out: mounts are undone (added later)
        # before the directory holding them is removed.
        self.addCleanup(self._tmp.cleanup)
        self.addCleanup(lambda: self.server.stop())
        self.addCleanup(self._end_starts)

    def _end_starts(self):
        for s in self.starts:
            if s.alive():
                s.proc.kill()
            s.proc.communicate()

    # ---- starts ---------------------------------------------------------

    def start(self, proxy=None, **kw):
        s = Start(self.data, self.home, proxy or self.server.proxy, **kw)
        self.starts.append(s)
        return s

    def good_start(self):
        """A complete first start; fails the test unless it launches."""
        code, out, err = self.start().wait()
        self.assertEqual((code, out), (0, ""), err)

    def path(self, *parts):
        return os.path.join(self.data, *parts)

    def read(self, *parts, mode="r"):
        with open(self.path(*parts), mode) as f:
            return f.read()

    def runs(self):
        """How often the launcher has run in this launcher directory."""
        try:
            return len(self.read("record.runs").splitlines())
        except FileNotFoundError:
            return 0

    def partial_of_a_killed_start(self, slowed, then):
        """Kills a start while the 2 MiB file served at `slowed` arrives;
        returns the path of its partial and the bytes it holds. `then` is
        served with Range support from now on."""
        arrived = threading.Event()
        self.server.hooks[slowed] = distributor.slow(chunk=64 * 1024, delay=0.1, sent=arrived)
        start = self.start()
        self.assertTrue(arrived.wait(30), "the big file was never requested")
        time.sleep(0.8)
        start.proc.kill()
        self.assertEqual(start.wait()[0], -signal.SIGKILL)
        partials = self.path(".cache", "partial")
        names = os.listdir(partials)
        self.assertEqual(len(names), 1, names)
        partial = os.path.join(partials, names[0])
        kept = os.path.getsize(partial)
        self.assertTrue(0 < kept < 2 << 20, kept)
        del self.server.hooks[slowed]
        self.server.hooks[then] = distributor.resumable()
        self.server.requests.clear()
        return partial, kept

    # ---- the window -----------------------------------------------------

    def hold_launcher(self):
        """Makes the next launcher wait until `release_launcher`, so the
        program stays alive with the screen it had before the launch."""
        os.makedirs(self.data, exist_ok=True)
        open(self.path("record.hold"), "w").close()
        self.addCleanup(self.release_launcher)

    def release_launcher(self):
        for name in ("record.hold", "record.held"):
            try:
                os.remove(self.path(name))
            except FileNotFoundError:
                pass

    def screen_when_launched(self, start, timeout=90):
        """Waits until the held launcher runs, then returns the texts of the
        screen that was shown before the launch hid the window."""
        held = wait_until(lambda: os.path.exists(self.path("record.held")) or not start.alive(),
                          timeout)
        self.assertTrue(held and start.alive(), "the launcher never ran")
        model = screen.read(start.pid)
        self.assertTrue(model["hidden"], "the launch hides the window")
        return model["texts"]

    def failed_init_screen(self, start, timeout=40):
        """The texts of the failed_init screen once it shows; asserts that the
        process then waits, and that SIGTERM ends it with status 0 and no
        output."""
        texts = screen.wait_for(start.pid, lambda t: bool(t) and t[0].startswith(FAILED_INIT),
                                timeout)
        self.assertEqual(len(texts), 1, texts)
        self.assertTrue(texts[0].startswith(FAILED_INIT), texts)
        time.sleep(0.5)
        self.assertTrue(start.alive(), "the process must wait for the window to close")
        code, out, err = start.end(signal.SIGTERM)
        self.assertEqual((code, out), (0, ""), err)
        return texts[0][len(FAILED_INIT):]

    # ---- mounts (root only) ---------------------------------------------

    def _mount(self, *args):
        r = subprocess.run(["mount", *args], capture_output=True, text=True)
        if r.returncode != 0:
            raise unittest.SkipTest(f"cannot mount here ({' '.join(args)}): {r.stderr.strip()}")

    def _unmount_later(self, target):
        self.addCleanup(subprocess.run, ["umount", "-l", target], capture_output=True)

    def mount_tmpfs(self, target, size):
        os.makedirs(target, exist_ok=True)
        self._mount("-t", "tmpfs", "-o", f"size={size}", "tmpfs", target)
        self._unmount_later(target)

    def bind_read_only(self, target):
        """Makes `target` a read-only view of itself (root ignores permission
        bits, a read-only mount it cannot ignore)."""
        self._mount("--bind", target, target)
        self._unmount_later(target)
        self._mount("-o", "remount,bind,ro", target, target)
        probe = os.path.join(target, ".tb-probe")
        try:
            open(probe, "w").close()
        except OSError:
            return
        os.remove(probe)
        raise unittest.SkipTest("a read-only bind mount still accepts writes here")
