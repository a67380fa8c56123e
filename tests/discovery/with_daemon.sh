#!/bin/sh
# Runs a command beside an Avahi daemon of its own, as the discovery tests need: in new network, mount
# and process namespaces, with a system bus of its own and the daemon on loopback alone, so that nothing
# announced or asked for leaves the namespace, and everything started in it ends with the command.
#
# Usage: with_daemon.sh COMMAND [ARGUMENT...]
# Exit status: the command's; 77 (skipped) when this machine gives no namespaces (not root).
set -eu

if [ "${TOLVANE_OWN_DAEMON:-}" != 1 ]; then
  if [ "$(id -u)" != 0 ] || ! unshare -n -m -p -f --mount-proc true 2>/dev/null; then
    echo "SKIP: the discovery tests need root and unshare (network, mount and process namespaces)" >&2
    exit 77
  fi
  for tool in ip dbus-daemon avahi-daemon avahi-browse avahi-publish-service avahi-publish-address; do
    command -v "$tool" >/dev/null || { echo "$tool is missing: scripts/setup.sh installs it" >&2; exit 1; }
  done
  exec env TOLVANE_OWN_DAEMON=1 unshare -n -m -p -f --mount-proc --kill-child "$0" "$@"
fi

# The bus and the daemon keep their sockets and pid files here; the host's stay as they are.
mkdir -p /run/dbus /run/avahi-daemon
mount -t tmpfs tmpfs /run/dbus
mount -t tmpfs tmpfs /run/avahi-daemon
ip link set lo up
unset DBUS_SYSTEM_BUS_ADDRESS
dbus-daemon --system --fork
avahi-daemon --no-drop-root --no-chroot -D
tries=0
until avahi-daemon -c; do
  tries=$((tries + 1))
  [ "$tries" -lt 400 ] || { echo "avahi-daemon did not start" >&2; exit 1; }
  sleep 0.05
done
"$@"
