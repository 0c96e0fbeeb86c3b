#!/usr/bin/env python3
"""End-to-end checks of start-up and the window, with the real program.

Usage: startup_window_test.py <program> [unittest arguments]
"""

import os
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.dont_write_bytecode = True  # keep the source tree clean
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
    def run_program(self, *args):
        return subprocess.run([PROGRAM, *args], env=base_env(), capture_output=True,
                              text=True, timeout=10)

    def test_help_prints_usage_and_succeeds(self):
        for flag in ("-h", "--help"):
            r = self.run_program(flag)
            self.assertEqual(r.returncode, 0, flag)
            self.assertEqual(r.stdout, "")
            self.assertTrue(r.stderr.startswith(f"Usage of {PROGRAM}:\n  -path string\n"),
                            r.stderr)
            self.assertIn("The path to store launcher data (i.e. portable-mode)", r.stderr)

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
        r = self.run_program()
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


if __name__ == "__main__":
    PROGRAM = sys.argv[1]
    unittest.main(argv=[sys.argv[0]] + sys.argv[2:], verbosity=2)
