"""What the program takes from the machine and what it gives back: the
descriptors it may use, and what the launcher inherits from it (descriptors,
the limit of open files).

Each test says what it sets up and what must hold."""

import os
import resource
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
from e2e_case import Case, part_files  # noqa: E402


def descriptors(listing):
    """The descriptors of an `ls -l /proc/<pid>/fd` listing: number -> target."""
    found = {}
    for line in listing.splitlines():
        left, arrow, target = line.partition(" -> ")
        if arrow:
            found[int(left.split()[-1])] = target
    return found


class Descriptors(Case):
    def java(self):
        return os.path.realpath(self.path("runtime", self.dist.main, "linux", "bin", "java"))

    def test_the_launcher_inherits_no_descriptor_and_the_players_limit(self):
        """Sets up: a first start (every document and file fetched, so
        connections were open) with a soft limit of 256 open files below the
        hard one. Holds: the launcher has nothing open beyond standard input,
        output and error and what its shell opens itself, and its soft limit
        is 256 again."""
        hard = resource.getrlimit(resource.RLIMIT_NOFILE)[1]
        if hard != resource.RLIM_INFINITY and hard <= 256:
            raise unittest.SkipTest("the hard limit of open files leaves nothing to raise")
        start = self.start(nofile=(256, hard))
        # The shell keeps its script open, and its standard output while that
        # goes to the record.
        shells_own = {self.java(), "pipe:[%d]" % os.fstat(start.proc.stdout.fileno()).st_ino}
        code, out, err = start.wait()
        self.assertEqual((code, out), (0, ""), err)
        self.assertEqual(self.runs(), 1)
        inherited = {fd: target for fd, target in descriptors(self.read("record.fds")).items()
                     if fd > 2 and target not in shells_own}
        self.assertEqual(inherited, {})
        self.assertEqual(self.read("record.nofile").strip(), "256")

    def test_2000_files_with_256_descriptors_all_install_in_one_start(self):
        """Sets up: a main runtime with 2,000 more files, fetched over plain
        HTTP (a connection per transfer), the program started with 256 open
        files allowed (soft and hard). Holds: every file is installed in the
        one start, each fetched once, and the launcher runs."""
        many = {f"lib/many/f{i:04d}": b"file %d\n" % i for i in range(2000)}
        self.dist.runtimes[self.dist.main].update(many)
        self.dist.build()
        code, out, err = self.start(nofile=(256, 256)).wait(timeout=250)
        self.assertEqual((code, out), (0, ""), err)
        self.assertEqual(self.runs(), 1)
        root = self.path("runtime", self.dist.main, "linux")
        wrong = [p for p, data in many.items() if open(os.path.join(root, p), "rb").read() != data]
        self.assertEqual(wrong, [])
        fetched = self.server.downloads()
        self.assertEqual(len(fetched), len(set(fetched)))
        self.assertEqual(part_files(self.data), [])


if __name__ == "__main__":
    unittest.main()
