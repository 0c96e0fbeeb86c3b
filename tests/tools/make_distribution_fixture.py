"""What the tests of tools/make-distribution share: tiny fake runtimes and a
fake launcher jar in a temporary folder, the ways to run the tool on them, and
checks of the documents it writes against the files it was given."""

import hashlib
import json
import os
import random
import subprocess
import sys
import tempfile
import types
import unittest

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                    "make-distribution")
BASE = "https://127.0.0.1:8443/dist"
# Runtime files around the lzma variants' limits (64 KiB and more, 10% saved
# or more): path below the main runtime -> (bytes, whether a variant is due).
TEXT = b"a line of text that compresses well, " * 4000
NOISE = random.Random(7).randbytes(80 * 1024)
LZMA_CASES = {
    "lib/text-big": (TEXT[:100 * 1024], True),
    "lib/text-64k": (TEXT[:64 * 1024], True),
    "lib/text-under-64k": (TEXT[:64 * 1024 - 1], False),
    "lib/noise": (NOISE, False),
    "lib/mostly-noise": (NOISE[:72 * 1024] + bytes(6 * 1024), False),
}


def write(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def sha1(data):
    return hashlib.sha1(data).hexdigest()


def load_tool():
    """The tool as a module, to run it in this process."""
    module = types.ModuleType("make_distribution")
    module.__file__ = TOOL
    with open(TOOL, encoding="utf-8") as f:
        exec(compile(f.read(), TOOL, "exec"), module.__dict__)
    return module


def tree(out):
    """{relative path: bytes} of every file below out."""
    files = {}
    for folder, _, names in os.walk(out):
        for name in names:
            path = os.path.join(folder, name)
            with open(path, "rb") as f:
                files[os.path.relpath(path, out)] = f.read()
    return files



def broken_references(out):
    """What a player could not fetch, or would find wrong, right now: for
    every document present (latest.json, the index, every runtime manifest
    file, old ones included), each file that it names and that is missing or
    whose size or digest differs from what the document states."""
    problems = []

    def check(doc, url, size=None, digest=None):
        if not url.startswith(BASE + "/"):
            problems.append(f"{doc}: foreign address {url}")
            return
        path = os.path.join(out, url[len(BASE) + 1:])
        try:
            with open(path, "rb") as f:
                data = f.read()
        except OSError:
            problems.append(f"{doc}: {url} is missing")
            return
        if size is not None and len(data) != size:
            problems.append(f"{doc}: {url} has {len(data)} bytes, not {size}")
        if digest is not None and digest not in (sha1(data), hashlib.sha256(data).hexdigest()):
            problems.append(f"{doc}: {url} has another digest")

    def load(rel):
        with open(os.path.join(out, rel), "rb") as f:
            return json.loads(f.read())

    if os.path.exists(os.path.join(out, "latest.json")):
        latest = load("latest.json")
        for entry in latest["files"]:
            if "url" in entry:
                check("latest.json", entry["url"], entry["size"], entry["hash"])
        check("latest.json", latest["jre"]["manifest"])
    if os.path.exists(os.path.join(out, "java-runtimes.json")):
        for versions in load("java-runtimes.json")["linux"].values():
            for version in versions:
                m = version["manifest"]
                check("java-runtimes.json", m["url"], m["size"], m["sha1"])
    for rel in tree(os.path.join(out, "runtimes")) if os.path.isdir(
            os.path.join(out, "runtimes")) else ():
        if not rel.endswith(".json"):
            continue
        doc = "runtimes/" + rel
        for entry in load(doc)["files"].values():
            for d in entry.get("downloads", {}).values():
                check(doc, d["url"], d["size"], d["sha1"])
    return problems


class DistributionFixture(unittest.TestCase):
    """Tiny runtimes, a launcher jar and a note in a temporary folder, and
    the ways to run the tool on them."""

    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.main = os.path.join(self.dir, "main")
        write(os.path.join(self.main, "bin", "java"), b"#!/bin/sh\n", 0o755)
        write(os.path.join(self.main, "lib", "data.txt"), b"data")
        os.symlink("data.txt", os.path.join(self.main, "lib", "alias"))
        os.symlink("lib", os.path.join(self.main, "lib-dir"))
        os.makedirs(os.path.join(self.main, "empty"))
        for rel, (content, _) in LZMA_CASES.items():
            write(os.path.join(self.main, rel), content)
        self.legacy = os.path.join(self.dir, "legacy")
        write(os.path.join(self.legacy, "bin", "java"), b"#!/bin/sh\nexit 0\n", 0o755)
        self.jar = os.path.join(self.dir, "app.jar")
        write(self.jar, b"jar bytes")
        self.note = os.path.join(self.dir, "note.txt")
        write(self.note, b"note")

    def tearDown(self):
        self.tmp.cleanup()

    def tool_args(self, out, *extra, main=None, main_component="main-c"):
        return ["--base-url", BASE + "/", "--output", out,
                "--main-runtime", main or self.main, "--main-component", main_component,
                "--legacy-runtime", self.legacy, "--legacy-component", "legacy-c",
                "--launcher-jar", self.jar, "--launcher-file", self.note + "=conf/note.txt",
                "--main-class", "app.Main", *extra]

    def run_tool(self, out, *extra, input="", **kwargs):
        """Runs the tool with `input` as its standard input (not a terminal)."""
        return subprocess.run([sys.executable, TOOL, *self.tool_args(out, *extra, **kwargs)],
                              input=input, capture_output=True, text=True)

    def build(self, *extra):
        out = os.path.join(self.dir, "out")
        result = self.run_tool(out, *extra)
        self.assertEqual(result.returncode, 0, result.stderr)
        return out

    def served(self, out, url):
        """The bytes that a server of `out` at BASE answers for `url`."""
        self.assertTrue(url.startswith(BASE + "/"), url)
        with open(os.path.join(out, url[len(BASE) + 1:]), "rb") as f:
            return f.read()

    def document(self, out, url):
        return json.loads(self.served(out, url))

    def runtime_files(self, out):
        index = self.document(out, BASE + "/java-runtimes.json")
        return self.document(out, index["linux"]["main-c"][0]["manifest"]["url"])["files"]

    def change_inputs(self):
        """A new release: one runtime file changed, one added, one removed,
        and a new launcher jar."""
        write(os.path.join(self.main, "lib", "data.txt"), b"data, second release")
        write(os.path.join(self.main, "lib", "new.txt"), b"new")
        os.unlink(os.path.join(self.main, "lib", "alias"))
        write(self.jar, b"jar bytes, second release")

    def build_fresh(self):
        fresh = os.path.join(self.dir, "fresh")
        result = self.run_tool(fresh, "--clean")
        self.assertEqual(result.returncode, 0, result.stderr)
        return fresh
