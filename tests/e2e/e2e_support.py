"""What the end-to-end tests of the window share: the log with its clock, waiting for a condition, a free
port, and the children they start."""

import errno
import os
import random
import socket
import subprocess
import time

started = time.monotonic()


class Failure(Exception):
    pass


def log(text):
    print("[%5.1fs] %s" % (time.monotonic() - started, text), flush=True)


def wait_until(what, probe, timeout=30.0, step=0.1, tolerate=()):
    """Polls probe() until it returns something true; returns that, or fails after timeout seconds. An
    exception of a type in tolerate counts as not yet, and the last one is named in the failure."""
    deadline = time.monotonic() + timeout
    last = None
    while True:
        try:
            value = probe()
        except tolerate as e:
            value, last = None, e
        if value:
            return value
        if time.monotonic() > deadline:
            raise Failure("timed out waiting for %s%s" % (what, " (%s)" % last if last else ""))
        time.sleep(step)


def free_port():
    """A port free now on both families (the server listens on both), below the range the system hands
    out to outgoing connections, so no connection made meanwhile takes it before the server listens."""
    while True:
        port = random.randrange(20000, 32000)
        try:
            with socket.socket(socket.AF_INET6) as s:
                s.setsockopt(socket.IPPROTO_IPV6, socket.IPV6_V6ONLY, 0)
                s.bind(("::", port))
            return port
        except OSError as e:
            if e.errno == errno.EADDRINUSE:
                continue
        with socket.socket() as s:  # no IPv6 here
            try:
                s.bind(("0.0.0.0", port))
            except OSError:
                continue
            return port


def child_env(**extra):
    env = {k: v for k, v in os.environ.items() if "proxy" not in k.lower()}
    env.update(extra)
    return env


def spawn(args, **kwargs):
    """A child that dies with this process, even when it is killed."""
    return subprocess.Popen(["setpriv", "--pdeathsig", "KILL", "--"] + args, **kwargs)
