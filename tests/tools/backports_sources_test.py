#!/usr/bin/env python3
"""Tests of backports_sources in scripts/setup: the bookworm-backports source
that it forms from sample apt source files, in both forms. The script is
sourced, so only its functions are defined and the machine is not changed."""

import os
import subprocess
import tempfile
import textwrap
import unittest

SETUP = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts", "setup")
KEYRING = "/usr/share/keyrings/debian-archive-keyring.gpg"


def stanza(uris, arch=None, signed=KEYRING):
    lines = ["Types: deb", "URIs: " + uris, "Suites: bookworm-backports", "Components: main"]
    if arch:
        lines.append("Architectures: " + arch)
    if signed:
        lines.append("Signed-By: " + signed)
    return "\n".join(lines) + "\n"


class BackportsSourcesTest(unittest.TestCase):
    def formed(self, files):
        """Writes {name: text} into a temporary folder and returns what
        backports_sources prints for those files, in the given order."""
        with tempfile.TemporaryDirectory() as tmp:
            paths = []
            for name, text in files.items():
                path = os.path.join(tmp, name)
                with open(path, "w", encoding="utf-8") as f:
                    f.write(textwrap.dedent(text))
                paths.append(path)
            result = subprocess.run(
                ["bash", "-c", 'source "$0"; backports_sources "$@"', SETUP, *paths],
                capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stderr, "")
        return result.stdout

    def test_sources_give_the_mirror_keyring_and_architectures(self):
        cases = [
            ("one-line, options and comments", {"sources.list": f"""\
                # deb http://old.example/debian bookworm main
                deb [arch=amd64 signed-by={KEYRING}] http://mirror.example/debian bookworm main contrib # local
                deb-src http://src.example/debian bookworm main
                deb http://security.example/debian-security bookworm-security main
                """}, stanza("http://mirror.example/debian", arch="amd64")),
            ("one-line, spaced options, two architectures, no keyring", {"a.list": """\
                deb [ arch=amd64,i386 ] http://proxy.local:3142/debian/ bookworm main
                """}, stanza("http://proxy.local:3142/debian/", arch="amd64 i386", signed=None)),
            ("deb822, several URIs and suites", {"debian.sources": f"""\
                Types: deb deb-src
                # the local mirror first
                URIs: http://mirror.example/debian https://deb.example/debian
                Suites: bookworm bookworm-updates
                Components: main non-free-firmware
                Signed-By: {KEYRING}

                Types: deb
                URIs: http://security.example/debian-security
                Suites: bookworm-security
                Components: main
                Signed-By: {KEYRING}
                """}, stanza("http://mirror.example/debian https://deb.example/debian")),
            ("deb822 field names in any case; disabled and foreign stanzas left out",
             {"x.sources": """\
                types: deb
                uris: http://off.example/debian
                suites: bookworm
                components: main
                enabled: no

                Types: deb
                URIs: https://vendor.example/apt
                Suites: nodistro
                Components: main

                TYPES: deb
                URIS: http://on.example/debian
                SUITES: bookworm
                COMPONENTS: main
                ARCHITECTURES: amd64
                SIGNED-BY: /etc/apt/keyrings/local.gpg
                """}, stanza("http://on.example/debian", arch="amd64",
                             signed="/etc/apt/keyrings/local.gpg")),
            ("both forms, one keyring: one stanza, each address once", {
                "sources.list": f"deb [signed-by={KEYRING}] http://a.example/debian bookworm main\n",
                "debian.sources": f"""\
                    Types: deb
                    URIs: http://b.example/debian http://a.example/debian
                    Suites: bookworm
                    Components: main
                    Signed-By: {KEYRING}
                    """}, stanza("http://a.example/debian http://b.example/debian")),
            ("two keyrings: a stanza each", {
                "one.list": "deb [signed-by=/k/one.gpg] http://one.example/debian bookworm main\n",
                "two.list": "deb [signed-by=/k/two.gpg] http://two.example/debian bookworm main\n",
            }, stanza("http://one.example/debian", signed="/k/one.gpg") + "\n"
               + stanza("http://two.example/debian", signed="/k/two.gpg")),
            ("an embedded key is kept as written", {"debian.sources": """\
                Types: deb
                URIs: http://mirror.example/debian
                Suites: bookworm
                Components: main
                Signed-By:
                 -----BEGIN PGP PUBLIC KEY BLOCK-----
                 .
                 mDMEZ
                 -----END PGP PUBLIC KEY BLOCK-----
                """}, stanza("http://mirror.example/debian", signed="\n -----BEGIN PGP PUBLIC KEY"
                             " BLOCK-----\n .\n mDMEZ\n -----END PGP PUBLIC KEY BLOCK-----")),
            ("no bookworm main source: nothing", {
                "sources.list": "deb http://mirror.example/debian bookworm contrib\n"
                                "deb http://mirror.example/debian trixie main\n"
                                "deb-src http://mirror.example/debian bookworm main\n",
                "empty.sources": ""}, ""),
        ]
        for name, files, expected in cases:
            with self.subTest(name):
                self.assertEqual(self.formed(files), expected)


if __name__ == "__main__":
    unittest.main()
