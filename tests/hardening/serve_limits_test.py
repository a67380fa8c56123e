#!/usr/bin/env python3
"""`Marlet serve --deny` and the caps on peers, as a real process against raw loopback peers.

Usage: serve_limits_test.py MARLET
"""

import os
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cli"))
import headless_test as cli  # noqa: E402


class ServeLimitsTest(unittest.TestCase):
    def setUp(self):
        self.scratch = cli.Scratch()
        self.addCleanup(self.scratch.remove)

    def test_deny_and_caps_refuse_with_one_line_each(self):
        port = cli.free_port()
        server = cli.Process(self.scratch, ["serve", "--port", str(port), "--down", self.scratch.path("d"),
                                            "--deny", "127.0.0.2", "--deny", "127.0.1.0/24", "--max-per-address", "1",
                                            "--max-peers", "2"])
        self.addCleanup(server.kill)
        server.wait_line(lambda l: l == "연결 되었습니다.", "the start")
        peers = []
        for source, refusal in (("127.0.0.2", "차단된 주소"), ("127.0.1.7", "차단된 주소"), ("127.0.0.1", None),
                                ("127.0.0.1", "주소당 최대 연결 수 1 초과"), ("127.0.0.3", None),
                                ("127.0.0.4", "최대 연결 수 2 초과")):
            peer = cli.Peer(port, source)
            self.addCleanup(peer.close)
            peers.append(peer)
            if refusal:
                self.assertTrue(peer.is_closed())
                server.wait_line(lambda l: l == "%s 연결 거부 - %s" % (source, refusal), "the refusal of " + source)
            else:
                server.wait_line(lambda l: l == source + " 연결됨", "the arrival of " + source)
        self.assertEqual(len([l for l in server.output() if "연결 거부" in l]), 4)

    def test_bad_values_are_usage_errors(self):
        for args in (["--max-peers", "0"], ["--max-per-address", "x"], ["--deny", "300.1.1.1"], ["--tls-cert", "c"]):
            code, out, err = cli.run(self.scratch, ["serve"] + args)
            self.assertEqual(code, 2, args)


if __name__ == "__main__":
    cli.MARLET = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
