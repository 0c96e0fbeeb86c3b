"""A small distribution and a local distributor for end-to-end tests.

The test build of the program names http://distributor.test/latest.json as
its launcher manifest; the tests point http_proxy at a server on 127.0.0.1,
which answers for that host. So every test gets its own port, and the real
proxy path of the HTTP client is exercised on the way.
"""

import hashlib
import http.server
import json
import os
import socket
import socketserver
import stat
import subprocess
import threading
import time

HOST = "http://distributor.test"

# The runtime's bin/java: records how it was started, then exits with the
# status in the file exit_status next to the record (0 when absent).
JAVA_SCRIPT = """#!/bin/sh
rec="$(dirname "$0")/../../../../record"
printf '%s\\n' "$0" "$@" > "$rec.args"
pwd > "$rec.cwd"
printf '%s\\n' "$PWD" > "$rec.pwd"
status=0
[ -f "$rec.exit" ] && status=$(cat "$rec.exit")
exit "$status"
"""


def sha1(data):
    return hashlib.sha1(data).hexdigest()


def sha256(data):
    return hashlib.sha256(data).hexdigest()


class Distribution:
    """The documents and files a distributor serves, keyed by URL path."""

    def __init__(self, main="java-main", legacy="java-legacy"):
        self.main, self.legacy = main, legacy
        self.routes = {}
        self.launcher_files = {
            "libs/launcher.jar": b"launcher classes\n" * 50,
            "libs/extra.jar": b"extra classes\n" * 10,
            "config/readme.txt": b"read me\n",
        }
        self.runtimes = {
            main: {
                "bin/java": JAVA_SCRIPT.encode(),
                "lib/modules": os.urandom(200_000),
                "release": b'JAVA_VERSION="17"\n',
            },
            legacy: {
                "bin/java": JAVA_SCRIPT.encode(),
                "lib/rt.jar": os.urandom(50_000),
            },
        }
        self.args = ["--root", "${rootPath}", "--os=${osArch}", "--v=${bsVersion}",
                     "--portable=${isPortable}", "${unknown}"]
        self.index_override = None
        self.build()

    def build(self):
        self.routes = {}
        files = [{"type": "directory", "path": "libs"}, {"type": "directory", "path": "config"}]
        for path, data in self.launcher_files.items():
            url = f"{HOST}/launcher/{path}"
            self.routes[f"/launcher/{path}"] = data
            kind = "classpath" if path.endswith(".jar") else "file"
            files.append({"type": kind, "path": path, "hash": sha256(data), "url": url, "size": len(data)})
        launcher = {
            "version": "1.0",
            "files": files,
            "main_class": "net.example.Launcher",
            "args": self.args,
            "jre": {"manifest": f"{HOST}/runtimes.json", "component": self.main,
                    "componentLegacy": self.legacy},
        }
        index = {"linux": {}, "windows": {"x": []}}
        for comp, tree in self.runtimes.items():
            entries = {}
            dirs = set()
            for path, data in tree.items():
                parts = path.split("/")
                for i in range(1, len(parts)):
                    dirs.add("/".join(parts[:i]))
                self.routes[f"/rt/{comp}/{path}"] = data
                entries[path] = {"type": "file", "executable": path == "bin/java",
                                 "downloads": {"raw": {"sha1": sha1(data), "size": len(data),
                                                       "url": f"{HOST}/rt/{comp}/{path}"}}}
            entries[""] = {"type": "directory"}
            for d in dirs:
                entries[d] = {"type": "directory"}
            manifest = json.dumps({"files": entries}).encode()
            self.routes[f"/rt/{comp}.json"] = manifest
            index["linux"][comp] = [{"availability": {"group": 1, "progress": 100},
                                     "manifest": {"sha1": sha1(manifest), "size": len(manifest),
                                                  "url": f"{HOST}/rt/{comp}.json"},
                                     "version": {"name": "17", "released": "2026-01-01"}}]
        if self.index_override is not None:
            index = self.index_override
        self.routes["/latest.json"] = json.dumps(launcher).encode()
        self.routes["/runtimes.json"] = json.dumps(index).encode()


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        super().setup()
        # Without this every response on a kept-alive connection waits for a
        # delayed ACK.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = self.path
        if path.startswith(HOST):
            path = path[len(HOST):]
        self.server.log.append((path, self.headers.get("User-Agent", "")))
        body = self.server.routes().get(path)
        if body is None:
            self.send_response(404)
            self.send_header("Content-Length", "9")
            self.end_headers()
            self.wfile.write(b"not found")
            return
        self.send_response(200)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class Server(socketserver.ThreadingMixIn, http.server.HTTPServer):
    daemon_threads = True
    request_queue_size = 1024

    def __init__(self, dist):
        self.dist = dist
        self.log = []
        super().__init__(("127.0.0.1", 0), _Handler)
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    def routes(self):
        return self.dist.routes

    @property
    def proxy(self):
        return f"http://127.0.0.1:{self.server_address[1]}"

    def stop(self):
        self.shutdown()
        self.server_close()

    def downloads(self):
        """Paths of file requests (not documents) received so far."""
        return [p for p, _ in self.log if not p.endswith(".json")]


def ensure_display():
    """Starts Xvfb when there is no display; returns the process or None."""
    if os.environ.get("DISPLAY"):
        return None
    for n in range(90, 140):
        if os.path.exists(f"/tmp/.X11-unix/X{n}") or os.path.exists(f"/tmp/.X{n}-lock"):
            continue
        proc = subprocess.Popen(["Xvfb", f":{n}", "-screen", "0", "1280x1024x24", "-nolisten", "tcp"],
                                stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        for _ in range(100):
            if os.path.exists(f"/tmp/.X11-unix/X{n}"):
                os.environ["DISPLAY"] = f":{n}"
                return proc
            time.sleep(0.05)
        proc.kill()
    raise RuntimeError("cannot start Xvfb")


def program_env(home, proxy):
    env = {k: v for k, v in os.environ.items()
           if not k.lower().endswith("_proxy") and k not in ("LANGUAGE", "LC_ALL", "LC_MESSAGES")}
    env.update({"HOME": home, "LANG": "C.UTF-8"})
    if proxy:
        env["http_proxy"] = proxy
    return env


def make_executable(path):
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
