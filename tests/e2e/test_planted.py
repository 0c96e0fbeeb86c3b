"""Files planted where the program keeps its own: at a cache file, at
`.cache` itself and at a partial download's name, as another user of a
shared launcher directory, a tool or a crash may leave them.

Each row says what it plants and checks the outcome (a launch, or the error
screen with its text), that the start ends in bounded time (a hang fails
the wait), and that a file outside the launcher directory keeps its bytes
and its inode."""

import os
import shutil
import unittest

from e2e_case import Case, snapshot

# How long a start may take here before it counts as hung.
BOUND = 60


def inodes_in(directory):
    """The inode of each entry of `directory`, by name."""
    return {n: os.lstat(os.path.join(directory, n)).st_ino for n in os.listdir(directory)}


class PlantedCacheFiles(Case):
    """A complete first start, then something other than a cache copy at a
    cache file's path or at `.cache`."""

    def setUp(self):
        super().setUp()
        self.dist.build()
        self.good_start()
        self.server.requests.clear()

    def cache(self, name):
        return self.path(".cache", name)

    def assert_ignored_and_replaced(self, name, what):
        """The start launches, says on standard output, in one line, what
        stood at the cache file `name`, and leaves the fresh copy there."""
        code, out, err = self.start().wait(BOUND)
        path = self.cache(name)
        self.assertEqual((code, out), (0, f"cache file {path} ignored: it is {what}\n"), err)
        self.assertFalse(os.path.islink(path))
        route = "/latest.json" if name == "launcher_manifest.json" else f"/rt/{self.dist.main}.json"
        self.assertIn(route, [r["path"] for r in self.server.requests])
        with open(path) as f:
            self.assertTrue(f.read().startswith("{"))

    def test_fifo_at_the_launcher_manifests_cache_file(self):
        """Plants: a FIFO at .cache/launcher_manifest.json, no writer."""
        name = "launcher_manifest.json"
        os.remove(self.cache(name))
        os.mkfifo(self.cache(name))
        self.assert_ignored_and_replaced(name, "a FIFO")

    def test_link_to_dev_zero_at_a_runtime_manifests_cache_file(self):
        """Plants: a link to /dev/zero at the main runtime manifest's cache
        file, which the fetch ahead checks before its requests go out."""
        name = f"java_linux_{self.dist.main}.json"
        os.remove(self.cache(name))
        os.symlink("/dev/zero", self.cache(name))
        self.assert_ignored_and_replaced(name, "a symbolic link")

    def test_directory_at_the_launcher_manifests_cache_file(self):
        """Plants: a directory at .cache/launcher_manifest.json. The fetch
        fails with the read error and asks for nothing."""
        path = self.cache("launcher_manifest.json")
        os.remove(path)
        os.mkdir(path)
        text = self.failed_init_screen(self.start(), timeout=BOUND)
        self.assertEqual(text, f"read {path}: is a directory")
        self.assertNotIn("/latest.json", [r["path"] for r in self.server.requests])

    def test_link_at_the_cache_directory(self):
        """Plants: .cache moved outside the launcher directory and a link to
        it in its place. It fails as a file named .cache does, asks for
        nothing, and leaves everything outside as it was."""
        outside = os.path.join(self.tmp, "outside-cache")
        shutil.move(self.path(".cache"), outside)
        os.symlink(outside, self.path(".cache"))
        # Named as a store's leftover would be: only the launcher directory's own are removed.
        with open(os.path.join(outside, ".launcher_manifest.json.tb-part-Ab12Cd"), "w") as f:
            f.write("not ours")
        before = snapshot(outside)
        inodes = inodes_in(outside)
        text = self.failed_init_screen(self.start(), timeout=BOUND)
        self.assertEqual(text, f"stat {self.cache('launcher_manifest.json')}: not a directory")
        self.assertNotIn("/latest.json", [r["path"] for r in self.server.requests])
        self.assertEqual(snapshot(outside), before)
        self.assertEqual(inodes_in(outside), inodes)


class PlantedPartials(Case):
    """A start killed while a 2 MiB file arrives leaves its partial; then
    something else takes the partial's name. The next start never writes
    to it nor moves it into the tree: it removes it, or, where it cannot,
    downloads the file without a partial, and launches."""

    BIG = "/launcher/libs/big.jar"

    def setUp(self):
        super().setUp()
        self.dist.launcher_files["libs/big.jar"] = os.urandom(2 << 20)
        self.dist.build()
        self.partial, self.kept = self.partial_of_a_killed_start(self.BIG, self.BIG)

    def next_start_installs_without_the_partial(self):
        """The next start launches within the bound, having asked for the big
        file whole (nothing planted is continued), and installs it."""
        code, out, err = self.start().wait(BOUND)
        self.assertEqual((code, out), (0, ""), err)
        self.assertEqual([r["headers"].get("Range") for r in self.server.requests
                          if r["path"] == self.BIG], [None])
        self.assertEqual(self.read("launcher", "libs", "big.jar", mode="rb"),
                         self.dist.routes[self.BIG])

    def test_hard_link_to_a_file_outside(self):
        """Plants: the partial moved outside the launcher directory and a
        hard link to it at its name. The outside file keeps its bytes and
        its inode, and never becomes the installed file."""
        outside = os.path.join(self.tmp, "outside.bin")
        os.rename(self.partial, outside)
        os.link(outside, self.partial)
        before = os.stat(outside)
        with open(outside, "rb") as f:
            outside_bytes = f.read()
        self.next_start_installs_without_the_partial()
        after = os.stat(outside)
        with open(outside, "rb") as f:
            self.assertEqual(f.read(), outside_bytes)
        self.assertEqual((after.st_dev, after.st_ino), (before.st_dev, before.st_ino))
        self.assertNotEqual(os.stat(self.path("launcher", "libs", "big.jar")).st_ino, before.st_ino)
        self.assertEqual(os.listdir(os.path.dirname(self.partial)), [])

    def test_file_of_another_user(self):
        """Plants: the partial given to another user (uid 65534)."""
        if os.geteuid() != 0:
            raise unittest.SkipTest("only root can give a file to another user")
        os.chown(self.partial, 65534, 65534)
        self.next_start_installs_without_the_partial()
        self.assertEqual(os.listdir(os.path.dirname(self.partial)), [])

    def test_directory_that_cannot_be_removed(self):
        """Plants: a directory holding a file at the partial's name. It
        stays as it was; the file is downloaded beside its destination."""
        os.remove(self.partial)
        os.mkdir(self.partial)
        with open(os.path.join(self.partial, "inside"), "w") as f:
            f.write("kept")
        self.next_start_installs_without_the_partial()
        self.assertEqual(os.listdir(self.partial), ["inside"])


if __name__ == "__main__":
    unittest.main()
