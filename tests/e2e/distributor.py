"""A small distribution and a local distributor for end-to-end tests.

The test build of the program names http://distributor.test/latest.json as
its launcher manifest; the tests point http_proxy at a server on 127.0.0.1,
which answers for that host. So every test gets its own port, and the real
proxy path of the HTTP client is exercised on the way.
"""

import hashlib
import http.server
import json
import lzma
import os
import socket
import socketserver
import ssl
import stat
import struct
import subprocess
import tempfile
import threading
import time

import x_server

HOST = "http://distributor.test"

# The runtime's bin/java: records how it was started, what it inherited (the
# descriptors the shell has open, as `ls -l` shows them, and its soft limit
# of open files), appends one line per run to record.runs, waits while a
# file record.hold exists (writing record.held first, so a test knows the
# launcher runs), then exits with the status in the file record.exit next to
# the record (0 when absent).
JAVA_SCRIPT = """#!/bin/sh
rec="$(dirname "$0")/../../../../record"
printf '%s\\n' "$0" "$@" > "$rec.args"
pwd > "$rec.cwd"
printf '%s\\n' "$PWD" > "$rec.pwd"
ls -l /proc/$$/fd > "$rec.fds"
ulimit -S -n > "$rec.nofile"
printf 'run %s\\n' "$$" >> "$rec.runs"
if [ -f "$rec.hold" ]; then
  : > "$rec.held"
  i=0
  while [ -f "$rec.hold" ] && [ "$i" -lt 1200 ]; do sleep 0.05; i=$((i + 1)); done
fi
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
        # Where the files (not the documents) are fetched from; a test may
        # point them at another server, e.g. an HTTPS one.
        self.file_host = HOST
        # Additions for tests that bend the documents: entries appended to
        # the launcher manifest's files, members merged into its top level,
        # and entries added to a runtime manifest ({component: {path: entry}}).
        self.extra_launcher_entries = []
        self.launcher_members = {}
        self.extra_runtime_entries = {}
        # When set ("lzma" or "xz"), every runtime file is also offered in
        # that compressed form, at its raw path plus ".lzma".
        self.compressed = None
        # When set, the path of a minisign secret key (no password) that
        # signs the launcher manifest and the runtime index: their
        # signatures are served at their paths plus ".minisig".
        self.signing_key = None
        self.build()

    def build(self):
        self.routes = {}
        files = [{"type": "directory", "path": "libs"}, {"type": "directory", "path": "config"}]
        for path, data in self.launcher_files.items():
            url = f"{self.file_host}/launcher/{path}"
            self.routes[f"/launcher/{path}"] = data
            kind = "classpath" if path.endswith(".jar") else "file"
            files.append({"type": kind, "path": path, "hash": sha256(data), "url": url, "size": len(data)})
        files.extend(self.extra_launcher_entries)
        launcher = {
            "version": "1.0",
            "files": files,
            "main_class": "net.example.Launcher",
            "args": self.args,
            "jre": {"manifest": f"{HOST}/runtimes.json", "component": self.main,
                    "componentLegacy": self.legacy},
        }
        launcher.update(self.launcher_members)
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
                                                       "url": f"{self.file_host}/rt/{comp}/{path}"}}}
                if self.compressed:
                    fmt = lzma.FORMAT_ALONE if self.compressed == "lzma" else lzma.FORMAT_XZ
                    packed = lzma.compress(data, format=fmt)
                    self.routes[f"/rt/{comp}/{path}.lzma"] = packed
                    entries[path]["downloads"]["lzma"] = {
                        "sha1": sha1(packed), "size": len(packed),
                        "url": f"{self.file_host}/rt/{comp}/{path}.lzma"}
            entries[""] = {"type": "directory"}
            for d in dirs:
                entries[d] = {"type": "directory"}
            entries.update(self.extra_runtime_entries.get(comp, {}))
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
        if self.signing_key:
            for path in ("/latest.json", "/runtimes.json"):
                self.routes[path + ".minisig"] = sign(self.signing_key, path[1:],
                                                      self.routes[path])


def sign(secret_key, name, data):
    """The .minisig file that `minisign -S` makes for `data` saved as
    `name` (its trusted comment names the file so), with `secret_key`."""
    with tempfile.TemporaryDirectory() as tmp:
        path = os.path.join(tmp, name)
        with open(path, "wb") as f:
            f.write(data)
        subprocess.run(["minisign", "-S", "-s", secret_key, "-m", path], check=True,
                       stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL)
        with open(path + ".minisig", "rb") as f:
            return f.read()


class _Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def setup(self):
        if self.server.tls is not None:
            # The handshake runs here, in the connection's own thread, so a
            # client that refuses the certificate stalls nobody else.
            self.request.settimeout(10)
            self.request = self.server.tls.wrap_socket(self.request, server_side=True)
            self.request.settimeout(None)
        super().setup()
        # Without this every response on a kept-alive connection waits for a
        # delayed ACK.
        self.connection.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)

    def finish(self):
        try:
            super().finish()
        finally:
            # The server closes the socket it accepted, which the TLS layer
            # has taken over; close that layer's socket instead.
            if self.server.tls is not None:
                self.request.close()

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = self.path
        if path.startswith(HOST):
            path = path[len(HOST):]
        self.server.log.append((path, self.headers.get("User-Agent", "")))
        self.server.requests.append({"path": path, "headers": dict(self.headers.items())})
        body = self.server.routes().get(path)
        hook = self.server.hooks.get(path)
        if hook is not None:
            hook(self, body)
            return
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
    """Serves `dist` on 127.0.0.1, as the proxy for distributor.test (plain
    HTTP) or, with `tls` (an ssl.SSLContext), as an HTTPS origin.

    `hooks` maps a path to a function (handler, body) that answers in its own
    way; see the hook makers below. `log` holds (path, User-Agent) per
    request, `requests` each request's path and headers."""

    daemon_threads = True
    request_queue_size = 1024

    def __init__(self, dist, tls=None):
        self.dist = dist
        self.tls = tls
        self.log = []
        self.requests = []
        self.hooks = {}
        # Set when the server stops: hooks that hold a response open end then.
        self.stopping = threading.Event()
        super().__init__(("127.0.0.1", 0), _Handler)
        self.thread = threading.Thread(target=self.serve_forever, daemon=True)
        self.thread.start()

    def routes(self):
        return self.dist.routes

    def handle_error(self, request, client_address):
        # Clients that go away mid-body (killed programs, refused
        # certificates) are part of the tests, not errors of the server.
        pass

    @property
    def proxy(self):
        return f"http://127.0.0.1:{self.server_address[1]}"

    @property
    def origin(self):
        """The server's own address, for requests made to it directly."""
        scheme = "https" if self.tls is not None else "http"
        return f"{scheme}://127.0.0.1:{self.server_address[1]}"

    def stop(self):
        self.stopping.set()
        self.shutdown()
        self.server_close()

    def downloads(self):
        """Paths of file requests (not documents nor their signatures)
        received so far."""
        return [p for p, _ in self.log if not p.endswith((".json", ".json.minisig"))]


# ---- hooks: ways to answer one path -------------------------------------

def _head(handler, status, length, headers=(), close=False):
    """The response head. With `close` the connection ends after this
    response, and the head says so: a client must not send its next request
    on a connection the server is about to close."""
    handler.send_response(status)
    handler.send_header("Content-Length", str(length))
    for name, value in headers:
        handler.send_header(name, value)
    if close:
        handler.send_header("Connection", "close")
        handler.close_connection = True
    handler.end_headers()


def answer(handler, body, close=False):
    """The route's body with status 200; with `close` the connection ends
    after it (and the head says so)."""
    _head(handler, 200, len(body), close=close)
    handler.wfile.write(body)


def _reset(handler):
    """Ends the connection with a TCP reset rather than an orderly close."""
    handler.close_connection = True
    try:
        handler.wfile.flush()
        handler.connection.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    except OSError:
        pass


def slow(chunk=16 * 1024, delay=0.05, sent=None):
    """The body in pieces of `chunk` bytes with `delay` seconds between them;
    `sent` (an Event) is set once the first piece is out."""

    def hook(handler, body):
        _head(handler, 200, len(body))
        try:
            for i in range(0, len(body), chunk):
                handler.wfile.write(body[i:i + chunk])
                handler.wfile.flush()
                if sent is not None:
                    sent.set()
                if handler.server.stopping.wait(delay):
                    break
        except OSError:
            pass

    return hook


def reset_after(count):
    """Announces the whole body, sends its first `count` bytes, then resets
    the connection."""

    def hook(handler, body):
        _head(handler, 200, len(body), close=True)
        handler.wfile.write(body[:count])
        _reset(handler)

    return hook


def stall_after(count, sent=None):
    """Announces the whole body, sends its first `count` bytes, then sends
    nothing more until the client gives up or the server stops."""

    def hook(handler, body):
        _head(handler, 200, len(body), close=True)
        handler.wfile.write(body[:count])
        handler.wfile.flush()
        if sent is not None:
            sent.set()
        handler.server.stopping.wait(120)

    return hook


def status(code, body=b"<html>server error</html>", content_type="text/html", headers=()):
    """Answers with status `code`, `headers` and `body` in place of the
    route's."""

    def hook(handler, _):
        _head(handler, code, len(body), [("Content-Type", content_type), *headers])
        handler.wfile.write(body)

    return hook


def resumable(reset_at=None, etag='"v1"'):
    """Sends the ETag `etag` and answers a Range request whose If-Range (if
    any) names it with 206 from the offset asked for. The first answer from
    byte 0 is cut by a reset after `reset_at` bytes (None: never)."""
    state = {"cut": reset_at is not None}

    def hook(handler, body):
        asked = handler.headers.get("Range", "")
        if_range = handler.headers.get("If-Range")
        if asked.startswith("bytes=") and if_range in (None, etag):
            start = int(asked[len("bytes="):].rstrip("-"))
            if start < len(body):
                _head(handler, 206, len(body) - start,
                      [("ETag", etag), ("Content-Range", f"bytes {start}-{len(body) - 1}/{len(body)}")])
                handler.wfile.write(body[start:])
                return
        cut, state["cut"] = state["cut"], False
        _head(handler, 200, len(body), [("ETag", etag)], close=cut)
        handler.wfile.write(body[:reset_at] if cut else body)
        if cut:
            _reset(handler)

    return hook


def once(first):
    """Answers the first request with the hook `first` and later ones with
    the whole body (a Range is ignored)."""
    state = {"first": True}

    def hook(handler, body):
        if state["first"]:
            state["first"] = False
            first(handler, body)
        else:
            answer(handler, body)

    return hook


def endless(sent, chunk=64 * 1024):
    """A body that never ends (chunked), until the client goes away or the
    server stops; `sent` (a list) gets the number of body bytes written."""

    def hook(handler, _):
        handler.send_response(200)
        handler.send_header("Transfer-Encoding", "chunked")
        handler.end_headers()
        piece = b"%x\r\n" % chunk + b"e" * chunk + b"\r\n"
        total = 0
        try:
            while not handler.server.stopping.is_set():
                handler.wfile.write(piece)
                total += chunk
        except OSError:
            pass
        handler.close_connection = True
        sent.append(total)

    return hook


def redirect(location, code=302):
    def hook(handler, _):
        _head(handler, code, 0, [("Location", location)])

    return hook


def make_ca(directory):
    """A throw-away CA and a certificate for 127.0.0.1 signed by it, made
    with the openssl command. Returns (ca_pem, cert_pem, key_pem) paths."""
    ca_key, ca = os.path.join(directory, "ca.key"), os.path.join(directory, "ca.pem")
    key, csr = os.path.join(directory, "server.key"), os.path.join(directory, "server.csr")
    cert, ext = os.path.join(directory, "server.pem"), os.path.join(directory, "server.ext")
    ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes"]
    run = lambda *args: subprocess.run(["openssl", *args], check=True, capture_output=True)
    run("req", "-x509", *ec, "-keyout", ca_key, "-out", ca, "-days", "2",
        "-subj", "/CN=Throw-away test CA",
        "-addext", "basicConstraints=critical,CA:TRUE",
        "-addext", "keyUsage=critical,keyCertSign,cRLSign")
    run("req", *ec, "-keyout", key, "-out", csr, "-subj", "/CN=127.0.0.1")
    with open(ext, "w") as f:
        f.write("subjectAltName=IP:127.0.0.1,DNS:localhost\nbasicConstraints=CA:FALSE\n"
                "extendedKeyUsage=serverAuth\n")
    run("x509", "-req", "-in", csr, "-CA", ca, "-CAkey", ca_key, "-CAcreateserial",
        "-out", cert, "-days", "2", "-extfile", ext)
    return ca, cert, key


def tls_context(cert, key):
    ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    ctx.load_cert_chain(cert, key)
    return ctx


def ensure_display():
    """Starts a private Xvfb when there is no display; returns its process
    (to kill at the end) or None."""
    if os.environ.get("DISPLAY"):
        return None
    server = x_server.XServer().__enter__()
    os.environ["DISPLAY"] = server.display
    return server._process


def program_env(home, proxy):
    env = {k: v for k, v in os.environ.items()
           if not k.lower().endswith("_proxy") and k not in ("LANGUAGE", "LC_ALL", "LC_MESSAGES")}
    env.update({"HOME": home, "LANG": "C.UTF-8"})
    if proxy:
        env["http_proxy"] = proxy
    return env


def make_executable(path):
    os.chmod(path, os.stat(path).st_mode | stat.S_IXUSR | stat.S_IXGRP | stat.S_IXOTH)
