"""End-to-end starts of the real program against a local distributor."""

import os
import shutil
import signal
import sys
import time
import unittest
import unittest.mock

sys.path.insert(0, os.path.dirname(__file__))
import distributor  # noqa: E402
import e2e_case  # noqa: E402


class BootstrapEndToEnd(e2e_case.Case):
    def record(self, name):
        return self.read("record." + name)

    def test_first_start_installs_everything_then_offline_start_uses_the_cache(self):
        code, out, err = self.start().wait()
        self.assertEqual(code, 0, out + err)
        self.assertEqual(out, "")
        java = os.path.join(self.data, "runtime/java-main/linux/bin/java")
        self.assertEqual(self.record("args").splitlines(), [
            java, "-classpath",
            f"{self.data}/launcher/libs/launcher.jar:{self.data}/launcher/libs/extra.jar",
            "net.example.Launcher", "--root", self.data, "--os=linux", "--v=1", "--portable=true",
            "${unknown}"])
        self.assertEqual(self.record("cwd").strip(), self.data)
        self.assertEqual(self.record("pwd").strip(), self.data)
        # Every file was fetched once, with the download User-Agent.
        files = sorted(p for p, _ in self.server.log if not p.endswith(".json"))
        self.assertEqual(files, sorted(p for p in self.dist.routes if not p.endswith(".json")))
        agents = {ua for p, ua in self.server.log}
        self.assertEqual(agents, {"Brackwold (TarvolinBootstrap v1, linux, amd64)", "TarvolinBootstrap/1"})
        for comp, tree in self.dist.runtimes.items():
            for path, data in tree.items():
                with open(os.path.join(self.data, "runtime", comp, "linux", path), "rb") as f:
                    self.assertEqual(f.read(), data)
        self.assertTrue(os.access(os.path.join(self.data, "runtime/java-legacy/linux/bin/java"), os.X_OK))
        for name in ("launcher_manifest.json", "main_java_manifest.json",
                     "java_linux_java-main.json", "java_linux_java-legacy.json"):
            self.assertTrue(os.path.isfile(os.path.join(self.data, ".cache", name)), name)

        # Second start without the distributor: the cached documents carry it.
        self.server.stop()
        self.server = distributor.Server(self.dist)  # a fresh one for the cleanup
        code, out, err = self.start(proxy=e2e_case.CLOSED_PROXY).wait()
        self.assertEqual(code, 0, out + err)
        self.assertEqual(out, "")
        self.assertEqual(self.server.log, [])

    def test_stray_file_is_pruned_and_damaged_file_fetched_again(self):
        self.assertEqual(self.start().wait()[0], 0)
        stray = os.path.join(self.data, "launcher/libs/old.jar")
        with open(stray, "w") as f:
            f.write("old")
        damaged = os.path.join(self.data, "runtime/java-main/linux/lib/modules")
        with open(damaged, "wb") as f:
            f.write(b"broken")
        self.server.log.clear()
        code, out, err = self.start().wait()
        self.assertEqual(code, 0, out + err)
        self.assertEqual(out, f"File / dir {stray} should not exist. Removing it.\n")
        self.assertFalse(os.path.exists(stray))
        self.assertEqual(self.server.downloads(), ["/rt/java-main/lib/modules"])
        with open(damaged, "rb") as f:
            self.assertEqual(f.read(), self.dist.runtimes["java-main"]["lib/modules"])

    def test_intact_install_downloads_nothing(self):
        self.assertEqual(self.start().wait()[0], 0)
        self.server.log.clear()
        code, out, err = self.start().wait()
        self.assertEqual((code, out), (0, ""), err)
        self.assertEqual(self.server.downloads(), [])

    # The compressed form is forced: on loopback the start would choose the
    # plain files, and this case pins what the compressed ones do.
    @unittest.mock.patch.dict(os.environ, {"TARVOLIN_TRANSFER_FORM": "compressed"})
    def test_runtimes_install_from_their_compressed_forms(self):
        for fmt in ("lzma", "xz"):
            with self.subTest(fmt):
                self.dist.compressed = fmt
                self.dist.build()
                # One compressed form is missing: that file comes plain.
                self.server.hooks = {"/rt/java-legacy/lib/rt.jar.lzma": distributor.status(404)}
                self.server.log.clear()
                code, out, err = self.start().wait()
                self.assertEqual((code, out), (0, ""), err)
                want = {f"/rt/{comp}/{path}.lzma" for comp, tree in self.dist.runtimes.items()
                        for path in tree}
                want.add("/rt/java-legacy/lib/rt.jar")
                want |= {p for p in self.dist.routes if p.startswith("/launcher/")}
                self.assertEqual(sorted(self.server.downloads()), sorted(want))
                for comp, tree in self.dist.runtimes.items():
                    for path, data in tree.items():
                        with open(os.path.join(self.data, "runtime", comp, "linux", path), "rb") as f:
                            self.assertEqual(f.read(), data)
                self.assertTrue(os.access(os.path.join(self.data, "runtime/java-main/linux/bin/java"),
                                          os.X_OK))
                shutil.rmtree(self.data)

    def test_failing_launcher_gives_two_lines_and_status_1(self):
        os.makedirs(self.data)
        with open(os.path.join(self.data, "record.exit"), "w") as f:
            f.write("3")
        code, out, err = self.start().wait()
        self.assertEqual(code, 1, err)
        self.assertEqual(out, "Failed to run the launcher:\nexit status 3\n")

    def test_runtime_without_java_gives_fork_exec_line(self):
        del self.dist.runtimes["java-main"]["bin/java"]
        self.dist.build()
        code, out, err = self.start().wait()
        self.assertEqual(code, 1, err)
        java = os.path.join(self.data, "runtime/java-main/linux/bin/java")
        self.assertEqual(out, f"Failed to run the launcher:\nfork/exec {java}: no such file or directory\n")

    def test_index_without_linux_waits_on_the_error_screen_until_sigterm(self):
        self.dist.index_override = {"Linux": {}}
        self.dist.build()
        start = self.start()
        deadline = time.time() + 20
        # The error is shown once the index has been fetched; then nothing more happens.
        while time.time() < deadline and not any(p == "/runtimes.json" for p, _ in self.server.log):
            time.sleep(0.1)
        time.sleep(1.5)
        self.assertIsNone(start.proc.poll(), "the process must wait for the window to close")
        start.proc.send_signal(signal.SIGTERM)
        code, out, err = start.wait(10)
        self.assertEqual(code, 0, err)
        self.assertEqual(out, "")
        self.assertEqual(self.server.downloads(), [])


if __name__ == "__main__":
    unittest.main()
