#!/usr/bin/env python3
"""End-to-end checks of start-up and the window, with the real program.

Usage: startup_window_test.py <program> [unittest arguments]

The Layout cases open the real window through the screen viewer, named by
the SCREEN_VIEWER variable.
"""

import json
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.dont_write_bytecode = True  # keep the source tree clean
import screen  # noqa: E402
from x_server import XServer  # noqa: E402

PROGRAM = None


def base_env(**changes):
    """A clean environment, then `changes`: English, and every request sent
    to a closed port on the loopback through the proxy variables, so that the
    built-in distributor address is never looked up."""
    dropped = ("LC_ALL", "LC_MESSAGES", "LANGUAGE", "DISPLAY", "WAYLAND_DISPLAY",
               "no_proxy", "NO_PROXY", "all_proxy", "ALL_PROXY")
    env = {k: v for k, v in os.environ.items() if k not in dropped}
    env["LANG"] = "C.UTF-8"
    for name in ("http_proxy", "https_proxy", "HTTP_PROXY", "HTTPS_PROXY"):
        env[name] = "http://127.0.0.1:9"
    env.update(changes)
    return env


class Options(unittest.TestCase):
    def run_program(self, *args, **env):
        return subprocess.run([PROGRAM, *args], env=base_env(**env), capture_output=True,
                              text=True, timeout=10)

    def test_help_prints_usage_and_succeeds(self):
        for flag in ("-h", "--help"):
            r = self.run_program(flag)
            self.assertEqual(r.returncode, 0, flag)
            self.assertEqual(r.stdout, "")
            self.assertTrue(r.stderr.startswith(f"Usage of {PROGRAM}:\n  -path string\n"),
                            r.stderr)
            self.assertIn("The path to store launcher data (i.e. portable-mode)", r.stderr)
            # One line says what the program does and where its files are.
            self.assertIn("/.local/share/brackwold", r.stderr.splitlines()[-1])

    def test_version_prints_brand_product_and_version(self):
        # It goes past the display check: no window is needed.
        for flag in ("-version", "--version"):
            r = self.run_program(flag)
            self.assertEqual(r.returncode, 0, flag)
            self.assertEqual(r.stderr, "")
            self.assertRegex(r.stdout, r"^Brackwold \(TarvolinBootstrap version -?[0-9]+\)\n$")

    def test_undefined_option_fails_with_status_two(self):
        r = self.run_program("-nope", "x")
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stderr.splitlines()[0], "flag provided but not defined: -nope")
        self.assertIn("Usage of", r.stderr)

    def test_path_without_value_fails_with_status_two(self):
        r = self.run_program("-path")
        self.assertEqual(r.returncode, 2)
        self.assertEqual(r.stderr.splitlines()[0], "flag needs an argument: -path")

    def test_no_display_is_one_clear_line_and_status_two(self):
        # The work that only reads starts before the display is connected;
        # nothing is written without one: no launcher directory, no log.
        with tempfile.TemporaryDirectory() as home:
            r = self.run_program(HOME=home)
            self.assertEqual(os.listdir(home), [])
        self.assertEqual(r.returncode, 2)
        self.assertEqual(len(r.stderr.splitlines()), 1, r.stderr)
        self.assertIn("cannot open a window", r.stderr)
        self.assertIn("DISPLAY", r.stderr)


class Window(unittest.TestCase):
    def setUp(self):
        self.x = XServer()
        self.x.__enter__()
        self.addCleanup(self.x.__exit__, None, None, None)

    def start(self, *args, **env):
        process = subprocess.Popen([PROGRAM, *args], env=self.x.env(base_env(**env)),
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        def stop():
            if process.poll() is None:
                process.kill()
            process.communicate()
        self.addCleanup(stop)
        return process

    def no_window(self, process, what):
        """The failure message for a window that never showed `what`: how the
        window stands, or how the process ended and what it printed."""
        if process.poll() is None:
            return f"{what}; the process runs; its window: {self.x.window_of(process.pid)}"
        _, err = process.communicate()
        return f"{what}; the process ended with status {process.returncode}: {err[-3000:]}"

    def end_with(self, process, signum):
        process.send_signal(signum)
        out, err = process.communicate(timeout=5)
        return process.returncode, out, err

    def test_failure_without_home_stays_until_sigterm(self):
        p = self.start(HOME="")
        centre = ((self.x.width - 600) // 2, (self.x.height - 200) // 2)
        window = self.x.wait_for_window(
            p.pid, predicate=lambda w: w["viewable"] and (w["x"], w["y"]) == centre)
        self.assertIsNotNone(window, self.no_window(p, f"no window centred at {centre}"))
        # The opening stage failed before the title is set; the screen has
        # the fixed size and shows text.
        self.assertEqual(window["title"], "TarvolinBootstrap")
        self.assertEqual((window["width"], window["height"]), (600, 200))
        self.assertLess(self.x.darkest_pixel(window["id"]), 0.5)
        time.sleep(1)
        self.assertIsNone(p.poll(), "the process ended by itself")
        status, out, err = self.end_with(p, signal.SIGTERM)
        self.assertEqual(status, 0, err)
        self.assertEqual(out, "")

    def test_sigint_ends_the_process_with_status_zero(self):
        p = self.start(HOME="")
        self.assertIsNotNone(self.x.wait_for_window(p.pid), self.no_window(p, "no window"))
        status, _, err = self.end_with(p, signal.SIGINT)
        self.assertEqual(status, 0, err)

    def test_path_option_makes_the_directory_and_titles_the_window(self):
        with tempfile.TemporaryDirectory() as tmp:
            target = os.path.join(tmp, "portable", "data")
            p = self.start("-path", target, HOME="")
            window = self.x.wait_for_window(
                p.pid, predicate=lambda w: w["title"].endswith(" - Bootstrap"))
            self.assertIsNotNone(window, self.no_window(p, "the title never named the brand"))
            self.assertTrue(os.path.isdir(target))
            status, _, err = self.end_with(p, signal.SIGTERM)
            self.assertEqual(status, 0, err)


# The longest error a start shows: a TLS failure naming long addresses.
LONG_ERROR = (
    'Get "https://launcher.distributor.example.net/v1/products/launcher/linux/x86_64/'
    'latest.json?channel=stable&architecture=x86_64&session=8f14e45fceea167a5a36dedd4bea2543": '
    "tls: failed to verify certificate: x509: certificate is valid for "
    "cdn-edge-01.distributor-mirror.example.org, cdn-edge-02.distributor-mirror.example.org, "
    "cdn-edge-03.distributor-mirror.example.org, not launcher.distributor.example.net "
    "(the roots in /etc/ssl/certs/ca-certificates.crt were used)")


class Viewer:
    """The screen viewer on one screen, with its frame reports read as they
    come (a list of dicts: window, content, work, missing)."""

    def __init__(self, test, x, *args):
        self.x = x
        self.frames = []
        self.process = subprocess.Popen(
            [os.environ["SCREEN_VIEWER"], "--report", *args], env=x.env(base_env()),
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        self._reader = threading.Thread(target=self._read, daemon=True)
        self._reader.start()

        def stop():
            self.process.kill()
            self.process.communicate()
        test.addCleanup(stop)

    def _read(self):
        for line in self.process.stdout:
            if line.startswith("FRAME "):
                self.frames.append(json.loads(line[len("FRAME "):]))

    def wait_for_frame(self, predicate, timeout=40):
        """The first frame report for which `predicate` holds, after the
        window showed; None after `timeout` seconds."""
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            if self.x.window_of(self.process.pid) is not None:
                for frame in list(self.frames):
                    if predicate(frame):
                        return frame
            time.sleep(0.2)
        return None

    def settled_window(self, timeout=40):
        """The window once its size stopped changing for a second."""
        deadline = time.monotonic() + timeout
        last, since = None, time.monotonic()
        while time.monotonic() < deadline:
            window = self.x.window_of(self.process.pid)
            key = window and (window["viewable"], window["x"], window["y"], window["width"],
                              window["height"])
            if key != last:
                last, since = key, time.monotonic()
            elif window and window["viewable"] and time.monotonic() - since >= 1:
                return window
            time.sleep(0.1)
        return None


class Layout(unittest.TestCase):
    """The window's layout on small screens and its glyphs for other scripts."""

    def small_screen(self):
        x = XServer(1024, 768)
        x.__enter__()
        self.addCleanup(x.__exit__, None, None, None)
        return x

    def assert_inside(self, x, window, frame):
        self.assertGreaterEqual(window["x"], 0, window)
        self.assertGreaterEqual(window["y"], 0, window)
        self.assertLessEqual(window["x"] + window["width"], x.width, window)
        self.assertLessEqual(window["y"] + window["height"], x.height, window)
        content_w, content_h = frame["content"]
        self.assertLessEqual(content_w, window["width"], (frame, window))
        self.assertLessEqual(content_h, window["height"], (frame, window))

    def test_longest_error_wraps_inside_a_small_screen(self):
        x = self.small_screen()
        viewer = Viewer(self, x, "error", LONG_ERROR)
        window = viewer.settled_window()
        self.assertIsNotNone(window, "the window never settled")
        # Unwrapped, the text alone is about 1,600 pixels wide.
        self.assert_inside(x, window, viewer.frames[-1])

    def test_text_taller_than_the_screen_is_cut_but_kept_whole(self):
        x = self.small_screen()
        text = " ".join(f"line{i}-of-an-error-that-goes-on" for i in range(400))
        viewer = Viewer(self, x, "error", text)
        window = viewer.settled_window()
        self.assertIsNotNone(window, "the window never settled")
        self.assert_inside(x, window, viewer.frames[-1])
        if not screen.available():
            self.skipTest("gdb is not installed: the model cannot be read")
        texts = screen.read(viewer.process.pid)["texts"]
        self.assertEqual(texts, ["Failed to download new launcher:", text])

    def test_cyrillic_and_cjk_texts_have_every_glyph(self):
        x = XServer()
        x.__enter__()
        self.addCleanup(x.__exit__, None, None, None)
        cases = [("Cyrillic", "Не удалось открыть /home/игрок/.local/share/brackwold")]
        if subprocess.run(["fc-list", ":lang=zh"], capture_output=True, text=True).stdout:
            cases.append(("CJK", "无法打开 /home/玩家/数据 データ 데이터 폴더"))
        for name, text in cases:
            with self.subTest(name):
                viewer = Viewer(self, x, "message", text)
                frame = viewer.wait_for_frame(lambda f: f["missing"] == [])
                last = viewer.frames[-1] if viewer.frames else None
                self.assertIsNotNone(frame, f"characters without a glyph: {last}")
        if len(cases) == 1:
            self.skipTest("no CJK font is installed (fonts-noto-cjk)")

    def test_ctrl_c_copies_the_whole_error(self):
        if not (shutil.which("xdotool") and shutil.which("xclip")):
            self.skipTest("xdotool and xclip are needed to press keys and read the clipboard")
        x = self.small_screen()
        viewer = Viewer(self, x, "error", LONG_ERROR)
        window = viewer.settled_window()
        self.assertIsNotNone(window, "the window never settled")

        def run(*args):
            return subprocess.run(list(args), env=x.env(), capture_output=True, text=True,
                                  timeout=10)
        run("xdotool", "windowfocus", "--sync", window["id"])
        run("xdotool", "key", "--window", window["id"], "ctrl+c")
        expected = "Failed to download new launcher:\n" + LONG_ERROR
        deadline = time.monotonic() + 10
        while True:
            pasted = run("xclip", "-o", "-selection", "clipboard").stdout
            if pasted == expected or time.monotonic() > deadline:
                break
            time.sleep(0.2)
        self.assertEqual(pasted, expected)


if __name__ == "__main__":
    PROGRAM = sys.argv[1]
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
