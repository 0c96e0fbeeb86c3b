#!/usr/bin/env python3
"""Tests of tools/make-distribution: builds tiny fake runtimes and a fake
launcher jar in a temporary folder, runs the tool, and checks the documents
it writes against the files it was given."""

import base64
import contextlib
import hashlib
import io
import json
import lzma
import os
import random
import subprocess
import sys
import tempfile
import time
import types
import unittest
from unittest import mock

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                    "make-distribution")
BASE = "https://127.0.0.1:8443/dist"
SIGNED = ("latest.json", "java-runtimes.json")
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


KEYS = tempfile.TemporaryDirectory()


def make_key(name, password=None):
    """A new minisign key pair in KEYS: (secret key path, public key path).
    With a password, the secret key is encrypted as minisign -G does it, but
    with the least key derivation work (minisign -G's own takes 1 GiB and
    seconds each time the key is opened); minisign reads the work from the
    file."""
    sec, pub = (os.path.join(KEYS.name, name + suffix) for suffix in (".key", ".pub"))
    subprocess.run(["minisign", "-G", "-W", "-p", pub, "-s", sec], check=True,
                   capture_output=True)
    if password is not None:
        with open(sec, "rb") as f:
            comment, encoded = f.read().splitlines()[:2]
        key = bytearray(base64.b64decode(encoded))
        # Algorithms (2 bytes each: "Ed", key derivation, "B2"), salt (32),
        # scrypt's work limits (8 and 8, little-endian: 32768 operations and
        # 16 MiB give N = 2^10, r = 8, p = 1), then the 104 encrypted bytes:
        # key number (8), secret key (64) and their BLAKE2b-256 checksum (32),
        # which minisign -G -W leaves zero.
        salt = os.urandom(32)
        key[126:158] = hashlib.blake2b(bytes(key[:2] + key[54:126]), digest_size=32).digest()
        stream = hashlib.scrypt(password.encode(), salt=salt, n=1 << 10, r=8, p=1, dklen=104)
        key[2:4], key[6:38] = b"Sc", salt
        key[38:54] = (32768).to_bytes(8, "little") + (16 << 20).to_bytes(8, "little")
        key[54:158] = bytes(a ^ b for a, b in zip(key[54:158], stream))
        with open(sec, "wb") as f:
            f.write(comment + b"\n" + base64.b64encode(bytes(key)) + b"\n")
    return sec, pub


def minisign_verify(pub, document, signature):
    """The trusted comment's fields when minisign -V accepts the signature
    file over the document, else None."""
    result = subprocess.run(["minisign", "-V", "-p", pub, "-m", document, "-x", signature, "-Q"],
                            capture_output=True, text=True)
    if result.returncode != 0:
        return None
    return dict(pair.partition(":")[::2] for pair in result.stdout.strip().split("\t"))


def set_age(path, days):
    when = time.time() - days * 86400
    os.utime(path, (when, when))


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


class MakeDistributionTest(DistributionFixture):
    def test_launcher_manifest_lists_directories_classpath_and_files(self):
        out = self.build()
        manifest = self.document(out, BASE + "/latest.json")
        self.assertEqual(list(manifest), ["version", "files", "main_class", "args", "jre"])
        self.assertEqual(manifest["main_class"], "app.Main")
        self.assertEqual(manifest["args"], ["--os", "${osArch}", "--root", "${rootPath}",
                                            "--bootstrap-version", "${bsVersion}",
                                            "--portable", "${isPortable}"])
        files = manifest["files"]
        self.assertEqual([(f["type"], f["path"]) for f in files],
                         [("directory", "conf"), ("directory", "libs"),
                          ("classpath", "libs/app.jar"), ("file", "conf/note.txt")])
        for entry, content in ((files[2], b"jar bytes"), (files[3], b"note")):
            self.assertEqual(entry["hash"], hashlib.sha256(content).hexdigest())
            self.assertEqual(entry["size"], len(content))
            self.assertEqual(self.served(out, entry["url"]), content)
        self.assertEqual(manifest["jre"], {"manifest": BASE + "/java-runtimes.json",
                                           "component": "main-c",
                                           "componentLegacy": "legacy-c"})

    def test_index_names_each_runtime_manifest_with_its_digest(self):
        out = self.build()
        index = self.document(out, BASE + "/java-runtimes.json")
        self.assertEqual(list(index), ["linux"])
        self.assertEqual(sorted(index["linux"]), ["legacy-c", "main-c"])
        for versions in index["linux"].values():
            self.assertEqual(len(versions), 1)
            version = versions[0]
            self.assertEqual(sorted(version), ["availability", "manifest", "version"])
            self.assertEqual(sorted(version["availability"]), ["group", "progress"])
            self.assertEqual(sorted(version["version"]), ["name", "released"])
            raw = self.served(out, version["manifest"]["url"])
            self.assertEqual(version["manifest"]["sha1"], sha1(raw))
            self.assertEqual(version["manifest"]["size"], len(raw))

    def test_runtime_manifest_has_files_directories_and_links(self):
        out = self.build()
        index = self.document(out, BASE + "/java-runtimes.json")
        files = self.document(out, index["linux"]["main-c"][0]["manifest"]["url"])["files"]
        self.assertEqual(list(files), sorted(files))
        self.assertEqual(files["bin"], {"type": "directory"})
        self.assertEqual(files["empty"], {"type": "directory"})
        self.assertEqual(files["lib/alias"], {"type": "link", "target": "data.txt"})
        self.assertEqual(files["lib-dir"], {"type": "link", "target": "lib"})
        self.assertNotIn("lib-dir/data.txt", files)  # a linked directory is not walked
        for path, content, executable in (("bin/java", b"#!/bin/sh\n", True),
                                          ("lib/data.txt", b"data", False)):
            entry = files[path]
            self.assertEqual(entry["type"], "file")
            self.assertIs(entry["executable"], executable)
            raw = entry["downloads"]["raw"]
            self.assertEqual(raw["sha1"], sha1(content))
            self.assertEqual(raw["size"], len(content))
            self.assertEqual(self.served(out, raw["url"]), content)

        legacy = self.document(out, index["linux"]["legacy-c"][0]["manifest"]["url"])
        self.assertEqual(sorted(legacy["files"]), ["bin", "bin/java"])

    def test_lzma_variants_of_large_files_that_shrink_enough(self):
        out = self.build()
        files = self.runtime_files(out)
        for rel, (content, due) in LZMA_CASES.items():
            with self.subTest(rel):
                downloads = files[rel]["downloads"]
                self.assertEqual(downloads["raw"]["sha1"], sha1(content))
                if not due:
                    self.assertEqual(list(downloads), ["raw"])
                    continue
                self.assertEqual(list(downloads), ["lzma", "raw"])
                variant = downloads["lzma"]
                packed = self.served(out, variant["url"])
                self.assertEqual(variant["sha1"], sha1(packed))
                self.assertEqual(variant["size"], len(packed))
                self.assertLessEqual(len(packed), 0.9 * len(content))
                self.assertEqual(lzma.decompress(packed, format=lzma.FORMAT_ALONE), content)
        self.assertEqual(files["lib/data.txt"]["downloads"]["raw"]["sha1"], sha1(b"data"))
        self.assertEqual(list(files["lib/data.txt"]["downloads"]), ["raw"])

    def test_no_lzma_writes_no_variants(self):
        out = self.build("--no-lzma")
        for entry in self.runtime_files(out).values():
            self.assertNotIn("lzma", entry.get("downloads", {}))
        # The objects are the files given, nothing else.
        given = [self.jar, self.note, os.path.join(self.legacy, "bin", "java")] + [
            os.path.join(folder, name) for folder, _, names in os.walk(self.main)
            for name in names if not os.path.islink(os.path.join(folder, name))]
        self.assertEqual(sorted(tree(os.path.join(out, "objects")).values()),
                         sorted({open(path, "rb").read() for path in given}))

    def test_earlier_variants_are_reused_only_when_they_decode_to_the_file(self):
        out = self.build()
        fresh = self.build_fresh()
        self.assertEqual(tree(out), tree(fresh))
        # Each earlier variant is damaged in another way: bytes that do not
        # match their name, and a valid variant of other bytes under its name.
        variants = [entry["downloads"]["lzma"]["url"] for entry in self.runtime_files(out).values()
                    if "lzma" in entry.get("downloads", {})]
        self.assertEqual(len(variants), 2)
        big, small = (os.path.join(out, url[len(BASE) + 1:]) for url in variants)
        with open(big, "r+b") as f:
            f.write(b"\0")
        other = lzma.compress(b"other bytes" * 10000, format=lzma.FORMAT_ALONE)
        write(os.path.join(os.path.dirname(small), sha1(other)), other)
        os.replace(os.path.join(os.path.dirname(small), sha1(other)), small)
        result = self.run_tool(out, "--clean")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(tree(out), tree(fresh))

    def test_absolute_link_inside_the_runtime_becomes_relative(self):
        os.symlink(os.path.join(self.main, "lib", "data.txt"),
                   os.path.join(self.main, "bin", "data"))
        out = self.build()
        index = self.document(out, BASE + "/java-runtimes.json")
        files = self.document(out, index["linux"]["main-c"][0]["manifest"]["url"])["files"]
        self.assertEqual(files["bin/data"], {"type": "link", "target": "../lib/data.txt"})

    def test_given_arguments_replace_the_default(self):
        out = self.build("--arg=--dir", "--arg=${rootPath}")
        manifest = self.document(out, BASE + "/latest.json")
        self.assertEqual(manifest["args"], ["--dir", "${rootPath}"])

    def test_same_inputs_give_the_same_bytes(self):
        first = self.build()
        again = os.path.join(self.dir, "again")
        self.assertEqual(self.run_tool(again).returncode, 0)
        self.assertEqual(tree(first), tree(again))
        self.assertEqual(broken_references(first), [])

    def test_refusals(self):
        outside = os.path.join(self.dir, "elsewhere.txt")
        write(outside, b"x")
        linked_java = os.path.join(self.dir, "linked-java")
        write(os.path.join(linked_java, "real-java"), b"", 0o755)
        os.makedirs(os.path.join(linked_java, "bin"))
        os.symlink("../real-java", os.path.join(linked_java, "bin", "java"))
        leaking = os.path.join(self.dir, "leaking")
        write(os.path.join(leaking, "bin", "java"), b"", 0o755)
        os.symlink(outside, os.path.join(leaking, "lib"))
        no_java = os.path.join(self.dir, "no-java")
        os.makedirs(os.path.join(no_java, "bin"))
        cases = [
            ("link leaving the runtime", dict(main=leaking), "leads outside the runtime"),
            ("bin/java is a link", dict(main=linked_java), "bin/java must be"),
            ("no bin/java", dict(main=no_java), "bin/java must be"),
            ("component with a slash", dict(main_component="a/b"), "single path element"),
            ("component ..", dict(main_component=".."), "single path element"),
        ]
        out = self.build()
        with open(os.path.join(out, "latest.json"), "rb") as f:
            earlier = f.read()
        for (name, kwargs, text), mode in ((case, mode) for case in cases
                                           for mode in ("--clean", "--update")):
            with self.subTest(name, mode=mode):
                result = self.run_tool(out, mode, **kwargs)
                self.assertEqual(result.returncode, 1)
                self.assertIn(text, result.stderr)
                # The earlier distribution stays whole, and no staging folder is left.
                with open(os.path.join(out, "latest.json"), "rb") as f:
                    self.assertEqual(f.read(), earlier)
                self.assertEqual(sorted(n for n in os.listdir(self.dir) if n.startswith("out")),
                                 ["out"])

    def test_foreign_output_folder_is_left_alone(self):
        out = os.path.join(self.dir, "foreign")
        write(os.path.join(out, "keep.txt"), b"mine")
        result = self.run_tool(out, "--clean")
        self.assertEqual(result.returncode, 1)
        self.assertIn("not a distribution folder", result.stderr)
        self.assertEqual(os.listdir(out), ["keep.txt"])

    def test_clean_replaces_an_earlier_distribution(self):
        out = self.build()
        self.assertEqual(self.run_tool(out).returncode, 1)
        write(os.path.join(out, "objects", "stale"), b"old")
        result = self.run_tool(out, "--clean")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertFalse(os.path.exists(os.path.join(out, "objects", "stale")))


    def test_update_of_a_served_folder_keeps_every_document_whole(self):
        out = self.build()
        first = tree(out)
        self.change_inputs()
        fresh = os.path.join(self.dir, "fresh")
        self.assertEqual(self.run_tool(fresh).returncode, 0)

        # Look at the folder as a player would after every rename the run
        # makes, that is at every state a server can show.
        tool = load_tool()
        real_replace = os.replace
        renamed, states = [], []

        def replace_and_look(src, dst, *args, **kwargs):
            real_replace(src, dst, *args, **kwargs)
            renamed.append(os.path.relpath(dst, out))
            states.append(broken_references(out))

        with mock.patch.object(os, "replace", replace_and_look), \
                contextlib.redirect_stdout(io.StringIO()):
            self.assertEqual(tool.main(self.tool_args(out, "--update")), 0)

        for rel, problems in zip(renamed, states):
            self.assertEqual(problems, [], f"after {rel} was renamed into place")
        # New objects first, then the new runtime manifest, the index, and
        # latest.json last; unchanged files are not written again.
        kinds = [rel.split("/")[0] for rel in renamed]
        self.assertEqual(kinds, ["objects"] * 3 + ["runtimes", "java-runtimes.json",
                                                   "latest.json"])
        # The folder now serves what a fresh run gives, and keeps every file
        # of the earlier distribution for those who still hold its documents.
        now = tree(out)
        self.assertEqual({rel: data for rel, data in now.items() if rel in tree(fresh)},
                         tree(fresh))
        for rel, data in first.items():
            if rel not in ("latest.json", "java-runtimes.json"):
                self.assertEqual(now.get(rel), data, rel)

    def test_clean_up_removes_only_files_unlisted_for_the_given_days(self):
        out = self.build()
        for rel in tree(out):
            set_age(os.path.join(out, rel), 30)
        self.change_inputs()
        self.assertEqual(self.run_tool(out, "--update").returncode, 0)
        unlisted = sorted(set(tree(out)) - set(tree(self.build_fresh())))

        def clean_up(days):
            result = subprocess.run([sys.executable, TOOL, "--output", out,
                                     "--remove-unlisted-older-than", str(days)],
                                    capture_output=True, text=True)
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertEqual(broken_references(out), [])
            return result.stdout

        # The old main runtime manifest, the old data.txt and the old jar.
        old_manifest = next(rel for rel in unlisted if rel.startswith("runtimes/main-c/"))
        old_data = "objects/{0}/{1}".format(sha1(b"data")[:2], sha1(b"data"))
        old_jar_digest = hashlib.sha256(b"jar bytes").hexdigest()
        old_jar = f"objects/{old_jar_digest[:2]}/{old_jar_digest}"
        self.assertEqual(sorted(unlisted), sorted([old_manifest, old_data, old_jar]))
        # Their time counts from the update that unlisted them, not from
        # when they were written; listed files as old as 30 days stay.
        self.assertIn("removed 0 unlisted files", clean_up(7))
        # A runtime manifest that stays keeps the files that it names.
        set_age(os.path.join(out, old_data), 10)
        self.assertIn("removed 0 unlisted files", clean_up(7))
        set_age(os.path.join(out, old_manifest), 10)
        set_age(os.path.join(out, old_jar), 3)
        self.assertIn("removed 2 unlisted files", clean_up(7))
        self.assertEqual(sorted(set(tree(out)) - set(tree(self.build_fresh()))), [old_jar])
        self.assertIn("removed 1 unlisted files", clean_up(0))
        self.assertEqual(tree(out), tree(self.build_fresh()))

    def test_unlisted_lzma_variants_stay_until_the_clean_up(self):
        out = self.build()
        old = {rel for rel in tree(out) if rel.startswith("objects/")}
        write(os.path.join(self.main, "lib", "text-big"), TEXT[1000:101 * 1024])
        self.assertEqual(self.run_tool(out, "--update").returncode, 0)
        self.assertEqual(broken_references(out), [])
        fresh = tree(self.build_fresh())
        unlisted = sorted(set(tree(out)) - set(fresh))
        # The old runtime manifest, and both downloads of the old file.
        self.assertEqual(len(unlisted), 3)
        self.assertEqual(len(old & set(unlisted)), 2)
        for rel in unlisted:
            set_age(os.path.join(out, rel), 30)
        result = subprocess.run([sys.executable, TOOL, "--output", out,
                                 "--remove-unlisted-older-than", "7"],
                                capture_output=True, text=True)
        self.assertIn("removed 3 unlisted files", result.stdout, result.stderr)
        self.assertEqual(tree(out), fresh)

    def test_clean_up_refuses_folders_it_cannot_read(self):
        foreign = os.path.join(self.dir, "foreign")
        write(os.path.join(foreign, "objects", "ab", "old"), b"x")
        no_index = self.build()
        os.unlink(os.path.join(no_index, "java-runtimes.json"))
        for name, out, text in (("not a distribution folder", foreign, "not a distribution"),
                                ("a document is missing", no_index, "java-runtimes.json")):
            with self.subTest(name):
                before = tree(out)
                result = subprocess.run([sys.executable, TOOL, "--output", out,
                                         "--remove-unlisted-older-than", "0"],
                                        capture_output=True, text=True)
                self.assertEqual(result.returncode, 1)
                self.assertIn(text, result.stderr)
                self.assertEqual(tree(out), before)

    def test_help_describes_every_option(self):
        result = subprocess.run([sys.executable, TOOL, "--help"], capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        for option in ("--sign", "--resign", "--update", "--no-lzma"):
            self.assertIn(option, result.stdout)


class SigningTest(DistributionFixture):
    """--sign and --resign, on the same tiny inputs."""

    @classmethod
    def setUpClass(cls):
        cls.sec, cls.pub = make_key("distributor")

    def signatures(self, out):
        """{document: signature bytes} of the two signed documents."""
        found = {}
        for name in SIGNED:
            with open(os.path.join(out, name + ".minisig"), "rb") as f:
                found[name] = f.read()
        return found

    def assert_signed(self, out, pub=None):
        """Each signed document verifies with minisign -V against pub (the
        test's key by default), its trusted comment naming it; returns the
        timestamps."""
        times = {}
        for name in SIGNED:
            path = os.path.join(out, name)
            fields = minisign_verify(pub or self.pub, path, path + ".minisig")
            self.assertIsNotNone(fields, f"{name}.minisig does not verify")
            self.assertEqual(fields["file"], name)
            times[name] = int(fields["timestamp"])
        return times

    def test_sign_writes_signatures_that_minisign_accepts(self):
        out = self.build("--sign", self.sec)
        times = self.assert_signed(out)
        for when in times.values():
            self.assertLessEqual(abs(when - time.time()), 600)
        # A signature holds for its own document only.
        self.assertIsNone(minisign_verify(self.pub, os.path.join(out, "latest.json"),
                                          os.path.join(out, "java-runtimes.json.minisig")))
        self.assertEqual(broken_references(out), [])

    def test_a_signature_stays_while_it_holds_for_the_document(self):
        out = self.build("--sign", self.sec)
        first = self.signatures(out)
        for mode in ("--update", "--clean"):
            with self.subTest("same inputs", mode=mode):
                result = self.run_tool(out, mode, "--sign", self.sec)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assertEqual(self.signatures(out), first)
                self.assertIn("0 signatures made, 2 kept", result.stdout)
        # A signature of the same bytes from long ago stays, until --resign.
        latest = os.path.join(out, "latest.json")
        subprocess.run(["minisign", "-S", "-s", self.sec, "-m", latest,
                        "-t", "timestamp:1\tfile:latest.json"], check=True, capture_output=True)
        old = self.signatures(out)["latest.json"]
        self.assertEqual(self.run_tool(out, "--update", "--sign", self.sec).returncode, 0)
        self.assertEqual(self.signatures(out)["latest.json"], old)
        result = self.run_tool(out, "--update", "--sign", self.sec, "--resign")
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertNotEqual(self.signatures(out)["latest.json"], old)
        self.assertGreater(self.assert_signed(out)["latest.json"], 1)

    def test_a_signature_that_no_longer_holds_is_made_again(self):
        other_sec, _ = make_key("other")
        out = self.build("--sign", self.sec)
        first = self.signatures(out)
        cases = [
            # A new launcher jar changes latest.json only.
            ("document changed", lambda: write(self.jar, b"jar bytes, second release"),
             {"latest.json"}),
            # Another key's signature (a rotation), and the index's signature
            # beside latest.json (a run cut off between two renames).
            ("signed by another key", lambda: subprocess.run(
                ["minisign", "-S", "-s", other_sec, "-m", os.path.join(out, "java-runtimes.json")],
                check=True, capture_output=True), {"java-runtimes.json"}),
            ("another document's signature", lambda: write(
                os.path.join(out, "latest.json.minisig"), first["java-runtimes.json"]),
             {"latest.json"}),
        ]
        for name, change, renewed in cases:
            with self.subTest(name):
                change()
                # Compared with what the run finds: a new signature of the same
                # bytes in the same second has the same bytes as the old one.
                found = self.signatures(out)
                result = self.run_tool(out, "--update", "--sign", self.sec)
                self.assertEqual(result.returncode, 0, result.stderr)
                self.assert_signed(out)
                after = self.signatures(out)
                self.assertEqual({doc for doc in SIGNED if after[doc] != found[doc]}, renewed)

    def test_update_publishes_each_signature_right_after_its_document(self):
        out = self.build("--sign", self.sec)
        self.change_inputs()
        tool = load_tool()
        real_replace = os.replace
        renamed = []

        def replace_and_note(src, dst, *args, **kwargs):
            real_replace(src, dst, *args, **kwargs)
            renamed.append(os.path.relpath(dst, out))

        with mock.patch.object(os, "replace", replace_and_note), \
                contextlib.redirect_stdout(io.StringIO()):
            self.assertEqual(tool.main(self.tool_args(out, "--update", "--sign", self.sec)), 0)
        self.assertEqual(renamed[-4:], ["java-runtimes.json", "java-runtimes.json.minisig",
                                        "latest.json", "latest.json.minisig"])
        self.assert_signed(out)
        self.assertEqual(broken_references(out), [])

    def test_secret_key_with_a_password(self):
        sec, pub = make_key("guarded", password="correct horse")
        out = os.path.join(self.dir, "out")
        cases = [
            # Standard input is not a terminal: its first line is the password,
            # and an empty one ends the run at once instead of waiting.
            ("no password given", "", 1, "give it as the first line of standard input"),
            ("wrong password", "wrong\n", 1, "Wrong password"),
            ("password on standard input", "correct horse\n", 0, "signed by key"),
        ]
        for name, stdin, status, text in cases:
            with self.subTest(name):
                result = self.run_tool(out, "--clean", "--sign", sec, input=stdin)
                self.assertEqual(result.returncode, status, result.stderr)
                self.assertIn(text, result.stdout + result.stderr)
                self.assertNotIn("correct horse", result.stdout + result.stderr)
                self.assertEqual(os.path.exists(out), status == 0)
        self.assert_signed(out, pub)

    def test_signing_refusals_leave_the_folder_as_it_was(self):
        out = self.build("--sign", self.sec)
        before = tree(out)
        cases = [
            ("a signed folder, no --sign, update", ("--update",), "its documents are signed"),
            ("a signed folder, no --sign, clean", ("--clean",), "its documents are signed"),
            ("--resign alone", ("--update", "--resign"), "--resign needs --sign"),
            ("not a secret key", ("--update", "--sign", self.pub), "not a minisign secret key"),
            ("no such key", ("--update", "--sign", self.pub + ".missing"), "cannot read"),
        ]
        for name, extra, text in cases:
            with self.subTest(name):
                result = self.run_tool(out, *extra)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(text, result.stderr)
                self.assertEqual(tree(out), before)


if __name__ == "__main__":
    unittest.main()
