"""Things planted at the start log's path against the real program: a FIFO,
a link to a file outside the launcher directory and a hard link to one.

Each start must end in a launch within a bounded time, without a log, and
leave what was planted, and every file outside, as it was."""

import os
import stat
import unittest

from e2e_case import Case

LOG = ".bootstrap.log"


class PlantedLog(Case):
    def setUp(self):
        super().setUp()
        self.good_start()
        os.remove(self.path(LOG))
        # Bigger than what the log keeps, so that a trim would cut it.
        self.outside = os.path.join(self.tmp, "outside.txt")
        self.outside_bytes = b"outside bytes\n" + b"x" * (1 << 20) + b"\n"
        with open(self.outside, "wb") as f:
            f.write(self.outside_bytes)

    def launches_without_a_log(self):
        """One start: it launches within the timeout, as a start without a
        log does."""
        runs = self.runs()
        code, out, err = self.start().wait(timeout=60)
        self.assertEqual((code, out), (0, ""), err)
        self.assertEqual(self.runs(), runs + 1)

    def assert_outside_unchanged(self):
        with open(self.outside, "rb") as f:
            self.assertEqual(f.read(), self.outside_bytes)

    def test_fifo_at_the_log(self):
        """Injects: a FIFO at the log's path, with no writer or reader.
        Kept: the start launches, and the FIFO is still a FIFO."""
        os.mkfifo(self.path(LOG))
        self.launches_without_a_log()
        self.assertTrue(stat.S_ISFIFO(os.lstat(self.path(LOG)).st_mode))

    def test_link_at_the_log_to_a_file_outside(self):
        """Injects: a symbolic link at the log's path to a file outside the
        launcher directory. Kept: the start launches, the link stays a link,
        and the file's bytes are unchanged."""
        os.symlink(self.outside, self.path(LOG))
        self.launches_without_a_log()
        self.assertEqual(os.readlink(self.path(LOG)), self.outside)
        self.assert_outside_unchanged()

    def test_hard_link_at_the_log_to_a_file_outside(self):
        """Injects: a hard link at the log's path to a file outside the
        launcher directory. Kept: the start launches and the file's bytes
        are unchanged."""
        os.link(self.outside, self.path(LOG))
        self.launches_without_a_log()
        self.assert_outside_unchanged()


if __name__ == "__main__":
    unittest.main()
