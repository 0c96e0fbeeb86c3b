#!/usr/bin/env python3
"""Tests of tools/make-distribution: builds tiny fake runtimes and a fake
launcher jar in a temporary folder, runs the tool, and checks the documents
it writes against the files it was given."""

import hashlib
import json
import os
import subprocess
import sys
import tempfile
import unittest

TOOL = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "tools",
                    "make-distribution")
BASE = "https://127.0.0.1:8443/dist"


def write(path, data, mode=0o644):
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
    os.chmod(path, mode)


def sha1(data):
    return hashlib.sha1(data).hexdigest()


class MakeDistributionTest(unittest.TestCase):
    def setUp(self):
        self.tmp = tempfile.TemporaryDirectory()
        self.dir = self.tmp.name
        self.main = os.path.join(self.dir, "main")
        write(os.path.join(self.main, "bin", "java"), b"#!/bin/sh\n", 0o755)
        write(os.path.join(self.main, "lib", "data.txt"), b"data")
        os.symlink("data.txt", os.path.join(self.main, "lib", "alias"))
        os.symlink("lib", os.path.join(self.main, "lib-dir"))
        os.makedirs(os.path.join(self.main, "empty"))
        self.legacy = os.path.join(self.dir, "legacy")
        write(os.path.join(self.legacy, "bin", "java"), b"#!/bin/sh\nexit 0\n", 0o755)
        self.jar = os.path.join(self.dir, "app.jar")
        write(self.jar, b"jar bytes")
        self.note = os.path.join(self.dir, "note.txt")
        write(self.note, b"note")

    def tearDown(self):
        self.tmp.cleanup()

    def run_tool(self, out, *extra, main=None, main_component="main-c"):
        args = [sys.executable, TOOL, "--base-url", BASE + "/", "--output", out,
                "--main-runtime", main or self.main, "--main-component", main_component,
                "--legacy-runtime", self.legacy, "--legacy-component", "legacy-c",
                "--launcher-jar", self.jar, "--launcher-file", self.note + "=conf/note.txt",
                "--main-class", "app.Main", *extra]
        return subprocess.run(args, capture_output=True, text=True)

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
        for rel in ("latest.json", "java-runtimes.json", "runtimes/main-c.json",
                    "runtimes/legacy-c.json"):
            with open(os.path.join(first, rel), "rb") as a, open(os.path.join(again, rel),
                                                                    "rb") as b:
                self.assertEqual(a.read(), b.read(), rel)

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
        for name, kwargs, text in cases:
            with self.subTest(name):
                result = self.run_tool(out, "--clean", **kwargs)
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


if __name__ == "__main__":
    unittest.main()
