"""Installing through a real proxy on loopback (Debian's tinyproxy): the install goes through it,
a failure at the proxy names the proxy and the variable it came from, and no password of a proxy
or of the package's address ever reaches the output."""

import json
import os
import shutil
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "gui"))
from harness import INSTALLER, CommandLineCase, wait_until  # noqa: E402

TINYPROXY = shutil.which("tinyproxy")
PASSWORD = "s3cret-Pa55"


def free_port():
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


class TinyProxy:
    """tinyproxy in the foreground on a free loopback port, with the directives given."""

    def __init__(self, work, *directives):
        self.log = os.path.join(work, "tinyproxy-%d.log" % id(self))
        for _ in range(10):
            self.port = free_port()
            config = os.path.join(work, "tinyproxy-%d.conf" % self.port)
            with open(config, "w") as f:
                f.write("Port %d\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\nAllow 127.0.0.1\n"
                        "LogLevel Connect\nLogFile \"%s\"\n" % (self.port, self.log))
                f.write("".join(line + "\n" for line in directives))
            self.proc = subprocess.Popen([TINYPROXY, "-d", "-c", config], stdout=subprocess.DEVNULL,
                                         stderr=subprocess.DEVNULL)
            if self._listening():
                return
            self.stop()
        raise RuntimeError("tinyproxy did not start")

    def _listening(self):
        def answers():
            with socket.socket() as s:
                return s.connect_ex(("127.0.0.1", self.port)) == 0

        return wait_until(lambda: self.proc.poll() is not None or answers(), 10) and self.proc.poll() is None

    def requests(self):
        with open(self.log, encoding="utf-8", errors="replace") as f:
            return [line for line in f if "Request (file descriptor" in line]

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            self.proc.wait(10)


@unittest.skipUnless(TINYPROXY, "tinyproxy is not installed (scripts/setup.sh installs it)")
class Proxy(CommandLineCase):
    WORK_PREFIX = "vornale-proxy-"

    def keeps_variable(self, name):
        return super().keeps_variable(name) and name.lower() not in ("https_proxy", "all_proxy", "no_proxy",
                                                                     "http_proxy")

    def setUp(self):
        super().setUp()
        self.proxy = TinyProxy(self.work, "BasicAuth ann %s" % PASSWORD)
        self.addCleanup(self.proxy.stop)

    def install(self, **proxy_variables):
        result = subprocess.run([INSTALLER, "install", "--no-shortcut"], env=dict(self.env, **proxy_variables),
                                capture_output=True, text=True, timeout=60)
        self.assertNotIn(PASSWORD, result.stdout + result.stderr)
        return result

    def error_of(self, result):
        self.assertEqual(result.returncode, 1, result.stderr)
        return result.stderr.splitlines()[-1]

    def test_an_install_goes_through_the_proxy(self):
        result = self.install(https_proxy="http://ann:%s@127.0.0.1:%d" % (PASSWORD, self.proxy.port))
        self.assertEqual(result.returncode, 0, result.stderr)
        # The question and the package share one connection, through the proxy's tunnel.
        tunnels = self.proxy.requests()
        self.assertEqual(len(tunnels), 1, tunnels)
        self.assertIn("CONNECT %s " % self.server.host, tunnels[0])
        # A host no_proxy names goes without it.
        self.assertEqual(self.install(all_proxy="http://127.0.0.1:%d" % free_port(), no_proxy="localhost,127.0.0.1")
                         .returncode, 0)

    def test_a_failure_at_the_proxy_names_it_and_its_variable(self):
        closed = free_port()
        restricted = TinyProxy(self.work, "ConnectPort 443")
        self.addCleanup(restricted.stop)
        here = "127.0.0.1:%d" % self.proxy.port
        cases = [
            ({"HTTPS_PROXY": "http://127.0.0.1:%d" % closed},
             "Could not reach the proxy 127.0.0.1:%d (from HTTPS_PROXY): " % closed),
            ({"https_proxy": "http://" + here},
             "The proxy %s (from https_proxy) refused the connection to the server: " % here),
            ({"all_proxy": "http://ann:wrong-%s@%s" % (PASSWORD, here)},
             "The proxy %s (from all_proxy) refused the connection to the server: " % here),
            ({"ALL_PROXY": "127.0.0.1:%d" % restricted.port},
             "The proxy 127.0.0.1:%d (from ALL_PROXY) refused the connection to the server: " % restricted.port),
            ({"https_proxy": "ftp://ann:%s@%s" % (PASSWORD, here)},
             "Could not reach the proxy ftp://%s (from https_proxy): " % here),
        ]
        for variables, start in cases:
            with self.subTest(variables=variables):
                error = self.error_of(self.install(**variables))
                self.assertTrue(error.startswith("Error: Failed to retrieve version data: " + start), error)
        self.assertIn("response 407", self.error_of(self.install(https_proxy="http://" + here)))
        self.assertIn("response 403", self.error_of(self.install(https_proxy="127.0.0.1:%d" % restricted.port)))
        self.assertIn("***", self.error_of(self.install(https_proxy="ftp://ann:%s@%s" % (PASSWORD, here))))

    def test_a_password_in_the_package_address_is_never_shown(self):
        with open(self.routes, "w") as f:
            json.dump({"/api/get_download_url.php": {"json": {
                "success": True, "url": "https://ann:%s@127.0.0.1:%d/vornale_linux.tar.gz" % (PASSWORD, free_port())}}},
                f)
        error = self.error_of(self.install(https_proxy="ftp://ann:%s@127.0.0.1:%d" % (PASSWORD, self.proxy.port),
                                           no_proxy=self.server.host.split(":")[0] + "x"))
        self.assertTrue(error.startswith("Error: Failed to retrieve version data: Could not reach the proxy"), error)
        error = self.error_of(self.install(no_proxy="*", https_proxy="http://127.0.0.1:1"))
        self.assertTrue(error.startswith("Error: Download failed to start: "), error)


if __name__ == "__main__":
    unittest.main()
