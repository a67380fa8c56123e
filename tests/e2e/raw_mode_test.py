#!/usr/bin/env python3
"""The Client tab in raw mode against a web server nobody here wrote (python3 -m http.server on loopback),
under openbox on Xvfb and seen through AT-SPI: the "원시 모드" box is pressed, a GET is typed with escapes
and sent with Enter, and the whole reply is found in the traffic view's rows, as text and then as a hex
dump. Every control of raw mode is known by what a person sees.

Usage: raw_mode_test.py <Marlet executable> <screenshot folder>
(It runs itself again inside dbus-run-session.)
"""

import os
import shutil
import subprocess
import sys
import tempfile
import urllib.request

import e2e_support
from e2e_support import Failure, child_env, free_port, log, spawn

# What the web server serves, and what the view must show of it.
PAGE = "<html><body>tolvane raw mode</body></html>\n"


def wait_until(what, probe, timeout=30.0):
    # The tree changes under the reader: a probe that trips over it is tried again.
    return e2e_support.wait_until(what, probe, timeout, step=0.2, tolerate=(Exception,))


def walk(node, depth=0):
    if node is None or depth > 40:
        return
    yield node
    for i in range(node.childCount):
        child = node.getChildAtIndex(i)
        if node.getRoleName() == "list" and child is not None and child.getRoleName() == "list item":
            continue
        yield from walk(child, depth + 1)


def showing(node):
    import pyatspi
    state = node.getState()
    return state.contains(pyatspi.STATE_SHOWING) and state.contains(pyatspi.STATE_ENABLED)


def find_all(app, role, name=None, only_showing=False):
    return [n for n in walk(app) if n.getRoleName() == role and (name is None or n.name == name) and
            (not only_showing or showing(n))]


def the_one(app, role, name):
    try:
        found = wait_until("a %s named %r on show" % (role, name), lambda: find_all(app, role, name, True))
    except Failure:
        log("  the %ss: %s" % (role, [(n.name, showing(n)) for n in find_all(app, role)]))
        raise
    if len(found) != 1:
        raise Failure("%d controls named %r on show" % (len(found), name))
    return found[0]


def press(node):
    action = node.queryAction()
    for i in range(action.nActions):
        if action.getName(i) in ("Press", "press", "click", "Toggle", "toggle"):
            action.doAction(i)
            return
    raise Failure("%s has no press action" % node.name)


def rows(view):
    return [view.getChildAtIndex(i).name for i in range(view.childCount)]


def checked(node):
    import pyatspi
    return node.getState().contains(pyatspi.STATE_CHECKED)


def scenario(executable, shots, work):
    import pyatspi

    read_end, write_end = os.pipe()
    xvfb = spawn(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1024x768x24", "-nolisten", "tcp",
                  "-noreset"], pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as r:
        display = ":" + r.readline().strip()
    children = []
    try:
        home = os.path.join(work, "home")
        site = os.path.join(work, "site")
        os.makedirs(site)
        with open(os.path.join(site, "index.html"), "w") as f:
            f.write(PAGE)
        port = free_port()
        web = spawn([sys.executable, "-m", "http.server", str(port), "--bind", "127.0.0.1", "--directory", site],
                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=child_env())
        children.append(web)
        wait_until("the web server", lambda: urllib.request.urlopen("http://127.0.0.1:%d/" % port, timeout=2).read()
                   == PAGE.encode())
        os.makedirs(os.path.join(home, "config", "Tolvane"))
        os.chmod(home, 0o700)
        with open(os.path.join(home, "config", "Tolvane", "Tolvane.ini"), "w") as f:
            f.write("[client]\nport=%d\naddress=127.0.0.1\n" % port)
        env = child_env(DISPLAY=display, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
                        XDG_CACHE_HOME=os.path.join(home, "cache"), XDG_RUNTIME_DIR=home, TOLVANE_ECHO_URL="",
                        QT_QPA_PLATFORM="xcb", QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_ACCESSIBILITY="1",
                        QT_IM_MODULE="")
        wm = spawn(["openbox", "--sm-disable"], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        children.append(wm)

        def x(*args):
            out = subprocess.run(list(args), env=env, capture_output=True, text=True, timeout=20)
            return out.stdout if out.returncode == 0 else ""

        wait_until("the window manager", lambda: "window id" in x("xprop", "-root", "_NET_SUPPORTING_WM_CHECK"))
        folder = os.path.join(work, "copy")
        os.makedirs(folder)
        shutil.copy2(executable, folder)
        program = spawn([os.path.join(folder, os.path.basename(executable))], cwd=folder, env=env,
                        stdout=open(os.path.join(work, "marlet.log"), "wb"), stderr=subprocess.STDOUT)
        children.append(program)

        def application():
            desktop = pyatspi.Registry.getDesktop(0)
            for i in range(desktop.childCount):
                app = desktop.getChildAtIndex(i)
                if app is not None and app.name == "Tolvane" and app.childCount > 0:
                    return app
            return None

        app = wait_until("the window in the accessibility tree", application)
        window = wait_until("the window", lambda: x("xdotool", "search", "--onlyvisible", "--name",
                                                    "^Tolvane$").split())[0]
        x("xdotool", "windowactivate", "--sync", window)

        # Both tabs have the box, beside "암호화 (TLS)".
        raw_boxes = wait_until("two raw mode boxes", lambda: (lambda b: b if len(b) == 2 else None)(
            find_all(app, "check box", "원시 모드")))
        log("raw mode boxes: %s" % [b.name for b in raw_boxes])
        tab = wait_until("the Client tab", lambda: find_all(app, "page tab", "Client"))[0]
        # A click on the tab, where the screen shows it.
        at = tab.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        x("xdotool", "mousemove", str(at.x + at.width // 2), str(at.y + at.height // 2), "click", "1")
        wait_until("the Client tab on show", lambda: len(find_all(app, "check box", "원시 모드", True)) == 1)
        client_raw = the_one(app, "check box", "원시 모드")
        press(client_raw)
        wait_until("raw mode on", lambda: checked(client_raw))

        # Every control of raw mode by what a person sees, on the tab on show.
        for role, name in (("check box", "16진수 보기"), ("check box", "16진수 입력"), ("combo box", "인코딩"),
                           ("combo box", "줄 끝"), ("push button", "저장된 메시지"), ("push button", "자동 응답"),
                           ("push button", "기록 저장"), ("list", "통신 기록")):
            the_one(app, role, name)
        for code_name in ("ClientRawCheckBox", "EncodingBox", "LineEndingBox", "HexViewCheckBox", "TrafficView",
                          "RecordButton", "MessagesButton", "RulesButton", "ClientCountsLabel"):
            if [n for n in walk(app) if n.name == code_name]:
                raise Failure("a control is known by its code name %s" % code_name)
        # The panels of saved messages and of automatic answers, each in a window of its own.
        press(the_one(app, "push button", "저장된 메시지"))
        for role, name in (("table", "저장된 메시지"), ("push button", "추가"), ("push button", "편집"),
                           ("push button", "삭제"), ("push button", "순서대로 보내기"), ("push button", "반복"),
                           ("spin button", "간격"), ("spin button", "횟수")):
            the_one(app, role, name)
        press(the_one(app, "push button", "자동 응답"))
        for role, name in (("text", "규칙"), ("check box", "자동 응답 사용"), ("push button", "적용")):
            the_one(app, role, name)
        subprocess.run(["import", "-display", display, "-window", "root", os.path.join(shots, "raw-panels.png")],
                       env=env, timeout=20)
        for title in ("자동 응답 · Client", "저장된 메시지 · Client"):
            panel = x("xdotool", "search", "--onlyvisible", "--name", "^%s" % title).split()
            if not panel:
                raise Failure("no window %r" % title)
            x("xdotool", "windowclose", panel[0])
        x("xdotool", "windowactivate", "--sync", window)
        log("the controls of raw mode are named")

        press(the_one(app, "push button", "연결 F1"))
        wait_until("the client connected", lambda: find_all(app, "push button", "끊기 F1", True))
        box = the_one(app, "text", "메시지")
        box.queryComponent().grabFocus()
        x("xdotool", "type", "--delay", "20", r"GET / HTTP/1.0\r\n\r\n")
        wait_until("the box to hold the GET", lambda: box.queryText().getText(0, -1) == r"GET / HTTP/1.0\r\n\r\n")
        # What a screen reader is told as entries come: the heads of the new ones.
        from gi.repository import GLib
        announced = []

        def on_added(event):
            try:
                if event.source.getRoleName() == "list" and event.any_data is not None:
                    announced.append((event.source.name, event.any_data.name))
            except Exception:  # an item gone already tells nothing
                pass

        pyatspi.Registry.registerEventListener(on_added, "object:children-changed:add")

        def heard(word):
            context = GLib.MainContext.default()
            while context.pending():
                context.iteration(False)
            return any(name == "통신 기록" and word in (line or "") for name, line in announced)

        x("xdotool", "key", "Return")

        view = the_one(app, "list", "통신 기록")

        def the_reply():
            shown = rows(view)
            text = "\n".join(shown)
            return shown if "HTTP/1.0 200 OK\\r\\n" in text and PAGE.strip() in text else None

        shown = wait_until("the reply in the traffic view", the_reply)
        wait_until("the reply announced", lambda: heard("받음"))
        log("announced: %r" % announced)
        for line in shown:
            log("  %s" % line)
        if not any("보냄" in line for line in shown) or not any("GET / HTTP/1.0\\r\\n" in line for line in shown):
            raise Failure("the GET sent is not shown")
        x("xdotool", "mousemove", "--window", window, "1", "1")
        subprocess.run(["import", "-display", display, "-window", "root", os.path.join(shots, "raw-client-text.png")],
                       env=env, timeout=20)

        # The same entries as a hex dump: the page's bytes in its hex column.
        press(the_one(app, "check box", "16진수 보기"))
        want = "00000000  " + " ".join("%02x" % b for b in b"HTTP/1.0")
        wait_until("the hex dump", lambda: any(want in line for line in rows(view)))
        subprocess.run(["import", "-display", display, "-window", "root", os.path.join(shots, "raw-client-hex.png")],
                       env=env, timeout=20)
        log("passed")
    finally:
        for child in reversed(children):
            child.terminate()
            try:
                child.wait(10)
            except subprocess.TimeoutExpired:
                child.kill()
        xvfb.terminate()
        xvfb.wait(10)


def main():
    executable, shots = os.path.abspath(sys.argv[1]), os.path.abspath(sys.argv[2])
    if os.environ.get("TOLVANE_A11Y_SESSION") != "1":
        # A session bus of our own, so the accessibility bus it starts is ours too.
        env = dict(os.environ, TOLVANE_A11Y_SESSION="1", TOLVANE_ECHO_URL="")
        sys.exit(subprocess.call(["dbus-run-session", "--", sys.executable, os.path.abspath(__file__),
                                  executable, shots], env=env))
    os.makedirs(shots, exist_ok=True)
    work = tempfile.mkdtemp(prefix="tolvane-raw-")
    try:
        scenario(executable, shots, work)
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
