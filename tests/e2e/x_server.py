"""A private X server for end-to-end tests, and a look at the windows on it.

Each test process starts its own Xvfb, so tests that run at the same time
never see each other's windows.
"""

import os
import subprocess
import time


def running(pid):
    """Whether process `pid` runs (an ended child not yet waited for does not)."""
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rpartition(")")[2].split()[0] != "Z"
    except OSError:
        return False


class XServer:
    """Starts Xvfb on a free display; stops it on exit."""

    def __init__(self, width=1280, height=1024):
        self.width = width
        self.height = height
        self.display = None
        self._process = None

    def __enter__(self):
        # The server is only handed out once a client has talked to it (Xvfb
        # now and then closes a new connection before setting it up, so the
        # probe tries again); one that never answers is replaced.
        for _ in range(3):
            self._start()
            if self._answers():
                return self
            self._stop()
        raise RuntimeError("Xvfb started but never accepted a client")

    def __exit__(self, *exc):
        self._stop()

    def _start(self):
        read_fd, write_fd = os.pipe()
        self._process = subprocess.Popen(
            ["Xvfb", "-displayfd", str(write_fd), "-nolisten", "tcp",
             "-screen", "0", f"{self.width}x{self.height}x24"],
            pass_fds=(write_fd,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_fd)
        # Xvfb writes the display number once it accepts connections.
        with os.fdopen(read_fd) as pipe:
            number = pipe.readline().strip()
        if not number:
            self._process.kill()
            raise RuntimeError("Xvfb did not start")
        self.display = ":" + number

    def _answers(self, timeout=10):
        """Whether a client can talk to the server within `timeout` seconds."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self._process.poll() is not None:
                return False
            probe = subprocess.run(["xwininfo", "-root"], env=self.env(),
                                   capture_output=True, timeout=10)
            if probe.returncode == 0:
                return True
            time.sleep(0.1)
        return False

    def _stop(self):
        self._process.terminate()
        try:
            self._process.wait(timeout=5)
        except subprocess.TimeoutExpired:
            self._process.kill()
            self._process.wait()

    def env(self, base=None):
        """`base` (default: this process's environment) with DISPLAY set."""
        env = dict(os.environ if base is None else base)
        env["DISPLAY"] = self.display
        env.pop("WAYLAND_DISPLAY", None)
        return env

    def _x(self, *args):
        return subprocess.run(list(args), env=self.env(), capture_output=True, text=True,
                              timeout=10).stdout

    def window_of(self, pid):
        """The top-level window of process `pid`, as a dict with id, title, x,
        y, width, height and viewable; None when it has none."""
        tree = self._x("xwininfo", "-root", "-children")
        for line in tree.splitlines():
            line = line.strip()
            if not line.startswith("0x"):
                continue
            wid = line.split()[0]
            if f"= {pid}" not in self._x("xprop", "-id", wid, "_NET_WM_PID"):
                continue
            info = {"id": wid}
            for row in self._x("xwininfo", "-id", wid).splitlines():
                key, _, value = row.strip().partition(": ")
                if key == "Absolute upper-left X":
                    info["x"] = int(value)
                elif key == "Absolute upper-left Y":
                    info["y"] = int(value)
                elif key == "Width":
                    info["width"] = int(value)
                elif key == "Height":
                    info["height"] = int(value)
                elif key == "Map State":
                    info["viewable"] = value == "IsViewable"
            name = self._x("xprop", "-id", wid, "_NET_WM_NAME")
            info["title"] = name.partition(" = ")[2].strip().strip('"')
            return info
        return None

    def wait_for_window(self, pid, timeout=40, predicate=lambda w: w["viewable"]):
        """Polls until process `pid` has a window for which `predicate` holds;
        None once the process has ended or after `timeout` seconds. The first
        window of a fresh machine loads the software renderer from a cold
        disk, which under load takes seconds: hence the long limit."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            window = self.window_of(pid)
            if window and predicate(window):
                return window
            if not running(pid):
                return None
            time.sleep(0.1)
        return None

    def darkest_pixel(self, window_id):
        """The darkest grey level (0 to 1) in the window: text drawn on the
        light background makes it low."""
        shot = subprocess.run(["import", "-window", window_id, "png:-"], env=self.env(),
                              capture_output=True, timeout=10).stdout
        level = subprocess.run(["convert", "png:-", "-colorspace", "Gray", "-format",
                                "%[fx:minima]", "info:"], input=shot, capture_output=True,
                               timeout=10).stdout
        return float(level or 1)
