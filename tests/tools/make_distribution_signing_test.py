#!/usr/bin/env python3
"""Tests of tools/make-distribution --sign and --resign: signatures that
minisign accepts over the documents written for tiny fake runtimes, kept while
they hold and made again when they do not."""

import base64
import contextlib
import hashlib
import io
import os
import subprocess
import sys
import tempfile
import time
import unittest
from unittest import mock

sys.path.insert(0, os.path.dirname(__file__))
from make_distribution_fixture import (  # noqa: E402
    DistributionFixture, broken_references, load_tool, tree, write)

SIGNED = ("latest.json", "java-runtimes.json")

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
