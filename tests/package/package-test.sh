#!/usr/bin/env bash
# Builds the Debian package, has Debian's own checker (lintian) and desktop-file-validate look at it,
# unpacks it into a scratch root, checks its metadata and files (the service unit and the manual page
# among them), runs the installed command line with no display, and starts the installed program under
# Xvfb as an ordinary user, whose received files must go to the user's own data folder since the folder
# beside the installed executable is not theirs to write.
set -euo pipefail
build=$(cd "$1" && pwd)
work=$(mktemp -d)
chmod 755 "$work"
xvfb_pid=""
app_pid=""
cleanup() {
  [ -n "$app_pid" ] && kill "$app_pid" 2>/dev/null || true
  [ -n "$xvfb_pid" ] && kill "$xvfb_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

(cd "$build" && cpack -G DEB -B "$work/pkg" >"$work/cpack.log" 2>&1) || { cat "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/pkg/*.deb)
echo "package: $(basename "$deb")"
[ "$(dpkg-deb -f "$deb" Package)" = tolvane ] || fail "package name"
[ "$(dpkg-deb -f "$deb" Version)" = 1.0.0.0 ] || fail "version $(dpkg-deb -f "$deb" Version)"
depends=$(dpkg-deb -f "$deb" Depends)
echo "depends: $depends"
for needed in libqt6widgets6 libqt6network6 qt6-qpa-plugins fonts-nanum; do
  grep -q "$needed" <<<"$depends" || fail "Depends lacks $needed"
done
description=$(dpkg-deb -f "$deb" Description)
grep -q Tolvane <<<"$description" || fail "description"

# Every error and every warning of lintian fails the test.
lintian_status=0
lintian --fail-on error,warning "$deb" >"$work/lintian.log" 2>&1 || lintian_status=$?
cat "$work/lintian.log"
[ "$lintian_status" -eq 0 ] || fail "lintian: status $lintian_status"
! grep -qE '^[EW]: ' "$work/lintian.log" || fail "lintian reports errors or warnings"

root="$work/root"
dpkg -x "$deb" "$root"
[ -x "$root/usr/bin/Marlet" ] || fail "no /usr/bin/Marlet"
desktop="$root/usr/share/applications/tolvane.desktop"
[ -f "$desktop" ] || fail "no desktop entry"
desktop-file-validate "$desktop" || fail "desktop-file-validate"
grep -qx 'Name=Tolvane' "$desktop" || fail "desktop name"
grep -qx 'Icon=tolvane' "$desktop" || fail "desktop icon"
grep -q '^Categories=.*Network' "$desktop" || fail "desktop category"
[ -f "$root/usr/share/icons/hicolor/256x256/apps/tolvane.png" ] || fail "no 256x256 icon"
[ -f "$root/usr/share/doc/tolvane/copyright" ] || fail "no copyright file"
[ -f "$root/usr/share/doc/tolvane/changelog.gz" ] || fail "no changelog"

# The service: its own user, its state folder, restarted on failure, IPv6 as well as IPv4; shipped, but
# nothing enables it.
unit="$root/usr/lib/systemd/system/tolvane.service"
[ -f "$unit" ] || fail "no service unit"
for line in 'ExecStart=/usr/bin/Marlet serve --down /var/lib/tolvane/Down $TOLVANE_OPTIONS' 'DynamicUser=yes' \
            'StateDirectory=tolvane' 'Restart=on-failure' 'NoNewPrivileges=yes' 'WantedBy=multi-user.target' \
            'RestrictAddressFamilies=AF_INET AF_INET6 AF_UNIX AF_NETLINK'; do
  grep -qxF "$line" "$unit" || fail "service unit lacks $line"
done
# systemd's own checker has nothing to say of it (a setting it can't parse is only a warning there), run
# on a copy whose ExecStart names the unpacked executable.
if command -v systemd-analyze >/dev/null; then
  sed "s#^ExecStart=/usr/bin/#ExecStart=$root/usr/bin/#" "$unit" >"$work/tolvane.service"
  verify=$(systemd-analyze verify --man=no "$work/tolvane.service" 2>&1) || fail "systemd-analyze verify: $verify"
  [ -z "$verify" ] || fail "systemd-analyze verify: $verify"
fi
dpkg-deb -e "$deb" "$work/control"
if grep -rqs 'systemctl\|deb-systemd' "$work/control"; then
  fail "a maintainer script touches the service"
fi
[ ! -e "$root/etc/systemd" ] || fail "the package enables the service"

# The manual page: every option --help names is in it.
manpage="$root/usr/share/man/man1/Marlet.1.gz"
[ -f "$manpage" ] || fail "no manual page"
zcat "$manpage" | head -1 | grep -q '^\.TH MARLET 1' || fail "manual page header"
# The installed command line, as an ordinary user with no display at all.
help=$(env -i PATH=/usr/bin:/bin HOME="$work" TOLVANE_ECHO_URL= "$root/usr/bin/Marlet" --help) || fail "Marlet --help"
version=$(env -i PATH=/usr/bin:/bin HOME="$work" TOLVANE_ECHO_URL= "$root/usr/bin/Marlet" --version) || fail "Marlet --version"
[ "$version" = "Marlet (Tolvane) 1.0.0.0" ] || fail "version text: $version"
man_text=$(zcat "$manpage" | sed 's/\\-/-/g')
for option in $(grep -oE -- '--[a-z]+' <<<"$help" | sort -u); do
  grep -qF -- "$option" <<<"$man_text" || fail "manual page lacks $option"
done

# An ordinary user: the installed copy's folder is read-only to them.
user=nobody
home="$work/home"
mkdir -p "$home"
chown "$user" "$home"
chmod 555 "$root/usr/bin"

Xvfb -displayfd 3 -screen 0 1024x768x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
display=""
for _ in $(seq 100); do
  display=$(cat "$work/display" 2>/dev/null || true)
  [ -n "$display" ] && break
  sleep 0.1
done
[ -n "$display" ] || fail "Xvfb did not start"
export DISPLAY=":$display"

env -i PATH=/usr/bin:/bin HOME="$home" DISPLAY="$DISPLAY" TOLVANE_ECHO_URL= XDG_RUNTIME_DIR="$home" \
  setpriv --reuid="$user" --regid=nogroup --clear-groups "$root/usr/bin/Marlet" >"$work/app.log" 2>&1 &
app_pid=$!
for _ in $(seq 100); do
  xdotool search --name '^Tolvane$' >/dev/null 2>&1 && break
  sleep 0.1
done
xdotool search --name '^Tolvane$' >/dev/null 2>&1 || { cat "$work/app.log"; fail "the installed program showed no window"; }
kill -0 "$app_pid" || fail "the program exited"
[ -d "$home/.local/share/Tolvane/Down" ] || { find "$home" >&2; fail "no download folder in the user's data folder"; }
[ ! -e "$root/usr/bin/Down" ] || fail "created a Down folder beside the installed executable"
echo "installed program started; received files go to $home/.local/share/Tolvane/Down"
