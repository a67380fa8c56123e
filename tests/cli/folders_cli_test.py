#!/usr/bin/env python3
"""Folders and known senders between two copies of Marlet on loopback, each with a home of its own (its
keys, its known servers and senders apart): connect --send DIR and --get NAME/ against serve --tls, serve's
/send DIR to a connected client, a folder refused before a byte goes to a peer that is no Tolvane, serve
--senders known and ask, and Marlet senders. Every wait is for a condition, with a generous deadline.

Usage: folders_cli_test.py MARLET
"""

import os
import random
import re
import shutil
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

MARLET = None
DEADLINE = 60.0

PLAIN_PEER = "폴더는 Tolvane끼리 TLS로만 보낼 수 있습니다"
SENDER_UNKNOWN = "보낸 쪽의 키를 모릅니다"
FINGERPRINT = r"(?:[0-9A-F]{2}:){31}[0-9A-F]{2}"


def wait_for(condition, what, deadline=DEADLINE):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + (what() if callable(what) else what))


class Home:
    """One Tolvane's own folders: a home and data folder of its own, no display, no echo service."""

    def __init__(self, root, name):
        self.root = os.path.join(root, name)
        home = self.path("home")
        os.makedirs(home)
        self.env = {k: v for k, v in os.environ.items()
                    if k not in ("DISPLAY", "WAYLAND_DISPLAY", "STATE_DIRECTORY")}
        self.env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                        XDG_CACHE_HOME=os.path.join(home, ".cache"),
                        XDG_DATA_HOME=os.path.join(home, ".local/share"), TOLVANE_ECHO_URL="", LC_ALL="C.UTF-8")

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def run(self, args):
        proc = subprocess.run([MARLET] + args, capture_output=True, env=self.env, cwd=self.root, timeout=DEADLINE,
                              stdin=subprocess.DEVNULL)
        return proc.returncode, proc.stdout.decode("utf-8"), proc.stderr.decode("utf-8")

    def own_fingerprint(self):
        code, out, err = self.run(["senders"])
        assert code == 0, err
        match = re.fullmatch("this Tolvane: (%s)" % FINGERPRINT, out.splitlines()[0])
        assert match, out
        return match.group(1)


class Process:
    """A Marlet process whose standard output and error are collected line by line as they come."""

    def __init__(self, home, args):
        self.proc = subprocess.Popen([MARLET] + args, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                     stderr=subprocess.PIPE, env=home.env, cwd=home.root)
        self.lines = []
        self.err = []
        self._lock = threading.Lock()
        self._readers = [threading.Thread(target=self._read, args=(self.proc.stdout, self.lines), daemon=True),
                         threading.Thread(target=self._read, args=(self.proc.stderr, self.err), daemon=True)]
        for r in self._readers:
            r.start()

    def _read(self, stream, into):
        for raw in stream:
            with self._lock:
                into.append(raw.decode("utf-8").rstrip("\n"))

    def output(self):
        with self._lock:
            return list(self.lines)

    def errors(self):
        with self._lock:
            return list(self.err)

    def wait_line(self, predicate, what):
        return wait_for(lambda: next((l for l in self.output() if predicate(l)), None),
                        lambda: what + " in " + repr(self.output()) + ", errors " + repr(self.errors()))

    def type(self, line):
        self.proc.stdin.write(line.encode("utf-8") + b"\n")
        self.proc.stdin.flush()

    def finish(self):
        code = self.proc.wait(timeout=DEADLINE)
        for r in self._readers:
            r.join(DEADLINE)
        return code

    def close(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.finish()
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            stream.close()


class Server(Process):
    """Marlet serve on a port the system picks, once it says which."""

    def __init__(self, home, args=()):
        os.makedirs(home.path("down"), exist_ok=True)
        super().__init__(home, ["serve", "--port", "0", "--no-announce", "--down", home.path("down")] + list(args))
        line = self.wait_line(lambda l: l.startswith("listening on port "), "the port")
        self.port = int(line.split()[-1])

    def stop(self):
        self.type("/quit")
        return self.finish()


def connect(home, port, args, down="down"):
    return home.run(["connect", "127.0.0.1:%d" % port, "--down", home.path(down), "--timeout", "30"] + args)


# (path, bytes, modification time in ns) of each file; the folders in between, and these empty ones.
FILES = [("a.txt", b"hello\n", 1_600_000_000_123_456_789),
         ("zero", b"", 1_500_000_000_000_000_001),
         ("sub/b.bin", bytes(random.Random(7).getrandbits(8) for _ in range(300_000)), 1_700_000_000_987_654_321),
         ("sub/deeper/c.txt", b"c" * 4097, 1_650_000_000_000_000_000),
         ("sub/한글 이름.txt", "가나다\n".encode("utf-8"), 1_610_000_000_500_000_000)]
EMPTY = ["empty", "sub/deeper/emptier"]
# Every item of the tree: its files and its folders.
ITEMS = len(FILES) + len({os.path.dirname(p) for p, _, _ in FILES if "/" in p} | set(EMPTY))


def make_tree(root):
    for folder in EMPTY:
        os.makedirs(os.path.join(root, folder))
    for path, data, mtime in FILES:
        full = os.path.join(root, path)
        os.makedirs(os.path.dirname(full), exist_ok=True)
        with open(full, "wb") as f:
            f.write(data)
        os.utime(full, ns=(mtime, mtime))
    return root


def tolvane_pair(test, server_args=()):
    """Two homes apart, a server of two Tolvanes over TLS, and the client's key known to nobody yet."""
    server_home, client_home = Home(test.root, "server"), Home(test.root, "client")
    server = Server(server_home, ["--tls"] + list(server_args))
    test.addCleanup(server.close)
    return server_home, client_home, server


class Folders(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tolvane-folders-")
        self.addCleanup(shutil.rmtree, self.root, True)

    def assertSameTree(self, one, other):
        diff = subprocess.run(["diff", "-r", one, other], capture_output=True, text=True)
        self.assertEqual(diff.returncode, 0, diff.stdout + diff.stderr)
        for path, _, mtime in FILES:
            self.assertEqual(os.stat(os.path.join(other, path)).st_mtime_ns, mtime, path)
        for folder in EMPTY:
            self.assertEqual(os.listdir(os.path.join(other, folder)), [], folder)

    def test_a_tree_goes_is_skipped_when_sent_again_and_comes_back(self):
        server_home, client_home, server = tolvane_pair(self)
        tree = make_tree(client_home.path("tree"))

        code, out, err = connect(client_home, server.port, ["--tls", "--trust-new", "--send", tree])
        self.assertEqual(code, 0, out + err)
        self.assertSameTree(tree, server_home.path("down", "tree"))
        for path, data, _ in FILES:
            self.assertIn(":폴더 항목 보냄 - %s (%s 바이트)" % (path, format(len(data), ",")), out.splitlines())
        server.wait_line(lambda l: l.startswith(":폴더 받기 완료 - 받음 %d, 건너뜀 0, 실패 0" % ITEMS),
                         "the server's end of the tree")

        # Sent again unchanged: every file with bytes is skipped and none of its bytes goes (an empty file
        # has nothing to prove by its digest: the receiver takes it anew, as 0 bytes).
        code, out, err = connect(client_home, server.port, ["--tls", "--send", tree])
        self.assertEqual(code, 0, out + err)
        for path, data, _ in FILES:
            self.assertIn(":폴더 항목 건너뜀 - %s (이미 같은 파일)" % path if data else ":폴더 항목 보냄 - %s (0 바이트)" % path,
                          out.splitlines())
        self.assertFalse([l for l in out.splitlines() if l.startswith(":폴더 항목 보냄") and not l.endswith("(0 바이트)")],
                         out)
        self.assertSameTree(tree, server_home.path("down", "tree"))

        # And back, by its name with a "/", into a download folder of its own.
        code, out, err = connect(client_home, server.port, ["--tls", "--get", "tree/"], down="back")
        self.assertEqual(code, 0, out + err)
        self.assertSameTree(tree, client_home.path("back", "tree"))
        for path, data, _ in FILES:
            self.assertIn(":폴더 항목 받음 - %s (%s 바이트)" % (path, format(len(data), ",")), out.splitlines())
        for folder in EMPTY:
            self.assertIn(":폴더 항목 폴더 - %s" % folder, out.splitlines())

        # A folder the server does not have: refused, and the exit status says so.
        code, out, err = connect(client_home, server.port, ["--tls", "--get", "nothing/"], down="back")
        self.assertEqual(code, 1, out + err)
        self.assertIn("nothing", err)
        self.assertEqual(server.stop(), 0)

    def test_an_item_the_receiver_refuses_fails_the_exit_status_and_the_rest_goes_on(self):
        server_home, client_home, server = tolvane_pair(self)
        tree = make_tree(client_home.path("tree"))
        # A name that is a link on the receiving side: that entry is refused, nothing written through it.
        outside = server_home.path("outside.txt")
        with open(outside, "wb") as f:
            f.write(b"keep\n")
        os.makedirs(server_home.path("down", "tree"))
        os.symlink(outside, server_home.path("down", "tree", "a.txt"))

        code, out, err = connect(client_home, server.port, ["--tls", "--trust-new", "--send", tree])
        self.assertEqual(code, 1, out + err)
        self.assertIn("did not arrive whole", err)
        with open(outside, "rb") as f:
            self.assertEqual(f.read(), b"keep\n")
        for path, data, _ in FILES[1:]:
            with open(server_home.path("down", "tree", path), "rb") as f:
                self.assertEqual(f.read(), data, path)
        self.assertEqual(server.stop(), 0)

    def test_the_operator_pushes_a_folder_to_a_connected_client(self):
        server_home, client_home, server = tolvane_pair(self)
        tree = make_tree(server_home.path("pushed"))
        client = Process(client_home, ["connect", "127.0.0.1:%d" % server.port, "--tls", "--trust-new",
                                       "--down", client_home.path("down")])
        self.addCleanup(client.close)
        client.wait_line(lambda l: l.startswith("this Tolvane: "), "the client's key")
        server.wait_line(lambda l: "프로토콜 - Tolvane" in l, "the client listed as a Tolvane")
        server.type("/send " + tree)
        client.wait_line(lambda l: l.startswith(":폴더 받기 완료 - "), "the client's end of the tree")
        server.wait_line(lambda l: l.startswith(":폴더 보내기 완료 - "), "the server's end of the tree")
        self.assertSameTree(tree, client_home.path("down", "pushed"))
        for path, data, _ in FILES:
            self.assertIn(":폴더 항목 받음 - %s (%s 바이트)" % (path, format(len(data), ",")), client.output())
        client.proc.stdin.close()
        self.assertEqual(client.finish(), 0, client.errors())
        self.assertEqual(server.stop(), 0)

    def test_a_plain_server_pushes_no_folder(self):
        server_home = Home(self.root, "server")
        server = Server(server_home)
        self.addCleanup(server.close)
        server.type("/send " + make_tree(server_home.path("tree")))
        wait_for(lambda: any(PLAIN_PEER in l for l in server.errors()), lambda: repr(server.errors()))
        self.assertEqual(server.stop(), 0)


class TlsListener:
    """A TLS server that is no Tolvane (it offers nothing of two Tolvanes in its handshake): counts the bytes
    each connection sends it after the handshake."""

    def __init__(self, root):
        cert, key = os.path.join(root, "fake.crt"), os.path.join(root, "fake.key")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                        "-days", "2", "-subj", "/CN=fake", "-keyout", key, "-out", cert],
                       capture_output=True, check=True)
        self.context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        self.context.load_cert_chain(cert, key)
        self.sock = socket.socket()
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen()
        self.port = self.sock.getsockname()[1]
        self.received = []  # bytes of each connection, once it has ended
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        conn, _ = self.sock.accept()
        conn.settimeout(DEADLINE)
        count = 0
        try:
            with self.context.wrap_socket(conn, server_side=True) as tls:
                while True:
                    chunk = tls.recv(65536)
                    if not chunk:
                        break
                    count += len(chunk)
        except (OSError, ssl.SSLError):
            pass
        self.received.append(count)

    def close(self):
        self.sock.close()


class Refusals(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tolvane-refusals-")
        self.addCleanup(shutil.rmtree, self.root, True)

    def test_a_folder_goes_only_between_two_tolvanes_over_tls(self):
        # (case, the server, connect's options): each refused with the line before a byte of the folder goes.
        cases = [("plain server", [], ["--send", "TREE"]),
                 ("plain protocol over TLS", ["--tls"], ["--tls", "--trust-new", "--plain-protocol", "--send", "TREE"]),
                 ("raw", [], ["--raw", "--send", "TREE"]),
                 ("get from a plain server", [], ["--get", "tree/"]),
                 ("a TLS server that is no Tolvane", None, ["--tls", "--trust-new", "--send", "TREE"])]
        for case, server_args, args in cases:
            with self.subTest(case):
                root = os.path.join(self.root, case.replace(" ", "-"))
                server_home, client_home = Home(root, "server"), Home(root, "client")
                tree = make_tree(client_home.path("tree"))
                if server_args is None:
                    listener = TlsListener(root)
                    self.addCleanup(listener.close)
                    port = listener.port
                else:
                    server = Server(server_home, server_args)
                    self.addCleanup(server.close)
                    port = server.port
                code, out, err = connect(client_home, port, [tree if a == "TREE" else a for a in args])
                self.assertEqual(code, 1, out + err)
                self.assertIn(PLAIN_PEER, err)
                if server_args is None:
                    wait_for(lambda: listener.received, "the listener's end")
                    self.assertEqual(listener.received, [0])
                else:
                    self.assertEqual(os.listdir(server_home.path("down")), [])
                    self.assertEqual(server.stop(), 0)
                    self.assertFalse([l for l in server.output() if "폴더" in l], server.output())


class Senders(unittest.TestCase):
    def setUp(self):
        self.root = tempfile.mkdtemp(prefix="tolvane-senders-")
        self.addCleanup(shutil.rmtree, self.root, True)

    def test_known_refuses_an_unknown_sender_until_it_is_added(self):
        server_home, client_home, server = tolvane_pair(self, ["--senders", "known"])
        key = client_home.own_fingerprint()
        tree = make_tree(client_home.path("tree"))
        with open(client_home.path("one.txt"), "wb") as f:
            f.write(b"one\n")
        for what in (tree, client_home.path("one.txt")):
            with self.subTest(what):
                code, out, err = connect(client_home, server.port, ["--tls", "--trust-new", "--send", what])
                self.assertEqual(code, 1, out + err)
                self.assertIn("this Tolvane: " + key, out.splitlines())
                self.assertIn(":보내기 거절됨 - " + SENDER_UNKNOWN, out.splitlines())
                self.assertIn(SENDER_UNKNOWN, err)
                server.wait_line(lambda l: l == ":받기 거절 - 127.0.0.1 (모르는 키 %s)" % key, "the refusal")
        self.assertEqual(os.listdir(server_home.path("down")), [])

        code, out, err = server_home.run(["senders", "add", key, "laptop"])
        self.assertEqual(code, 0, err)
        code, out, err = connect(client_home, server.port, ["--tls", "--send", tree])
        self.assertEqual(code, 0, out + err)
        self.assertEqual(subprocess.run(["diff", "-r", tree, server_home.path("down", "tree")]).returncode, 0)
        self.assertEqual(server.stop(), 0)

    def test_ask_names_the_key_to_add(self):
        server_home, client_home, server = tolvane_pair(self, ["--senders", "ask"])
        key = client_home.own_fingerprint()
        tree = make_tree(client_home.path("tree"))
        code, out, err = connect(client_home, server.port, ["--tls", "--trust-new", "--send", tree])
        self.assertEqual(code, 1, out + err)
        self.assertIn(":보내기 거절됨 - " + SENDER_UNKNOWN, out.splitlines())
        line = server.wait_line(lambda l: "to accept this sender" in l, "the line naming the key")
        self.assertEqual(line, "127.0.0.1: to accept this sender: Marlet senders add %s NAME" % key)

        # What the line says to do lets it through.
        code, _, err = server_home.run(line.split(": ", 2)[2].replace("NAME", "laptop").split()[1:])
        self.assertEqual(code, 0, err)
        code, out, err = connect(client_home, server.port, ["--tls", "--send", tree])
        self.assertEqual(code, 0, out + err)
        self.assertEqual(subprocess.run(["diff", "-r", tree, server_home.path("down", "tree")]).returncode, 0)
        # A known key is named no more: the server tells of a sender as it is listed, before its transfer.
        server.wait_line(lambda l: l.startswith(":폴더 받기 완료 - "), "the tree's end")
        self.assertEqual(len([l for l in server.output() if "to accept this sender" in l]), 1, server.output())
        self.assertEqual(server.stop(), 0)

    def test_help_says_how(self):
        code, out, err = Home(self.root, "one").run(["--help"])
        self.assertEqual(code, 0, err)
        for text in ("--senders any|known|ask", "--send FILE|DIR", "--get NAME[/]",
                     "Marlet senders [list | add FINGERPRINT [NAME] | forget FINGERPRINT]", PLAIN_PEER,
                     "to accept this sender: Marlet senders add FINGERPRINT NAME"):
            self.assertIn(text, " ".join(out.split()))

    def test_senders_lists_adds_and_forgets(self):
        home = Home(self.root, "one")
        own = home.own_fingerprint()
        # Made once: the same key the next time.
        self.assertEqual(home.own_fingerprint(), own)
        code, out, _ = home.run(["senders", "list"])
        self.assertEqual((code, out.splitlines()), (0, ["this Tolvane: " + own]))

        other = Home(self.root, "two").own_fingerprint()
        # Typed without colons, in lower case, as a fingerprint may be copied.
        code, _, err = home.run(["senders", "add", other.replace(":", "").lower(), "desk"])
        self.assertEqual(code, 0, err)
        code, _, err = home.run(["senders", "add", own])
        self.assertEqual(code, 0, err)
        code, out, _ = home.run(["senders"])
        self.assertEqual(out.splitlines()[1:], [other + " desk", own])

        code, _, err = home.run(["senders", "forget", other])
        self.assertEqual(code, 0, err)
        code, out, _ = home.run(["senders"])
        self.assertEqual(out.splitlines()[1:], [own])
        code, _, err = home.run(["senders", "forget", other])
        self.assertEqual(code, 1, err)
        self.assertIn("is not in", err)

    def test_bad_values_are_usage_errors(self):
        home = Home(self.root, "one")
        cases = [["senders", "add", "12:34"],
                 ["senders", "add", "zz" * 32, "name"],
                 ["senders", "forget", "not-a-key"],
                 ["senders", "add"],
                 ["senders", "frob"],
                 ["serve", "--tls", "--senders", "maybe"],
                 ["serve", "--senders", "known"],
                 ["serve", "--tls", "--raw", "--senders", "known"],
                 ["connect", "127.0.0.1:1", "--get", "/"]]
        for args in cases:
            with self.subTest(args):
                code, out, err = home.run(args)
                self.assertEqual(code, 2, out + err)
                self.assertTrue(err.startswith("Marlet: "), err)
        self.assertFalse(os.path.exists(os.path.join(home.env["XDG_DATA_HOME"], "Tolvane", "known-senders")))


if __name__ == "__main__":
    MARLET = os.path.abspath(sys.argv.pop(1))
    unittest.main()
