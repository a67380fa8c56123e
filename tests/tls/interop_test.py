#!/usr/bin/env python3
"""Marlet's encrypted mode against real TLS tools: `serve --tls` with ncat --ssl and openssl s_client,
`connect --tls` with an ncat --ssl listener, the pinning of a listener's certificate, and files through a
TLS server. Every wait is for a condition, with a generous deadline.

Usage: interop_test.py MARLET
"""

import hashlib
import os
import select
import shutil
import signal
import socket
import ssl
import struct
import subprocess
import sys
import threading
import unittest

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "cli"))
import headless_test as cli  # noqa: E402  (the command-line tests' scratch folders and processes)

SEP = " ＞ "


class Tool:
    """A TLS tool (ncat, openssl) whose standard output is collected as bytes as it comes."""

    def __init__(self, scratch, args):
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=scratch.env, cwd=scratch.root)
        self.out = b""
        self.err = b""
        self._lock = threading.Lock()
        self._readers = [threading.Thread(target=self._read, args=(self.proc.stdout, "out"), daemon=True),
                         threading.Thread(target=self._read, args=(self.proc.stderr, "err"), daemon=True)]
        for r in self._readers:
            r.start()

    def _read(self, stream, name):
        for chunk in iter(lambda: stream.read1(65536), b""):
            with self._lock:
                setattr(self, name, getattr(self, name) + chunk)

    def output(self):
        with self._lock:
            return self.out

    def wait_output(self, data, what):
        cli.wait_for(lambda: data in self.output(), lambda: what + " in " + repr(self.output()) + ", errors " +
                     repr(self.err))

    def send(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def kill(self):
        if self.proc.stdin.closed:
            return
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait(timeout=cli.DEADLINE)
        for r in self._readers:
            r.join(cli.DEADLINE)
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            stream.close()


def fingerprint(cert):
    printed = subprocess.run(["openssl", "x509", "-noout", "-fingerprint", "-sha256", "-in", cert],
                             capture_output=True, check=True, text=True).stdout.strip()
    return printed.split("=", 1)[1]


def make_certificate(scratch, name):
    cert, key = scratch.path(name + ".crt"), scratch.path(name + ".key")
    subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
                    "-days", "2", "-subj", "/CN=listener", "-keyout", key, "-out", cert],
                   capture_output=True, check=True)
    return cert, key


def known_servers(scratch):
    """The client's known-servers file as text; empty when there is none."""
    path = os.path.join(scratch.env["XDG_DATA_HOME"], "Tolvane", "known-servers")
    if not os.path.exists(path):
        return ""
    with open(path) as f:
        return f.read()


def wire(text):
    return text.encode("cp949") + b"\r\n"


class ServeTlsTest(unittest.TestCase):
    def setUp(self):
        self.scratch = cli.Scratch()
        self.port = cli.free_port()
        self.down = self.scratch.path("down")
        self.server = cli.Process(self.scratch, ["serve", "--tls", "--port", str(self.port), "--down", self.down])
        self.addCleanup(self.scratch.remove)
        self.addCleanup(self.server.kill)
        line = self.server.wait_line(lambda l: "SHA256" in l, "the fingerprint")
        self.fingerprint = line.rsplit(" ", 1)[1]

    def test_fingerprint_is_the_one_openssl_prints_and_stays(self):
        cert = os.path.join(self.scratch.env["XDG_DATA_HOME"], "Tolvane", "tls-cert.pem")
        self.assertEqual(self.fingerprint, fingerprint(cert))
        self.assertEqual(os.stat(os.path.join(os.path.dirname(cert), "tls-key.pem")).st_mode & 0o777, 0o600)
        self.server.type("/quit")
        self.assertEqual(self.server.finish(), 0)
        again = cli.Process(self.scratch, ["serve", "--tls", "--port", str(cli.free_port()), "--down", self.down])
        try:
            again.wait_line(lambda l: l.endswith(" " + self.fingerprint), "the same fingerprint")
        finally:
            again.kill()

    def test_ncat_and_openssl_chat_through_it(self):
        ncat = Tool(self.scratch, ["ncat", "--ssl", "127.0.0.1", str(self.port)])
        self.addCleanup(ncat.kill)
        self.server.wait_line(lambda l: l == "127.0.0.1 연결됨", "ncat's arrival")
        s_client = Tool(self.scratch, ["openssl", "s_client", "-quiet", "-connect", "127.0.0.1:%d" % self.port])
        self.addCleanup(s_client.kill)
        cli.wait_for(lambda: self.server.count("127.0.0.1 연결됨") == 2, "openssl's arrival")

        ncat.send(wire("ncat" + SEP + "안녕"))
        relayed = b"127.0.0.1" + wire("ncat" + SEP + "안녕")
        ncat.wait_output(relayed, "ncat's line back")
        s_client.wait_output(relayed, "ncat's line at openssl")
        s_client.send(wire("openssl" + SEP + "hello"))
        ncat.wait_output(b"127.0.0.1" + wire("openssl" + SEP + "hello"), "openssl's line at ncat")
        self.server.wait_line(lambda l: l == "127.0.0.1openssl" + SEP + "hello", "the line in the server's log")
        self.server.type("서버가 말합니다")
        s_client.wait_output("서버가 말합니다".encode("cp949"), "the operator's line at openssl")

    def test_a_line_sent_just_before_a_reset_is_passed_on(self):
        # A peer that sends its line and resets the connection at once (SO_LINGER 0): the line came before
        # the reset, and the server hands it on as it does on a plain connection.
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        rounds = 20
        for i in range(rounds):
            raw = socket.create_connection(("127.0.0.1", self.port))
            # Sent at once, not held back behind the handshake's last segment, so the line does leave
            # before the reset.
            raw.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
            peer = context.wrap_socket(raw)
            peer.sendall(wire("리셋" + SEP + "마지막 %d" % i))
            peer.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
            peer.close()
        for i in range(rounds):
            self.server.wait_line(lambda l, i=i: l == "127.0.0.1리셋" + SEP + "마지막 %d" % i, "line %d" % i)

    def test_a_plain_peer_is_refused(self):
        peer = cli.Peer(self.port)
        self.addCleanup(peer.close)
        peer.send_line("plain" + SEP + "hello")
        self.assertTrue(peer.is_closed())
        self.server.wait_line(lambda l: l.startswith("127.0.0.1 연결 거부 - "), "the refusal")
        self.assertNotIn("127.0.0.1plain" + SEP + "hello", self.server.output())

    def test_files_through_it_are_byte_identical(self):
        body = os.urandom(3 * 1024 * 1024 + 17)
        source = self.scratch.path("up.bin")
        with open(source, "wb") as f:
            f.write(body)
        code, out, err = cli.run(self.scratch, ["connect", "--tls", "--trust-new", "127.0.0.1:%d" % self.port,
                                                "--send", source])
        self.assertEqual(code, 0, err)
        with open(os.path.join(self.down, "up.bin"), "rb") as f:
            self.assertEqual(f.read(), body)
        # Remembered from the first time: no --trust-new needed now.
        fetched = self.scratch.path("fetched")
        code, out, err = cli.run(self.scratch, ["connect", "--tls", "127.0.0.1:%d" % self.port, "--down", fetched,
                                                "--get", os.path.join(self.down, "up.bin")])
        self.assertEqual(code, 0, err)
        with open(os.path.join(fetched, "up.bin"), "rb") as f:
            self.assertEqual(f.read(), body)


OFFER = ":이어받기".encode("cp949")
FETCH = ":파일 알림 받기".encode("cp949")
SEND_FILE = ":파일 보내기".encode("cp949")
EMPTY_DIGEST = hashlib.sha256(b"").hexdigest()


def sha256_of(path):
    digest = hashlib.sha256()
    with open(path, "rb") as f:
        for piece in iter(lambda: f.read(1 << 20), b""):
            digest.update(piece)
    return digest.hexdigest()


class Command(cli.Process):
    """A process of any program, its output collected line by line as Marlet's is."""

    def __init__(self, scratch, argv):  # noqa: super().__init__ would run Marlet itself
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=scratch.env, cwd=scratch.root)
        self.lines, self.err = [], []
        self._lock = threading.Lock()
        self._readers = [threading.Thread(target=self._read, args=(self.proc.stdout, self.lines), daemon=True),
                         threading.Thread(target=self._read, args=(self.proc.stderr, self.err), daemon=True)]
        for r in self._readers:
            r.start()


class CountingRelay:
    """A loopback relay between one client and a server that counts the bytes from the client, and,
    with a limit, passes no more of them than that: the rest is thrown away, or, with reset, the
    connection is reset both ways there once cut is set."""

    def __init__(self, port, limit=None, reset=False):
        self.listening = socket.socket()
        self.listening.bind(("127.0.0.1", 0))
        self.listening.listen(1)
        self.port = self.listening.getsockname()[1]
        self.upstream_port, self.limit, self.reset, self.passed = port, limit, reset, 0
        self.cut = threading.Event()
        self.thread = threading.Thread(target=self._serve, daemon=True)
        self.thread.start()

    def _serve(self):
        client, _ = self.listening.accept()
        server = socket.create_connection(("127.0.0.1", self.upstream_port))
        ends = {client: server, server: client}
        open_ends = [client, server]
        try:
            while open_ends:
                readable, _, _ = select.select(open_ends, [], [], cli.DEADLINE)
                for source in readable:
                    want = 65536
                    if source is client and self.limit is not None:
                        want = min(want, self.limit - self.passed)
                    if want == 0 and self.reset:
                        self.cut.wait(cli.DEADLINE)
                        for end in (client, server):
                            end.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                            end.close()
                        return
                    data = source.recv(want if want else 65536)
                    if not data:
                        open_ends.remove(source)
                        ends[source].shutdown(socket.SHUT_WR)
                        continue
                    if want == 0:
                        continue  # past the limit: thrown away, never at the server
                    ends[source].sendall(data)
                    if source is client:
                        self.passed += len(data)
        except OSError:
            pass
        client.close()
        server.close()

    def close(self):
        self.listening.close()


class TolvaneToTolvaneTest(unittest.TestCase):
    """Two Tolvanes over TLS speak their own protocol: files that resume from their part and prove
    themselves by SHA-256."""

    def setUp(self):
        self.scratch = cli.Scratch()
        self.addCleanup(self.scratch.remove)
        self.port = cli.free_port()
        self.down = self.scratch.path("down")
        self.server = cli.Process(self.scratch, ["serve", "--tls", "--port", str(self.port), "--down", self.down])
        self.addCleanup(self.server.kill)
        line = self.server.wait_line(lambda l: "SHA256" in l, "the fingerprint")
        self.fingerprint = line.rsplit(" ", 1)[1]

    def source(self, name, data):
        path = self.scratch.path(name)
        with open(path, "wb") as f:
            f.write(data)
        return path

    def stored(self, suffix):
        """Bytes the server's files ending in suffix hold on the disk (a body's file is sized at once)."""
        total = 0
        for name in os.listdir(self.down) if os.path.isdir(self.down) else []:
            if name.endswith(suffix):
                total += os.stat(os.path.join(self.down, name)).st_blocks * 512
        return total

    def send(self, path, port=None, *extra):
        return cli.run(self.scratch, ["connect", "--tls", "--fingerprint", self.fingerprint,
                                      "127.0.0.1:%d" % (port or self.port), "--send", path] + list(extra))

    def test_an_upload_cut_off_goes_on_from_its_part(self):
        self.parts_kept = 0
        for cut in ("the sender killed", "the connection reset"):
            with self.subTest(cut=cut):
                self.resumes_after(cut)

    def resumes_after(self, cut):
        data = os.urandom(8 * 1024 * 1024 + 123)
        path = self.source("cut.bin", data)
        # The first try: the relay lets 60% through, then the sender is killed or the connection reset.
        relay = CountingRelay(self.port, limit=len(data) * 6 // 10, reset=cut != "the sender killed")
        self.addCleanup(relay.close)
        first = cli.Process(self.scratch, ["connect", "--tls", "--fingerprint", self.fingerprint,
                                           "127.0.0.1:%d" % relay.port, "--send", path])
        self.addCleanup(first.kill)
        cli.wait_for(lambda: relay.passed >= len(data) * 6 // 10, "60% through the relay")
        # Cut once the server has stored more than half: what it holds then is the part.
        cli.wait_for(lambda: self.stored(".tmp") > len(data) // 2, "half of it stored")
        if cut == "the sender killed":
            first.proc.kill()
        else:
            relay.cut.set()
            self.assertEqual(first.finish(), 1)
        kept = ":파일 위치 - " + os.path.join(self.down, "cut.bin.part")
        cli.wait_for(lambda: self.server.count(kept) == self.parts_kept + 1,
                     lambda: "the part kept in " + repr(self.server.output()[-12:]))
        self.parts_kept += 1
        held = os.path.getsize(os.path.join(self.down, "cut.bin.part"))
        self.assertGreater(held, len(data) // 2)
        # Sent again: only what the part lacks goes on the wire, and the file is whole.
        again = CountingRelay(self.port)
        self.addCleanup(again.close)
        code, out, err = self.send(path, again.port)
        self.assertEqual(code, 0, err)
        self.assertIn(":이어서 - {:,}바이트부터".format(held), out)
        self.assertLessEqual(again.passed, len(data) - held + 1024 * 1024)
        self.assertEqual(sha256_of(os.path.join(self.down, "cut.bin")), hashlib.sha256(data).hexdigest())
        self.assertIn(":SHA-256 - " + hashlib.sha256(data).hexdigest(), out)
        self.assertFalse(os.path.exists(os.path.join(self.down, "cut.bin.part")))

    def test_a_part_that_is_not_the_files_beginning_is_never_glued(self):
        data = os.urandom(2 * 1024 * 1024)
        path = self.source("same.bin", data)
        os.makedirs(self.down, exist_ok=True)
        flipped = bytearray(data[:1024 * 1024])
        flipped[1000] ^= 0x01
        for name, part in (("another file of that name", os.urandom(1024 * 1024)),
                           ("a byte flipped", bytes(flipped))):
            with self.subTest(part=name):
                with open(os.path.join(self.down, "same.bin.part"), "wb") as f:
                    f.write(part)
                code, out, err = self.send(path)
                self.assertEqual(code, 0, err)
                self.assertNotIn(":이어서", out)
                with open(os.path.join(self.down, "same.bin"), "rb") as f:
                    self.assertEqual(f.read(), data)

    def test_a_delivery_and_a_push_go_on_from_each_clients_part(self):
        data = os.urandom(4 * 1024 * 1024 + 5)
        os.makedirs(self.down, exist_ok=True)
        offered = os.path.join(self.down, "offered.bin")
        with open(offered, "wb") as f:
            f.write(data)
        # A request: the client's own part of it is 1 MiB.
        fetched = self.scratch.path("fetched")
        os.makedirs(fetched)
        with open(os.path.join(fetched, "offered.bin.part"), "wb") as f:
            f.write(data[:1024 * 1024])
        code, out, err = cli.run(self.scratch, ["connect", "--tls", "--fingerprint", self.fingerprint,
                                                "127.0.0.1:%d" % self.port, "--down", fetched, "--get", offered])
        self.assertEqual(code, 0, err)
        self.assertIn(":이어서 - 1,048,576바이트부터", out)
        with open(os.path.join(fetched, "offered.bin"), "rb") as f:
            self.assertEqual(f.read(), data)
        # A push to two clients, each from what it holds.
        clients = []
        for held in (0, 3 * 1024 * 1024):
            folder = self.scratch.path("client-%d" % held)
            os.makedirs(folder)
            if held:
                with open(os.path.join(folder, "offered.bin.part"), "wb") as f:
                    f.write(data[:held])
            client = cli.Process(self.scratch, ["connect", "--tls", "--fingerprint", self.fingerprint,
                                                "127.0.0.1:%d" % self.port, "--down", folder])
            self.addCleanup(client.kill)
            client.wait_line(lambda l: l.startswith("프로토콜 - "), "the connect")
            clients.append((client, folder, held))
        cli.wait_for(lambda: self.server.count("127.0.0.1 연결됨") >= 3, "both clients listed")
        self.server.type("/send " + offered)
        for client, folder, held in clients:
            client.wait_line(lambda l: l == ":파일 받기 완료!", "the push at its client")
            self.assertEqual(held > 0, any(l.startswith(":이어서 - 3,145,728바이트부터") for l in client.output()))
            self.assertIn(":SHA-256 - " + hashlib.sha256(data).hexdigest(), client.output())
            with open(os.path.join(folder, "offered.bin"), "rb") as f:
                self.assertEqual(f.read(), data)

    def test_an_upload_cut_by_a_full_disk_goes_on_once_there_is_room(self):
        if os.geteuid() != 0 or shutil.which("unshare") is None:
            self.skipTest("needs root for a mount namespace")
        port = cli.free_port()
        down = self.scratch.path("small")
        os.makedirs(down)
        probe = subprocess.run(["unshare", "-m", "--propagation", "private", "mount", "-t", "tmpfs", "-o", "size=1m",
                                "tmpfs", down], capture_output=True)
        if probe.returncode != 0:
            self.skipTest("no mount namespace here: " + probe.stderr.decode(errors="replace").strip())
        # A server whose download folder is a filesystem of 80 MiB of its own, in its own mount namespace:
        # 16 MiB beside the free-space guard's margin.
        server = Command(self.scratch, ["unshare", "-m", "--propagation", "private", "/bin/sh", "-c",
                                        'mount -t tmpfs -o size=80m tmpfs "$1" && exec "$0" serve --tls --port "$2" '
                                        '--down "$1"', cli.MARLET, down, str(port)])
        self.addCleanup(server.kill)
        fingerprint = server.wait_line(lambda l: "SHA256" in l, "the small server").rsplit(" ", 1)[1]
        inside = "/proc/%d/root%s" % (server.proc.pid, down)
        data = os.urandom(12 * 1024 * 1024)
        path = self.source("full.bin", data)
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        context.set_alpn_protocols(["tolvane/2"])
        peer = context.wrap_socket(socket.create_connection(("127.0.0.1", port)))
        self.addCleanup(peer.close)
        peer.settimeout(cli.DEADLINE)
        peer.sendall(SEND_FILE + b"\r\nfull.bin\r\n%d\r\n" % len(data))
        answer = b""
        while not answer.endswith(b"\r\n"):
            answer += peer.recv(1)
        peer.sendall(b"0\r\n" + data[:4 * 1024 * 1024])
        cli.wait_for(lambda: any(os.path.getsize(os.path.join(inside, n)) >= 4 * 1024 * 1024
                                 for n in os.listdir(inside) if n.endswith(".tmp")), "4 MiB on the small disk")
        # Something else takes the rest of the disk; the upload runs out of room.
        filler = os.path.join(inside, "filler")
        with open(filler, "wb") as f:
            try:
                while True:
                    f.write(b"\0" * 65536)
                    f.flush()
            except OSError:
                pass
        try:
            peer.sendall(data[4 * 1024 * 1024:])
        except OSError:
            pass
        server.wait_line(lambda l: l.endswith("full.bin.part"), "the part kept")
        held = os.path.getsize(os.path.join(inside, "full.bin.part"))
        self.assertGreater(held, 0)
        os.unlink(filler)
        code, out, err = cli.run(self.scratch, ["connect", "--tls", "--fingerprint", fingerprint,
                                                "127.0.0.1:%d" % port, "--send", path])
        self.assertEqual(code, 0, err)
        self.assertIn(":이어서 - {:,}바이트부터".format(held), out)
        self.assertEqual(sha256_of(os.path.join(inside, "full.bin")), hashlib.sha256(data).hexdigest())

    def test_plain_tools_see_the_plain_protocol(self):
        # ncat --ssl uploads to the server in the plain protocol...
        body = os.urandom(300000)
        ncat = Tool(self.scratch, ["ncat", "--ssl", "127.0.0.1", str(self.port)])
        self.addCleanup(ncat.kill)
        ncat.send(SEND_FILE + b"\r\nfrom-ncat.bin\r\n%d\r\n" % len(body) + body)
        self.server.wait_line(lambda l: l == "127.0.0.1 프로토콜 - 기본 (이어받기 없음)", "ncat's protocol")
        self.server.wait_line(lambda l: l == ":파일 받기 완료!", "ncat's upload")
        with open(os.path.join(self.down, "from-ncat.bin"), "rb") as f:
            self.assertEqual(f.read(), body)
        # ...and a Tolvane client sends a TLS server that is no Tolvane exactly the plain bytes.
        cert, key = make_certificate(self.scratch, "plain")
        port = cli.free_port()
        listener = Tool(self.scratch, ["ncat", "--ssl", "--ssl-cert", cert, "--ssl-key", key, "-l", "-k",
                                       "127.0.0.1", str(port)])
        self.addCleanup(listener.kill)
        cli.wait_for(lambda: subprocess.run(["ncat", "-z", "127.0.0.1", str(port)]).returncode == 0, "the listener")
        path = self.source("to-ncat.bin", body)
        client = cli.Process(self.scratch, ["connect", "--tls", "--fingerprint", fingerprint(cert),
                                            "127.0.0.1:%d" % port, "--send", path])
        self.addCleanup(client.kill)
        expected = SEND_FILE + b"\r\nto-ncat.bin\r\n%d\r\n" % len(body) + body
        listener.wait_output(expected, "the plain upload at ncat")
        client.wait_line(lambda l: l.startswith("프로토콜 - 기본"), "the plain protocol said")
        client.kill()
        self.assertEqual(listener.output(), expected)

    def tolvane_peer(self):
        """A TLS client of this test's own that names the protocol of two Tolvanes."""
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_CLIENT)
        context.check_hostname = False
        context.verify_mode = ssl.CERT_NONE
        context.set_alpn_protocols(["tolvane/2"])
        peer = context.wrap_socket(socket.create_connection(("127.0.0.1", self.port)))
        self.addCleanup(peer.close)
        self.assertEqual(peer.selected_alpn_protocol(), "tolvane/2")
        peer.settimeout(cli.DEADLINE)
        return peer

    def test_bytes_that_are_not_the_senders_stay_a_part(self):
        peer = self.tolvane_peer()
        body = b"not what the digest says"
        peer.sendall(SEND_FILE + b"\r\nbad.bin\r\n%d\r\n" % len(body))
        answer = b""
        while not answer.endswith(b"\r\n"):
            answer += peer.recv(1)
        self.assertEqual(answer, OFFER + b" 0 " + EMPTY_DIGEST.encode() + b"\r\n")
        peer.sendall(b"0\r\n" + body + hashlib.sha256(b"something else").hexdigest().encode() + b"\r\n")
        self.server.wait_line(lambda l: l.startswith(":파일 확인 실패 - SHA-256이 다릅니다"), "the mismatch")
        self.server.wait_line(lambda l: l.endswith("bad.bin.part"), "the part kept")
        self.assertFalse(os.path.exists(os.path.join(self.down, "bad.bin")))
        # The stream is still in step: the connection goes on.
        peer.sendall(wire("peer" + SEP + "still here"))
        self.server.wait_line(lambda l: l == "127.0.0.1peer" + SEP + "still here", "the line after it")

    def test_a_fetch_of_nothing_pushed_ends_the_connection(self):
        peer = self.tolvane_peer()
        peer.sendall(FETCH + b"\r\n99\r\n" + OFFER + b" 0 " + EMPTY_DIGEST.encode() + b"\r\n")
        self.assertEqual(peer.recv(100), b"")
        self.server.wait_line(lambda l: l == "127.0.0.1 끊김", "the end of the connection")

    def test_a_push_a_peer_never_fetches_ends_with_the_peer(self):
        path = self.source("pushed.bin", os.urandom(100000))
        peer = self.tolvane_peer()
        self.server.wait_line(lambda l: l.startswith("127.0.0.1 프로토콜 - Tolvane"), "the peer listed")
        self.server.type("/send " + path)
        told = b""
        while told.count(b"\r\n") < 4:
            told += peer.recv(4096)
        self.assertTrue(told.startswith(":파일 알림".encode("cp949") + b"\r\n"), told)
        peer.close()
        # The push is over for it: the operator's send ends instead of waiting for a fetch.
        self.server.wait_line(lambda l: l == ":파일 보내기 완료!", "the end of the push")

    def test_a_file_beyond_2_gib_goes_only_between_tolvanes(self):
        size = (2 << 30) + 4096
        if shutil.disk_usage(self.scratch.root).free < size + (512 << 20):
            self.skipTest("no room for a copy of a file beyond 2 GiB")
        path = self.scratch.path("huge.bin")
        with open(path, "wb") as f:
            f.truncate(size)
            f.seek(size - 5)
            f.write(b"tail!")
        code, out, err = self.send(path, None, "--plain-protocol")
        self.assertEqual(code, 1, out)
        self.assertFalse(os.path.exists(os.path.join(self.down, "huge.bin")))
        code, out, err = self.send(path)
        self.assertEqual(code, 0, err)
        received = os.path.join(self.down, "huge.bin")
        self.assertEqual(os.path.getsize(received), size)
        self.assertIn(":SHA-256 - " + sha256_of(path), out)
        self.assertEqual(sha256_of(received), sha256_of(path))

    def test_the_status_log_says_which_protocol(self):
        code, out, err = cli.run(self.scratch, ["connect", "--tls", "--fingerprint", self.fingerprint,
                                                "127.0.0.1:%d" % self.port], b"hi\n")
        self.assertEqual(code, 0, err)
        self.assertIn("프로토콜 - Tolvane 확장 (이어받기, SHA-256 확인)", out)
        code, out, err = cli.run(self.scratch, ["connect", "--tls", "--plain-protocol", "--fingerprint",
                                                self.fingerprint, "127.0.0.1:%d" % self.port], b"hi\n")
        self.assertEqual(code, 0, err)
        self.assertIn("프로토콜 - 기본 (이어받기 없음)", out)
        self.server.wait_line(lambda l: l == "127.0.0.1 프로토콜 - 기본 (이어받기 없음)", "the server's line")


class CaSignedTest(unittest.TestCase):
    def setUp(self):
        self.scratch = cli.Scratch()
        self.addCleanup(self.scratch.remove)
        scratch = self.scratch
        ca_key, ca, self.leaf_key, self.leaf = (scratch.path(n) for n in ("ca.key", "ca.pem", "leaf.key", "leaf.pem"))
        ec = ["-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes"]
        subprocess.run(["openssl", "req", "-x509"] + ec + ["-days", "2", "-subj", "/CN=Test CA", "-keyout", ca_key,
                        "-out", ca], capture_output=True, check=True)
        subprocess.run(["openssl", "req"] + ec + ["-subj", "/CN=localhost", "-keyout", self.leaf_key, "-out",
                        scratch.path("leaf.csr")], capture_output=True, check=True)
        with open(scratch.path("ext"), "w") as f:
            f.write("subjectAltName=DNS:localhost\n")
        subprocess.run(["openssl", "x509", "-req", "-in", scratch.path("leaf.csr"), "-CA", ca, "-CAkey", ca_key,
                        "-CAcreateserial", "-days", "2", "-extfile", scratch.path("ext"), "-out", self.leaf],
                       capture_output=True, check=True)
        self.port = cli.free_port()
        self.server = cli.Process(scratch, ["serve", "--tls", "--tls-cert", self.leaf, "--tls-key", self.leaf_key,
                                            "--port", str(self.port), "--down", scratch.path("d")])
        self.addCleanup(self.server.kill)
        self.server.wait_line(lambda l: l.endswith(" " + fingerprint(self.leaf)), "the operator's certificate")
        # The system's CAs, here one of the test's own.
        scratch.env["SSL_CERT_FILE"] = ca

    def test_a_certificate_a_trusted_ca_signed_for_the_name_is_accepted_without_asking(self):
        code, out, err = cli.run(self.scratch, ["connect", "--tls", "localhost:%d" % self.port], b"signed\n")
        self.assertEqual(code, 0, err)
        self.assertIn("127.0.0.1사용자" + SEP + "signed", out)
        # Not for the address: that name is not in the certificate.
        code, out, err = cli.run(self.scratch, ["connect", "--tls", "127.0.0.1:%d" % self.port], b"no\n")
        self.assertEqual(code, 1)
        self.assertIn("not a known server", err)

    def test_an_impostor_where_a_ca_signed_server_was_is_a_changed_identity(self):
        code, out, err = cli.run(self.scratch, ["connect", "--tls", "localhost:%d" % self.port], b"signed\n")
        self.assertEqual(code, 0, err)
        self.assertIn("localhost:%d %s ca\n" % (self.port, fingerprint(self.leaf)), known_servers(self.scratch))
        self.server.kill()

        cert, key = make_certificate(self.scratch, "impostor")
        impostor = Tool(self.scratch, ["ncat", "--ssl", "--ssl-cert", cert, "--ssl-key", key, "-l", "-k", "127.0.0.1",
                                       str(self.port)])
        self.addCleanup(impostor.kill)
        cli.wait_for(lambda: subprocess.run(["ncat", "-z", "127.0.0.1", str(self.port)]).returncode == 0,
                     "the impostor")
        for args in (["--trust-new"], []):
            code, out, err = cli.run(self.scratch, ["connect", "--tls"] + args + ["localhost:%d" % self.port],
                                     b"secret\n")
            self.assertEqual(code, 1, out)
            self.assertIn("IDENTITY HAS CHANGED", err)
        self.assertEqual(impostor.output(), b"")


class ConnectTlsTest(unittest.TestCase):
    def setUp(self):
        self.scratch = cli.Scratch()
        self.addCleanup(self.scratch.remove)
        self.port = cli.free_port()
        self.target = "127.0.0.1:%d" % self.port

    def listener(self, name):
        cert, key = make_certificate(self.scratch, name)
        tool = Tool(self.scratch, ["ncat", "--ssl", "--ssl-cert", cert, "--ssl-key", key, "-l", "-k", "127.0.0.1",
                                   str(self.port)])
        self.addCleanup(tool.kill)
        cli.wait_for(lambda: subprocess.run(["ncat", "-z", "127.0.0.1", str(self.port)]).returncode == 0,
                     "the listener")
        return tool, fingerprint(cert)

    def test_a_listener_is_trusted_only_by_its_fingerprint_and_then_chats(self):
        ncat, fp = self.listener("first")
        code, out, err = cli.run(self.scratch, ["connect", "--tls", self.target], b"secret\n")
        self.assertEqual(code, 1)
        self.assertIn(fp, err)
        self.assertIn("--fingerprint", err)

        client = cli.Process(self.scratch, ["connect", "--tls", "--fingerprint", fp.replace(":", "").lower(),
                                            self.target])
        self.addCleanup(client.kill)
        client.wait_line(lambda l: l == "연결 되었습니다.", "the connect")
        client.type("hello")
        ncat.wait_output(wire("사용자" + SEP + "hello"), "the chat line at ncat")
        ncat.send(wire("10.0.0.1ncat" + SEP + "반가워"))
        client.wait_line(lambda l: l == "10.0.0.1ncat" + SEP + "반가워", "ncat's line")
        self.assertNotIn(b"secret", ncat.output())

    def test_a_changed_certificate_is_refused_before_anything_is_sent(self):
        first, fp = self.listener("first")
        code, out, err = cli.run(self.scratch, ["connect", "--tls", "--fingerprint", fp, self.target], b"hi\n")
        self.assertEqual(code, 0, err)
        first.kill()

        impostor, other = self.listener("impostor")
        for args in (["--trust-new"], ["--fingerprint", other], []):
            code, out, err = cli.run(self.scratch, ["connect", "--tls"] + args + [self.target], b"secret\n")
            self.assertEqual(code, 1, out)
            self.assertIn("IDENTITY HAS CHANGED", err)
            self.assertIn("forget", err)
        code, out, err = cli.run(self.scratch, ["connect", "--tls", "--trust-new", self.target,
                                                "--send", cli.__file__])
        self.assertEqual(code, 1)
        self.assertEqual(impostor.output(), b"")

        code, out, err = cli.run(self.scratch, ["forget", self.target])
        self.assertEqual(code, 0, err)
        code, out, err = cli.run(self.scratch, ["forget", self.target])
        self.assertEqual(code, 1)
        code, out, err = cli.run(self.scratch, ["connect", "--tls", "--trust-new", self.target], b"now\n")
        self.assertEqual(code, 0, err)
        impostor.wait_output(wire("사용자" + SEP + "now"), "the line after forgetting")

    def test_a_stop_signal_ends_an_upload_a_server_no_longer_reads(self):
        # A TLS server that completes the handshake and then reads nothing: the upload fills every buffer
        # on the way and waits. SIGTERM must still end connect at once, as it does on a plain connection.
        cert, key = make_certificate(self.scratch, "stalled")
        context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        context.load_cert_chain(cert, key)
        listening = socket.socket()
        listening.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
        listening.bind(("127.0.0.1", 0))
        listening.listen(1)
        held, done = [], threading.Event()

        def accept():
            conn, _ = listening.accept()
            held.append(context.wrap_socket(conn, server_side=True))
            done.wait(cli.DEADLINE * 2)

        server = threading.Thread(target=accept, daemon=True)
        server.start()
        self.addCleanup(lambda: (done.set(), server.join(cli.DEADLINE), [c.close() for c in held],
                                 listening.close()))
        body = self.scratch.path("big.bin")
        with open(body, "wb") as f:
            f.truncate(64 * 1024 * 1024)
        client = cli.Process(self.scratch, ["connect", "--tls", "--fingerprint", fingerprint(cert),
                                            "127.0.0.1:%d" % listening.getsockname()[1], "--send", body])
        self.addCleanup(client.kill)
        client.wait_line(lambda l: l.startswith(":파일 크기"), "the upload's start")
        cli.wait_for(lambda: held, "the server's end of the handshake")
        client.proc.send_signal(signal.SIGTERM)
        self.assertEqual(client.finish(), 128 + signal.SIGTERM, client.errors())


    def test_an_upload_the_server_stopped_reading_is_not_reported_complete(self):
        # The server takes all but the last 256 KiB of the body and reads no more; with its small receive
        # buffer those bytes stay unacknowledged in the client's socket. The client must not call the
        # upload done (nor exit by itself); the reset that follows is the upload's error, plain or not.
        cert, key = make_certificate(self.scratch, "cut")
        size, unread = 4 * 1024 * 1024, 256 * 1024
        body = self.scratch.path("cut.bin")
        with open(body, "wb") as f:
            f.write(os.urandom(size))
        for encrypted in (False, True):
            with self.subTest(encrypted=encrypted):
                listening = socket.socket()
                listening.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 8192)
                listening.bind(("127.0.0.1", 0))
                listening.listen(1)
                self.addCleanup(listening.close)
                client = cli.Process(self.scratch, ["connect"] + (
                    ["--tls", "--fingerprint", fingerprint(cert)] if encrypted else []) +
                    ["127.0.0.1:%d" % listening.getsockname()[1], "--send", body])
                self.addCleanup(client.kill)
                listening.settimeout(cli.DEADLINE)
                raw, (_, client_port) = listening.accept()
                conn = raw
                if encrypted:
                    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
                    context.load_cert_chain(cert, key)
                    conn = context.wrap_socket(raw, server_side=True)
                conn.settimeout(cli.DEADLINE)
                got = b""
                while got.count(b"\r\n") < 3:
                    got += conn.recv(65536)
                head_end = got.index(b"\r\n", got.index(b"\r\n", got.index(b"\r\n") + 2) + 2) + 2
                taken = len(got) - head_end
                while taken < size - unread:
                    taken += len(conn.recv(min(65536, size - unread - taken)))
                server_port = listening.getsockname()[1]
                cli.wait_for(lambda: send_queue(client_port, server_port) > 0, "bytes waiting in the client's socket")
                # A program that took the bytes for delivered would end by itself now.
                try:
                    client.proc.wait(1)
                except subprocess.TimeoutExpired:
                    pass
                conn.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
                conn.close()
                self.assertEqual(client.finish(), 1, client.output())
                self.assertIn("cut.bin", " ".join(client.errors()))


def send_queue(port, peer_port):
    """Bytes in the send queue of the loopback socket from local port port to peer_port (0 when none is
    found). Both ends count: other sockets of this machine may have the same local port towards other
    peers (in TIME_WAIT, say), while tests run side by side."""
    for table in ("/proc/net/tcp", "/proc/net/tcp6"):
        with open(table) as f:
            next(f)
            for line in f:
                fields = line.split()
                if fields[1].endswith(":%04X" % port) and fields[2].endswith(":%04X" % peer_port):
                    return int(fields[4].split(":")[0], 16)
    return 0


class TogetherTest(unittest.TestCase):
    """Copies of Marlet started at once, as a script starts them: nothing one of them keeps is lost."""

    ROUNDS = 3

    def scratch(self):
        scratch = cli.Scratch()
        self.addCleanup(scratch.remove)
        return scratch

    def serve(self, scratch):
        server = cli.Process(scratch, ["serve", "--tls", "--port", "0", "--down", scratch.path("down")])
        self.addCleanup(server.kill)
        return server

    @staticmethod
    def started(server):
        """(port, fingerprint) once the server has told both, None once it has ended without."""
        lines = server.output()
        port = next((l.rsplit(" ", 1)[1] for l in lines if l.startswith("listening on port ")), None)
        told = next((l.rsplit(" ", 1)[1] for l in lines if "SHA256" in l), None)
        if port and told:
            return int(port), told
        return None if server.proc.poll() is not None else False

    def wait_started(self, server):
        cli.wait_for(lambda: self.started(server) is not False, lambda: "the start in %r, errors %r" %
                     (server.output(), server.errors()))
        started = self.started(server)
        self.assertIsNotNone(started, server.errors())
        return started

    def run_together(self, scratch, commands):
        procs = [subprocess.Popen([cli.MARLET] + args, stdin=subprocess.DEVNULL, stdout=subprocess.PIPE,
                                  stderr=subprocess.PIPE, env=scratch.env, cwd=scratch.root) for args in commands]
        ends = [p.communicate(timeout=cli.DEADLINE) for p in procs]
        for p, (out, err), args in zip(procs, ends, commands):
            self.assertEqual(p.returncode, 0, "%s: %s" % (args, err.decode("utf-8")))

    def test_connects_trusting_at_once_each_keep_their_pin(self):
        servers = {}
        for _ in range(8):
            port, told = self.wait_started(self.serve(self.scratch()))
            servers["127.0.0.1:%d" % port] = told
        client = self.scratch()
        for round in range(self.ROUNDS):
            self.run_together(client, [["connect", "--tls", "--trust-new", target] for target in servers])
            pins = dict(line.split()[:2] for line in known_servers(client).splitlines() if line.strip())
            self.assertEqual(pins, servers, "round %d" % round)
            self.run_together(client, [["forget", target] for target in servers])
            self.assertEqual(known_servers(client), "", "round %d" % round)

    def test_first_starts_at_once_serve_the_one_identity_kept(self):
        for round in range(self.ROUNDS):
            scratch = self.scratch()
            servers = [self.serve(scratch) for _ in range(4)]
            told = {self.wait_started(server)[1] for server in servers}
            folder = os.path.join(scratch.env["XDG_DATA_HOME"], "Tolvane")
            cert, key = os.path.join(folder, "tls-cert.pem"), os.path.join(folder, "tls-key.pem")
            self.assertEqual(told, {fingerprint(cert)}, "round %d" % round)
            # The key kept is the certificate's.
            public = [subprocess.run(command, capture_output=True, check=True).stdout for command in
                      (["openssl", "pkey", "-pubout", "-in", key], ["openssl", "x509", "-noout", "-pubkey", "-in", cert])]
            self.assertEqual(public[0], public[1], "round %d" % round)
            for server in servers:
                server.kill()


if __name__ == "__main__":
    cli.MARLET = os.path.abspath(sys.argv.pop(1))
    unittest.main(verbosity=2)
