"""The distributor's nginx configuration, served at the host's root and below
a path: the cache headers of each kind of file, hidden files and addresses
outside the base path refused. Runs nginx on 127.0.0.1 through the demo's
helpers; skipped where nginx is not installed."""

import os
import shutil
import subprocess
import tempfile
import unittest

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
LIB = os.path.join(ROOT, "tools", "demo-lib.sh")
YEAR = "public, max-age=31536000, immutable"
MINUTE = "public, max-age=60"


def bash(script, *args):
    return subprocess.run(["bash", "-c", f'. "{LIB}"; {script}', "bash", *args],
                          capture_output=True, text=True, timeout=60)


@unittest.skipUnless(shutil.which("nginx"), "nginx is not installed")
class NginxConfig(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.work, True)
        self.dist = os.path.join(self.work, "dist")
        for path, body in {"latest.json": "{}", "java-runtimes.json": "{}",
                           "latest.json.minisig": "sig", "runtimes/java-main/ab12.json": "{}",
                           "objects/ab/ab12": "bytes", ".distribution": "marker",
                           "objects/ab/.ab12.tmp": "half"}.items():
            os.makedirs(os.path.dirname(os.path.join(self.dist, path)), exist_ok=True)
            with open(os.path.join(self.dist, path), "w") as f:
                f.write(body)
        self.certs = os.path.join(self.work, "certs")
        made = bash('demo_make_certs "$1"', self.certs)
        self.assertEqual(made.returncode, 0, made.stderr)

    def serve(self, base_path):
        prefix = os.path.join(self.work, "nginx" + base_path.replace("/", "_"))
        port = bash("demo_free_port").stdout.strip()
        started = bash('demo_nginx_start "$1" "$2" "$3" "$4" "$5"', prefix, self.dist, port,
                       self.certs, base_path)
        self.addCleanup(bash, 'demo_nginx_stop "$1"', prefix)
        self.assertEqual(started.returncode, 0, started.stderr)
        return f"https://127.0.0.1:{port}"

    def head(self, url):
        """(status, Cache-Control or None) of a GET of url."""
        r = subprocess.run(["curl", "-s", "-o", "/dev/null", "-D", "-", "--cacert",
                            os.path.join(self.certs, "ca.pem"), url],
                           capture_output=True, text=True, timeout=30)
        lines = r.stdout.splitlines()
        status = int(lines[0].split()[1])
        cache = [line.split(":", 1)[1].strip() for line in lines
                 if line.lower().startswith("cache-control:")]
        return status, (cache[0] if cache else None)

    def test_each_kind_of_file_gets_its_cache_header_at_any_base_path(self):
        for base_path in ("/", "/game/", "/games/brackwold/"):
            with self.subTest(base_path=base_path):
                origin = self.serve(base_path)
                base = origin + base_path
                cases = [
                    ("latest.json", 200, MINUTE),
                    ("java-runtimes.json", 200, MINUTE),
                    ("latest.json.minisig", 200, MINUTE),
                    ("runtimes/java-main/ab12.json", 200, YEAR),
                    ("objects/ab/ab12", 200, YEAR),
                    ("objects/ab/missing", 404, None),  # errors carry no cache header
                    (".distribution", 404, None),
                    ("objects/ab/.ab12.tmp", 404, None),
                ]
                for path, status, cache in cases:
                    self.assertEqual(self.head(base + path), (status, cache), base + path)
                if base_path != "/":
                    # Nothing of the folder is served outside its path.
                    self.assertEqual(self.head(origin + "/latest.json")[0], 404)
                    self.assertEqual(self.head(origin + "/objects/ab/ab12")[0], 404)


if __name__ == "__main__":
    unittest.main()
