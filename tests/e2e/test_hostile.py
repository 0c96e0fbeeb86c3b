"""Hostile documents and answers against the real program: paths and
components that try to leave their trees, links planted in the trees,
redirects to other schemes, untrusted and downgrading TLS, huge and deeply
nested documents, and texts full of control characters and markup.

Each test says what it injects and what must be kept."""

import os
import tempfile
import time
import unittest
import uuid

from e2e_case import (BINARY, CLOSED_PROXY, FAIL_DOWNLOAD, FAILED_INIT, RECORDS, Case,
                      destination, part_files, snapshot, wait_until)
import distributor
import screen

EVIL = b"written from a hostile entry\n"


def file_entry(path, data, url):
    return {"type": "file", "path": path, "hash": distributor.sha256(data), "url": url,
            "size": len(data)}


def runtime_entry(data, url):
    return {"type": "file", "executable": False,
            "downloads": {"raw": {"sha1": distributor.sha1(data), "size": len(data), "url": url}}}


class EntryPaths(Case):
    def setUp(self):
        super().setUp()
        self.good_start()
        self.stray = self.path("launcher/libs/stray.jar")
        with open(self.stray, "w") as f:
            f.write("stray")
        self.server.log.clear()

    def serve_evil(self):
        self.dist.build()
        self.dist.routes["/evil"] = EVIL

    def assert_refused(self, entry_path):
        """The start fails naming `entry_path`, writes nothing anywhere (the
        stray file stays: no prune ran) and downloads nothing."""
        before = snapshot(self.tmp, skip=())
        start = self.start()
        text = self.failed_init_screen(start)
        self.assertEqual(text, f'entry path "{entry_path}" leads outside the install root')
        after = snapshot(self.tmp, skip=())
        for rel in set(before) | set(after):
            if os.path.basename(rel) in RECORDS or rel.startswith("data/.cache/"):
                continue
            self.assertEqual(after.get(rel), before.get(rel), rel)
        self.assertTrue(os.path.exists(self.stray))
        self.assertEqual(self.server.downloads(), [])

    def test_launcher_entry_leaving_the_tree_is_refused(self):
        """Injects: launcher entries "../x", "a/../../x" (both the launcher
        directory's x) and a directory entry ".."."""
        for path, kind in (("../x", "file"), ("a/../../x", "file"), ("..", "directory")):
            with self.subTest(path=path):
                entry = file_entry(path, EVIL, f"{distributor.HOST}/evil")
                entry["type"] = kind
                self.dist.extra_launcher_entries = [entry]
                self.serve_evil()
                self.assert_refused(path)
                self.assertFalse(os.path.exists(self.path("x")))

    def test_runtime_entry_leaving_the_tree_is_refused(self):
        """Injects: runtime manifest entries "../x" (a file beside the
        runtime's root) and ".." (a directory)."""
        for path, entry in (("../x", runtime_entry(EVIL, f"{distributor.HOST}/evil")),
                            ("..", {"type": "directory"})):
            with self.subTest(path=path):
                self.dist.extra_runtime_entries = {"java-main": {path: entry}}
                self.serve_evil()
                self.assert_refused(path)
                self.assertFalse(os.path.exists(self.path("runtime/java-main/x")))

    def test_absolute_entry_path_lands_under_the_tree(self):
        """Injects: a launcher entry "/etc/<unique name>". Kept: nothing is
        written to /etc; the file lands under the launcher tree."""
        name = f"tb-e2e-{uuid.uuid4().hex}"
        self.dist.extra_launcher_entries = [file_entry(f"/etc/{name}", EVIL,
                                                       f"{distributor.HOST}/evil")]
        self.serve_evil()
        code, out, err = self.start().wait()
        self.assertEqual((code, out), (0, f"File / dir {self.stray} should not exist. Removing it.\n"),
                         err)
        self.assertFalse(os.path.lexists(f"/etc/{name}"))
        self.assertEqual(self.read("launcher", "etc", name, mode="rb"), EVIL)


class Components(Case):
    def refused(self, main, legacy, component, caches):
        """Injects: runtime component names `main` and `legacy` (the index
        lists both). The start fails naming `component`; nothing is made
        under runtime/ and only the cache files `caches` exist."""
        self.dist = distributor.Distribution(main=main, legacy=legacy)
        self.server.dist = self.dist
        text = self.failed_init_screen(self.start())
        self.assertEqual(text, f'java component "{component}" is not a single path element')
        self.assertEqual(sorted(os.listdir(self.path(".cache"))), sorted(caches))
        self.assertFalse(os.path.exists(self.path("runtime")))
        self.assertFalse(os.path.exists(self.path("x")))
        self.assertEqual(self.server.downloads(), [])

    def test_component_climbing_out_is_refused(self):
        self.refused("../x", "java-legacy", "../x", ["launcher_manifest.json",
                                                     "main_java_manifest.json"])

    def test_component_with_a_separator_is_refused(self):
        self.refused("java-main", "a/b", "a/b", ["launcher_manifest.json", "main_java_manifest.json",
                                                 "java_linux_java-main.json"])


class Links(Case):
    def setUp(self):
        super().setUp()
        self.good_start()
        self.outside = os.path.join(self.tmp, "outside")
        os.makedirs(os.path.join(self.outside, "sub"))
        for rel in ("precious.txt", "sub/deep.txt"):
            with open(os.path.join(self.outside, rel), "w") as f:
                f.write("keep me " + rel)
        self.outside_before = snapshot(self.outside)

    def test_link_at_a_download_destination_is_replaced(self):
        """Injects: launcher/config/readme.txt replaced by a link to a file
        outside the tree. Kept: the outside file; the link gives way to the
        downloaded file."""
        readme = self.path("launcher/config/readme.txt")
        os.remove(readme)
        os.symlink(os.path.join(self.outside, "precious.txt"), readme)
        self.server.log.clear()
        code, out, err = self.start().wait()
        self.assertEqual((code, out), (0, ""), err)
        self.assertEqual(self.server.downloads(), ["/launcher/config/readme.txt"])
        self.assertFalse(os.path.islink(readme))
        self.assertEqual(self.read("launcher/config/readme.txt", mode="rb"),
                         self.dist.launcher_files["config/readme.txt"])
        self.assertEqual(snapshot(self.outside), self.outside_before)

    def test_directory_links_are_removed_not_followed(self):
        """Injects: a link to a directory outside the tree and one to a
        listed directory inside it. Kept: everything behind both links; only
        the links themselves are pruned."""
        out_link = self.path("launcher/libs/elsewhere")
        in_link = self.path("launcher/alias")
        os.symlink(self.outside, out_link)
        os.symlink(self.path("launcher/libs"), in_link)
        libs_before = snapshot(self.path("launcher/libs"), skip=("elsewhere",))
        code, out, err = self.start().wait()
        self.assertEqual(code, 0, out + err)
        self.assertEqual(out.splitlines(), [
            f"File / dir {in_link} should not exist. Removing it.",
            f"File / dir {out_link} should not exist. Removing it.",
        ])
        self.assertFalse(os.path.lexists(out_link) or os.path.lexists(in_link))
        self.assertEqual(snapshot(self.outside), self.outside_before)
        self.assertEqual(snapshot(self.path("launcher/libs")), libs_before)


class Names(Case):
    """Names the file system cannot hold: refused with their text before
    anything is made for them."""

    def test_fifo_at_a_listed_path_is_replaced(self):
        """Injects: a FIFO where launcher/config/readme.txt belongs. Kept: the
        start does not block on it; the file is downloaded in its place and
        the launcher runs, and the next start finds everything intact."""
        self.good_start()
        readme = self.path("launcher/config/readme.txt")
        os.remove(readme)
        os.mkfifo(readme)
        self.server.log.clear()
        code, out, err = self.start().wait(timeout=50)
        self.assertEqual((code, out), (0, ""), err)
        self.assertEqual(self.server.downloads(), ["/launcher/config/readme.txt"])
        self.assertEqual(self.read("launcher/config/readme.txt", mode="rb"),
                         self.dist.launcher_files["config/readme.txt"])
        self.server.log.clear()
        self.good_start()
        self.assertEqual(self.server.downloads(), [])

    def test_nul_in_a_component_name_is_refused(self):
        """Injects: the main runtime's component named ".." and a NUL (its root
        once cut short at runtime/.., and the walk grew without end). The
        start fails naming it; nothing is made under runtime/."""
        self.dist = distributor.Distribution(main="..\x00")
        self.server.dist = self.dist
        text = self.failed_init_screen(self.start())
        self.assertEqual(text, 'java component "..\\x00" holds a control character')
        self.assertEqual(sorted(os.listdir(self.path(".cache"))),
                         ["launcher_manifest.json", "main_java_manifest.json"])
        self.assertFalse(os.path.exists(self.path("runtime")))
        self.assertEqual(self.server.downloads(), [])

    def test_path_of_24000_elements_is_refused_online_and_offline(self):
        """Injects: a launcher directory entry of 24,000 elements (making it
        once overflowed the stack on every start). The start fails naming it,
        and so does an offline start from the cached manifest."""
        deep = "a/" * 24000
        self.dist.extra_launcher_entries = [{"type": "directory", "path": deep}]
        self.dist.build()
        want = f'entry path "{deep}" is longer than 4095 bytes'
        for proxy in (None, CLOSED_PROXY):
            with self.subTest(offline=proxy is not None):
                text = self.failed_init_screen(self.start(proxy=proxy))
                self.assertEqual(text, want)
                self.assertFalse(os.path.exists(self.path("launcher/a")))
        self.assertIn(deep, self.read(".cache", "launcher_manifest.json"))


class Redirects(Case):
    def test_manifest_redirected_to_a_file_address(self):
        """Injects: the launcher manifest redirected to file:///etc/passwd.
        Without a cache the start fails naming the scheme; with one it
        launches from the cache."""
        self.server.hooks["/latest.json"] = distributor.redirect("file:///etc/passwd")
        text = self.failed_init_screen(self.start())
        self.assertEqual(text, 'Get "file:///etc/passwd": unsupported protocol scheme "file"')
        self.assertEqual(self.server.downloads(), [])

        del self.server.hooks["/latest.json"]
        self.good_start()
        cache = self.read(".cache", "launcher_manifest.json")
        self.server.hooks["/latest.json"] = distributor.redirect("file:///etc/passwd")
        code, out, err = self.start().wait()
        self.assertEqual((code, out), (0, ""), err)
        self.assertEqual(self.read(".cache", "launcher_manifest.json"), cache)

    def test_download_redirected_to_an_ftp_address(self):
        """Injects: a download redirected to ftp://127.0.0.1/x. Kept: the
        destination stays absent; the error screen names the scheme; the
        launcher still runs."""
        route = "/launcher/config/readme.txt"
        self.server.hooks[route] = distributor.redirect("ftp://127.0.0.1/x")
        self.hold_launcher()
        start = self.start()
        texts = self.screen_when_launched(start)
        self.assertEqual(texts, [FAIL_DOWNLOAD,
                                 'Get "ftp://127.0.0.1/x": unsupported protocol scheme "ftp"'])
        self.release_launcher()
        self.assertEqual(start.wait()[0], 0)
        self.assertFalse(os.path.lexists(self.path("launcher/config/readme.txt")))
        self.assertEqual(part_files(self.data), [])


class Tls(Case):
    def setUp(self):
        super().setUp()
        self.ca, cert, key = distributor.make_ca(self.tmp)
        self.tls = distributor.Server(self.dist, tls=distributor.tls_context(cert, key))
        self.addCleanup(self.tls.stop)
        self.secure = f"{self.tls.origin}/latest.json"

    def test_untrusted_certificate_fails_the_fetch(self):
        """Injects: the manifest redirected to an HTTPS server whose
        certificate no trusted root signed. The start fails with the TLS
        error, and nothing is requested over that connection."""
        self.server.hooks["/latest.json"] = distributor.redirect(self.secure)
        start = self.start(drop_env=("SSL_CERT_FILE", "SSL_CERT_DIR"))
        text = self.failed_init_screen(start)
        self.assertTrue(text.startswith(f'Get "{self.secure}": '), text)
        self.assertIn("certificate", text)
        self.assertEqual(self.tls.requests, [])
        self.assertFalse(os.path.exists(self.path(".cache/launcher_manifest.json")))

    def test_https_to_http_redirect_sends_no_referer(self):
        """Injects: http manifest -> https (trusted through SSL_CERT_FILE) ->
        http again. The https request carries the Referer of the first; the
        last carries none."""
        self.server.hooks["/latest.json"] = distributor.redirect(self.secure)
        self.tls.hooks["/latest.json"] = distributor.redirect(f"{distributor.HOST}/plain/latest.json")
        self.dist.routes["/plain/latest.json"] = self.dist.routes["/latest.json"]
        code, out, err = self.start(extra_env={"SSL_CERT_FILE": self.ca}).wait()
        self.assertEqual((code, out), (0, ""), err)
        self.assertEqual([r["headers"].get("Referer") for r in self.tls.requests],
                         [f"{distributor.HOST}/latest.json"])
        plain = [r for r in self.server.requests if r["path"] == "/plain/latest.json"]
        self.assertEqual(len(plain), 1)
        self.assertNotIn("Referer", plain[0]["headers"])


def sanitized(binary):
    """Whether `binary` was built with a sanitizer, whose shadow memory and
    quarantine of freed blocks make its resident size no measure of the
    program's own."""
    with open(binary, "rb") as f:
        content = f.read()
    return b"__asan_init" in content or b"__tsan_init" in content


class Bodies(Case):
    def test_endless_body_past_its_size_fails_the_file_and_the_start_launches(self):
        """Injects: a runtime file whose manifest Size is 7, served as a body
        that never ends. Kept: the file fails as soon as its body passes 7
        bytes, with that text on the error screen; no temporary file is
        left, the server stops sending soon after, and the launcher runs."""
        self.dist.runtimes[self.dist.main]["lib/seven"] = b"7 bytes"
        self.dist.build()
        route = f"/rt/{self.dist.main}/lib/seven"
        sent = []
        self.server.hooks[route] = distributor.endless(sent)
        self.hold_launcher()
        start = self.start()
        texts = self.screen_when_launched(start)
        seven = destination(self.data, route)
        self.assertEqual(texts, [FAIL_DOWNLOAD, f"{seven}: longer than the 7 bytes the manifest gives"])
        self.release_launcher()
        code, out, err = start.wait()
        self.assertEqual((code, out), (0, ""), err)
        self.assertFalse(os.path.lexists(seven))
        self.assertEqual(part_files(self.data), [])
        self.assertTrue(wait_until(lambda: sent, 10), "the endless body is still being sent")
        self.assertLess(sent[0], 64 << 20)


class BigDocuments(Case):
    """Peak memory is read from /proc while the launcher is held: by then the
    whole start has happened in the process. The bound is 300 MB, and only
    guards against runaway growth in a sanitizer build."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.LIMIT = (2048 if sanitized(BINARY) else 300) * 1024 * 1024

    def start_and_measure(self):
        """Runs a start until the launcher runs (held) or the failed_init
        screen shows. Returns the screen texts (None after a launch), then
        status, output and the peak resident size in bytes."""
        self.hold_launcher()
        start = self.start()
        texts = None
        deadline = time.monotonic() + 50
        while time.monotonic() < deadline and start.alive():
            if wait_until(lambda: os.path.exists(self.path("record.held")) or not start.alive(), 3):
                break
            shown = screen.read(start.pid)["texts"]
            if shown and shown[0].startswith(FAILED_INIT):
                texts = shown
                break
        self.assertTrue(start.alive(), "the process ended before launching")
        with open(f"/proc/{start.pid}/status") as f:
            peak = next(int(line.split()[1]) * 1024 for line in f if line.startswith("VmHWM:"))
        if texts is None:
            self.assertTrue(os.path.exists(self.path("record.held")), "neither launch nor error")
            self.release_launcher()
            code, out, err = start.wait()
        else:
            code, out, err = start.end()
        return texts, code, out, err, peak

    def launches_within_limits(self, entries):
        self.dist.extra_launcher_entries = entries
        self.dist.build()
        texts, code, out, err, peak = self.start_and_measure()
        self.assertIsNone(texts)
        self.assertEqual((code, out), (0, ""), err)
        self.assertLess(peak, self.LIMIT)

    def test_launcher_manifest_with_100000_unknown_entries(self):
        """Injects: 100,000 launcher entries of an unknown type. The start
        launches, creates nothing for them, with peak memory under 300 MB."""
        self.launches_within_limits([{"type": "unknown", "path": f"u/{i}"} for i in range(100_000)])
        self.assertFalse(os.path.exists(self.path("launcher/u")))
        self.assertIn('"path": "u/99999"', self.read(".cache", "launcher_manifest.json"))

    def test_launcher_manifest_with_100000_directories(self):
        """Injects: 100,000 directory entries in the launcher manifest. The
        start makes them all and launches, with peak memory under 300 MB.
        The launcher directory is on /dev/shm where there is one: removing
        100,000 directories from a journalled disk takes minutes."""
        if os.path.isdir("/dev/shm") and os.access("/dev/shm", os.W_OK):
            shm = tempfile.TemporaryDirectory(dir="/dev/shm")
            self.addCleanup(shm.cleanup)
            self.data = os.path.join(shm.name, "data")
        self.launches_within_limits(
            [{"type": "directory", "path": f"d/{i // 1000}/{i}"} for i in range(100_000)])
        self.assertEqual(len(os.listdir(self.path("launcher/d/99"))), 1000)

    def test_deeply_nested_extra_member(self):
        """Injects: 100,000 nested arrays in a member that fills no field, in
        the launcher manifest. No crash: the start launches or shows an
        error, with peak memory under 300 MB."""
        plain = self.dist.routes["/latest.json"]
        deep = b', "deep": ' + b"[" * 100_000 + b"]" * 100_000 + b"}"
        self.dist.routes["/latest.json"] = plain[:-1] + deep
        texts, code, out, err, peak = self.start_and_measure()
        self.assertEqual((code, out), (0, ""), err)
        self.assertLess(peak, self.LIMIT)
        if texts is not None:
            self.assertEqual(len(texts), 1, texts)
            self.assertTrue(texts[0].startswith(FAILED_INIT + "json: "), texts)


class Texts(Case):
    def test_control_characters_markup_and_invalid_utf8(self):
        """Injects: texts and member names with control characters, "<", ">",
        "&" and bytes that are not UTF-8, in the launcher manifest, and "<",
        ">", "&" in a runtime path. Kept: the start launches with those texts
        (invalid bytes as U+FFFD); the cache files hold the escapes and give the same
        launch offline."""
        odd = "lib/a<b>&c~.txt"  # control characters in a path are refused: see Names
        odd_data = b"odd name\n"
        self.dist.extra_runtime_entries = {
            "java-main": {odd: runtime_entry(odd_data, f"{distributor.HOST}/odd")}}
        self.dist.args = ["--x=<&>", "--ctl=\x01\x1f\t", "--bad=@BAD@"]
        self.dist.launcher_members = {"main_class": "net.<example>&.Launcher",
                                      "weird\x02<name>": "ignored"}
        self.dist.build()
        # One byte that is not UTF-8, raw in the document.
        raw = self.dist.routes["/latest.json"].replace(b"@BAD@", b"\xff")
        self.dist.routes["/latest.json"] = raw
        self.dist.routes["/odd"] = odd_data

        code, out, err = self.start().wait()
        self.assertEqual((code, out), (0, ""), err)
        args = self.read("record.args").split("\n")
        self.assertEqual(args[3:7], ["net.<example>&.Launcher", "--x=<&>", "--ctl=\x01\x1f\t",
                                     "--bad=\ufffd"])
        self.assertEqual(self.read("runtime/java-main/linux", odd, mode="rb"), odd_data)

        cache = self.read(".cache", "launcher_manifest.json", mode="rb")
        for escaped in (rb'"net.\u003cexample\u003e\u0026.Launcher"', rb'"--x=\u003c\u0026\u003e"',
                        rb'"--ctl=\u0001\u001f\t"', '"--bad=\ufffd"'.encode()):
            self.assertIn(escaped, cache)
        self.assertNotIn(b"weird", cache)
        for name in ("launcher_manifest.json", "java_linux_java-main.json"):
            data = self.read(".cache", name, mode="rb")
            self.assertFalse(set(data) & set(b"<>&\x01\x02\x1f\xff"), name)
        self.assertIn(rb'"lib/a\u003cb\u003e\u0026c~.txt"',
                      self.read(".cache", "java_linux_java-main.json", mode="rb"))

        first = self.read("record.args")
        code, out, err = self.start(proxy=CLOSED_PROXY).wait()
        self.assertEqual((code, out), (0, ""), err)
        self.assertEqual(self.read("record.args"), first)


class ShownTexts(Case):
    """Texts from outside as they are shown: escaped on standard output, in the
    log and on the screen, and addresses without their query strings."""

    def test_stray_names_with_control_bytes_are_pruned_escaped(self):
        """Injects: stray files in the launcher tree whose names hold ESC, BEL,
        DEL, a C1 character (CSI) and bytes that are not UTF-8. Kept: each is
        removed, and its prune line on standard output and in the log names it
        with those bytes escaped, no raw control byte anywhere."""
        self.good_start()
        libs = self.path("launcher/libs")
        cases = [(b"esc\x1b]0;owned\x07.jar", r"esc\x1b]0;owned\a.jar"),
                 (b"del\x7f.jar", r"del\x7f.jar"),
                 (b"csi\xc2\x9b31m.jar", r"csi\u009b31m.jar"),
                 (b"bad\xff\xc3(.jar", r"bad\xff\xc3(.jar")]
        for raw, shown in cases:
            with self.subTest(shown=shown):
                stray = os.path.join(os.fsencode(libs), raw)
                with open(stray, "wb") as f:
                    f.write(b"stray")
                code, out, err = self.start().wait()
                line = f"File / dir {libs}/{shown} should not exist. Removing it."
                self.assertEqual((code, out), (0, line + "\n"), err)
                self.assertFalse(os.path.lexists(stray))
                log = self.read(".bootstrap.log", mode="rb")
                self.assertIn(line.encode(), log)
                self.assertNotIn(raw, log)
                self.assertFalse(set(log) & set(b"\x1b\x07\x7f\xff"))

    def test_unremovable_stray_name_is_escaped_on_every_output(self):
        """Injects: a stray file whose name holds ESC, BEL, DEL, a C1
        character and bytes that are not UTF-8, in a launcher tree made
        read-only. The prune walk cannot remove it: the start fails. Kept:
        the name shows escaped in its prune line on standard output, in the
        failure on the screen and in the log, no raw control byte anywhere."""
        self.good_start()
        libs = self.path("launcher/libs")
        stray = os.path.join(os.fsencode(libs), b"all\x1b]0;x\x07\x7f\xc2\x9b\xff.jar")
        shown = f"{libs}/all\\x1b]0;x\\a\\x7f\\u009b\\xff.jar"
        with open(stray, "wb") as f:
            f.write(b"stray")
        self.bind_read_only(self.path("launcher"))
        start = self.start()
        text = screen.wait_for(start.pid, lambda t: bool(t) and t[0].startswith(FAILED_INIT))[0]
        self.assertIn(shown + ": read-only file system", text)
        code, out, err = start.end()
        self.assertEqual((code, out), (0, f"File / dir {shown} should not exist. Removing it.\n"),
                         err)
        log = self.read(".bootstrap.log", mode="rb")
        self.assertIn(("failed: " + text[len(FAILED_INIT):]).encode(), log)
        for where in (text.encode(), out.encode(), log):
            self.assertFalse(set(where) & set(b"\x1b\x07\x7f\xff"), where)
            self.assertNotIn("\u009b".encode(), where)
            self.assertNotIn("\ufffd".encode(), where)

    def test_query_string_is_hidden_on_the_screen_and_in_the_log(self):
        """Injects: a runtime index address with a query string that carries a
        token, where the distributor has nothing; one whose query also holds
        ESC, BEL and a C1 character, which cannot be parsed; and one with user
        information (a name and a password) as well. Kept: the failure names
        the address without user information and with "?…" in place of the
        query, on the screen and in the log; standard output stays empty; the
        token and the user information show nowhere."""
        index = f"{distributor.HOST}/runtimes.json"
        with_user = index.replace("://", "://bob:s3cret@", 1)
        for address, verb in ((index + "?token=s3cret", "Get"),
                              (index + "?token=s3cret\x1b[2J\x07\u009b", "parse"),
                              (with_user + "?token=s3cret", "Get")):
            with self.subTest(address=address):
                self.dist.launcher_members = {"jre": {
                    "manifest": address,
                    "component": self.dist.main, "componentLegacy": self.dist.legacy}}
                self.dist.build()
                text = self.failed_init_screen(self.start())
                self.assertTrue(text.startswith(f'{verb} "{index}?\u2026": '), text)
                log = self.read(".bootstrap.log")
                self.assertIn("failed: " + text, log)
                for where in (text, log):
                    self.assertNotIn("s3cret", where)
                    self.assertNotIn("bob", where)
                    self.assertFalse(set(where) & set("\x1b\x07\u009b"), where)

if __name__ == "__main__":
    unittest.main()
