#!/usr/bin/env python3
"""Marlet's command line with no display at all: `Marlet serve` against raw socket peers, `Marlet connect`
against it, the stop by signal and the errors. Every wait is for a condition, with a generous deadline.

Usage: headless_test.py MARLET
"""

import os
import random
import shutil
import signal
import hashlib
import re
import socket
import ssl
import subprocess
import sys
import tempfile
import threading
import time
import unittest

MARLET = None
DEADLINE = 30.0

CMD_SEND_FILE = ":파일 보내기".encode("cp949")
CMD_RECV_FILE = ":파일 받기".encode("cp949")
CMD_OFFER = ":이어받기".encode("cp949")
CMD_PUSH = ":파일 알림".encode("cp949")
CMD_FETCH = ":파일 알림 받기".encode("cp949")
SEP = " ＞ "


def wait_for(condition, what, deadline=DEADLINE):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + (what() if callable(what) else what))


def free_port():
    """A port free now, below the range the system hands out to outgoing connections, so no connection of
    a test running beside this one takes it before the server listens on it."""
    while True:
        port = random.randrange(20000, 32000)
        with socket.socket() as s:
            s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
            try:
                s.bind(("0.0.0.0", port))
            except OSError:
                continue
            return port


class Scratch:
    """A scratch folder and an environment with no display and no user folders of the real user."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="tolvane-cli-")
        self.env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        home = self.path("home")
        os.makedirs(home)
        self.env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                        XDG_CACHE_HOME=os.path.join(home, ".cache"), XDG_DATA_HOME=os.path.join(home, ".local/share"),
                        TOLVANE_ECHO_URL="", LC_ALL="C.UTF-8")

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Process:
    """A Marlet process whose standard output is collected line by line as it comes."""

    def __init__(self, scratch, args, stdin=subprocess.PIPE):
        self.proc = subprocess.Popen([MARLET] + args, stdin=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=scratch.env, cwd=scratch.root)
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

    def count(self, line):
        return self.output().count(line)

    def type(self, line):
        self.proc.stdin.write(line.encode("utf-8") + b"\n")
        self.proc.stdin.flush()

    def finish(self, timeout=DEADLINE):
        code = self.proc.wait(timeout=timeout)
        for r in self._readers:
            r.join(timeout)
        return code

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.finish()
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            if stream:
                stream.close()


def run(scratch, args, stdin_data=b""):
    proc = subprocess.run([MARLET] + args, input=stdin_data, capture_output=True, env=scratch.env, cwd=scratch.root,
                          timeout=DEADLINE)
    return proc.returncode, proc.stdout.decode("utf-8"), proc.stderr.decode("utf-8")


class Peer:
    """A raw protocol peer over a plain socket, optionally from a given loopback address."""

    def __init__(self, port, source="127.0.0.1"):
        six = ":" in source
        self.sock = socket.socket(socket.AF_INET6 if six else socket.AF_INET)
        self.sock.bind((source, 0))
        self.sock.connect(("::1" if six else "127.0.0.1", port))
        self.sock.settimeout(DEADLINE)
        self.buffer = b""

    def send_line(self, data):
        self.sock.sendall((data.encode("cp949") if isinstance(data, str) else data) + b"\r\n")

    def _fill(self):
        chunk = self.sock.recv(65536)
        if not chunk:
            raise EOFError("closed")
        self.buffer += chunk

    def read_line(self):
        while b"\n" not in self.buffer:
            self._fill()
        line, self.buffer = self.buffer.split(b"\n", 1)
        return line[:-1] if line.endswith(b"\r") else line

    def read_bytes(self, n):
        while len(self.buffer) < n:
            self._fill()
        data, self.buffer = self.buffer[:n], self.buffer[n:]
        return data

    def read_delivery(self):
        """The next message that is a delivery: (name, body); chat lines before it are skipped."""
        while self.read_line() != CMD_RECV_FILE:
            pass
        name = self.read_line().decode("cp949")
        size = int(self.read_line())
        return name, self.read_bytes(size)

    def is_closed(self):
        """True once the server has closed this connection."""
        try:
            while True:
                self._fill()
        except (EOFError, ConnectionResetError):
            return True

    def close(self):
        self.sock.close()


class FakeServer:
    """A listening socket on loopback whose one connection is handed to handler(conn) on a thread of its
    own; receive_buffer, when given, is set before listening (accepted sockets inherit it). With tls
    (a certificate and its key) the connection is a TLS session that names the protocol of two Tolvanes."""

    def __init__(self, handler, receive_buffer=None, tls=None):
        self.tls = tls
        self.sock = socket.socket()
        if receive_buffer:
            self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, receive_buffer)
        self.sock.bind(("127.0.0.1", 0))
        self.sock.listen(1)
        self.port = self.sock.getsockname()[1]
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._serve, args=(handler,), daemon=True)
        self.thread.start()

    def _serve(self, handler):
        conn, _ = self.sock.accept()
        conn.settimeout(DEADLINE)
        if self.tls:
            context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
            context.load_cert_chain(*self.tls)
            context.set_alpn_protocols(["tolvane/2"])
            try:
                conn = context.wrap_socket(conn, server_side=True)
            except (ssl.SSLError, OSError):
                conn.close()
                self.done.set()
                return
        peer = Peer.__new__(Peer)
        peer.sock, peer.buffer = conn, b""
        try:
            handler(peer)
        finally:
            conn.close()
            self.done.set()

    def close(self):
        self.sock.close()


def make_certificate(scratch, name):
    cert, key = scratch.path(name + ".crt"), scratch.path(name + ".key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-days", "2", "-subj", "/CN=fake", "-keyout", key, "-out", cert],
                   capture_output=True, check=True)
    return cert, key


def has_ipv6_loopback():
    try:
        with socket.socket(socket.AF_INET6) as s:
            s.bind(("::1", 0))
        return True
    except OSError:
        return False


class ServeTest(unittest.TestCase):
    def setUp(self):
        self.scratch = Scratch()
        self.port = free_port()
        self.down = self.scratch.path("down")
        self.processes = []
        self.peers = []

    def tearDown(self):
        for p in self.peers:
            p.close()
        for p in self.processes:
            p.kill()
        self.scratch.remove()

    def serve(self, *extra):
        # A port can still be taken between the pick and the listen (by another program): then again on
        # another one.
        for _ in range(5):
            p = Process(self.scratch, ["serve", "--port", str(self.port), "--down", self.down] + list(extra))
            self.processes.append(p)
            started = wait_for(lambda: "started" if "연결 되었습니다." in p.output() else
                               "failed" if p.proc.poll() is not None and any("cannot listen" in l for l in p.errors())
                               else None, lambda: "the start in %r, errors %r" % (p.output(), p.errors()))
            if started == "started":
                return p
            self.port = free_port()
        self.fail("the server found no port to listen on")

    def peer(self, source="127.0.0.1"):
        peer = Peer(self.port, source)
        self.peers.append(peer)
        return peer

    def test_relay_upload_request_and_operator(self):
        server = self.serve()
        a, b = self.peer(), self.peer()
        wait_for(lambda: server.count("127.0.0.1 연결됨") == 2, "two peers listed")

        # Chat is relayed to every peer with the sender's address in front, and printed.
        a.send_line("kim" + SEP + "안녕")
        expected = ("127.0.0.1kim" + SEP + "안녕").encode("cp949")
        self.assertEqual(a.read_line(), expected)
        self.assertEqual(b.read_line(), expected)
        server.wait_line(lambda l: l == "127.0.0.1kim" + SEP + "안녕", "the relayed line")

        # An upload is stored whole.
        body = os.urandom(200000)
        a.sock.sendall(CMD_SEND_FILE + b"\r\nup.bin\r\n" + str(len(body)).encode() + b"\r\n" + body)
        server.wait_line(lambda l: l == ":파일 받기 완료!", "the end of the upload")
        with open(os.path.join(self.down, "up.bin"), "rb") as f:
            self.assertEqual(f.read(), body)

        # A request is answered with the file.
        b.send_line(CMD_RECV_FILE)
        b.send_line("up.bin")
        self.assertEqual(b.read_delivery(), ("up.bin", body))

        # The operator: chat, a chat line beginning with "/", a push, the list of peers.
        server.type("hello")
        server.type("//slash")
        line = a.read_line().decode("cp949")
        self.assertTrue(line.endswith("서버" + SEP + "hello"), line)
        self.assertTrue(a.read_line().decode("cp949").endswith("서버" + SEP + "/slash"))
        pushed = self.scratch.path("pushed.txt")
        with open(pushed, "wb") as f:
            f.write(b"pushed body\n")
        server.type("/send " + pushed)
        self.assertEqual(a.read_delivery(), ("pushed.txt", b"pushed body\n"))
        self.assertEqual(b.read_delivery(), ("pushed.txt", b"pushed body\n"))
        server.wait_line(lambda l: l == ":파일 보내기 완료!", "the end of the push")
        server.type("/peers")
        wait_for(lambda: len([l for l in server.output() if re.fullmatch(
            r"127\.0\.0\.1:\d+ in \d+ bytes?, \d+ messages?; out \d+ bytes?, \d+ messages?", l)]) == 2,
                 "two peers with their counts in /peers")

        # A peer's control characters never make a line of their own in the terminal.
        a.send_line(b"x\rfake\x1b[2J")
        server.wait_line(lambda l: l.startswith("127.0.0.1x"), "the line with control characters")
        self.assertFalse(any("\x1b" in l or "\r" in l for l in server.output()))
        self.assertNotIn("fake", [l for l in server.output()])

        server.type("/quit")
        self.assertEqual(server.finish(), 0)
        self.assertEqual(server.output()[-1], "연결을 끊었습니다.")
        self.assertEqual(server.count("127.0.0.1 끊김"), 2)
        self.assertTrue(a.is_closed())

    def test_allow_refuses_other_addresses(self):
        server = self.serve("--allow", "127.0.0.2")
        refused = self.peer("127.0.0.1")
        server.wait_line(lambda l: l.startswith("127.0.0.1 연결 거부 - "), "the refusal")
        self.assertTrue(refused.is_closed())
        allowed = self.peer("127.0.0.2")
        server.wait_line(lambda l: l == "127.0.0.2 연결됨", "the allowed peer")
        allowed.send_line("lee" + SEP + "hi")
        self.assertEqual(allowed.read_line(), ("127.0.0.2lee" + SEP + "hi").encode("cp949"))
        self.assertNotIn("127.0.0.1 연결됨", server.output())

    def test_allow_network(self):
        server = self.serve("--allow", "10.0.0.0/8", "--allow", "127.0.0.0/30")
        self.peer("127.0.0.3")
        server.wait_line(lambda l: l == "127.0.0.3 연결됨", "a peer inside the network")
        refused = self.peer("127.0.0.4")
        server.wait_line(lambda l: l.startswith("127.0.0.4 연결 거부 - "), "a peer outside it")
        self.assertTrue(refused.is_closed())

    def test_signal_during_upload_keeps_part(self):
        for sig in (signal.SIGTERM, signal.SIGINT):
            with self.subTest(signal=sig.name):
                self.port = free_port()
                self.down = self.scratch.path("down-" + sig.name)
                server = self.serve()
                peer = self.peer()
                sent = os.urandom(50000)
                peer.sock.sendall(CMD_SEND_FILE + b"\r\nbig.bin\r\n1000000\r\n" + sent)
                server.wait_line(lambda l: l.startswith(":파일 크기 - "), "the size line")
                wait_for(lambda: os.listdir(self.down), "the file being received")
                server.proc.send_signal(sig)
                self.assertEqual(server.finish(), 0)
                self.assertEqual(server.output()[-1], "연결을 끊었습니다.")
                self.assertFalse(os.path.exists(os.path.join(self.down, "big.bin")))
                with open(os.path.join(self.down, "big.bin.part"), "rb") as f:
                    self.assertTrue(sent.startswith(f.read()))
                self.assertTrue(peer.is_closed())

    def test_connect_send_and_get(self):
        server = self.serve()
        client_down = self.scratch.path("client-down")
        files = {}
        for name, size in (("one.bin", 300000), ("empty.bin", 0), ("이름.txt", 10)):
            files[name] = os.urandom(size)
            with open(self.scratch.path(name), "wb") as f:
                f.write(files[name])
        code, out, err = run(self.scratch, ["connect", "127.0.0.1:%d" % self.port, "--down", client_down,
                                            "--send", "one.bin", "--get", "one.bin", "--send", "empty.bin",
                                            "--send", "이름.txt", "--get", "이름.txt", "--get", "empty.bin"])
        self.assertEqual((code, err), (0, ""), out)
        for name, body in files.items():
            with open(os.path.join(self.down, name), "rb") as f:
                self.assertEqual(f.read(), body, name)
        for name in ("one.bin", "이름.txt", "empty.bin"):
            with open(os.path.join(client_down, name), "rb") as f:
                self.assertEqual(f.read(), files[name], name)
        lines = out.splitlines()
        self.assertEqual(lines[0], "연결 되었습니다.")
        self.assertEqual(lines[-1], "연결을 끊었습니다.")
        self.assertEqual(lines.count(":파일 받기 완료!"), 3)
        wait_for(lambda: server.count("127.0.0.1 끊김") == 1, "the client's leaving")

    def test_transfers_end_with_their_figures(self):
        # The lines the tabs' status logs show at a transfer's end, on both sides.
        server = self.serve()
        body = os.urandom(300000)
        with open(self.scratch.path("fig.bin"), "wb") as f:
            f.write(body)
        code, out, err = run(self.scratch, ["connect", "127.0.0.1:%d" % self.port, "--down", self.scratch.path("c"),
                                            "--send", "fig.bin", "--get", "fig.bin"])
        self.assertEqual((code, err), (0, ""), out)
        figure = r" - 300,000바이트 · \d+(\.\d)?( s| min| h).* · [\d.]+ [KMGT]?B/s$"
        lines = out.splitlines()
        self.assertTrue(any(re.match("^보내기" + figure, l) for l in lines), lines)
        self.assertTrue(any(re.match("^받기" + figure, l) for l in lines), lines)
        server.wait_line(lambda l: re.match(r"^127\.0\.0\.1 받기" + figure, l), "the upload's figures")
        server.wait_line(lambda l: re.match(r"^127\.0\.0\.1 보내기" + figure, l), "the delivery's figures")

    def test_a_closed_standard_output_ends_only_the_output(self):
        # serve | head -1: the server goes on serving after its output is gone, and stops as asked.
        proc = subprocess.Popen([MARLET, "serve", "--port", "0", "--down", self.down],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                env=self.scratch.env, cwd=self.scratch.root)
        try:
            self.assertEqual(proc.stdout.readline().decode("utf-8"), "연결 되었습니다.\n")
            self.port = int(proc.stdout.readline().decode("utf-8").rsplit(" ", 1)[1])
            proc.stdout.close()
            for name in ("after.bin", "again.bin"):
                peer = self.peer()
                peer.sock.sendall(CMD_SEND_FILE + b"\r\n" + name.encode() + b"\r\n5\r\nhello")
                wait_for(lambda: os.path.exists(os.path.join(self.down, name)), "the upload " + name)
                self.assertIsNone(proc.poll())
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(DEADLINE), 0)
        finally:
            if proc.poll() is None:
                proc.kill()
            proc.wait()
            proc.stdin.close()

    def test_connect_get_refused(self):
        self.serve()
        code, out, err = run(self.scratch, ["connect", "127.0.0.1:%d" % self.port, "--down", self.scratch.path("c"),
                                            "--get", "no-such-file"])
        self.assertEqual(code, 1)
        self.assertEqual(len(err.splitlines()), 1, err)
        self.assertIn("refused the request for no-such-file", err)

    def test_connect_chat_from_standard_input(self):
        server = self.serve("--echo")
        code, out, err = run(self.scratch, ["connect", "127.0.0.1:%d" % self.port, "--name", "park",
                                            "--down", self.scratch.path("c")], "첫째\nsecond\n".encode("utf-8"))
        self.assertEqual((code, err), (0, ""))
        for text in ("첫째", "second"):
            self.assertIn("127.0.0.1park" + SEP + text, out.splitlines())
            server.wait_line(lambda l: l == "127.0.0.1park" + SEP + text, "the chat line " + text)

    def test_port_zero_is_told(self):
        p = Process(self.scratch, ["serve", "--port", "0", "--down", self.down])
        self.processes.append(p)
        line = p.wait_line(lambda l: l.startswith("listening on port "), "the port line")
        self.port = int(line.rsplit(" ", 1)[1])
        self.assertNotEqual(self.port, 0)
        self.peer()
        p.wait_line(lambda l: l == "127.0.0.1 연결됨", "a peer on that port")

    def test_upload_is_whole_while_chat_arrives(self):
        # Chat relayed to the uploading client while it sends: its close must not reset the upload.
        server = self.serve()
        flood = self.peer()
        stop = threading.Event()

        def chatter():
            flood.sock.settimeout(0.005)
            while not stop.is_set():
                flood.sock.sendall((b"x" * 1000 + b"\r\n") * 20)
                try:
                    while flood.sock.recv(1 << 20):
                        pass
                except (socket.timeout, ConnectionError):
                    pass

        thread = threading.Thread(target=chatter, daemon=True)
        thread.start()
        try:
            body = os.urandom(32 << 20)
            with open(self.scratch.path("big.bin"), "wb") as f:
                f.write(body)
            code, out, err = run(self.scratch, ["connect", "127.0.0.1:%d" % self.port, "--send", "big.bin",
                                                "--down", self.scratch.path("c")])
        finally:
            stop.set()
            thread.join()
        self.assertEqual((code, err), (0, ""))
        wait_for(lambda: ":파일 받기 완료!" in server.output(), "the end of the upload")
        self.assertFalse(os.path.exists(os.path.join(self.down, "big.bin.part")))
        with open(os.path.join(self.down, "big.bin"), "rb") as f:
            self.assertTrue(f.read() == body)

    def test_lines_that_would_break_are_not_sent(self):
        server = self.serve()
        peer = self.peer()
        server.wait_line(lambda l: l == "127.0.0.1 연결됨", "the peer")
        cr_name = self.scratch.path("a\rb.txt")
        with open(cr_name, "wb") as f:
            f.write(b"body")
        # The operator: a push of a file whose name holds CR, a chat line with CR; neither goes out.
        server.type("/send " + cr_name)
        server.type("a\rb")
        wait_for(lambda: len(server.errors()) == 2, lambda: "two errors in %r" % server.errors())
        server.type("after")
        self.assertTrue(peer.read_line().decode("cp949").endswith("서버" + SEP + "after"))

        # A client: a chat line with CR from standard input, a file whose name holds LF.
        code, out, err = run(self.scratch, ["connect", "127.0.0.1:%d" % self.port, "--down", self.scratch.path("c"),
                                            "--name", "kim"], b"a\rb\nok\n")
        self.assertEqual(code, 0)
        self.assertEqual(len(err.splitlines()), 1, err)
        self.assertEqual(peer.read_line(), ("127.0.0.1kim" + SEP + "ok").encode("cp949"))
        lf_name = self.scratch.path("notes\n0")
        with open(lf_name, "wb") as f:
            f.write(b"line\n")
        code, out, err = run(self.scratch, ["connect", "127.0.0.1:%d" % self.port, "--send", lf_name,
                                            "--down", self.scratch.path("c")])
        self.assertEqual(code, 1)
        self.assertEqual(len(err.splitlines()), 1, err)
        self.assertEqual(os.listdir(self.down), [])
        self.assertNotIn(":파일 보내기", server.output())

    def test_serve_never_waits_for_its_output(self):
        # Standard output is a pipe that nobody reads: relaying goes on, and SIGTERM still stops it.
        proc = subprocess.Popen([MARLET, "serve", "--port", str(self.port), "--down", self.down, "--echo"],
                                stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                env=self.scratch.env, cwd=self.scratch.root)
        try:
            peer = wait_for(lambda: self._try_peer(), "the server listening")
            lines = 60000  # some 7 MB of log: more than the pipe and the printer's queue together hold
            sender = threading.Thread(target=lambda: peer.sock.sendall(
                b"".join(b"%06d" % i + b"y" * 100 + b"\r\n" for i in range(lines))), daemon=True)
            sender.start()
            expected = b"".join(b"127.0.0.1%06d" % i + b"y" * 100 + b"\r\n" for i in range(lines))
            self.assertTrue(peer.read_bytes(len(expected)) == expected)
            sender.join()
            proc.send_signal(signal.SIGTERM)
            self.assertEqual(proc.wait(timeout=DEADLINE), 0)
        finally:
            if proc.poll() is None:
                proc.kill()
                proc.wait()
            for stream in (proc.stdin, proc.stdout):
                stream.close()

    def _try_peer(self):
        peer = Peer.__new__(Peer)
        peer.sock, peer.buffer = socket.socket(), b""
        try:
            peer.sock.connect(("127.0.0.1", self.port))
        except ConnectionRefusedError:
            peer.sock.close()
            return None
        peer.sock.settimeout(DEADLINE)
        self.peers.append(peer)
        return peer

    @unittest.skipUnless(has_ipv6_loopback(), "no ::1 on this machine")
    def test_both_families_and_names(self):
        server = self.serve("--echo")
        six = self.peer("::1")
        server.wait_line(lambda l: l == "::1 연결됨", "the IPv6 peer")
        six.send_line("six" + SEP + "hi")
        self.assertEqual(six.read_line(), ("::1six" + SEP + "hi").encode("cp949"))
        for target, seen in (("[::1]:%d" % self.port, "::1"), ("localhost:%d" % self.port, None),
                             ("127.0.0.1:%d" % self.port, "127.0.0.1")):
            with self.subTest(target=target):
                code, out, err = run(self.scratch, ["connect", target, "--name", "park",
                                                    "--down", self.scratch.path("c")], "x\n".encode("utf-8"))
                self.assertEqual((code, err), (0, ""))
                self.assertEqual(out.splitlines()[0], "연결 되었습니다.")
                if seen:
                    self.assertIn(seen + "park" + SEP + "x", out.splitlines())

    @unittest.skipUnless(has_ipv6_loopback(), "no ::1 on this machine")
    def test_allow_and_bind_take_ipv6(self):
        server = self.serve("--allow", "::1")
        refused = self.peer("127.0.0.1")
        server.wait_line(lambda l: l.startswith("127.0.0.1 연결 거부 - "), "the IPv4 peer's refusal")
        self.assertTrue(refused.is_closed())
        self.peer("::1")
        server.wait_line(lambda l: l == "::1 연결됨", "the IPv6 peer")
        server.kill()

        self.port = free_port()
        server = self.serve("--bind", "::1")
        with self.assertRaises(ConnectionRefusedError):
            Peer(self.port, "127.0.0.1")
        self.peer("::1")
        server.wait_line(lambda l: l == "::1 연결됨", "the IPv6 peer on the bound address")

    def test_port_in_use(self):
        # A port the system hands this socket itself: a free port found earlier may meanwhile hold a
        # closed connection of a test beside this one, which a bind without SO_REUSEADDR refuses.
        with socket.socket() as taken:
            taken.bind(("0.0.0.0", 0))
            taken.listen()
            port = taken.getsockname()[1]
            code, out, err = run(self.scratch, ["serve", "--port", str(port), "--down", self.down])
        self.assertEqual(code, 1)
        self.assertEqual(len(err.splitlines()), 1, err)
        self.assertIn("cannot listen on port %d" % port, err)


class CommandLineTest(unittest.TestCase):
    def setUp(self):
        self.scratch = Scratch()

    def tearDown(self):
        self.scratch.remove()

    def test_help_and_version(self):
        for flag in ("--help", "-h", "serve --help", "connect -h"):
            with self.subTest(flag=flag):
                code, out, err = run(self.scratch, flag.split())
                self.assertEqual((code, err), (0, ""))
                for word in ("serve", "connect", "--port", "--down", "--echo", "--allow", "--timestamps", "--name",
                             "--send", "--get", "/send", "/peers", "/quit", "Exit status"):
                    self.assertIn(word, out)
        for flag in ("--version", "-v"):
            code, out, err = run(self.scratch, [flag])
            self.assertEqual((code, out, err), (0, "Marlet (Tolvane) 1.0.0.0\n", ""))

    def test_bad_command_lines(self):
        cases = [
            (["--bogus"], "bogus"),
            (["serve", "--port", "70000"], "70000"),
            (["serve", "--port"], "port"),
            (["serve", "--allow", "127.0.0.1/33"], "127.0.0.1/33"),
            (["serve", "--allow", "localhost"], "localhost"),
            (["serve", "extra"], "extra"),
            (["connect"], "HOST"),
            (["connect", "127.0.0.1:x"], "127.0.0.1:x"),
            (["connect", "[::1]:x"], "[::1]:x"),
            (["serve", "--allow", "fd00::/129"], "fd00::/129"),
            (["serve", "--bind", "nowhere"], "nowhere"),
            (["frobnicate"], "frobnicate"),
        ]
        for args, named in cases:
            with self.subTest(args=args):
                code, out, err = run(self.scratch, args)
                self.assertEqual(code, 2)
                self.assertEqual(out, "")
                lines = err.splitlines()
                self.assertEqual(len(lines), 2, err)
                self.assertIn(named, lines[0])
                self.assertIn("--help", lines[1])

    def test_names_with_line_breaks(self):
        cases = [
            ["connect", "127.0.0.1", "--name", "bot\n:파일 보내기\nx"],
            ["serve", "--name", "a\rb"],
            ["connect", "127.0.0.1", "--get", "a\nb"],
        ]
        for args in cases:
            with self.subTest(args=args):
                code, out, err = run(self.scratch, args)
                self.assertEqual((code, out), (2, ""))
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn("one line", err)

    def connect(self, port, *args):
        return Process(self.scratch, ["connect", "127.0.0.1:%d" % port, "--down", self.scratch.path("c")] + list(args),
                       stdin=subprocess.DEVNULL)

    def test_upload_refused_by_a_closing_server(self):
        # The server reads the upload's lines and closes without taking the body.
        def refuse(peer):
            for _ in range(3):
                peer.read_line()
            peer.close()

        fake = FakeServer(refuse, receive_buffer=8192)
        with open(self.scratch.path("up.bin"), "wb") as f:
            f.write(os.urandom(4 << 20))
        code, out, err = run(self.scratch, ["connect", "127.0.0.1:%d" % fake.port, "--send", "up.bin",
                                            "--down", self.scratch.path("c")])
        fake.close()
        self.assertEqual(code, 1, out)
        self.assertEqual(len(err.splitlines()), 1, err)
        self.assertIn("up.bin", err)

    def test_get_without_an_answer_times_out(self):
        released = threading.Event()

        def silent(peer):
            peer.read_line()
            peer.read_line()
            released.wait(DEADLINE)

        fake = FakeServer(silent)
        try:
            code, out, err = run(self.scratch, ["connect", "127.0.0.1:%d" % fake.port, "--get", "x.bin",
                                                "--timeout", "1", "--down", self.scratch.path("c")])
        finally:
            released.set()
            fake.close()
        self.assertEqual(code, 1)
        self.assertEqual(len(err.splitlines()), 1, err)
        self.assertIn("no answer", err)

    def test_stalled_or_interrupted_get_keeps_part(self):
        # The server sends the first 1,000 of 100,000 bytes, then nothing: a stall ends the wait, and so
        # does a signal; either way what came is kept as NAME.part.
        for how, expected in (("stall", 1), ("SIGINT", 130), ("SIGTERM", 143)):
            with self.subTest(how=how):
                released = threading.Event()
                down = self.scratch.path("c-" + how)

                def partial(peer):
                    peer.read_line()
                    peer.read_line()
                    peer.sock.sendall(CMD_RECV_FILE + b"\r\nx.bin\r\n100000\r\n" + b"z" * 1000)
                    released.wait(DEADLINE)

                fake = FakeServer(partial)
                p = Process(self.scratch, ["connect", "127.0.0.1:%d" % fake.port, "--get", "x.bin", "--down", down]
                            + (["--timeout", "1"] if how == "stall" else []), stdin=subprocess.DEVNULL)
                try:
                    p.wait_line(lambda l: l.startswith(":파일 크기 - "), "the size line")
                    if how != "stall":
                        wait_for(lambda: os.listdir(down), "the file being received")
                        p.proc.send_signal(getattr(signal, how))
                    self.assertEqual(p.finish(), expected)
                finally:
                    released.set()
                    fake.close()
                    p.kill()
                self.assertEqual(os.listdir(down), ["x.bin.part"])
                with open(os.path.join(down, "x.bin.part"), "rb") as f:
                    kept = f.read()
                self.assertTrue((b"z" * 1000).startswith(kept))
                if how == "stall":
                    self.assertEqual(len(kept), 1000)
                self.assertEqual(len(p.errors()), 1 if how == "stall" else 0, p.errors())

    def test_every_wait_of_connect_has_the_timeout(self):
        # A server that accepts and then never reads, never finishes a handshake, or never makes (or
        # garbles) the offer an upload between two Tolvanes waits for: --timeout ends each, exit 1, with
        # a line that says what did not come.
        tls = make_certificate(self.scratch, "fake")
        with open(self.scratch.path("up.bin"), "wb") as f:
            f.truncate(64 << 20)
        # Where a handshake must finish first, the limit leaves it time on a machine under load.
        for case, timeout, args, expected in (
                ("no read", 1, ["--send", "up.bin"], "시간 초과 - 서버가 1초 동안 받지 않았습니다."),
                ("no handshake", 1, ["--tls", "--trust-new"], "시간 초과 - 1초 안에 TLS 핸드셰이크가 끝나지 않았습니다."),
                ("no offer", 5, ["--tls", "--trust-new", "--send", "up.bin"],
                 "시간 초과 - 5초 안에 서버의 이어받기 제안이 오지 않았습니다."),
                ("bad offer", 5, ["--tls", "--trust-new", "--send", "up.bin"],
                 "이어받기 제안이 아닙니다 - :이어받기 0123 ")):
            with self.subTest(case=case):
                released = threading.Event()

                def server(peer):
                    if case.endswith("offer"):
                        for _ in range(3):
                            peer.read_line()
                    if case == "bad offer":
                        peer.sock.sendall(CMD_OFFER + b" 0123 " + hashlib.sha256(b"").hexdigest().encode() + b"\r\n")
                    released.wait(DEADLINE)

                if case == "no handshake":
                    fake = FakeServer(lambda peer: released.wait(DEADLINE))
                else:
                    fake = FakeServer(server, receive_buffer=4096, tls=tls if "offer" in case else None)
                try:
                    code, out, err = run(self.scratch, ["connect", "127.0.0.1:%d" % fake.port, "--timeout", str(timeout),
                                                        "--down", self.scratch.path("c")] + args)
                finally:
                    released.set()
                    fake.close()
                self.assertEqual(code, 1, out)
                self.assertEqual(len(err.splitlines()), 1, err)
                self.assertIn(expected, err)

    def test_a_get_ends_by_the_file_it_asked_for(self):
        # Another file first (a push, say) is no answer; one whose SHA-256 is not the sender's is a
        # failure, though something arrived. Only the file asked for, whole, checked and under its name,
        # is the request's success.
        tls = make_certificate(self.scratch, "fake")
        digest = hashlib.sha256(b"wanted").hexdigest().encode()
        for case, encrypted, sends, expected, stored in (
                ("another only", False, [(b"other.bin", b"other", None)], 1, ["other.bin"]),
                ("another first", False, [(b"other.bin", b"other", None), (b"want.bin", b"wanted", None)], 0,
                 ["other.bin", "want.bin"]),
                ("digest differs", True, [(b"want.bin", b"wanted", hashlib.sha256(b"else").hexdigest().encode())],
                 1, ["want.bin.part"]),
                ("digest matches", True, [(b"want.bin", b"wanted", digest)], 0, ["want.bin"])):
            with self.subTest(case=case):
                down = self.scratch.path("c-" + case.replace(" ", "-"))
                released = threading.Event()

                def server(peer):
                    for _ in range(3 if encrypted else 2):
                        peer.read_line()
                    for name, body, told in sends:
                        message = CMD_RECV_FILE + b"\r\n" + name + b"\r\n%d\r\n" % len(body)
                        if encrypted:
                            message += b"0\r\n" + body + told + b"\r\n"
                        else:
                            message += body
                        peer.sock.sendall(message)
                    if expected == 0:
                        released.wait(DEADLINE)

                fake = FakeServer(server, tls=tls if encrypted else None)
                try:
                    code, out, err = run(self.scratch, ["connect", "127.0.0.1:%d" % fake.port, "--get", "want.bin",
                                                        "--down", down] + (["--tls", "--trust-new"] if encrypted else []))
                finally:
                    released.set()
                    fake.close()
                self.assertEqual(code, expected, (out, err))
                self.assertEqual(sorted(os.listdir(down)), stored)
                if expected == 0:
                    with open(os.path.join(down, "want.bin"), "rb") as f:
                        self.assertEqual(f.read(), b"wanted")
                else:
                    self.assertEqual(len(err.splitlines()), 1, err)
                    self.assertIn("want.bin", err)

    def test_a_get_whose_output_is_closed_still_stores_its_file(self):
        # connect --get NAME | head -1: the delivery comes after nobody reads the output any more.
        released = threading.Event()

        def server(peer):
            peer.read_line()
            peer.read_line()
            released.wait(DEADLINE)
            peer.sock.sendall(CMD_RECV_FILE + b"\r\nwant.bin\r\n6\r\nwanted")
            peer.is_closed()

        fake = FakeServer(server)
        down = self.scratch.path("c")
        proc = subprocess.Popen([MARLET, "connect", "127.0.0.1:%d" % fake.port, "--get", "want.bin", "--down", down],
                                stdin=subprocess.DEVNULL, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                env=self.scratch.env, cwd=self.scratch.root)
        try:
            self.assertEqual(proc.stdout.readline().decode("utf-8"), "연결 되었습니다.\n")
            proc.stdout.close()
            released.set()
            self.assertEqual(proc.wait(DEADLINE), 0, proc.stderr.read())
        finally:
            released.set()
            if proc.poll() is None:
                proc.kill()
            proc.wait()
            proc.stderr.close()
            fake.close()
        with open(os.path.join(down, "want.bin"), "rb") as f:
            self.assertEqual(f.read(), b"wanted")

    def test_pushes_past_the_bound_are_not_fetched(self):
        # A server that announces far more pushes than it delivers: the client fetches no more than its
        # bound, so what it holds for them stays bounded.
        tls = make_certificate(self.scratch, "fake")
        pushes, counted = 5000, []

        def server(peer):
            announced = b"".join(CMD_PUSH + b"\r\n%d\r\nf%d.bin\r\n10\r\n" % (i, i) for i in range(1, pushes + 1))
            peer.sock.sendall(announced + "서버 ＞ marker".encode("cp949") + b"\r\n")
            fetches = 0
            while True:
                line = peer.read_line()
                if line == CMD_FETCH:
                    fetches += 1
                elif line.endswith("after".encode("cp949")):
                    break
            counted.append(fetches)

        fake = FakeServer(server, tls=tls)
        client = Process(self.scratch, ["connect", "127.0.0.1:%d" % fake.port, "--tls", "--trust-new",
                                        "--down", self.scratch.path("c")])
        try:
            client.wait_line(lambda l: l.endswith("marker"), "the line after the pushes")
            client.type("after")
            wait_for(lambda: counted, "the server's count of fetches")
        finally:
            client.kill()
            fake.close()
        self.assertEqual(counted, [1024])

    def test_connect_to_closed_port(self):
        port = free_port()
        code, out, err = run(self.scratch, ["connect", "127.0.0.1:%d" % port, "--down", self.scratch.path("c")])
        self.assertEqual(code, 1)
        self.assertEqual(out, "")
        self.assertEqual(len(err.splitlines()), 1, err)
        self.assertIn("cannot connect to 127.0.0.1:%d" % port, err)
        self.assertIn("refused", err)

    def test_connect_to_a_name_that_does_not_resolve(self):
        code, out, err = run(self.scratch, ["connect", "no-such-host.invalid:%d" % free_port(),
                                            "--down", self.scratch.path("c")])
        self.assertEqual(code, 1)
        self.assertEqual(out, "")
        self.assertEqual(len(err.splitlines()), 1, err)
        self.assertIn("no-such-host.invalid", err)

    def test_timestamps(self):
        port = free_port()
        server = Process(self.scratch, ["serve", "--port", str(port), "--down", self.scratch.path("d"), "--timestamps"])
        try:
            line = server.wait_line(lambda l: l.endswith(" 연결 되었습니다."), "the start")
            stamp = line.split(" ", 1)[0]
            # 2025-01-31T12:34:56.789+09:00 or ...Z
            self.assertRegex(stamp, r"^\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}(Z|[+-]\d\d:\d\d)$")
        finally:
            server.kill()


if __name__ == "__main__":
    MARLET = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
