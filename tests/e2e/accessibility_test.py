#!/usr/bin/env python3
"""Marlet as a screen reader sees it: the window on Xvfb, a private session bus with the accessibility
bus, and the AT-SPI tree read through pyatspi. The connect button is found by its caption and pressed,
the port box is known by its label, every log gives its last line, the lamp and the bar say their state
in words.

Usage: accessibility_test.py <Marlet executable>
(It runs itself again inside dbus-run-session.)
"""

import os
import shutil
import socket
import subprocess
import sys
import tempfile
import time

import e2e_support
from e2e_support import Failure, free_port, log


def wait_until(what, probe, timeout=30.0):
    # The tree changes under the reader: a probe that trips over it is tried again.
    return e2e_support.wait_until(what, probe, timeout, step=0.2, tolerate=(Exception,))


def walk(node, depth=0):
    """Every accessible below node, depth first."""
    if node is None or depth > 40:
        return
    yield node
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        # A log's lines are its list items: read on demand, not walked.
        if node.getRoleName() == "list" and child is not None and child.getRoleName() == "list item":
            continue
        yield from walk(child, depth + 1)


def find_all(app, role, name=None, description=None):
    return [n for n in walk(app) if n.getRoleName() == role and (name is None or n.name == name) and
            (description is None or n.description == description)]


def last_line(log_list):
    count = log_list.childCount
    return log_list.getChildAtIndex(count - 1).name if count else None


def press(node):
    action = node.queryAction()
    for i in range(action.nActions):
        if action.getName(i) in ("Press", "press", "click"):
            action.doAction(i)
            return
    raise Failure("%s has no press action" % node.name)


def showing(node):
    import pyatspi
    state = node.getState()
    return state.contains(pyatspi.STATE_SHOWING) and state.contains(pyatspi.STATE_ENABLED)


def all_lines(log_list):
    return [log_list.getChildAtIndex(i).name for i in range(log_list.childCount)]


def describe(app):
    """What the window shows now, for a failure's report."""
    try:
        for node in find_all(app, "push button"):
            log("  button %r showing %s" % (node.name, showing(node)))
        for node in find_all(app, "combo box"):
            texts = [n.queryText() for n in walk(node) if "Text" in n.get_interfaces()]
            log("  box %r: %r" % (node.name, [t.getText(0, -1) for t in texts]))
        for node in find_all(app, "list", "상태 기록"):
            log("  status log: %r" % all_lines(node))
    except Exception as e:  # a report must not hide the failure it reports
        log("  (the tree could not be read: %s)" % e)


def scenario(executable, work):
    import pyatspi

    read_end, write_end = os.pipe()
    xvfb = subprocess.Popen(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24", "-nolisten",
                             "tcp", "-noreset"], pass_fds=(write_end,), stdout=subprocess.DEVNULL,
                            stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as r:
        display = ":" + r.readline().strip()
    program = None
    try:
        home = os.path.join(work, "home")
        port = free_port()
        os.makedirs(os.path.join(home, "config", "Tolvane"))
        with open(os.path.join(home, "config", "Tolvane", "Tolvane.ini"), "w") as f:
            f.write("[server]\nport=%d\n[client]\nport=%d\naddress=127.0.0.1\n" % (port, port))
        folder = os.path.join(work, "copy")
        os.makedirs(folder)
        shutil.copy2(executable, folder)
        env = dict(os.environ, DISPLAY=display, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
                   XDG_CACHE_HOME=os.path.join(home, "cache"), TOLVANE_ECHO_URL="", QT_QPA_PLATFORM="xcb",
                   QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_ACCESSIBILITY="1", QT_IM_MODULE="")
        program = subprocess.Popen([os.path.join(folder, os.path.basename(executable))], cwd=folder, env=env,
                                   stdout=open(os.path.join(work, "marlet.log"), "wb"), stderr=subprocess.STDOUT)

        def application():
            desktop = pyatspi.Registry.getDesktop(0)
            for i in range(desktop.childCount):
                app = desktop.getChildAtIndex(i)
                if app is not None and app.name == "Tolvane" and app.childCount > 0:
                    return app
            return None

        app = wait_until("the window in the accessibility tree", application)
        log("found the application")

        # Both tabs have a connect button with this caption; the Server tab's comes first.
        buttons = wait_until("the connect buttons", lambda: find_all(app, "push button", "연결 F1"))
        if len(buttons) != 2:
            raise Failure("expected two connect buttons, found %d" % len(buttons))
        for name in ("IP", "Port"):
            boxes = find_all(app, "combo box", name)
            if len(boxes) != 2:
                raise Failure("expected two boxes named %r, found %s" % (name, [b.name for b in
                                                                                 find_all(app, "combo box")]))
        # The Server tab's announce box is known by its caption and says that it is on.
        announce = find_all(app, "check box", "네트워크에 알리기")
        if len(announce) != 1 or not announce[0].getState().contains(pyatspi.STATE_CHECKED):
            raise Failure("the announce box: %s" % [(b.name, b.getState().contains(pyatspi.STATE_CHECKED))
                                                     for b in find_all(app, "check box")])
        port_box = find_all(app, "combo box", "Port")[0]
        log("port box: name %r" % port_box.name)
        if find_all(app, "push button", "ServerConnectButton") or find_all(app, "combo box", str(port)):
            raise Failure("a control is still known by its code name or its value")
        lamps = [n for n in walk(app) if n.description == "서버 상태"]
        if not lamps or lamps[0].name != "끊김":
            raise Failure("the server lamp says %r" % (lamps[0].name if lamps else None))

        # The Server tab is the one on show; its button can be pressed once the window shows it.
        server_button = wait_until("the Server tab's connect button to show", lambda: [
            b for b in find_all(app, "push button", "연결 F1") if showing(b)])[0]
        press(server_button)

        def listening():
            socket.create_connection(("127.0.0.1", port), 1).close()
            return True

        try:
            try:
                wait_until("the server to listen", listening, timeout=10.0)
            except Failure:
                # A press the window never heard of (the server's log is still empty) is pressed again, as a
                # person would; a press that was heard and failed is a failure.
                status = [n for n in find_all(app, "list", "상태 기록") if showing(n)][0]
                if all_lines(status) or server_button.name != "연결 F1":
                    raise
                log("the press was not taken; pressing again")
                describe(app)
                press(server_button)
                wait_until("the server to listen", listening)
        except Failure:
            describe(app)
            raise
        wait_until("the lamp to say 연결됨", lambda: [n for n in walk(app) if n.description == "서버 상태"][0].name
                   == "연결됨")
        wait_until("the caption to change", lambda: len(find_all(app, "push button", "끊기 F1")) == 1)
        press(find_all(app, "push button", "연결 F1")[0])  # now the Client tab's
        wait_until("two peers", lambda: len(find_all(app, "push button", "끊기 F1")) == 2)

        # What a screen reader is told as lines come: the items added to each log.
        from gi.repository import GLib
        announced = []

        def on_added(event):
            try:
                if event.source.getRoleName() == "list" and event.any_data is not None:
                    announced.append((time.monotonic(), event.source.name, event.any_data.name))
            except Exception:  # an item gone already tells nothing
                pass

        pyatspi.Registry.registerEventListener(on_added, "object:children-changed:add")

        def heard(text):
            context = GLib.MainContext.default()
            while context.pending():
                context.iteration(False)
            return any(log_name == "메시지 기록" and (line or "").endswith(text) for _, log_name, line in announced)

        with socket.create_connection(("127.0.0.1", port)) as peer:
            peer.sendall("접근성 시험\r\n".encode("cp949"))
            logs = wait_until("four logs", lambda: (lambda found: found if len(found) == 4 else None)(
                find_all(app, "list", "메시지 기록") + find_all(app, "list", "상태 기록")))

            def lasts():
                lines = [last_line(node) for node in logs]
                return lines if all(lines) and "접근성 시험" in (lines[0] or "") and \
                    "접근성 시험" in (lines[1] or "") else None

            lines = wait_until("the last line of each log", lasts)
        for node, line in zip(logs, lines):
            log("%s: %r" % (node.name, line))
        if not lines[0].endswith("접근성 시험") or not lines[1].endswith("접근성 시험"):
            raise Failure("message logs end with %r" % lines[:2])
        if "127.0.0.1" not in lines[2]:
            raise Failure("the server's status log ends with %r" % lines[2])
        wait_until("the new line announced", lambda: heard("접근성 시험"))
        log("announced: %r" % [a[1:] for a in announced])
        # A flood is announced a few lines at a time, its last line among them.
        del announced[:]
        flood = 300
        started = time.monotonic()
        with socket.create_connection(("127.0.0.1", port)) as peer:
            peer.sendall(b"".join(("홍수 %d\r\n" % i).encode("cp949") for i in range(flood)))
            wait_until("the flood's last line announced", lambda: heard("홍수 %d" % (flood - 1)))
        took = time.monotonic() - started
        in_memo = [a for a in announced if a[1] == "메시지 기록"]
        log("a flood of %d lines in %.1f s: %d announcements" % (flood, took, len(in_memo)))
        # Two message logs, each told at most 3 lines every half second.
        if len(in_memo) > 2 * 3 * (took / 0.5 + 2):
            raise Failure("a flood of %d lines was announced %d times in %.1f s" % (flood, len(in_memo), took))
        bar = [n for n in walk(app) if n.name == "전송 진행"]
        if not bar or not bar[0].description.endswith("%"):
            raise Failure("the bar says %r" % (bar[0].description if bar else None))
        log("passed")
    finally:
        if program is not None:
            program.terminate()
            try:
                program.wait(10)
            except subprocess.TimeoutExpired:
                program.kill()
        xvfb.terminate()
        xvfb.wait(10)


def main():
    executable = os.path.abspath(sys.argv[1])
    if os.environ.get("TOLVANE_A11Y_SESSION") != "1":
        # A session bus of our own, so the accessibility bus it starts is ours too.
        env = dict(os.environ, TOLVANE_A11Y_SESSION="1", TOLVANE_ECHO_URL="")
        sys.exit(subprocess.call(["dbus-run-session", "--", sys.executable, os.path.abspath(__file__),
                                  executable], env=env))
    work = tempfile.mkdtemp(prefix="tolvane-a11y-")
    try:
        scenario(executable, work)
    except Failure as e:
        log("FAILED: %s" % e)
        try:
            with open(os.path.join(work, "marlet.log"), errors="replace") as f:
                log("the program printed:\n" + f.read())
        except OSError:
            pass
        sys.exit(1)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
