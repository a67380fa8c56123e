#!/usr/bin/env python3
"""Discovery with the real Avahi daemon and its own tools, run inside with_daemon.sh's namespaces:
`serve` announces itself and avahi-browse sees its port and TXT entries, and no longer once it stops;
`--no-announce` is never seen; `--bind` announces that address alone; `Marlet browse` prints what
avahi-publish-service announces, also as JSON, one line per server whatever its name holds, and a host
with IPv6 addresses alone too; without a daemon `browse` says so and exits 1 while `serve`
serves as before. Every wait is for a condition, with a generous deadline.

Usage: with_daemon.sh discovery_test.py MARLET
"""

import json
import os
import re
import socket
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cli"))
import headless_test as cli  # noqa: E402  (the command-line tests' scratch folders and processes)

TYPE = "_tolvane._tcp"
HOST = socket.gethostname().split(".")[0]


def unescape(text):
    """avahi-browse -p writes each byte outside printable ASCII, and a few inside, as \\DDD."""
    raw = re.sub(rb"\\(\d{3})", lambda m: bytes([int(m.group(1))]), text.encode("utf-8"))
    return raw.decode("utf-8")


def avahi_browse():
    """The resolved services of the type as avahi-browse sees them now: (name, host, address, port, txt)."""
    out = subprocess.run(["avahi-browse", "-rtp", TYPE], capture_output=True, text=True, timeout=cli.DEADLINE).stdout
    found = []
    for line in out.splitlines():
        fields = line.split(";")
        if fields[0] == "=" and len(fields) >= 10:
            txt = re.findall(r'"([^"]*)"', fields[9])
            found.append((unescape(fields[3]), fields[6], fields[7], int(fields[8]), sorted(txt)))
    return found


def seen(port):
    return [s for s in avahi_browse() if s[3] == port]


def daemon_running():
    return subprocess.run(["avahi-daemon", "-c"], capture_output=True).returncode == 0


class ToolTest(unittest.TestCase):
    def setUp(self):
        self.scratch = cli.Scratch()
        self.addCleanup(self.scratch.remove)

    def serve(self, *args):
        port = cli.free_port()
        server = cli.Process(self.scratch, ["serve", "--port", str(port), "--down", self.scratch.path("down")] +
                             list(args))
        self.addCleanup(server.kill)
        server.wait_line(lambda l: l == "listening on port %d" % port, "the start")
        return server, port


class AnnounceTest(ToolTest):
    def test_serve_is_seen_with_its_port_and_txt_until_it_stops(self):
        for encrypted in (False, True):
            with self.subTest(encrypted=encrypted):
                server, port = self.serve("--name", "운영자 %d" % port_hint(), *(["--tls"] if encrypted else []))
                name = server.wait_line(lambda l: l.startswith("알리기 - "), "the announcement")[len("알리기 - "):]
                self.assertTrue(name.endswith("@" + HOST), name)
                services = cli.wait_for(lambda: seen(port), "avahi-browse to see port %d" % port)
                self.assertEqual({s[0] for s in services}, {name})
                self.assertEqual(services[0][4], ["proto=2", "tls=1"] if encrypted else ["proto=1", "tls=0"])
                self.assertEqual(services[0][2], "127.0.0.1")
                server.type("/quit")
                self.assertEqual(server.finish(), 0)
                cli.wait_for(lambda: not seen(port), "the stopped server to leave avahi-browse")

    def test_no_announce_is_never_seen(self):
        quiet, quiet_port = self.serve("--no-announce")
        # A server started after it, announced: once avahi-browse shows that one, it would show both.
        loud, loud_port = self.serve()
        cli.wait_for(lambda: seen(loud_port), "the announced server")
        self.assertEqual(seen(quiet_port), [])
        self.assertFalse([l for l in quiet.output() if l.startswith("알리기")], quiet.output())

    def test_bind_announces_that_address_alone(self):
        # A second address on loopback: the machine's own name now stands for both.
        subprocess.run(["ip", "addr", "add", "127.0.0.2/8", "dev", "lo"], check=True)
        self.addCleanup(subprocess.run, ["ip", "addr", "del", "127.0.0.2/8", "dev", "lo"], check=True)
        server, port = self.serve("--bind", "127.0.0.2")
        services = cli.wait_for(lambda: seen(port), "the bound server")
        self.assertEqual([(s[1], s[2]) for s in services], [("%s-%d.local" % (HOST, port), "127.0.0.2")])


class BrowseTest(ToolTest):
    def browse(self, *args):
        return cli.run(self.scratch, ["browse", "--timeout", "10"] + list(args))

    def test_browse_prints_what_avahi_publish_service_announces(self):
        port = cli.free_port()
        name = "다른 서버 %d" % port
        publisher = subprocess.Popen(["avahi-publish-service", name, TYPE, str(port), "tls=1", "proto=2"],
                                     stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        self.addCleanup(publisher.wait)
        self.addCleanup(publisher.kill)
        line = "%s\t127.0.0.1\t%d\tencrypted" % (name, port)
        cli.wait_for(lambda: line in self.browse()[1].splitlines(), "browse to print " + line)

        code, out, err = self.browse("--json")
        self.assertEqual(code, 0, err)
        entries = [e for e in json.loads(out) if e["name"] == name]
        self.assertEqual(entries, [{"name": name, "host": HOST + ".local", "address": "127.0.0.1", "port": port,
                                    "encrypted": True, "protocol": 2}])

        publisher.kill()
        cli.wait_for(lambda: name not in self.browse()[1], "the withdrawn service to leave browse")

    def publish(self, tool, *args):
        publisher = subprocess.Popen([tool] + list(args), stdout=subprocess.DEVNULL,
                                     stderr=subprocess.DEVNULL)
        self.addCleanup(publisher.wait)
        self.addCleanup(publisher.kill)

    def test_names_are_shown_as_what_they_are(self):
        # The name announced, and as a field of browse shows it.
        names = [("tab\there", "tab\u2409here"),
                 ("line\nbreak", "line\u240abreak"),
                 ("clear\x1b[2Jscreen \x1b]0;title\x07x", "clear\u241b[2Jscreen \u241b]0;title\u2407x"),
                 ("rlo \u202eolleh", "rlo <U+202E>olleh"),
                 ("Bank \u2014 192.168.0.10:2717 (TLS)\n", "Bank \u2014 192.168.0.10:2717 (TLS)\u240a")]
        ports = {}
        for name, shown in names:
            port = cli.free_port()
            ports[port] = (name, shown)
            self.publish("avahi-publish-service", name, TYPE, str(port), "tls=0", "proto=1")

        def ours(out):
            return [l for l in out.split("\n") if any("\t%d\t" % port in l for port in ports)]
        cli.wait_for(lambda: len(ours(self.browse()[1])) >= len(ports), "browse to print every hostile name")

        code, out, err = self.browse()
        self.assertEqual(code, 0, err)
        # One line of four fields per server, and nothing on them that a terminal would act on.
        self.assertEqual(sorted(l.split("\t") for l in ours(out)),
                         sorted([shown, "127.0.0.1", str(port), "plain"] for port, (_, shown) in ports.items()))
        for line in out.split("\n")[:-1]:
            self.assertEqual(len(line.split("\t")), 4, line)
        self.assertFalse(re.search("[\x00-\x08\x0b-\x1f\x7f\u202a-\u202e\u2066-\u2069]", out), out)

        code, out, err = self.browse("--json")
        self.assertEqual(code, 0, err)
        self.assertFalse(re.search("[\x00-\x09\x0b-\x1f\x7f\u202a-\u202e\u2066-\u2069]", out), out)
        entries = {e["port"]: e for e in json.loads(out) if e["port"] in ports}
        self.assertEqual({port: (e["name"], e["address"]) for port, e in entries.items()},
                         {port: (name, "127.0.0.1") for port, (name, _) in ports.items()})

    def test_a_host_with_ipv6_addresses_alone_is_listed(self):
        port = cli.free_port()
        host = "six-%d.local" % port
        self.publish("avahi-publish-address", "-R", host, "fd00::17")
        self.publish("avahi-publish-service", "-H", host, "six %d" % port, TYPE, str(port), "tls=1", "proto=2")
        line = "six %d\tfd00::17\t%d\tencrypted" % (port, port)
        cli.wait_for(lambda: line in self.browse()[1].splitlines(), "browse to print " + line)

    def test_nothing_announced_is_an_empty_answer(self):
        code, out, err = cli.run(self.scratch, ["browse", "--json", "--timeout", "10"])
        self.assertEqual((code, err), (0, ""))
        self.assertIsInstance(json.loads(out), list)


class NoDaemonTest(ToolTest):
    @classmethod
    def setUpClass(cls):
        subprocess.run(["avahi-daemon", "-k"], capture_output=True)
        cli.wait_for(lambda: not daemon_running(), "the daemon to stop")

    @classmethod
    def tearDownClass(cls):
        subprocess.run(["avahi-daemon", "--no-drop-root", "--no-chroot", "-D"], check=True)
        cli.wait_for(daemon_running, "the daemon to start again")

    def test_browse_says_discovery_is_off_and_fails(self):
        no_bus = "unix:path=" + self.scratch.path("no-bus")
        for bus in (None, no_bus):
            with self.subTest(bus=bus):
                if bus:
                    self.scratch.env["DBUS_SYSTEM_BUS_ADDRESS"] = bus
                code, out, err = cli.run(self.scratch, ["browse"])
                self.assertEqual((code, out), (1, ""))
                self.assertEqual(err, "Marlet: discovery is off: no Avahi daemon is running\n")

    def test_serve_says_so_once_and_serves(self):
        server, port = self.serve()
        server.wait_line(lambda l: l == "알리기 꺼짐 - Avahi 데몬이 없습니다", "the line that announcing is off")
        peer = cli.Peer(port)
        peer.send_line("peer ＞ 안녕")
        self.assertEqual(peer.read_line().decode("cp949"), "127.0.0.1peer ＞ 안녕")
        peer.close()
        server.type("/quit")
        self.assertEqual(server.finish(), 0)
        self.assertEqual([l for l in server.output() if l.startswith("알리기")], ["알리기 꺼짐 - Avahi 데몬이 없습니다"])


_hint = [0]


def port_hint():
    _hint[0] += 1
    return os.getpid() * 10 + _hint[0]


if __name__ == "__main__":
    cli.MARLET = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
