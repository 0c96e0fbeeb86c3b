"""Faults during a start of the real program: the process ended half way,
a distributor that breaks off, fails or stalls, a full device, read-only
directories, and two starts on one launcher directory at once.

Each test says what it injects and what must be kept, and checks that the
next start recovers."""

import fcntl
import os
import signal
import threading
import time
import unittest
import unittest.mock

from e2e_case import (CLOSED_PROXY, FAIL_DOWNLOAD, FAILED_INIT, RECORDS, Case, destination,
                      file_digest, part_files, snapshot, wait_until)
import distributor
import screen

LIB = "/launcher/libs/extra.jar"


def prune_line(path):
    return f"File / dir {path} should not exist. Removing it."


class Interrupted(Case):
    def test_kill_while_the_launcher_manifest_arrives_keeps_the_cache(self):
        """Injects: SIGKILL while a 3 MB launcher manifest (version 2.0, many
        extra members) arrives in slow pieces; then a leftover half-written
        cache temporary file, as a kill during the replacement would leave.
        Kept: the old cache copy, byte for byte; the next start without
        network launches from it, and the one after that, with the network,
        takes the new version."""
        self.good_start()
        cache_dir = self.path(".cache")
        before = snapshot(cache_dir)
        old_cache = self.read(".cache", "launcher_manifest.json")

        self.dist.launcher_members = {
            "version": "2.0",
            "padding": {f"member{i:05}": "x" * 90 for i in range(30000)},
        }
        self.dist.build()
        self.assertGreater(len(self.dist.routes["/latest.json"]), 3_000_000)
        arrived = threading.Event()
        self.server.hooks["/latest.json"] = distributor.slow(chunk=64 * 1024, delay=0.2,
                                                             sent=arrived)
        start = self.start()
        self.assertTrue(arrived.wait(30), "the manifest was never requested")
        time.sleep(0.3)
        start.proc.kill()
        self.assertEqual(start.wait()[0], -signal.SIGKILL)
        self.assertEqual(snapshot(cache_dir), before)

        with open(os.path.join(cache_dir, "launcher_manifest.json.tmp-Ab12Cd"), "w") as f:
            f.write(old_cache[: len(old_cache) // 2])
        code, out, err = self.start(proxy=CLOSED_PROXY).wait()
        self.assertEqual((code, out), (0, ""), err)
        self.assertEqual(self.runs(), 2)
        self.assertEqual(self.read(".cache", "launcher_manifest.json"), old_cache)

        del self.server.hooks["/latest.json"]
        code, out, err = self.start().wait()
        self.assertEqual((code, out), (0, ""), err)
        self.assertIn('"version": "2.0"', self.read(".cache", "launcher_manifest.json"))
        self.assertEqual(self.runs(), 3)

    def ended_during_downloads(self, signum, status):
        """Injects: `signum` while 40 files arrive in slow pieces. Kept: no
        destination holds anything but its whole verified content; the next
        start names and removes every leftover temporary file, downloads the
        rest and launches."""
        for i in range(40):
            self.dist.launcher_files[f"libs/many/part{i:02}.jar"] = os.urandom(64 * 1024 + i)
        self.dist.build()
        files = [p for p in self.dist.routes if not p.endswith(".json")]
        for p in files:
            self.server.hooks[p] = distributor.slow(chunk=8 * 1024, delay=0.25)
        start = self.start()
        self.assertTrue(wait_until(lambda: len(set(self.server.downloads())) == len(files), 30),
                        "not every download started")
        time.sleep(0.6)
        start.proc.send_signal(signum)
        self.assertEqual(start.wait()[0], status)

        leftovers = part_files(self.data)
        self.assertTrue(leftovers, "no download was in flight")
        missing = []
        for p in files:
            dest = destination(self.data, p)
            if not os.path.exists(dest):
                missing.append(p)
                continue
            with open(dest, "rb") as f:
                self.assertEqual(f.read(), self.dist.routes[p], dest)

        self.server.hooks.clear()
        self.server.log.clear()
        code, out, err = self.start().wait()
        self.assertEqual(code, 0, out + err)
        self.assertEqual(sorted(out.splitlines()), sorted(prune_line(p) for p in leftovers))
        self.assertEqual(part_files(self.data), [])
        self.assertEqual(sorted(self.server.downloads()), sorted(missing))
        self.assertEqual(self.runs(), 1)
        for comp, tree in self.dist.runtimes.items():
            for rel, data in tree.items():
                with open(self.path("runtime", comp, "linux", rel), "rb") as f:
                    self.assertEqual(f.read(), data, rel)
        for rel, data in self.dist.launcher_files.items():
            with open(self.path("launcher", rel), "rb") as f:
                self.assertEqual(f.read(), data, rel)

    def test_sigterm_during_downloads_then_next_start_recovers(self):
        self.ended_during_downloads(signal.SIGTERM, 0)

    def test_sigkill_during_downloads_then_next_start_recovers(self):
        self.ended_during_downloads(signal.SIGKILL, -signal.SIGKILL)


class BrokenDistributor(Case):
    """A good first start, then one launcher file changed on the distributor,
    so that the installed copy is out of date and fetched again."""

    def setUp(self):
        super().setUp()
        self.good_start()
        self.old = self.read("launcher/libs/extra.jar", mode="rb")
        self.dist.launcher_files["libs/extra.jar"] = b"newer classes\n" * 4000
        self.dist.build()
        self.server.requests.clear()

    def requests_for(self, path):
        """The headers of each request for `path` since the first start."""
        return [r["headers"] for r in self.server.requests if r["path"] == path]

    def download_fails(self, hook, cause=None, attempts=4):
        """Injects `hook` for the changed file. Kept: the installed copy, and
        no temporary file; the error screen names the address (and `cause`)
        once the file was asked for `attempts` times; the launcher still runs,
        and the next start with a working distributor installs the new
        copy."""
        self.server.hooks[LIB] = hook
        self.hold_launcher()
        start = self.start()
        texts = self.screen_when_launched(start)
        self.assertEqual(len(texts), 2, texts)
        self.assertEqual(texts[0], FAIL_DOWNLOAD)
        self.assertTrue(texts[1].startswith(f'Get "{distributor.HOST}{LIB}": '), texts)
        if cause is not None:
            self.assertEqual(texts[1], f'Get "{distributor.HOST}{LIB}": {cause}')
        self.release_launcher()
        code, out, err = start.wait()
        self.assertEqual((code, out), (0, ""), err)
        self.assertEqual(self.read("launcher/libs/extra.jar", mode="rb"), self.old)
        self.assertEqual(part_files(self.data), [])
        self.assertEqual(len(self.requests_for(LIB)), attempts)

        del self.server.hooks[LIB]
        self.assertEqual(self.start().wait()[0], 0)
        self.assertEqual(self.read("launcher/libs/extra.jar", mode="rb"),
                         self.dist.launcher_files["libs/extra.jar"])
        return texts[1]

    def recovers(self, hooks, timeout=60):
        """Injects `hooks` ({path: hook}). Kept: the start launches with
        status 0 and no failed download; the changed file arrives whole."""
        self.server.hooks.update(hooks)
        code, out, err = self.start().wait(timeout=timeout)
        self.assertEqual((code, out), (0, ""), err)
        self.assertNotIn("download failed", self.read(".bootstrap.log"))
        self.assertEqual(self.read("launcher/libs/extra.jar", mode="rb"),
                         self.dist.launcher_files["libs/extra.jar"])
        self.assertEqual(part_files(self.data), [])

    def test_reset_in_the_middle_of_a_body(self):
        """A server that resets every attempt: the file fails after three
        retries."""
        self.download_fails(distributor.reset_after(20_000))

    def test_error_status_for_a_download(self):
        self.download_fails(distributor.status(500), "500 Internal Server Error")

    def test_not_found_is_not_retried(self):
        self.download_fails(distributor.status(404), "404 Not Found", attempts=1)

    def test_retry_after_over_ten_seconds_fails_the_file(self):
        self.download_fails(distributor.status(503, headers=[("Retry-After", "11")]),
                            "503 Service Unavailable", attempts=1)

    def test_reset_mid_body_resumes_with_range(self):
        self.recovers({LIB: distributor.resumable(reset_at=20_000)})
        first, retry = self.requests_for(LIB)
        self.assertNotIn("Range", first)
        self.assertEqual((retry.get("Range"), retry.get("If-Range")), ("bytes=20000-", '"v1"'))

    def test_server_without_range_support_is_retried_from_zero(self):
        self.recovers({LIB: distributor.once(distributor.reset_after(20_000))})
        self.assertEqual([h.get("Range") for h in self.requests_for(LIB)],
                         [None, "bytes=20000-"])

    def test_unavailable_with_retry_after_is_waited_for(self):
        began = time.monotonic()
        self.recovers({LIB: distributor.once(
            distributor.status(503, headers=[("Retry-After", "2")]))})
        self.assertEqual(len(self.requests_for(LIB)), 2)
        self.assertGreaterEqual(time.monotonic() - began, 2)

    def test_next_start_after_two_resets_downloads_nothing(self):
        self.dist.launcher_files["libs/launcher.jar"] = b"newer launcher\n" * 5000
        self.dist.build()
        self.recovers({LIB: distributor.resumable(reset_at=20_000),
                       "/launcher/libs/launcher.jar": distributor.resumable(reset_at=30_000)})
        self.server.log.clear()
        code, out, err = self.start().wait()
        self.assertEqual((code, out), (0, ""), err)
        self.assertEqual(self.server.downloads(), [])

    def test_stalled_download_is_tried_again_after_the_stall_limit(self):
        """Takes a little over the 60 s stall limit of a download."""
        began = time.monotonic()
        self.recovers({LIB: distributor.once(distributor.stall_after(1000))}, timeout=120)
        self.assertGreaterEqual(time.monotonic() - began, 60)
        self.assertEqual([h.get("Range") for h in self.requests_for(LIB)], [None, "bytes=1000-"])

    def test_error_status_for_the_manifest_keeps_cache_and_trees(self):
        """Injects: status 500 with a JSON body that, taken as the launcher
        manifest, would list nothing. Kept: the cache file and every
        installed file (nothing pruned); the start launches from the cache."""
        cache = self.read(".cache", "launcher_manifest.json")
        before = snapshot(self.data, skip=RECORDS)
        self.server.hooks["/latest.json"] = distributor.status(
            500, b'{"version": "9", "files": [], "main_class": "x"}', "application/json")
        self.server.log.clear()
        code, out, err = self.start().wait()
        self.assertEqual((code, out), (0, ""), err)
        self.assertEqual(self.read(".cache", "launcher_manifest.json"), cache)
        self.assertEqual(snapshot(self.data, skip=RECORDS), before)
        self.assertEqual(self.server.downloads(), [])

    def test_stalled_manifest_falls_back_to_the_cache(self):
        """Injects: the launcher manifest's body stops after 100 bytes. Kept:
        the cache, from which the start launches once the 30 s stall limit
        of a document has passed."""
        cache = self.read(".cache", "launcher_manifest.json")
        self.server.hooks["/latest.json"] = distributor.stall_after(100)
        began = time.monotonic()
        code, out, err = self.start().wait(timeout=80)
        self.assertEqual((code, out), (0, ""), err)
        self.assertGreaterEqual(time.monotonic() - began, 30)
        self.assertEqual(self.read(".cache", "launcher_manifest.json"), cache)
        self.assertEqual(self.runs(), 2)


class PartialFiles(Case):
    """A file of 1 MiB or more whose start is killed half way: its bytes stay
    outside the trees for the next start to continue."""

    BIG = "/launcher/libs/big.jar"

    def setUp(self):
        super().setUp()
        self.dist.launcher_files["libs/big.jar"] = os.urandom(2 << 20)
        self.dist.build()

    def killed_half_way(self, slowed=BIG, then=BIG):
        return self.partial_of_a_killed_start(slowed, then)

    def next_start_installs(self, ranges, path=BIG, installed=("launcher", "libs", "big.jar")):
        """The next start launches, having asked for `path` with `ranges`,
        installs it whole at `installed` and leaves no partial."""
        code, out, err = self.start().wait()
        self.assertEqual(code, 0, out + err)
        self.assertEqual([r["headers"].get("Range") for r in self.server.requests
                          if r["path"] == path], ranges)
        self.assertEqual(self.read(*installed, mode="rb"), self.dist.routes[path])
        self.assertEqual(os.listdir(self.path(".cache", "partial")), [])

    def test_partial_kept_by_a_killed_start_is_continued(self):
        _, kept = self.killed_half_way()
        self.next_start_installs([f"bytes={kept}-"])

    def test_partial_that_does_not_match_is_dropped_and_fetched_whole(self):
        partial, kept = self.killed_half_way()
        with open(partial, "r+b") as f:
            f.write(b"\0" * 100)
        self.next_start_installs([f"bytes={kept}-", None])


    # The killed start is made to fetch the compressed form, which on
    # loopback it would not choose.
    @unittest.mock.patch.dict(os.environ, {"TARVOLIN_TRANSFER_FORM": "compressed"})
    def test_partial_of_a_killed_compressed_download_is_continued_plain(self):
        """The big file is a runtime file offered compressed: the killed start
        fetched that form and kept its decoded bytes, which the next start
        continues from the plain address, never asking for the compressed
        form again."""
        del self.dist.launcher_files["libs/big.jar"]
        self.dist.runtimes[self.dist.main]["lib/big.bin"] = os.urandom(2 << 20)
        self.dist.compressed = "xz"
        self.dist.build()
        plain = f"/rt/{self.dist.main}/lib/big.bin"
        partial, kept = self.killed_half_way(slowed=plain + ".lzma", then=plain)
        with open(partial, "rb") as f:
            self.assertEqual(f.read(), self.dist.routes[plain][:kept])
        self.next_start_installs([f"bytes={kept}-"], path=plain,
                                 installed=("runtime", self.dist.main, "linux", "lib", "big.bin"))
        self.assertNotIn(plain + ".lzma", [r["path"] for r in self.server.requests])

class Storage(Case):
    """Devices that refuse writes. Mounting needs root; these tests skip
    where mounting is not permitted."""

    def test_no_space_left_while_downloading(self):
        """Injects: the launcher tree on a 1 MB tmpfs, installed, then a new
        1.5 MB file to download into it. Kept: no partial file at the
        destination nor any temporary file; the installed files; the error
        screen names the write; the launcher still runs."""
        self.mount_tmpfs(self.path("launcher"), "1m")
        self.good_start()
        self.dist.launcher_files["libs/big.jar"] = os.urandom(1_500_000)
        self.dist.build()
        self.server.log.clear()
        self.hold_launcher()
        start = self.start()
        texts = self.screen_when_launched(start)
        big = self.path("launcher/libs/big.jar")
        self.assertEqual(texts, [FAIL_DOWNLOAD, f"write {big}: no space left on device"])
        self.release_launcher()
        code, out, err = start.wait()
        self.assertEqual((code, out), (0, ""), err)
        self.assertFalse(os.path.lexists(big))
        self.assertEqual(part_files(self.data), [])
        self.assertEqual(self.server.downloads(), ["/launcher/libs/big.jar"])
        for rel, data in self.dist.launcher_files.items():
            if rel != "libs/big.jar":
                self.assertEqual(self.read("launcher", rel, mode="rb"), data, rel)

    def refused(self, read_only, prepare=None):
        """A good start, `prepare`, then `read_only` mounted read-only; returns
        the failure text of the next start and checks that nothing changed
        and nothing was downloaded."""
        self.good_start()
        if prepare:
            prepare()
        self.bind_read_only(read_only)
        before = snapshot(self.data, skip=RECORDS)
        self.server.log.clear()
        text = self.failed_init_screen(self.start())
        self.assertEqual(snapshot(self.data, skip=RECORDS), before)
        self.assertEqual(self.server.downloads(), [])
        self.assertEqual(self.runs(), 1)
        return text

    def test_read_only_cache_directory(self):
        """Injects: ".cache" read-only. The fetched manifest cannot be stored:
        the start fails and changes nothing."""
        text = self.refused(self.path(".cache"))
        self.assertEqual(text, f"open {self.path('.cache/launcher_manifest.json')}: "
                               "read-only file system")

    def test_read_only_launcher_directory_on_the_first_start(self):
        """Injects: an empty, read-only launcher directory. The lock needs no
        file: the start fails where it first writes, making ".cache", having
        written nothing."""
        os.makedirs(self.data)
        self.bind_read_only(self.data)
        text = self.failed_init_screen(self.start())
        self.assertEqual(text, f"mkdir {self.path('.cache')}: read-only file system")
        self.assertEqual(os.listdir(self.data), [])
        self.assertEqual(self.server.downloads(), [])

    def test_read_only_top_level_on_a_later_start(self):
        """Injects: after a good start, a read-only top level over writable
        ".cache", launcher and runtime directories (each mounted back in
        place), and a leftover ".bootstrap.lock" of an older start. Kept: the
        start launches, downloads nothing, and the leftover is untouched."""
        self.good_start()
        with open(self.path(".bootstrap.lock"), "w") as f:
            f.write("left by an older start")
        aside = os.path.join(self.tmp, "aside")
        os.makedirs(aside)
        kept = (".cache", "launcher", "runtime")
        for name in kept:
            os.rename(self.path(name), os.path.join(aside, name))
            os.mkdir(self.path(name))
        self.bind_read_only(self.data)
        for name in kept:
            self._mount("--bind", os.path.join(aside, name), self.path(name))
            self._unmount_later(self.path(name))
        top = sorted(os.listdir(self.data))
        self.server.log.clear()
        code, out, err = self.start().wait()
        self.assertEqual((code, out), (0, ""), err)
        self.assertEqual(self.server.downloads(), [])
        self.assertEqual(sorted(os.listdir(self.data)), top)
        self.assertEqual(self.read(".bootstrap.lock"), "left by an older start")

    def test_read_only_runtime_root_missing_a_directory(self):
        """Injects: a runtime directory removed, then the runtime's root
        read-only. The check cannot make the directory, nor set the bits of
        the intact bin/java (entries come in no fixed order), so the start
        fails with whichever it meets first."""
        root = self.path("runtime/java-legacy/linux")

        def remove_lib():
            os.remove(os.path.join(root, "lib/rt.jar"))
            os.rmdir(os.path.join(root, "lib"))

        text = self.refused(root, remove_lib)
        self.assertIn(text, (f"mkdir {root}/lib: read-only file system",
                             f"chmod {root}/bin/java: read-only file system"))

    def test_read_only_launcher_root_with_a_stray_file(self):
        """Injects: a stray file in the launcher tree, then the tree
        read-only. The prune walk cannot remove it: the start fails, after
        naming the file on standard output."""
        stray = self.path("launcher/libs/old.jar")

        def plant():
            with open(stray, "w") as f:
                f.write("old")

        self.good_start()
        plant()
        self.bind_read_only(self.path("launcher"))
        start = self.start()
        texts = screen.wait_for(start.pid, lambda t: bool(t) and t[0].startswith(FAILED_INIT))
        self.assertEqual(len(texts), 1, texts)
        self.assertTrue(texts[0].startswith(FAILED_INIT), texts)
        self.assertIn(stray, texts[0])
        self.assertTrue(texts[0].endswith(": read-only file system"), texts)
        code, out, err = start.end(signal.SIGTERM)
        self.assertEqual((code, out), (0, prune_line(stray) + "\n"), err)
        self.assertTrue(os.path.exists(stray))

    def test_read_only_launcher_root_with_an_out_of_date_file(self):
        """Injects: an out-of-date launcher file, then the launcher tree
        read-only. The download cannot be written: its error screen shows,
        the installed copy stays, and the launcher still runs."""
        self.good_start()
        old = self.read("launcher/libs/extra.jar", mode="rb")
        self.dist.launcher_files["libs/extra.jar"] = b"newer\n"
        self.dist.build()
        self.bind_read_only(self.path("launcher"))
        self.hold_launcher()
        start = self.start()
        texts = self.screen_when_launched(start)
        dest = self.path("launcher/libs/extra.jar")
        self.assertEqual(texts, [FAIL_DOWNLOAD, f"open {dest}: read-only file system"])
        self.release_launcher()
        self.assertEqual(start.wait()[0], 0)
        self.assertEqual(self.read("launcher/libs/extra.jar", mode="rb"), old)


class ClosingServer(Case):
    """Injects: a distributor that keeps no connection alive (every file
    answered with "Connection: close") and holds each answer until 8
    requests wait together, or 2.5 s. Kept: the downloads still run at once
    (at least 8 requests in flight together), and every one of the 68 files
    arrives whole, well within the 60 s stall limit."""

    def downloads_at_once(self, files_server, extra_env=None):
        for i in range(60):
            self.dist.launcher_files[f"libs/many/part{i:02}.jar"] = os.urandom(4096 + i)
        self.dist.file_host = files_server.origin if files_server is not self.server \
            else distributor.HOST
        self.dist.build()
        files = [p for p in self.dist.routes if not p.endswith(".json")]
        together = threading.Condition()
        state = {"waiting": 0, "most": 0}

        def hold_then_close(handler, body):
            with together:
                state["waiting"] += 1
                state["most"] = max(state["most"], state["waiting"])
                together.notify_all()
                together.wait_for(lambda: state["waiting"] >= 8, timeout=2.5)
            try:
                distributor.answer(handler, body, close=True)
            finally:
                with together:
                    state["waiting"] -= 1

        for p in files:
            files_server.hooks[p] = hold_then_close
        self.hold_launcher()
        start = self.start(extra_env=extra_env)
        texts = self.screen_when_launched(start, timeout=120)
        self.release_launcher()
        self.assertEqual(start.wait()[0], 0)
        self.assertEqual(texts[0], "Downloading new launcher...", texts)
        self.assertGreaterEqual(state["most"], 8, "the downloads ran one after another")
        for p in files:
            with open(destination(self.data, p), "rb") as f:
                self.assertEqual(f.read(), self.dist.routes[p], p)

    def test_downloads_run_at_once_when_the_server_closes_every_connection(self):
        self.downloads_at_once(self.server)

    def test_https_downloads_run_at_once_when_the_server_closes_every_connection(self):
        """The same over HTTPS (HTTP/1.1 only, trusted through SSL_CERT_FILE)."""
        ca, cert, key = distributor.make_ca(self.tmp)
        tls = distributor.Server(self.dist, tls=distributor.tls_context(cert, key))
        self.addCleanup(tls.stop)
        self.downloads_at_once(tls, {"SSL_CERT_FILE": ca})


class TwoStarts(Case):
    def test_two_starts_at_once_take_turns(self):
        """Injects: two processes started together on one empty launcher
        directory, with slow downloads. Kept: each file downloaded exactly
        once and whole; both launch."""
        for i in range(10):
            self.dist.launcher_files[f"libs/more/m{i}.jar"] = os.urandom(100_000 + i)
        self.dist.build()
        files = [p for p in self.dist.routes if not p.endswith(".json")]
        for p in files:
            self.server.hooks[p] = distributor.slow(chunk=32 * 1024, delay=0.1)
        first, second = self.start(), self.start()
        for s in (first, second):
            code, out, err = s.wait()
            self.assertEqual((code, out), (0, ""), err)
        self.assertEqual(self.runs(), 2)
        self.assertEqual(sorted(self.server.downloads()), sorted(files))
        for comp, tree in self.dist.runtimes.items():
            for rel, data in tree.items():
                self.assertEqual(file_digest(self.path("runtime", comp, "linux", rel)),
                                 distributor.sha256(data), rel)
        for rel, data in self.dist.launcher_files.items():
            self.assertEqual(file_digest(self.path("launcher", rel)), distributor.sha256(data), rel)
        self.assertEqual(part_files(self.data), [])

    def test_a_waiting_start_says_why_until_the_lock_is_released(self):
        """Injects: another holder of the launcher directory's lock (as a
        start that is downloading would be). Kept: the start shows that it
        waits and fetches nothing; once the lock is released it goes on and
        launches."""
        os.makedirs(self.data, exist_ok=True)
        holder = os.open(self.data, os.O_RDONLY | os.O_DIRECTORY)
        fcntl.flock(holder, fcntl.LOCK_EX)
        start = self.start()
        waiting = "Another start is updating this installation. Waiting..."
        self.assertTrue(wait_until(lambda: screen.read(start.pid)["texts"] == [waiting], 30),
                        screen.read(start.pid)["texts"])
        time.sleep(0.5)
        self.assertEqual(screen.read(start.pid)["texts"], [waiting])
        self.assertEqual(self.server.log, [])  # nothing fetched while it waits
        os.close(holder)
        code, out, err = start.wait()
        self.assertEqual((code, out), (0, ""), err)
        self.assertEqual(self.runs(), 1)
        self.assertIn("waiting for another start to finish", self.read(".bootstrap.log"))


if __name__ == "__main__":
    unittest.main()
