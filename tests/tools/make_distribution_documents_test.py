#!/usr/bin/env python3
"""Tests of tools/make-distribution: the documents and files it writes for
tiny fake runtimes and a fake launcher jar, its refusals, and how it updates
and cleans up a served folder."""

import contextlib
import hashlib
import io
import lzma
import os
import subprocess
import sys
import time
import unittest
from unittest import mock

sys.path.insert(0, os.path.dirname(__file__))
from make_distribution_fixture import (  # noqa: E402
    BASE, LZMA_CASES, TEXT, TOOL, DistributionFixture, broken_references, load_tool, sha1, tree,
    write)


def set_age(path, days):
    when = time.time() - days * 86400
    os.utime(path, (when, when))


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



if __name__ == "__main__":
    unittest.main()
