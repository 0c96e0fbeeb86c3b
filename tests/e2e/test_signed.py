"""End-to-end starts of a program built with a signing key: the launcher
manifest and the runtime index must carry the distributor's signature."""

import os
import sys
import unittest

sys.path.insert(0, os.path.dirname(__file__))
import e2e_case  # noqa: E402
from e2e_case import Case  # noqa: E402

# The secret key whose public half the program under test was built with.
SIGNING_KEY = os.environ.get("BOOTSTRAP_E2E_SIGNING_KEY", "")


class SignedEndToEnd(Case):
    def setUp(self):
        super().setUp()
        self.dist.signing_key = SIGNING_KEY
        self.dist.build()

    def tamper(self):
        """Lists one more jar, with its right digest, and serves the launcher
        manifest with the signature of the one before."""
        old_signature = self.dist.routes["/latest.json.minisig"]
        self.dist.launcher_files["libs/planted.jar"] = b"planted classes\n"
        self.dist.build()
        self.dist.routes["/latest.json.minisig"] = old_signature

    def test_signed_documents_install_and_launch(self):
        self.good_start()
        requested = [p for p, _ in self.server.log]
        for path in ("/latest.json", "/latest.json.minisig", "/runtimes.json",
                     "/runtimes.json.minisig"):
            self.assertIn(path, requested)
        self.assertTrue(os.path.isfile(self.path("launcher/libs/launcher.jar")))
        self.assertEqual(self.runs(), 1)

    def test_a_changed_manifest_is_never_installed_and_the_trusted_cache_launches(self):
        self.good_start()
        self.tamper()
        self.server.log.clear()
        code, out, err = self.start().wait()
        self.assertEqual((code, out), (0, ""), err)
        self.assertEqual(self.server.downloads(), [])
        self.assertFalse(os.path.exists(self.path("launcher/libs/planted.jar")))
        self.assertNotIn("planted.jar", self.read("record.args"))
        self.assertEqual(self.runs(), 2)
        self.assertIn('verify "http://distributor.test/latest.json": ', self.read(".bootstrap.log"))

    def test_a_changed_manifest_on_a_first_start_shows_the_error_screen(self):
        self.tamper()
        error = self.failed_init_screen(self.start())
        self.assertEqual(error, 'verify "http://distributor.test/latest.json": '
                                "signature does not match the document")
        self.assertEqual(self.server.downloads(), [])
        self.assertEqual(self.runs(), 0)


if __name__ == "__main__":
    unittest.main()
