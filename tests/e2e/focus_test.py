#!/usr/bin/env python3
"""Marlet next to another program under a real window manager (openbox on Xvfb): chat lines and an upload
reaching the Server tab bring the window to the front, or mark it as wanting attention, but the keyboard
stays with the program the user is typing into. A minimised window comes back, still without the keyboard.
Along the way: the log files of a copy that crashed go at start, and a SIGTERM takes this copy's with it.

Usage: focus_test.py <Marlet executable> <screenshot folder>
"""

import glob
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time

from e2e_support import Failure, child_env, free_port, log, spawn, wait_until


class Session:
    """An Xvfb display of its own with openbox managing its windows."""

    def __init__(self, work):
        self.work = work
        self.env_extra = {}
        read_end, write_end = os.pipe()
        self.xvfb = spawn(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                           "-noreset"], pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        os.close(write_end)
        with os.fdopen(read_end) as r:
            number = r.readline().strip()
        if not number:
            raise Failure("Xvfb did not start")
        self.display = ":" + number
        home = os.path.join(work, "home")
        os.makedirs(home, mode=0o700)
        self.home = home
        self.wm = spawn(["openbox", "--sm-disable"], env=self.env(), stdout=subprocess.DEVNULL,
                        stderr=subprocess.DEVNULL)
        wait_until("the window manager", lambda: "window id" in self.run("xprop", "-root",
                                                                             "_NET_SUPPORTING_WM_CHECK"))
        self.children = [self.wm]

    def env(self, **extra):
        return child_env(DISPLAY=self.display, HOME=self.home, XDG_CONFIG_HOME=os.path.join(self.home, "config"),
                         XDG_CACHE_HOME=os.path.join(self.home, "cache"), XDG_RUNTIME_DIR=self.home,
                         TOLVANE_ECHO_URL="", QT_QPA_PLATFORM="xcb", QT_IM_MODULE="", **extra)

    def run(self, *args):
        out = subprocess.run(list(args), env=self.env(), capture_output=True, text=True, timeout=20)
        return out.stdout if out.returncode == 0 else ""

    def start(self, args, **kwargs):
        proc = spawn(args, env=self.env(), **kwargs)
        self.children.append(proc)
        return proc

    def find(self, name):
        return wait_until("a window named " + name, lambda: self.run("xdotool", "search", "--onlyvisible", "--name",
                                                                     name).split()).pop(0)

    def active(self):
        text = self.run("xprop", "-root", "_NET_ACTIVE_WINDOW")
        return int(text.split()[-1], 16) if "window id" in text else 0

    def focus(self):
        text = self.run("xdotool", "getwindowfocus").strip()
        return int(text) if text else 0

    def states(self, window):
        return self.run("xprop", "-id", str(window), "_NET_WM_STATE")

    def stacking(self):
        text = self.run("xprop", "-root", "_NET_CLIENT_LIST_STACKING")
        return [int(w.strip(","), 16) for w in text.split("#", 1)[-1].split()] if "#" in text else []

    def shot(self, path):
        subprocess.run(["import", "-display", self.display, "-window", "root", path], env=self.env(), timeout=20)

    def stop(self):
        for proc in reversed(self.children):
            proc.terminate()
        for proc in reversed(self.children):
            try:
                proc.wait(5)
            except subprocess.TimeoutExpired:
                proc.kill()
        self.xvfb.terminate()
        self.xvfb.wait(5)


def listening(port):
    try:
        socket.create_connection(("127.0.0.1", port), timeout=1).close()
        return True
    except OSError:
        return False


def scenario(executable, shots, work):
    session = Session(work)
    try:
        port = free_port()
        settings = os.path.join(session.home, "config", "Tolvane")
        os.makedirs(settings)
        with open(os.path.join(settings, "Tolvane.ini"), "w") as f:
            f.write("[server]\nport=%d\n" % port)
        # What a copy that crashed left behind.
        crashed = os.path.join(session.home, "cache", "Tolvane", "tolvane-log-crashed")
        os.makedirs(crashed)
        for name in ("lines", "lock"):
            with open(os.path.join(crashed, name), "w") as f:
                f.write("chat of a copy that crashed\n")
        os.utime(crashed, (time.time() - 600, time.time() - 600))
        folder = os.path.join(work, "copy")
        os.makedirs(folder)
        shutil.copy2(executable, folder)
        program = session.start([os.path.join(folder, os.path.basename(executable))], cwd=folder,
                                stdout=open(os.path.join(work, "marlet.log"), "wb"), stderr=subprocess.STDOUT)
        marlet = int(session.find("^Tolvane$"))
        wait_until("the window to be active", lambda: session.active() == marlet)
        session.run("xdotool", "key", "--window", str(marlet), "F1")
        wait_until("the server to listen", lambda: listening(port))
        log("serving on %d" % port)

        # Another program, where the user now types.
        session.start(["xmessage", "-name", "other", "-title", "Other", "-geometry", "+100+100",
                       "typing here"], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        other = int(session.find("^Other$"))
        session.run("xdotool", "windowactivate", "--sync", str(other))
        wait_until("the other program to be active", lambda: session.active() == other)
        keyboard = session.focus()
        log("other program %#x has the keyboard (%#x)" % (other, keyboard))

        peer = socket.create_connection(("127.0.0.1", port))
        peer.settimeout(10)

        def keeps_keyboard(step):
            time.sleep(0.1)
            # Whatever the window asked for has been handled once a round trip to the window manager is over.
            session.run("xdotool", "getactivewindow")
            if session.active() != other or session.focus() != keyboard:
                session.shot(os.path.join(shots, "focus-stolen.png"))
                raise Failure("%s took the keyboard: active %#x, focus %#x" % (step, session.active(),
                                                                              session.focus()))

        def in_front_or_asking():
            order = session.stacking()
            in_front = marlet in order and other in order and order.index(marlet) > order.index(other)
            return in_front or "DEMANDS_ATTENTION" in session.states(marlet)

        for i in range(5):
            peer.sendall(("line %d\r\n" % i).encode())
            time.sleep(0.2)
        wait_until("the window in front or asking for attention", in_front_or_asking)
        keeps_keyboard("a chat line")
        session.shot(os.path.join(shots, "focus-after-chat.png"))

        body = b"x" * 100000
        peer.sendall(":파일 보내기\r\nfocus.bin\r\n%d\r\n".encode("cp949") % len(body) + body)
        wait_until("the upload", lambda: os.path.exists(os.path.join(folder, "Down", "focus.bin")) and
                   os.path.getsize(os.path.join(folder, "Down", "focus.bin")) == len(body))
        keeps_keyboard("an upload")

        # F1 and Enter typed now go to the other program: the server keeps serving.
        session.run("xdotool", "key", "F1", "Return")
        keeps_keyboard("typing")
        time.sleep(0.5)
        if not listening(port):
            raise Failure("a key typed into the other program stopped the server")

        # Minimised, the window comes back when a line arrives, and still leaves the keyboard alone.
        session.run("xdotool", "windowminimize", "--sync", str(marlet))
        wait_until("the window to be minimised", lambda: "HIDDEN" in session.states(marlet))
        session.run("xdotool", "windowactivate", "--sync", str(other))
        wait_until("the other program to be active again", lambda: session.active() == other)
        keyboard = session.focus()
        peer.sendall(b"after minimising\r\n")
        wait_until("the window to come back", lambda: "HIDDEN" not in session.states(marlet))
        keeps_keyboard("a line to the minimised window")
        session.shot(os.path.join(shots, "focus-after-restore.png"))
        if os.path.exists(crashed):
            raise Failure("the spill folder of a copy that crashed is still there")

        # Enough chat for the log to spill to its file; a SIGTERM takes the file with it.
        line = "x" * 60 + "\r\n"
        peer.sendall((line * 3000).encode())
        spilled = lambda: glob.glob(os.path.join(session.home, "cache", "**", "tolvane-log-*", "lines"),
                                    recursive=True)
        wait_until("the log to spill", spilled)
        peer.close()
        if program.poll() is not None:
            raise Failure("the program ended with code %s" % program.returncode)
        program.send_signal(signal.SIGTERM)
        status = program.wait(30)
        if status != 128 + signal.SIGTERM:
            raise Failure("SIGTERM ended the program with %s" % status)
        if glob.glob(os.path.join(session.home, "cache", "**", "tolvane-log-*"), recursive=True):
            raise Failure("spill files are left after SIGTERM")
        log("passed")
    finally:
        session.stop()


def main():
    executable, shots = os.path.abspath(sys.argv[1]), sys.argv[2]
    os.makedirs(shots, exist_ok=True)
    work = tempfile.mkdtemp(prefix="tolvane-focus-")
    try:
        scenario(executable, shots, work)
    except Failure as e:
        log("FAILED: %s" % e)
        sys.exit(1)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
