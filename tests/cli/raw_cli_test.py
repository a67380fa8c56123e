#!/usr/bin/env python3
"""`Marlet serve --raw` and `Marlet connect --raw` against peers nobody here wrote: ncat both ways,
`python3 -m http.server`, `redis-server`, `openssl s_server`, `curl`, and the capture read by `tshark`.
Every peer listens on loopback; every wait is for a condition, with a generous deadline.

Usage: raw_cli_test.py MARLET
"""

import os
import random
import re
import resource
import shutil
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

MARLET = None
DEADLINE = 30.0


def wait_for(condition, what, deadline=DEADLINE):
    end = time.monotonic() + deadline
    while time.monotonic() < end:
        value = condition()
        if value:
            return value
        time.sleep(0.02)
    raise AssertionError("timed out waiting for " + (what() if callable(what) else what))


def free_port():
    """A port free now, below the range the system hands out to outgoing connections."""
    while True:
        port = random.randrange(20000, 32000)
        with socket.socket() as s:
            try:
                s.bind(("127.0.0.1", port))
            except OSError:
                continue
            return port


def listening(port):
    """True once something accepts on 127.0.0.1:port (ss, so that no connection is made to find out)."""
    out = subprocess.run(["ss", "-Hltn", "sport = :%d" % port], capture_output=True, text=True).stdout
    return bool(out.strip())


def escaped(data):
    """Bytes as a line of escapes that --escapes turns back into them."""
    return "".join("\\x%02x" % b for b in data)


class Scratch:
    """A scratch folder and an environment with no display and no user folders of the real user."""

    def __init__(self):
        self.root = tempfile.mkdtemp(prefix="tolvane-raw-")
        self.env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
        home = self.path("home")
        os.makedirs(home)
        self.env.update(HOME=home, XDG_CONFIG_HOME=os.path.join(home, ".config"),
                        XDG_CACHE_HOME=os.path.join(home, ".cache"), XDG_DATA_HOME=os.path.join(home, ".local/share"),
                        TOLVANE_ECHO_URL="", LC_ALL="C.UTF-8")

    def path(self, *parts):
        return os.path.join(self.root, *parts)

    def write(self, name, text):
        with open(self.path(name), "w", encoding="utf-8") as f:
            f.write(text)
        return self.path(name)

    def remove(self):
        shutil.rmtree(self.root, ignore_errors=True)


class Proc:
    """A process whose standard output is collected as bytes and standard error as lines, as they come."""

    def __init__(self, args, env=None, cwd=None):
        self.proc = subprocess.Popen(args, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                     env=env, cwd=cwd)
        self._out = b""
        self._err = b""
        self._lock = threading.Lock()
        self._readers = [threading.Thread(target=self._read, args=(self.proc.stdout, "_out"), daemon=True),
                         threading.Thread(target=self._read, args=(self.proc.stderr, "_err"), daemon=True)]
        for r in self._readers:
            r.start()

    def _read(self, stream, field):
        while True:
            chunk = stream.read1(65536)
            if not chunk:
                return
            with self._lock:
                setattr(self, field, getattr(self, field) + chunk)

    def out(self):
        with self._lock:
            return self._out

    def err(self):
        with self._lock:
            return self._err.decode("utf-8", "replace")

    def wait_out(self, expected, what=None):
        """Until standard output holds expected (bytes, or a predicate on them)."""
        test = expected if callable(expected) else (lambda out: expected in out)
        return wait_for(lambda: test(self.out()),
                        lambda: (what or repr(expected)) + " in " + repr(self.out()) + ", errors " + repr(self.err()))

    def wait_err(self, pattern):
        """Until standard error has a match of the regular expression; the match."""
        return wait_for(lambda: re.search(pattern, self.err()),
                        lambda: repr(pattern) + " on standard error: " + repr(self.err()))

    def type(self, data):
        self.proc.stdin.write(data.encode("utf-8") if isinstance(data, str) else data)
        self.proc.stdin.flush()

    def close_input(self):
        self.proc.stdin.close()

    def finish(self, timeout=DEADLINE):
        code = self.proc.wait(timeout=timeout)
        for r in self._readers:
            r.join(timeout)
        return code

    def kill(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()
        for r in self._readers:
            r.join(DEADLINE)
        for stream in (self.proc.stdin, self.proc.stdout, self.proc.stderr):
            try:
                stream.close()
            except (OSError, ValueError):
                pass


class RawTest(unittest.TestCase):
    def setUp(self):
        self.scratch = Scratch()
        self.procs = []

    def tearDown(self):
        for p in reversed(self.procs):
            p.kill()
        self.scratch.remove()

    def start(self, args, marlet=True):
        p = Proc(([MARLET] if marlet else []) + args, env=self.scratch.env, cwd=self.scratch.root)
        self.procs.append(p)
        return p

    def serve(self, *args):
        """serve --raw on a port the system picks, once it listens; (process, port)."""
        p = self.start(["serve", "--raw", "--port", "0", "--no-announce", "--down", self.scratch.path("down")] +
                       list(args))
        port = int(p.wait_err(r"listening on port (\d+)").group(1))
        return p, port

    def ncat_listening(self, *args):
        port = free_port()
        peer = self.start(["ncat", "-l", "127.0.0.1", str(port)] + list(args), marlet=False)
        wait_for(lambda: listening(port), "ncat listening on %d" % port)
        return peer, port

    def test_ncat_both_ways(self):
        # connect --raw to a listening ncat: stdin's lines go as bytes with the line ending, the bytes
        # that come are printed unchanged, and the server's close ends it with status 0.
        peer, port = self.ncat_listening()
        client = self.start(["connect", "--raw", "--stats", "127.0.0.1:%d" % port])
        client.type("hello ＞ 세계\n")
        peer.wait_out("hello ＞ 세계\n".encode("utf-8"))
        peer.type(b"\x00\xff raw\r\nno line end")
        client.wait_out(b"\x00\xff raw\r\nno line end")
        peer.close_input()
        self.assertEqual(client.finish(), 0, client.err())
        self.assertEqual(client.out(), b"\x00\xff raw\r\nno line end")
        self.assertRegex(client.err(), r"Marlet: in 19 bytes, \d+ messages?; out %d bytes, 1 message"
                         % len("hello ＞ 세계\n".encode("utf-8")))

        # ncat to serve --raw: the peer's bytes on standard output, the operator's escaped line to it.
        server, port = self.serve("--escapes", "--eol", "crlf")
        ncat = self.start(["ncat", "127.0.0.1", str(port)], marlet=False)
        server.wait_err(r"127\.0\.0\.1 연결됨")
        ncat.type(b"from ncat\x01\n")
        server.wait_out(b"from ncat\x01\n")
        server.type("to\\tncat\\x00\n")
        ncat.wait_out(b"to\tncat\x00\r\n")
        server.type("/peers\n")
        server.wait_err(r"127\.0\.0\.1:\d+ in 11 bytes, 1 message; out 10 bytes, 1 message")
        server.type("/quit\n")
        self.assertEqual(server.finish(), 0, server.err())
        self.assertEqual(server.out(), b"from ncat\x01\n")

    def test_serve_relays_each_peer_to_the_others(self):
        server, port = self.serve()
        a = self.start(["ncat", "127.0.0.1", str(port)], marlet=False)
        b = self.start(["ncat", "127.0.0.1", str(port)], marlet=False)
        wait_for(lambda: server.err().count("127.0.0.1 연결됨") == 2, lambda: "two peers: " + server.err())
        a.type(b"from a\n")
        b.wait_out(b"from a\n")
        server.wait_out(b"from a\n")
        server.type("to all\n")
        a.wait_out(b"to all\n")
        b.wait_out(b"from a\nto all\n")
        # Never back to the sender.
        self.assertEqual(a.out(), b"to all\n")

    def test_http_server_reply_printed_whole(self):
        root = self.scratch.path("www")
        os.makedirs(root)
        body = bytes(range(256)) * 40
        with open(os.path.join(root, "page.bin"), "wb") as f:
            f.write(body)
        http = self.start([sys.executable, "-u", "-m", "http.server", "0", "--bind", "127.0.0.1", "--directory",
                           root], marlet=False)
        port = int(http.wait_out(lambda out: re.search(rb"port (\d+)", out)).group(1))
        client = self.start(["connect", "--raw", "--escapes", "--eol", "none", "127.0.0.1:%d" % port])
        client.type("GET /page.bin HTTP/1.0\\r\\nHost: 127.0.0.1\\r\\n\\r\\n\n")
        client.close_input()
        self.assertEqual(client.finish(), 0, client.err())
        head, _, got = client.out().partition(b"\r\n\r\n")
        self.assertTrue(head.startswith(b"HTTP/1.0 200"), head)
        self.assertIn(b"Content-Length: %d" % len(body), head)
        self.assertEqual(got, body)

    def test_redis_ping_and_binary_safe_set(self):
        if not shutil.which("redis-server"):
            self.skipTest("no redis-server")
        port = free_port()
        self.start(["redis-server", "--port", str(port), "--bind", "127.0.0.1", "--save", "", "--appendonly", "no",
                    "--dir", self.scratch.root], marlet=False)
        wait_for(lambda: listening(port), "redis listening")
        client = self.start(["connect", "--raw", "--escapes", "--eol", "crlf", "--stats", "127.0.0.1:%d" % port])
        client.type("PING\n")
        client.wait_out(b"+PONG\r\n")
        # A malformed line is refused with where it is wrong, and nothing of it goes.
        client.type("BAD \\q\n")
        client.wait_err(r"\\q")
        value = bytes(range(256))
        client.type("*3\\r\\n$3\\r\\nSET\\r\\n$3\\r\\nkey\\r\\n$256\\r\\n" + escaped(value) + "\n")
        client.wait_out(b"+PONG\r\n+OK\r\n")
        client.type("*2\\r\\n$3\\r\\nGET\\r\\n$3\\r\\nkey\\r\\n\n")
        expected = b"+PONG\r\n+OK\r\n$256\r\n" + value + b"\r\n"
        client.wait_out(lambda out: len(out) >= len(expected), "the value read back")
        self.assertEqual(client.out(), expected)
        client.close_input()
        self.assertEqual(client.finish(), 0, client.err())
        self.assertNotIn(b"-ERR", client.out())
        self.assertRegex(client.err(), r"in %d bytes, \d+ messages?; out \d+ bytes, 3 messages" % len(expected))

    def test_openssl_s_server_pinned_with_capture_of_the_plain_bytes(self):
        cert, key = self.scratch.path("cert.pem"), self.scratch.path("key.pem")
        subprocess.run(["openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
                        "-nodes", "-keyout", key, "-out", cert, "-subj", "/CN=localhost", "-days", "2"],
                       check=True, capture_output=True)
        fingerprint = subprocess.run(["openssl", "x509", "-in", cert, "-noout", "-fingerprint", "-sha256"],
                                     check=True, capture_output=True, text=True).stdout.split("=", 1)[1].strip()
        port = free_port()
        # -rev sends each line back reversed.
        self.start(["openssl", "s_server", "-accept", "127.0.0.1:%d" % port, "-cert", cert, "-key", key, "-rev"],
                   marlet=False)
        wait_for(lambda: listening(port), "s_server listening")

        # Another fingerprint is refused before anything goes, as without --raw.
        wrong = self.start(["connect", "--raw", "--tls", "--fingerprint", "00" * 32, "127.0.0.1:%d" % port])
        self.assertEqual(wrong.finish(), 1)
        self.assertIn("cannot connect to 127.0.0.1:%d" % port, wrong.err())

        capture = self.scratch.path("tls.pcap")
        client = self.start(["connect", "--raw", "--tls", "--fingerprint", fingerprint, "--capture", capture,
                             "127.0.0.1:%d" % port])
        client.type("hello over tls\n")
        client.wait_out(b"slt revo olleh\n")
        client.close_input()
        self.assertEqual(client.finish(), 0, client.err())
        sent, received = follow(capture)
        self.assertEqual(sent, b"hello over tls\n")
        self.assertTrue(received.endswith(b"slt revo olleh\n"), received)

    def test_curl_against_serve_rules(self):
        rules = self.scratch.write("rules.tsv", "# one answer to any GET\n"
                                                "regex\t^GET [^ ]+ HTTP/1\\.[01]\\r\\n\tHTTP/1.0 200 OK\\r\\n"
                                                "Content-Length: 6\\r\\nConnection: close\\r\\n\\r\\nhello\\n\n")
        dump = self.scratch.path("dump.txt")
        server, port = self.serve("--rules", rules, "--dump", dump)
        for _ in range(2):
            got = subprocess.run(["curl", "-sS", "--max-time", str(int(DEADLINE)), "http://127.0.0.1:%d/x" % port],
                                 capture_output=True, timeout=DEADLINE)
            self.assertEqual(got.returncode, 0, got.stderr)
            self.assertEqual(got.stdout, b"hello\n")
        server.wait_out(lambda out: out.count(b"GET /x HTTP/1.1\r\n") == 2, "both requests")
        server.type("/quit\n")
        self.assertEqual(server.finish(), 0, server.err())
        with open(dump, encoding="utf-8") as f:
            text = f.read()
        self.assertEqual(len(re.findall(r"보냄\(규칙\) 127\.0\.0\.1 · \d+ 바이트", text)), 2, text)
        self.assertEqual(len(re.findall(r"받음 127\.0\.0\.1 · \d+ 바이트", text)), 2, text)

    def test_capture_read_by_tshark_gives_the_same_bytes(self):
        peer, port = self.ncat_listening()
        capture = self.scratch.path("plain.pcap")
        client = self.start(["connect", "--raw", "--escapes", "--eol", "none", "--capture", capture,
                             "127.0.0.1:%d" % port])
        out = bytes(range(256)) * 300
        client.type(escaped(out) + "\n")
        peer.wait_out(lambda got: len(got) >= len(out), "all the bytes at ncat")
        back = b"back\x00\xfe" * 20000
        peer.type(back)
        client.wait_out(lambda got: len(got) >= len(back), "all the bytes back")
        peer.close_input()
        self.assertEqual(client.finish(), 0, client.err())
        self.assertEqual(peer.out(), out)
        self.assertEqual(client.out(), back)
        self.assertEqual(follow(capture), (out, back))

    def test_hex_view_and_text_dump(self):
        peer, port = self.ncat_listening()
        dump = self.scratch.path("dump.txt")
        client = self.start(["connect", "--raw", "--hex", "--eol", "crlf", "127.0.0.1:%d" % port])
        client.type("AB\n")
        peer.wait_out(b"AB\r\n")
        peer.type(b"0123456789abcdef\x00Z")
        client.wait_out(b"|0123456789abcdef|")
        peer.close_input()
        self.assertEqual(client.finish(), 0, client.err())
        lines = client.out().decode("utf-8").split("\n")
        self.assertTrue(any(re.fullmatch(r"\[[\d:.]+\] 보냄 .* · 4 바이트", l) for l in lines), lines)
        self.assertTrue(any(re.fullmatch(r"\[[\d:.]+\] 받음 .* · 18 바이트", l) for l in lines), lines)
        self.assertIn("00000000  41 42 0d 0a", "\n".join(lines))
        self.assertIn("00000010  00 5a", "\n".join(lines))

        peer, port = self.ncat_listening()
        client = self.start(["connect", "--raw", "--dump", dump, "--encoding", "cp949", "127.0.0.1:%d" % port])
        client.type("안녕\n")
        peer.wait_out("안녕\n".encode("cp949"))
        peer.type("\t반가워\r\n".encode("cp949"))
        client.wait_out("\t반가워\r\n".encode("cp949"))
        peer.close_input()
        self.assertEqual(client.finish(), 0, client.err())
        with open(dump, encoding="utf-8") as f:
            text = f.read()
        self.assertIn("안녕\\n", text)
        self.assertIn("\\t반가워\\r\\n", text)

    def test_messages_then_repeats(self):
        messages = self.scratch.write("messages.tsv", "# a greeting, then a noop\n"
                                                      "hello\ttext\t0\tHELO test\\r\\n\n"
                                                      "noop\thex\t50\t4e 4f 4f 50 0d 0a\n")
        peer, port = self.ncat_listening()
        client = self.start(["connect", "--raw", "--messages", messages, "--repeat", "3", "--interval", "20",
                             "127.0.0.1:%d" % port])
        client.type("again\n")
        client.close_input()
        expected = b"HELO test\r\nNOOP\r\n" + b"again\n" * 3
        peer.wait_out(lambda got: len(got) >= len(expected), "the messages and the repeats")
        self.assertEqual(peer.out(), expected)
        # The end of input after the repeats shuts the sending side: ncat hears the end and closes.
        self.assertEqual(client.finish(), 0, client.err())

    def test_a_file_and_a_line_longer_than_any_piece(self):
        # --send FILE goes first, as its bytes alone; then a line of 1 MiB without a line break goes on
        # in pieces as it comes, with the line ending after its end; a line as long with escapes is
        # refused once, and the next line goes.
        peer, port = self.ncat_listening()
        data = bytes(range(256)) * 64 + b"\r\n\x00"
        path = self.scratch.path("data.bin")
        with open(path, "wb") as f:
            f.write(data)
        client = self.start(["connect", "--raw", "--send", path, "127.0.0.1:%d" % port])
        peer.wait_out(lambda got: len(got) >= len(data), "the file")
        long_line = "가나다라마바사" * 50000
        client.type(long_line[:400000])
        client.type(long_line[400000:] + "\n")
        expected = data + long_line.encode("utf-8") + b"\n"
        peer.wait_out(lambda got: len(got) >= len(expected), "the long line")
        client.close_input()
        self.assertEqual(client.finish(), 0, client.err())
        self.assertEqual(peer.out(), expected)

        peer, port = self.ncat_listening()
        client = self.start(["connect", "--raw", "--escapes", "127.0.0.1:%d" % port])
        client.type("\\x41" * (5 << 20) + "\n" + "after\\x21\n")
        peer.wait_out(b"after!\n")
        client.wait_err(r"not sent: a line read with --escapes holds at most 16777216 bytes")
        client.close_input()
        self.assertEqual(client.finish(), 0, client.err())
        self.assertEqual(peer.out(), b"after!\n")

    def test_standard_input_waits_for_the_writer(self):
        # 512 MiB of lines through connect --raw to socat: the lines wait for the writer, so memory
        # stays far below what went through.
        port = free_port()
        self.start(["socat", "-u", "TCP-LISTEN:%d,bind=127.0.0.1,reuseaddr" % port, "OPEN:/dev/null"], marlet=False)
        wait_for(lambda: listening(port), "socat listening")
        client = self.start(["connect", "--raw", "--stats", "127.0.0.1:%d" % port])
        line = b"y" * 1023 + b"\n"
        block = line * 1024
        for _ in range(512):
            client.type(block)
        client.close_input()
        self.assertEqual(client.finish(), 0, client.err())
        self.assertRegex(client.err(), r"out %d bytes" % (512 << 20))
        peak_kib = resource.getrusage(resource.RUSAGE_CHILDREN).ru_maxrss
        self.assertLess(peak_kib, 256 << 10)

    def test_serve_input_waits_for_its_peers(self):
        # 256 MiB typed into serve --raw reach its peer whole: the lines wait while the peer's queue is
        # full, instead of the peer being dropped for a queue past its bound.
        server, port = self.serve()
        received = self.scratch.path("received.bin")
        self.start(["socat", "-u", "TCP:127.0.0.1:%d" % port, "CREATE:" + received], marlet=False)
        server.wait_err(r"127\.0\.0\.1 연결됨")
        block = (b"z" * 1023 + b"\n") * 1024
        for _ in range(256):
            server.type(block)
        wait_for(lambda: os.path.exists(received) and os.path.getsize(received) >= 256 << 20,
                 lambda: "all the bytes at the peer: %s" % server.err(), deadline=4 * DEADLINE)
        server.type("/quit\n")
        self.assertEqual(server.finish(), 0, server.err())
        self.assertEqual(os.path.getsize(received), 256 << 20)

    def test_repeat_until_the_next_line(self):
        peer, port = self.ncat_listening()
        client = self.start(["connect", "--raw", "--repeat", "0", "--interval", "5", "127.0.0.1:%d" % port])
        client.type("x\n")
        peer.wait_out(lambda got: got.count(b"x\n") >= 3, "x repeated")
        client.type("y\n")
        peer.wait_out(lambda got: got.count(b"y\n") >= 3, "y repeated in its place")
        client.close_input()
        self.assertEqual(client.finish(), 0, client.err())
        self.assertRegex(peer.out(), rb"^(x\n){3,}(y\n){3,}$")

    def test_connect_rules_answer_the_server(self):
        rules = self.scratch.write("rules.tsv", "contains\tPING\\r\\n\t+PONG\\r\\n\n"
                                                "hex\tde ad\thex:be ef\t10\n")
        peer, port = self.ncat_listening()
        client = self.start(["connect", "--raw", "--rules", rules, "127.0.0.1:%d" % port])
        # Split across two writes, the needle is still found.
        peer.type(b"xxPI")
        client.wait_out(b"xxPI")
        peer.type(b"NG\r\n")
        peer.wait_out(b"+PONG\r\n")
        peer.type(b"\xde\xad")
        peer.wait_out(b"+PONG\r\n\xbe\xef")
        peer.close_input()
        self.assertEqual(client.finish(), 0, client.err())
        self.assertEqual(peer.out(), b"+PONG\r\n\xbe\xef")

    def test_serve_tls_to_connect_tls_and_a_raw_push(self):
        server, port = self.serve("--tls")
        fingerprint = server.wait_err(r"SHA256[^\n]*?(([0-9A-F]{2}:){31}[0-9A-F]{2})").group(1)
        client = self.start(["connect", "--raw", "--tls", "--fingerprint", fingerprint, "127.0.0.1:%d" % port])
        server.wait_err(r"127\.0\.0\.1 연결됨")
        client.type("over tls\n")
        server.wait_out(b"over tls\n")
        pushed = self.scratch.path("pushed.bin")
        with open(pushed, "wb") as f:
            f.write(b"\x00file bytes alone\xff")
        server.type("/send " + pushed + "\n")
        client.wait_out(b"\x00file bytes alone\xff")
        server.type("/quit\n")
        self.assertEqual(server.finish(), 0, server.err())
        self.assertEqual(client.finish(), 0, client.err())
        self.assertEqual(client.out(), b"\x00file bytes alone\xff")
        # A raw peer speaks no protocol, so none is named.
        self.assertNotIn("프로토콜", server.err())

    def test_serve_sends_the_messages_to_each_peer(self):
        messages = self.scratch.write("messages.tsv", "banner\ttext\t0\t220 ready\\r\\n\n")
        server, port = self.serve("--messages", messages)
        for _ in range(2):
            with socket.create_connection(("127.0.0.1", port), timeout=DEADLINE) as s:
                got = b""
                while len(got) < len(b"220 ready\r\n"):
                    chunk = s.recv(100)
                    self.assertTrue(chunk, got)
                    got += chunk
                self.assertEqual(got, b"220 ready\r\n")

    def test_bad_files_and_options_refused_before_anything(self):
        # Status 2 with the file's line before connecting: the port has no listener, so a connect
        # would have failed with 1.
        port = free_port()
        bad_rules = self.scratch.write("rules.tsv", "contains\tPING\t+PONG\n\nbogus\tx\ty\n")
        bad_messages = self.scratch.write("messages.tsv", "# ok\nhello\ttext\t0\thi\nbad\thex\t0\tzz\n")
        for args, pattern in [
            (["--rules", bad_rules], r"3"),
            (["--rules", self.scratch.path("none.tsv")], r"none\.tsv"),
            (["--messages", bad_messages], r"3"),
            (["--escapes"], r"--escapes needs --raw"),
            (["--raw", "--hex", "--text"], r"--hex and --text"),
            (["--raw", "--eol", "cr"], r"--eol"),
            (["--raw", "--encoding", "ebcdic"], r"--encoding"),
            (["--raw", "--interval", "5"], r"--interval needs --repeat"),
        ]:
            full = (["--raw"] if "--raw" not in args and args[0] != "--escapes" else []) + args
            got = subprocess.run([MARLET, "connect", "127.0.0.1:%d" % port] + full, capture_output=True, text=True,
                                 env=self.scratch.env, timeout=DEADLINE)
            self.assertEqual(got.returncode, 2, (args, got.stderr))
            self.assertRegex(got.stderr, pattern)
        got = subprocess.run([MARLET, "serve", "--raw", "--port", "0", "--rules", bad_rules], capture_output=True,
                             text=True, env=self.scratch.env, timeout=DEADLINE)
        self.assertEqual(got.returncode, 2, got.stderr)
        self.assertIn("3", got.stderr)

        # A connect that fails: status 1 with the same words as without --raw.
        got = subprocess.run([MARLET, "connect", "--raw", "127.0.0.1:%d" % port], capture_output=True, text=True,
                             env=self.scratch.env, timeout=DEADLINE)
        self.assertEqual(got.returncode, 1)
        self.assertIn("cannot connect to 127.0.0.1:%d" % port, got.stderr)

    def test_help_names_every_raw_option(self):
        got = subprocess.run([MARLET, "--help"], capture_output=True, text=True, env=self.scratch.env,
                             timeout=DEADLINE)
        self.assertEqual(got.returncode, 0)
        text = " ".join(got.stdout.split())
        for option in ("--raw", "--escapes", "--eol", "--hex", "--text", "--encoding", "--repeat", "--interval",
                       "--messages", "--rules", "--capture", "--dump", "--stats", "plain bytes inside"):
            self.assertIn(option, text)


def follow(capture):
    """The bytes of the capture's first TCP stream each way, as tshark follows them: (client's, server's)."""
    got = subprocess.run(["tshark", "-r", capture, "-qz", "follow,tcp,raw,0"], capture_output=True, text=True,
                         timeout=DEADLINE)
    if got.returncode != 0:
        raise AssertionError(got.stderr)
    sent, received = b"", b""
    for line in got.stdout.splitlines():
        if re.fullmatch(r"\t?[0-9a-f]+", line):
            if line.startswith("\t"):
                received += bytes.fromhex(line[1:])
            else:
                sent += bytes.fromhex(line)
    return sent, received


if __name__ == "__main__":
    MARLET = os.path.abspath(sys.argv.pop(1))
    unittest.main()
