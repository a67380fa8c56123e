#!/usr/bin/env python3
"""Two copies of the real program, each from its own folder with its own home (so each has its own key),
under openbox on Xvfb and seen through AT-SPI: copy A's Server tab listens encrypted and asks about
senders it does not know; copy B's Client tab connects, trusts A on first contact, and picks a folder
with its folder button through the real folder dialog. A asks about B's key in its dialog, is answered
"받기" by its button, and the tree arrives in A's download folder as it is here (diff -r, and each file's
time). B's queue is read through AT-SPI: each item named as a person sees it, done, and the totals.
Then `Marlet connect --send DIR` with a key of its own: refused by "거절", taken by "항상 받기", then
taken without a question.

Usage: folder_queue_test.py <Marlet executable> <screenshot folder>
(It runs itself again inside dbus-run-session.)
"""

import os
import shutil
import subprocess
import sys
import tempfile

import e2e_support
from e2e_support import Failure, child_env, free_port, log, spawn


def wait_until(what, probe, timeout=30.0):
    # The tree changes under the reader: a probe that trips over it is tried again.
    return e2e_support.wait_until(what, probe, timeout, step=0.2, tolerate=(Exception,))


def walk(node, depth=0):
    if node is None or depth > 40:
        return
    yield node
    for i in range(node.childCount):
        yield from walk(node.getChildAtIndex(i), depth + 1)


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


def cells(table):
    """The table's rows, each the names of its cells."""
    t = table.queryTable()
    return [[(t.getAccessibleAt(r, c).name or "") for c in range(t.nColumns)] for r in range(t.nRows)]


def make_tree(root):
    os.makedirs(os.path.join(root, "안쪽", "깊은 곳"))
    os.makedirs(os.path.join(root, "빈 폴더"))
    files = {"읽어보기.txt": b"tolvane folder\n", "안쪽/data.bin": bytes(range(256)) * 4000,
             "안쪽/깊은 곳/끝.txt": b"end\n", "zero.bin": b""}
    for i, (name, body) in enumerate(sorted(files.items())):
        path = os.path.join(root, name)
        with open(path, "wb") as f:
            f.write(body)
        # Times of their own, to be kept.
        os.utime(path, ns=(1600000000_000000000 + i * 1_000_000_007, 1600000000_000000000 + i * 1_000_000_007))
    return sorted(files)


def scenario(executable, shots, work):
    import pyatspi

    read_end, write_end = os.pipe()
    xvfb = spawn(["Xvfb", "-displayfd", str(write_end), "-screen", "0", "1280x1024x24", "-nolisten", "tcp",
                  "-noreset"], pass_fds=(write_end,), stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    os.close(write_end)
    with os.fdopen(read_end) as r:
        display = ":" + r.readline().strip()
    children = []
    try:
        port = free_port()
        # Typed into the folder dialog: a name the keyboard of the test types as it is; the names in it
        # are Korean.
        source = os.path.join(work, "tree-to-send")
        names = make_tree(source)
        base = child_env(DISPLAY=display, TOLVANE_ECHO_URL="", QT_QPA_PLATFORM="xcb",
                         QT_LINUX_ACCESSIBILITY_ALWAYS_ON="1", QT_ACCESSIBILITY="1", QT_IM_MODULE="",
                         XDG_RUNTIME_DIR=work)
        wm = spawn(["openbox", "--sm-disable"], env=base, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        children.append(wm)

        def x(*args):
            out = subprocess.run(list(args), env=base, capture_output=True, text=True, timeout=20)
            return out.stdout if out.returncode == 0 else ""

        def shot(name):
            x("xdotool", "mousemove", "1270", "1010")
            subprocess.run(["import", "-display", display, "-window", "root", os.path.join(shots, name)],
                           env=base, timeout=20)

        wait_until("the window manager", lambda: "window id" in x("xprop", "-root", "_NET_SUPPORTING_WM_CHECK"))

        windows = []

        def copy(name, ini):
            home = os.path.join(work, name, "home")
            folder = os.path.join(work, name, "copy")
            os.makedirs(os.path.join(home, "config", "Tolvane"))
            os.makedirs(folder)
            os.chmod(home, 0o700)
            with open(os.path.join(home, "config", "Tolvane", "Tolvane.ini"), "w") as f:
                f.write(ini)
            shutil.copy2(executable, folder)
            env = dict(base, HOME=home, XDG_CONFIG_HOME=os.path.join(home, "config"),
                       XDG_CACHE_HOME=os.path.join(home, "cache"), XDG_DATA_HOME=os.path.join(home, "data"))
            program = spawn([os.path.join(folder, os.path.basename(executable))], cwd=folder, env=env,
                            stdout=open(os.path.join(work, name + ".log"), "wb"), stderr=subprocess.STDOUT)
            children.append(program)

            def application():
                desktop = pyatspi.Registry.getDesktop(0)
                for i in range(desktop.childCount):
                    app = desktop.getChildAtIndex(i)
                    if app is not None and app.get_process_id() == program.pid and app.childCount > 0:
                        return app
                # setpriv execs the program: same pid.
                return None

            app = wait_until("copy %s in the accessibility tree" % name, application)
            # The new window among those of the title: the other copy's is known already.
            window = wait_until("copy %s's window" % name, lambda: [
                w for w in x("xdotool", "search", "--onlyvisible", "--name", "^Tolvane$").split()
                if w not in windows])[0]
            windows.append(window)
            return app, window, folder, program

        a, a_window, a_folder, _ = copy("A", "[server]\nport=%d\ntls=true\nsenders=ask\nannounce=false\n" % port)
        x("xdotool", "windowmove", a_window, "0", "0")
        press(the_one(a, "push button", "연결 F1"))
        wait_until("A listening", lambda: find_all(a, "push button", "끊기 F1", True))
        policy = the_one(a, "combo box", "보내는 사람")
        log("A's sender choice: %r" % policy.name)

        b, b_window, b_folder, b_program = copy("B", "[client]\nport=%d\naddress=127.0.0.1\ntls=true\n" % port)
        x("xdotool", "windowmove", b_window, "0", "512")
        x("xdotool", "windowactivate", "--sync", b_window)
        tab = wait_until("B's Client tab", lambda: find_all(b, "page tab", "Client"))[0]
        at = tab.queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        x("xdotool", "mousemove", str(at.x + at.width // 2), str(at.y + at.height // 2), "click", "1")
        wait_until("B's Client tab on show", lambda: find_all(b, "push button", "폴더 선택", True))
        press(the_one(b, "push button", "연결 F1"))
        # First contact: B trusts A's key by the dialog's button.
        press(the_one(b, "push button", "신뢰하고 연결"))
        wait_until("B connected", lambda: find_all(b, "push button", "끊기 F1", True))

        # The folder through the real folder dialog: its path typed where the dialog takes one. A click
        # where the button shows (the dialog holds its press until it closes).
        at = the_one(b, "push button", "폴더 선택").queryComponent().getExtents(pyatspi.DESKTOP_COORDS)
        x("xdotool", "mousemove", str(at.x + at.width // 2), str(at.y + at.height // 2), "click", "1")
        def dialogs():
            # Qt's own folder dialog, by its title.
            return x("xdotool", "search", "--onlyvisible", "--name", "^Find Directory").split()

        dialog = wait_until("the folder dialog", dialogs)
        x("xdotool", "windowactivate", "--sync", dialog[0])
        shot("folder-dialog.png")
        # The dialog starts with the keyboard in its box for a path.
        x("xdotool", "key", "ctrl+a")
        x("xdotool", "type", "--delay", "15", source)
        x("xdotool", "key", "Return")

        def closed():
            return not x("xdotool", "search", "--onlyvisible", "--name", "^Find Directory").split()

        try:
            e2e_support.wait_until("the folder dialog closed", closed, 3, 0.2)
        except Failure:
            # The dialog went into the folder typed: it is the one shown now, and Return takes it.
            shot("folder-dialog-inside.png")
            x("xdotool", "key", "Return")
            wait_until("the folder dialog closed", closed)
        log("the folder is picked")

        # A asks about B's key in a window of its own; it is answered by its button.
        question = wait_until("A's question", lambda: find_all(a, "dialog", "모르는 보내는 사람"))[0]
        buttons = {n.name: n for n in walk(question) if n.getRoleName() == "push button"}
        if sorted(buttons) != sorted(["받기", "거절", "항상 받기"]):
            raise Failure("the question's buttons: %r" % sorted(buttons))
        text = " ".join(n.name or "" for n in walk(question) if n.getRoleName() == "label")
        if "127.0.0.1" not in text or "SHA-256" not in text:
            raise Failure("the question names no sender and key: %r" % text)
        log("asked: %r" % text)
        shot("sender-asked.png")
        press(buttons["받기"])
        wait_until("A's question closed", lambda: not x("xdotool", "search", "--onlyvisible", "--name",
                                                        "모르는 보내는 사람").split())

        table = the_one(b, "table", "전송 목록")
        top = os.path.basename(source)

        last = [[]]

        def arrived():
            rows = last[0] = cells(table)
            return rows if rows and all(r[2] == "완료" for r in rows) and len(rows) >= 1 + len(names) else None

        try:
            rows = wait_until("every item of B's queue done", arrived, 60)
        except Failure:
            shot("client-queue-failed.png")
            log("B's queue: %r" % last[0])
            raise
        for row in rows:
            log("  %s" % " | ".join(row))
        shown = [r[0] for r in rows]
        for name in names:
            if "%s/%s" % (top, name) not in shown:
                raise Failure("B's queue shows no item %r: %r" % (name, shown))
        if shown[0] != top + "/":
            raise Failure("the queued folder is not the first item: %r" % shown)
        # The totals beside the queue, as the label reads.
        want = "완료 %d / %d · " % (len(names) + 3, len(names) + 3)
        told = wait_until("the totals", lambda: [n.name for n in find_all(b, "label", None, True)
                                                 if (n.name or "").startswith(want)])
        log("totals: %r" % told)
        x("xdotool", "windowactivate", "--sync", b_window)
        shot("client-queue.png")

        got = os.path.join(a_folder, "Down", top)
        diff = subprocess.run(["diff", "-r", source, got], capture_output=True, text=True)
        if diff.returncode != 0:
            raise Failure("the tree differs:\n%s%s" % (diff.stdout, diff.stderr))
        for name in names:
            want = os.stat(os.path.join(source, name)).st_mtime_ns
            have = os.stat(os.path.join(got, name)).st_mtime_ns
            if want != have:
                raise Failure("%s has time %d, not %d" % (name, have, want))
        if not os.path.isdir(os.path.join(got, "빈 폴더")):
            raise Failure("the empty folder was not kept")
        x("xdotool", "windowactivate", "--sync", a_window)
        shot("server-after.png")

        # The command line as a third sender with a key of its own: refused by "거절", then taken and
        # remembered by "항상 받기", then taken without a question.
        cli_home = os.path.join(work, "C")
        os.makedirs(cli_home, mode=0o700)
        cli_env = dict(base, HOME=cli_home, XDG_CONFIG_HOME=os.path.join(cli_home, "config"),
                       XDG_DATA_HOME=os.path.join(cli_home, "data"), XDG_CACHE_HOME=os.path.join(cli_home, "cache"))
        cli_tree = os.path.join(work, "from-cli")
        make_tree(cli_tree)

        def send(answer):
            cli = subprocess.Popen([executable, "connect", "127.0.0.1:%d" % port, "--tls", "--trust-new", "--send",
                                    cli_tree, "--timeout", "30"], env=cli_env, stdin=subprocess.DEVNULL,
                                   stdout=subprocess.PIPE, stderr=subprocess.STDOUT)
            if answer:
                # The dialog on show again (its window, by its title), then its buttons.
                wait_until("A's question about the command line",
                           lambda: x("xdotool", "search", "--onlyvisible", "--name", "모르는 보내는 사람").split())
                asked = find_all(a, "dialog", "모르는 보내는 사람")[0]
                buttons = {n.name: n for n in walk(asked) if n.getRoleName() == "push button"}
                shot("sender-asked-cli-%s.png" % ("refuse" if answer == "거절" else "always"))
                press(buttons[answer])
            out, _ = cli.communicate(timeout=60)
            text = out.decode("utf-8", "replace")
            log("connect --send, answered %r: exit %d" % (answer, cli.returncode))
            for line in text.splitlines()[-4:]:
                log("    %s" % line)
            return cli.returncode

        landed = os.path.join(a_folder, "Down", "from-cli")
        if send("거절") == 0:
            raise Failure("the refused sender's connect said it arrived")
        if os.path.exists(landed) and os.listdir(landed):
            raise Failure("something of the refused sender's tree arrived: %r" % os.listdir(landed))
        if send("항상 받기") != 0:
            raise Failure("the sender taken always did not arrive")
        diff = subprocess.run(["diff", "-r", cli_tree, landed], capture_output=True, text=True)
        if diff.returncode != 0:
            raise Failure("the command line's tree differs:\n%s" % diff.stdout)
        if send(None) != 0:
            raise Failure("the known sender's connect failed")
        if x("xdotool", "search", "--onlyvisible", "--name", "모르는 보내는 사람").split():
            raise Failure("a known sender was asked about")
        shot("server-known.png")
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
    work = tempfile.mkdtemp(prefix="tolvane-folder-")
    try:
        scenario(executable, shots, work)
    except Failure as e:
        log("FAILED: %s" % e)
        for name in ("A", "B"):
            try:
                with open(os.path.join(work, name + ".log"), errors="replace") as f:
                    log("copy %s printed:\n%s" % (name, f.read()))
            except OSError:
                pass
        sys.exit(1)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
