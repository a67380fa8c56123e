#!/usr/bin/env python3
"""Two copies of Marlet, each from a folder of its own and on an Xvfb display of its own, driven the way
a user drives them: keys first (F1, Enter, Tab, typing), clicks where only a click will do.

Copy A serves, copy B connects to it, and a plain socat peer joins A as well. What the windows show is
read back from what a user can see or find: files in each copy's Down folder, the bytes the socat peer
receives, memo texts copied to the X clipboard with Ctrl+A Ctrl+C, and pixels of screenshots (lamps, the
progress bar, the connect button's caption, the busy animation, the background gradient).

Usage: two_copies_test.py <Marlet executable> <screenshot folder>
"""

import http.server
import os
import re
import shutil
import socket
import struct
import subprocess
import sys
import tempfile
import threading
import time
import zlib

from e2e_support import Failure, child_env, free_port, log, spawn, wait_until


# The tab page's origin inside the window: the page control sits at 8, 8; its frame and tab bar add the
# rest. Every control below is placed relative to the page, as the window lays it out.
PAGE_ORIGIN = (10, 35)
CLIENT_TAB = (91, 22)  # the "Client" tab caption, inside the window
SCREEN_SIZE = (1024, 768)

CONNECT_BUTTON = (336, 16, 75, 25)
LAMP = (416, 16, 17, 17)
CLOSE_BUTTON = (440, 16, 75, 25)
ROTATE = (782, 5, 24, 24)
MSG_MEMO = (16, 48, 617, 321)
SERVER_STATUS_MEMO = (640, 216, 153, 153)
CLIENT_STATUS_MEMO = (640, 48, 153, 321)
GRID = (640, 48, 153, 161)
GRID_ROW_HEIGHT = 18  # the title row too
PROGRESS = (642, 403, 150, 15)
CLIENT_FILE_DOWN_BUTTON = (748, 376, 45, 25)

# The background gradient's two colours.
GRADIENT_FROM = (103, 190, 186)
GRADIENT_TO = (202, 255, 255)

SEPARATOR = " ＞ "
# The chat texts typed into each window.
CLIENT_TEXT = "안녕하세요 from B"
OPERATOR_TEXT = "반갑습니다 from A"
CMD_SEND_FILE = ":파일 보내기"
CMD_RECV_FILE = ":파일 받기"


def wire(text):
    return text.encode("cp949")


def center(box):
    return box[0] + box[2] // 2, box[1] + box[3] // 2


# --- Pictures --------------------------------------------------------------------------------------------


class Picture:
    """One screenful of RGB pixels."""

    def __init__(self, width, height, rgb):
        self.width, self.height, self.rgb = width, height, rgb

    def pixel(self, x, y):
        i = (y * self.width + x) * 3
        return tuple(self.rgb[i : i + 3])

    def crop(self, x, y, w, h):
        return b"".join(self.rgb[((y + r) * self.width + x) * 3 : ((y + r) * self.width + x + w) * 3] for r in range(h))

    def save_png(self, path):
        def chunk(kind, body):
            return struct.pack(">I", len(body)) + kind + body + struct.pack(">I", zlib.crc32(kind + body))

        stride = self.width * 3
        rows = b"".join(b"\0" + self.rgb[y * stride : (y + 1) * stride] for y in range(self.height))
        with open(path, "wb") as f:
            f.write(b"\x89PNG\r\n\x1a\n")
            f.write(chunk(b"IHDR", struct.pack(">IIBBBBB", self.width, self.height, 8, 2, 0, 0, 0)))
            f.write(chunk(b"IDAT", zlib.compress(rows, 6)))
            f.write(chunk(b"IEND", b""))


def is_gradient_colour(rgb):
    """A colour on the line between the two gradient colours, give or take rounding."""
    (r, g, b), (r0, g0, b0), (r1, g1, b1) = rgb, GRADIENT_FROM, GRADIENT_TO
    if not r0 - 2 <= r <= r1 + 2:
        return False
    t = (r - r0) / (r1 - r0)
    return abs(g - (g0 + (g1 - g0) * t)) <= 4 and abs(b - (b0 + (b1 - b0) * t)) <= 4


def lamp_colour(rgb):
    r, g, b = rgb
    if g > r + 60 and g > b + 60:
        return "green"
    if r > g + 60 and r > b + 60:
        return "red"
    return "unclear %r" % (rgb,)


def dark_mask(data):
    """Which pixels of a crop are dark: the text on a button, whatever its frame and focus look like."""
    return bytes(1 if max(data[i : i + 3]) < 110 else 0 for i in range(0, len(data), 3))


# --- The X side ------------------------------------------------------------------------------------------


class XConnection:
    """A client of a local X display over the core protocol: reads the CLIPBOARD selection as text, adds keys
    to the keyboard map and presses them."""

    def __init__(self, display):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
        self.sock.settimeout(5)
        self.sock.connect("/tmp/.X11-unix/X%d" % display)
        self.sock.sendall(struct.pack("<BxHHHHxx", ord("l"), 11, 0, 0, 0))
        head = self._recv(8)
        body = self._recv(struct.unpack("<H", head[6:8])[0] * 4)
        if head[0] != 1:
            raise Failure("X display :%d refused the connection" % display)
        id_base = struct.unpack("<I", body[4:8])[0]
        vendor_length = struct.unpack("<H", body[16:18])[0]
        self.keycodes = (body[26], body[27])
        screen_at = 32 + (vendor_length + 3) // 4 * 4 + 8 * body[21]
        root = self.root = struct.unpack("<I", body[screen_at : screen_at + 4])[0]
        self.seq = 0
        self.window = id_base | 1
        # CreateWindow: an unmapped 1 x 1 input-only window to receive the selection into.
        self._request(struct.pack("<BBHIIhhHHHHII", 1, 0, 8, self.window, root, 0, 0, 1, 1, 0, 2, 0, 0))

    def add_keys(self, chars):
        """Puts each character beyond ASCII on a key of its own that has none yet; returns the keys by
        character. Left to itself, xdotool maps a spare key to each such character in turn while the program
        runs, and a key event that overtakes the program's keyboard-map update turns into the character
        before it or into none: a fault of the tool, not of the program."""
        first, last = self.keycodes
        head, extra = self._reply(self._request(struct.pack("<BxHBBxx", 101, 2, first, last - first + 1)))
        per = head[1]
        keysyms = struct.unpack("<%dI" % (len(extra) // 4), extra)
        free = [first + i for i in range(1, last - first + 1) if not any(keysyms[i * per : (i + 1) * per])]
        wanted = sorted(set(c for c in chars if ord(c) > 0x7F))
        if len(free) < len(wanted):
            raise Failure("the keyboard map has %d free keys for %d characters" % (len(free), len(wanted)))
        for keycode, char in zip(free, wanted):
            keysym = 0x01000000 + ord(char)  # the Unicode keysym
            row = [keysym, keysym] + [0] * (per - 2)
            # ChangeKeyboardMapping for one key.
            self._request(struct.pack("<BBHBBxx", 100, 1, 2 + per, keycode, per) + struct.pack("<%dI" % per, *row))
        self._round_trip()
        return dict(zip(wanted, free))

    def press_keys(self, keycodes, pause=0.015):
        """Presses and releases each key in turn, as the keyboard would (XTEST FakeInput)."""
        n = b"XTEST"
        head, _ = self._reply(self._request(struct.pack("<BxHHxx", 98, 2 + (len(n) + 3) // 4, len(n)) + n + b"\0" * (-len(n) % 4)))
        if not head[8]:
            raise Failure("the X display has no XTEST extension")
        opcode = head[9]
        for keycode in keycodes:
            for event in (2, 3):  # KeyPress, KeyRelease
                self._request(struct.pack("<BBHBBxxIIIIhhIHBB", opcode, 2, 9, event, keycode, 0, self.root, 0, 0, 0, 0, 0, 0, 0, 0))
                self._round_trip()
                time.sleep(pause)

    def _round_trip(self):
        # GetInputFocus: the server has handled every request before it when it answers.
        self._reply(self._request(struct.pack("<BxH", 43, 1)))

    def close(self):
        self.sock.close()

    def _recv(self, n):
        data = b""
        while len(data) < n:
            piece = self.sock.recv(n - len(data))
            if not piece:
                raise Failure("the X display closed the connection")
            data += piece
        return data

    def _request(self, data):
        self.seq += 1
        self.sock.sendall(data)
        return self.seq

    def _next(self):
        head = self._recv(32)
        if head[0] == 0:
            raise Failure("X error %d" % head[1])
        extra = self._recv(struct.unpack("<I", head[4:8])[0] * 4) if head[0] == 1 else b""
        return head, extra

    def _reply(self, seq):
        while True:
            head, extra = self._next()
            if head[0] == 1 and struct.unpack("<H", head[2:4])[0] == seq & 0xFFFF:
                return head, extra

    def atom(self, name):
        n = name.encode()
        head, _ = self._reply(self._request(struct.pack("<BBHHxx", 16, 0, 2 + (len(n) + 3) // 4, len(n)) + n + b"\0" * (-len(n) % 4)))
        return struct.unpack("<I", head[8:12])[0]

    def clipboard_text(self):
        selection, target, prop = self.atom("CLIPBOARD"), self.atom("UTF8_STRING"), self.atom("TOLVANE_E2E")
        # ConvertSelection, then wait for the owner's SelectionNotify.
        self._request(struct.pack("<BxHIIIII", 24, 6, self.window, selection, target, prop, 0))
        while True:
            head, _ = self._next()
            if head[0] & 0x7F == 31:
                if struct.unpack("<I", head[20:24])[0] == 0:
                    return ""
                break
        head, extra = self._reply(self._request(struct.pack("<BBHIIIII", 20, 1, 6, self.window, prop, 0, 0, 1 << 24)))
        length = struct.unpack("<I", head[16:20])[0] * (head[1] // 8)
        return extra[:length].decode("utf-8", errors="replace")


class Display:
    """An Xvfb server of its own."""

    def __init__(self, work, name):
        read_end, write_end = os.pipe()
        self.log_path = os.path.join(work, "xvfb-%s.log" % name)
        with open(self.log_path, "wb") as log_file:
            # -noreset: the test's own short connections come and go before the program's first; without it
            # the server would reset as each of them closes, forgetting the added keys.
            self.proc = spawn(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "%dx%dx24" % SCREEN_SIZE, "-nolisten", "tcp", "-noreset"],
                              pass_fds=(write_end,), stdout=log_file, stderr=subprocess.STDOUT)
        os.close(write_end)
        with os.fdopen(read_end) as r:
            number = r.readline().strip()
        if not number:
            raise Failure("Xvfb did not start: " + open(self.log_path, errors="replace").read())
        self.number = int(number)
        self.name = ":%d" % self.number
        self.keys = {}

    def xdotool(self, *args):
        out = subprocess.run(["xdotool"] + [str(a) for a in args], env=child_env(DISPLAY=self.name),
                             capture_output=True, text=True, timeout=20)
        if out.returncode != 0:
            raise Failure("xdotool %s: %s" % (" ".join(map(str, args)), out.stderr.strip()))
        return out.stdout

    def capture(self):
        out = subprocess.run(["import", "-display", self.name, "-window", "root", "-depth", "8", "rgb:-"],
                             capture_output=True, timeout=20)
        width, height = SCREEN_SIZE
        if out.returncode != 0 or len(out.stdout) != width * height * 3:
            raise Failure("screenshot of %s failed: %s" % (self.name, out.stderr.decode(errors="replace")))
        return Picture(width, height, out.stdout)

    def clipboard(self):
        connection = XConnection(self.number)
        try:
            return connection.clipboard_text()
        finally:
            connection.close()

    def add_keys(self, chars):
        connection = XConnection(self.number)
        try:
            self.keys = connection.add_keys(chars)
        finally:
            connection.close()

    def type_keys(self, chars):
        """Types characters beyond ASCII with the keys add_keys gave them."""
        missing = [c for c in chars if c not in self.keys]
        if missing:
            raise Failure("no key for %r: add it to the copy's typed characters" % "".join(missing))
        connection = XConnection(self.number)
        try:
            connection.press_keys([self.keys[c] for c in chars])
        finally:
            connection.close()

    def stop(self):
        # Asked to end, the server removes its lock file and socket.
        self.proc.terminate()
        try:
            self.proc.wait(5)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()


# --- The program -----------------------------------------------------------------------------------------


class Copy:
    """One copy of Marlet in a folder of its own (so its own Down folder), on a display of its own."""

    def __init__(self, name, executable, work, shots, echo_url, typed_chars, again=False):
        """again: the copy's second start, in the folder and with the settings of its first."""
        self.name = name
        self.folder = os.path.join(work, name)
        self.down = os.path.join(self.folder, "Down")
        self.shots = shots
        self.display = Display(work, name + ("-again" if again else ""))
        # Before the program starts, so it reads the keyboard map with them.
        self.display.add_keys(typed_chars)
        runtime = os.path.join(work, "runtime-" + name)
        # Settings of its own, kept from one start of the copy to the next.
        config = os.path.join(work, "config-" + name)
        if not again:
            os.makedirs(self.folder)
            shutil.copy2(executable, self.folder)
            os.makedirs(runtime, mode=0o700)
            os.makedirs(config, mode=0o700)
        self.log_path = os.path.join(work, name + ("-again" if again else "") + ".log")
        with open(self.log_path, "wb") as log_file:
            self.proc = spawn([os.path.join(self.folder, os.path.basename(executable))], cwd=self.folder,
                              env=child_env(DISPLAY=self.display.name, QT_QPA_PLATFORM="xcb", TOLVANE_ECHO_URL=echo_url,
                                            XDG_RUNTIME_DIR=runtime, XDG_CONFIG_HOME=config, XDG_CACHE_HOME=runtime,
                                            HOME=runtime, QT_IM_MODULE="", QT_ACCESSIBILITY="0"),
                              stdout=log_file, stderr=subprocess.STDOUT)
        self.origin = None

    def find_window(self):
        def window():
            out = subprocess.run(["xdotool", "search", "--onlyvisible", "--name", "^Tolvane$"], capture_output=True,
                                 text=True, env=child_env(DISPLAY=self.display.name))
            return out.stdout.split()

        self.check_running()
        ids = wait_until("copy %s to show its window" % self.name, lambda: self.check_running() or window(), 15)
        shell = dict(line.split("=", 1) for line in self.display.xdotool("getwindowgeometry", "--shell", ids[0]).split())
        # No window manager: the window's own origin is its client area's.
        self.origin = (int(shell["X"]), int(shell["Y"]))
        # The pointer rests on the window, where a user's would, and out of the way of the controls.
        self.display.xdotool("mousemove", self.origin[0] + 400, self.origin[1] + 455)

    def check_running(self):
        if self.proc.poll() is not None:
            raise Failure("copy %s ended with code %s:\n%s" % (self.name, self.proc.returncode, self.output()))
        return None

    def output(self):
        with open(self.log_path, errors="replace") as f:
            return f.read()

    def at(self, x, y):
        """Screen point of a point on the tab page."""
        return self.origin[0] + PAGE_ORIGIN[0] + x, self.origin[1] + PAGE_ORIGIN[1] + y

    def key(self, *keys):
        self.check_running()
        self.display.xdotool("key", "--delay", 40, *keys)

    def type(self, text):
        """Types text key by key. Characters beyond ASCII go by their own keys, added to the keyboard map at
        start (see XConnection.add_keys)."""
        self.check_running()
        for run in re.findall(r"[\x00-\x7f]+|[^\x00-\x7f]+", text):
            if run.isascii():
                self.display.xdotool("type", "--delay", 15, run)
            else:
                self.display.type_keys(run)

    def replace_text(self, text):
        self.key("ctrl+a")
        self.type(text)

    def click(self, x, y, times=1):
        self.check_running()
        sx, sy = self.at(x, y)
        self.display.xdotool("mousemove", sx, sy, "click", "--repeat", times, "--delay", 80, 1)

    def click_window(self, x, y):
        self.check_running()
        self.display.xdotool("mousemove", self.origin[0] + x, self.origin[1] + y, "click", 1)

    def read_text(self, box, what, expected=()):
        """Copies the text of the memo at box to the clipboard as a user would and returns it, once it holds
        every expected line."""
        self.click(*center(box))
        last = [""]

        def copied():
            self.key("ctrl+a", "ctrl+c")
            last[0] = self.display.clipboard()
            lines = last[0].splitlines()
            return all(e in lines for e in expected) and last[0]

        try:
            return wait_until("%s of copy %s to show %r" % (what, self.name, expected), copied, 8, 0.3)
        except Failure as failure:
            raise Failure("%s; it shows:\n%s" % (failure, last[0]))

    def shot(self, step):
        self.check_running()
        picture = self.display.capture()
        picture.save_png(os.path.join(self.shots, "%s-%s.png" % (step, self.name)))
        return picture

    def pixel(self, picture, x, y):
        return picture.pixel(*self.at(x, y))

    def lamp(self, picture):
        return lamp_colour(self.pixel(picture, LAMP[0] + LAMP[2] // 2, LAMP[1] + LAMP[3] // 2))

    def wait_lamp(self, colour, step):
        pictures = []

        def lit():
            pictures.append(self.display.capture())
            return self.lamp(pictures[-1]) == colour

        try:
            wait_until("copy %s's lamp to turn %s" % (self.name, colour), lit, 8, 0.15)
        finally:
            if pictures:
                pictures[-1].save_png(os.path.join(self.shots, "%s-%s.png" % (step, self.name)))

    def crop(self, picture, box, inset=3):
        x, y = self.at(box[0] + inset, box[1] + inset)
        return picture.crop(x, y, box[2] - 2 * inset, box[3] - 2 * inset)

    def check_spinning(self):
        """The busy animation changes picture while its side is active (150 ms a frame)."""
        frames = set()
        for _ in range(6):
            frames.add(self.crop(self.display.capture(), ROTATE, 0))
            time.sleep(0.12)
        if len(frames) < 3:
            raise Failure("copy %s's busy animation is frozen: %d different pictures in 6 looks" % (self.name, len(frames)))

    def wait_ended(self):
        try:
            code = self.proc.wait(10)
        except subprocess.TimeoutExpired:
            raise Failure("copy %s still runs 10 s after its 종료 button was clicked" % self.name)
        if code != 0:
            raise Failure("copy %s ended with code %d:\n%s" % (self.name, code, self.output()))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.display.stop()


# --- Peers of the test -----------------------------------------------------------------------------------


class SocatPeer:
    """A plain socat client of copy A's server, from its own loopback address. The test writes the protocol's
    bytes to it by hand and collects every byte the server sends."""

    def __init__(self, port, address):
        self.address = address
        self.proc = spawn(["socat", "STDIO", "TCP:127.0.0.1:%d,bind=%s" % (port, address)], stdin=subprocess.PIPE,
                          stdout=subprocess.PIPE, stderr=subprocess.PIPE)
        self.received = bytearray()
        self.lock = threading.Lock()
        self.ended = threading.Event()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            piece = self.proc.stdout.read1(65536)
            if not piece:
                break
            with self.lock:
                self.received += piece
        self.ended.set()

    def send(self, data):
        self.proc.stdin.write(data)
        self.proc.stdin.flush()

    def bytes(self):
        with self.lock:
            return bytes(self.received)

    def wait_for(self, data, what, timeout=10):
        try:
            wait_until(what, lambda: data in self.bytes(), timeout, 0.05)
        except Failure as failure:
            raise Failure("%s; socat peer %s received %r" % (failure, self.address, self.bytes()[-600:]))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.kill()
        self.proc.wait()


class EchoService:
    """The address-echo web service both copies ask at start, on loopback; counts the requests per path."""

    def __init__(self):
        counts = self.counts = {}
        lock = self.lock = threading.Lock()

        class Handler(http.server.BaseHTTPRequestHandler):
            def do_GET(self):
                with lock:
                    counts[self.path] = counts.get(self.path, 0) + 1
                body = b"<html><body>Current IP Address: 127.0.0.1</body></html>"
                self.send_response(200)
                self.send_header("Content-Type", "text/html")
                self.send_header("Content-Length", str(len(body)))
                self.end_headers()
                self.wfile.write(body)

            def log_message(self, *args):
                pass

        self.server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), Handler)
        threading.Thread(target=self.server.serve_forever, daemon=True).start()

    def url(self, path):
        return "http://127.0.0.1:%d%s" % (self.server.server_address[1], path)

    def count(self, path):
        with self.lock:
            return self.counts.get(path, 0)

    def stop(self):
        self.server.shutdown()
        self.server.server_close()


# --- The scenario ----------------------------------------------------------------------------------------


def same_file(path, data):
    try:
        with open(path, "rb") as f:
            return f.read() == data
    except OSError:
        return False


def wait_file(path, data, what):
    try:
        wait_until(what, lambda: same_file(path, data), 15)
    except Failure as failure:
        size = os.path.getsize(path) if os.path.exists(path) else None
        raise Failure("%s; %s has %s bytes of %d" % (failure, path, size, len(data)))


def delivery(name, data):
    return wire(CMD_RECV_FILE) + b"\r\n" + wire(name) + b"\r\n" + str(len(data)).encode() + b"\r\n" + data


def check_not_blank(copy, picture):
    """The window is really drawn: its background gradient shows around the page control, in more than one shade."""
    reds = []
    for y in range(copy.origin[1], copy.origin[1] + 464, 2):
        for x in range(copy.origin[0], copy.origin[0] + 834, 2):
            rgb = picture.pixel(x, y)
            if is_gradient_colour(rgb):
                reds.append(rgb[0])
    if len(reds) < 2000 or max(reds) - min(reds) < 10:
        raise Failure("copy %s's screenshot shows no background gradient (%d gradient pixels, red %s..%s)"
                      % (copy.name, len(reds), min(reds, default=None), max(reds, default=None)))
    log("copy %s's screenshot is drawn: %d gradient pixels sampled, red from %d to %d" % (copy.name, len(reds), min(reds), max(reds)))


def scenario(executable, shots, work):
    files = os.path.join(work, "files")
    os.makedirs(files)

    def make(name, size, folder=files):
        data = os.urandom(size)
        with open(os.path.join(folder, name), "wb") as f:
            f.write(data)
        return os.path.join(folder, name), data

    echo = EchoService()
    copies = []
    peer = None

    def both(step):
        """A screenshot of each copy, into the build tree."""
        return [copy.shot(step) for copy in copies]

    try:
        a = Copy("A", executable, work, shots, echo.url("/A"), OPERATOR_TEXT)
        copies.append(a)
        b = Copy("B", executable, work, shots, echo.url("/B"), CLIENT_TEXT)
        copies.append(b)
        for copy in (a, b):
            copy.find_window()
            # Both address boxes ask the echo service once each.
            wait_until("copy %s to ask the echo service for both address boxes" % copy.name,
                       lambda: echo.count("/" + copy.name) >= 2, 10)
        log("both windows are up; each asked the loopback echo service twice")

        # At start the focus is in ServerIpEdit, which shows this machine's address by its host name's lookup
        # (its first entry). Copied as a user would copy it.
        try:
            own = socket.gethostbyname(socket.gethostname())
        except OSError:
            own = "0.0.0.0"
        shown = [""]

        def own_address_shown():
            a.key("ctrl+a", "ctrl+c")
            shown[0] = a.display.clipboard()
            return shown[0] == own

        try:
            wait_until("ServerIpEdit of copy A to show %s" % own, own_address_shown, 8, 0.3)
        except Failure as failure:
            raise Failure("%s; it shows %r" % (failure, shown[0]))
        log("copy A's own address: %s" % own)
        for copy in (a, b):
            picture = copy.shot("01-start")
            check_not_blank(copy, picture)
            if copy.lamp(picture) != "red":
                raise Failure("copy %s's server lamp is %s at start, not red" % (copy.name, copy.lamp(picture)))

        # Copy A: Enter moves on to ServerPortEdit, the port is typed, Enter moves on to the button, F1 starts.
        port = free_port()
        a.key("Return")
        a.replace_text(str(port))
        a.key("Return", "F1")
        a.wait_lamp("green", "02-server-started")
        both("02-server-started")

        def accepts():
            # From an address of its own, so its lines in the status memo are told from B's.
            try:
                socket.create_connection(("127.0.0.1", port), 1, ("127.0.0.3", 0)).close()
                return True
            except OSError:
                return False

        wait_until("copy A's server to listen on port %d" % port, accepts, 5)
        a.check_spinning()
        log("copy A serves on port %d; lamp green, animation running" % port)

        # The socat peer joins before B, so the grid lists: own address, socat peer, B. Its first line coming
        # back shows it is in the server's list.
        peer = SocatPeer(port, "127.0.0.2")
        peer.send(wire("nc" + SEPARATOR + "안녕") + b"\r\n")
        peer.wait_for(wire("127.0.0.2nc" + SEPARATOR + "안녕") + b"\r\n", "the socat peer's first line relayed back")

        # Copy B: only a click reaches the Client tab; then the focus is in ClientIpEdit.
        b.click_window(*CLIENT_TAB)
        # "받기" exists on the Client tab only.
        wait_until("copy B to show the Client tab",
                   lambda: 1 in dark_mask(b.crop(b.display.capture(), CLIENT_FILE_DOWN_BUTTON)), 5)
        idle_caption = dark_mask(b.crop(both("03-client-tab")[1], CONNECT_BUTTON))
        if b.lamp(b.display.capture()) != "red":
            raise Failure("copy B's client lamp is not red before connecting")
        progress_right = (PROGRESS[0] + PROGRESS[2] - 4, PROGRESS[1] + 4)
        if max(b.pixel(b.display.capture(), *progress_right)) < 150:
            raise Failure("copy B's progress bar is not empty at start")
        b.replace_text("127.0.0.1")
        b.key("Return")
        b.replace_text(str(port))
        b.key("Return", "F1")
        b.wait_lamp("green", "04-client-connected")
        connected_caption = dark_mask(b.crop(b.display.capture(), CONNECT_BUTTON))
        if connected_caption == idle_caption:
            raise Failure("copy B's connect button caption did not change on connecting")
        b.check_spinning()
        both("04-client-connected")
        log("copy B connected; lamp green, caption changed, animation running; copy A lists it")

        # Chat: B to everyone through A, with B's address in front.
        b.type(CLIENT_TEXT)
        b.key("Return")
        from_b = "127.0.0.1사용자" + SEPARATOR + CLIENT_TEXT
        peer.wait_for(wire(from_b) + b"\r\n", "B's chat line relayed to the socat peer")
        # The operator's line, from A to everyone: the focus has stayed in ServerMsgEdit since F1.
        a.type(OPERATOR_TEXT)
        a.key("Return")
        from_a = own + "서버" + SEPARATOR + OPERATOR_TEXT
        peer.wait_for(wire(from_a) + b"\r\n", "the operator's line at the socat peer")
        # The socat peer chats by hand, in CP949.
        peer.send(wire("nc" + SEPARATOR + "socat 입니다") + b"\r\n")
        from_peer = "127.0.0.2nc" + SEPARATOR + "socat 입니다"
        peer.wait_for(wire(from_peer) + b"\r\n", "the socat peer's own line relayed back")
        both("05-chat")
        log("chat lines relayed: B -> all, operator -> all, socat -> all")

        # The socat peer uploads a file by writing the protocol's bytes itself.
        raw_body = os.urandom(70000) + b"\r\n" + wire(CMD_SEND_FILE) + b"\r\n"
        peer.send(wire(CMD_SEND_FILE) + b"\r\nraw-upload.bin\r\n" + str(len(raw_body)).encode() + b"\r\n" + raw_body)
        wait_file(os.path.join(a.down, "raw-upload.bin"), raw_body, "the socat peer's upload in A's Down folder")
        log("socat upload of %d bytes stored by copy A" % len(raw_body))

        # Upload from B: the path typed into ClientMsgEdit, Tab Tab to "보내기", Enter.
        upload_path, upload_data = make("upload.bin", 1_500_000)
        b.type(upload_path)
        b.key("Tab", "Tab", "Return")
        wait_file(os.path.join(a.down, "upload.bin"), upload_data, "B's upload in A's Down folder")
        wait_until("copy B's progress bar to reach 100%",
                   lambda: max(b.pixel(b.display.capture(), *progress_right)) < 60, 5, 0.15)
        both("06-upload")
        log("B's upload of %d bytes stored by copy A; B's progress bar full" % len(upload_data))

        # Request from B: a name in A's Down folder, Tab Tab Tab to "받기", Enter.
        _, shared_data = make("shared.bin", 800_000, a.down)
        b.key("ctrl+a")
        b.type("shared.bin")
        b.key("Tab", "Tab", "Tab", "Return")
        wait_file(os.path.join(b.down, "shared.bin"), shared_data, "the requested file in B's Down folder")
        both("07-request")
        log("B's request for shared.bin delivered, %d bytes" % len(shared_data))

        # Push from A to the selected peer: B's row (3: own, socat, B) by a click; "전체에게 전달" off by keys.
        b_row = (GRID[0] + 70, GRID[1] + 1 + GRID_ROW_HEIGHT * 3 + GRID_ROW_HEIGHT // 2)
        one_path, one_data = make("push-one.bin", 300_000)
        all_path, all_data = make("push-all.bin", 400_000)
        a.read_text(SERVER_STATUS_MEMO, "ServerStatusMemo", ["연결 되었습니다.", "127.0.0.3 끊김", "127.0.0.2 연결됨", "127.0.0.1 연결됨"])
        a.click(*b_row)
        a.key("Tab", "Tab", "Tab")  # grid, ServerStatusMemo, ServerIdEdit, ServerMsgEdit
        a.type(one_path)
        a.key("Tab", "Tab", "Tab", "space")  # "전체에게 전달" off; its click puts the focus back in ServerMsgEdit
        a.key("Tab", "Tab", "Return")  # "보내기"
        wait_file(os.path.join(b.down, "push-one.bin"), one_data, "the push to the selected peer in B's Down folder")
        both("08-push-selected")
        # Then to all: "전체에게 전달" on again.
        a.key("ctrl+a")
        a.type(all_path)
        a.key("Tab", "Tab", "Tab", "space")
        a.key("Tab", "Tab", "Return")
        wait_file(os.path.join(b.down, "push-all.bin"), all_data, "the push to all in B's Down folder")
        peer.wait_for(delivery("push-all.bin", all_data), "the push to all at the socat peer", 15)
        if b"push-one.bin" in peer.bytes():
            raise Failure("the push to the selected peer (B) reached the socat peer too")
        both("09-push-all")
        log("pushes: push-one.bin to B only, push-all.bin to B and the socat peer")

        # What the memos show.
        b.read_text(MSG_MEMO, "ClientMsgMemo", [from_b, from_a, from_peer, ":파일 보내기", ":파일명 - upload.bin",
                                                ":파일 크기 - 1,500,000바이트", ":파일 보내기 완료!", ":파일명 - shared.bin",
                                                ":파일 크기 - 800,000바이트", ":파일명 - push-one.bin", ":파일명 - push-all.bin",
                                                ":파일 위치 - " + os.path.join(b.down, "push-all.bin"), ":파일 받기 완료!"])
        a.read_text(MSG_MEMO, "ServerMsgMemo", [from_b, from_a, from_peer, "127.0.0.1" + CMD_SEND_FILE,
                                                "127.0.0.2" + CMD_SEND_FILE, ":파일명 - upload.bin",
                                                ":파일 위치 - " + os.path.join(a.down, "upload.bin"), ":파일 받기 완료!",
                                                "127.0.0.1" + CMD_RECV_FILE, ":파일명 - shared.bin",
                                                ":파일 보내기 - 127.0.0.1", ":파일 보내기 - 127.0.0.2", ":파일 보내기 완료!"])
        both("10-memos")
        log("both message memos show the chat lines and the transfer logs")

        # A double-click on B's row drops it: B's lamp turns red and its caption is "연결 F1" again.
        a.click(*b_row, times=2)
        b.wait_lamp("red", "11-dropped")
        wait_until("copy B's caption to return to 연결 F1",
                   lambda: dark_mask(b.crop(b.display.capture(), CONNECT_BUTTON)) == idle_caption, 5, 0.15)
        a.read_text(SERVER_STATUS_MEMO, "ServerStatusMemo", ["127.0.0.1 끊김"])
        # A close by the server leaves no status line of its own.
        status = b.read_text(CLIENT_STATUS_MEMO, "ClientStatusMemo", ["연결 되었습니다."]).splitlines()
        # Besides one line of figures per finished transfer: the upload, the delivery asked for, two pushes.
        figures = [line for line in status if re.match(r"^(보내기|받기) - [0-9,]+바이트 · [0-9.]+ (s|min).* · [0-9.]+ [KMGT]?B/s$", line)]
        # The line that says discovery is off (these copies run with no daemon) may come anywhere.
        status = [line for line in status if not line.startswith("찾기 꺼짐 - ")]
        if [line for line in status if line not in figures] != ["연결 되었습니다."] or len(figures) != 4:
            raise Failure("copy B's ClientStatusMemo after the drop shows %r" % status)
        # B's row has left the grid: the third row is empty, one colour.
        row = a.crop(both("11-dropped")[0], (GRID[0] + 14, b_row[1] - GRID_ROW_HEIGHT // 2 + 2, 110, GRID_ROW_HEIGHT - 4), 0)
        if len(set(row[i : i + 3] for i in range(0, len(row), 3))) != 1:
            raise Failure("B's row is still in copy A's grid after the drop")
        # The socat peer, from another address, is still served.
        peer.send(wire("nc" + SEPARATOR + "still here") + b"\r\n")
        peer.wait_for(wire("127.0.0.2nc" + SEPARATOR + "still here") + b"\r\n", "the socat peer still served after the drop")
        log("B dropped by a double-click on its row: lamp red, caption back, row gone; socat peer still served")

        # F1 on the Server tab stops the server: the socat peer sees the close, the port refuses.
        a.key("F1")
        a.wait_lamp("red", "12-server-stopped")
        wait_until("the socat peer to see the server close", peer.ended.is_set, 5)
        wait_until("port %d to refuse connections" % port, lambda: not accepts(), 5)
        a.read_text(SERVER_STATUS_MEMO, "ServerStatusMemo", ["연결을 끊었습니다.", "127.0.0.2 끊김"])
        both("12-server-stopped")
        log("server stopped: lamp red, socat peer closed, port refuses")

        # A memo's context menu: the log tools.
        sx, sy = a.at(*center(MSG_MEMO))
        a.display.xdotool("mousemove", sx, sy, "click", 3)
        time.sleep(0.5)
        a.shot("13-log-menu")
        a.key("Escape")

        # The "종료" buttons end both programs.
        a.click(*center(CLOSE_BUTTON))
        b.click(*center(CLOSE_BUTTON))
        a.wait_ended()
        b.wait_ended()
        log("both copies ended through their 종료 buttons")

        # Copy A again, with the settings its first run saved: F1 alone serves on the port typed then.
        a.stop()
        a = Copy("A", executable, work, shots, echo.url("/A"), OPERATOR_TEXT, again=True)
        copies.append(a)
        a.find_window()
        a.key("F1")
        a.wait_lamp("green", "14-again")
        wait_until("copy A's second start to listen on port %d" % port, accepts, 5)
        log("copy A started again: F1 alone serves on the remembered port %d" % port)
        a.click(*center(CLOSE_BUTTON))
        a.wait_ended()
    except Failure:
        for copy in copies:
            try:
                if copy.proc.poll() is None:
                    copy.shot("failure")
            except Failure:
                pass
            print("--- output of copy %s:\n%s" % (copy.name, copy.output()), file=sys.stderr)
        raise
    finally:
        if peer:
            peer.stop()
        for copy in copies:
            copy.stop()
        echo.stop()


def main():
    if len(sys.argv) != 3:
        sys.exit(__doc__)
    executable, shots = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    for tool in ("Xvfb", "xdotool", "import", "socat", "setpriv"):
        if not shutil.which(tool):
            sys.exit("FAIL: %s is not installed (scripts/setup.sh installs it)" % tool)
    shutil.rmtree(shots, ignore_errors=True)
    os.makedirs(shots)
    work = tempfile.mkdtemp(prefix="tolvane-e2e-")
    try:
        scenario(executable, shots, work)
    except Failure as failure:
        print("FAIL: %s\n(screenshots in %s)" % (failure, shots), file=sys.stderr)
        sys.exit(1)
    finally:
        shutil.rmtree(work, ignore_errors=True)
    log("PASS (screenshots in %s)" % shots)


if __name__ == "__main__":
    main()
