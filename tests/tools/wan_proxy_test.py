#!/usr/bin/env python3
"""Tests of bench/wan_proxy.py: runs it in front of a small server on
127.0.0.1 that answers each connection's request with a given number of
bytes, and checks what the clients receive and what the proxy counts."""

import json
import os
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

PROXY = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "bench",
                     "wan_proxy.py")
ANSWER = bytes(range(256)) * 40  # 10,240 bytes


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class Server:
    """Answers a connection's first line with ANSWER, then closes it."""

    def __init__(self):
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(16)
        self.port = self.sock.getsockname()[1]
        threading.Thread(target=self.serve, daemon=True).start()

    def serve(self):
        while True:
            try:
                conn, _ = self.sock.accept()
            except OSError:
                return
            with conn:
                request = b""
                while not request.endswith(b"\n"):
                    piece = conn.recv(100)
                    if not piece:
                        break
                    request += piece
                try:
                    conn.sendall(ANSWER)
                except OSError:
                    pass


def fetch(port):
    """Sends one request line through the proxy; returns (bytes received,
    whether the connection ended with a reset)."""
    with socket.create_connection(("127.0.0.1", port)) as s:
        s.sendall(b"give\n")
        got = b""
        while True:
            try:
                piece = s.recv(65536)
            except ConnectionResetError:
                return got, True
            if not piece:
                return got, False
            got += piece


class WanProxyTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.server = Server()
        self.stats = os.path.join(self.tmp.name, "stats.json")

    def tearDown(self):
        self.server.sock.close()
        self.tmp.cleanup()

    def start_proxy(self, *args):
        port = free_port()
        if os.path.exists(self.stats):
            os.unlink(self.stats)
        proc = subprocess.Popen([sys.executable, PROXY, "--listen", str(port), "--upstream",
                                 str(self.server.port), "--stats", self.stats, *args])
        self.addCleanup(proc.wait)
        self.addCleanup(proc.terminate)
        deadline = time.monotonic() + 30
        while not os.path.exists(self.stats):
            self.assertIsNone(proc.poll(), "the proxy ended")
            self.assertLess(time.monotonic(), deadline, "the proxy did not start")
            time.sleep(0.05)
        return port, proc

    def final_stats(self, proc):
        proc.terminate()
        proc.wait()
        with open(self.stats) as f:
            return json.load(f)

    def test_bytes_pass_through_and_are_counted(self):
        for args in ([], ["--rtt-ms", "20", "--mbit", "50"]):
            with self.subTest(args=args):
                port, proc = self.start_proxy(*args)
                for _ in range(2):
                    self.assertEqual(fetch(port), (ANSWER, False))
                stats = self.final_stats(proc)
                # The proxy's own CPU time comes with the counts.
                self.assertGreaterEqual(stats.pop("cpu_s"), 0)
                self.assertEqual(stats,
                                 {"connections": 2, "up_bytes": 10, "down_bytes": 2 * len(ANSWER),
                                  "resets": 0})

    def test_first_connections_past_the_limit_are_reset_there(self):
        port, proc = self.start_proxy("--reset-after", "1000", "--resets", "2")
        self.assertEqual([fetch(port) for _ in range(3)],
                         [(ANSWER[:1000], True), (ANSWER[:1000], True), (ANSWER, False)])
        stats = self.final_stats(proc)
        self.assertEqual((stats["resets"], stats["down_bytes"]), (2, 2000 + len(ANSWER)))


if __name__ == "__main__":
    unittest.main()
