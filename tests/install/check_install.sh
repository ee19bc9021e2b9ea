#!/usr/bin/env bash
# Installs the build into a temporary prefix (one with a blank in its name, as a user's folder
# may have) and checks what a desktop and a software centre read: the program, the menu entry,
# the icons at their sizes and the AppStream metadata.
set -euo pipefail
build=$1
tmp=$(mktemp -d "${TMPDIR:-/tmp}/pellora-install.XXXXXX")
trap 'rm -rf "$tmp"' EXIT
prefix="$tmp/my prefix"
fail() { echo "check_install: $*" >&2; exit 1; }

cmake --install "$build" --prefix "$prefix" >"$tmp/install.log" || { cat "$tmp/install.log"; fail "install failed"; }

[ -x "$prefix/bin/pellora" ] || fail "no bin/pellora"

entry="$prefix/share/applications/dev.pellora.desktop.desktop"
[ -f "$entry" ] || fail "no desktop entry"
desktop-file-validate "$entry" || fail "desktop-file-validate refused the entry"
# The entry starts the installed program, without --minimized, and names the themed icon.
exec_line=$(grep '^Exec=' "$entry")
[ "$exec_line" = "Exec=\"$prefix/bin/pellora\"" ] || fail "unexpected $exec_line"
grep -qx 'Icon=dev.pellora.desktop' "$entry" || fail "no Icon=dev.pellora.desktop"
grep -q -- '--minimized' "$entry" && fail "the menu entry must not start minimized"
# What GLib's desktop-entry reader makes of the Exec line: the program's path as one argument.
/usr/bin/python3 - "$entry" "$prefix/bin/pellora" <<'PY' || fail "Exec does not parse to the program"
import sys
from gi.repository import GLib
kf = GLib.KeyFile()
kf.load_from_file(sys.argv[1], GLib.KeyFileFlags.NONE)
ok, argv = GLib.shell_parse_argv(kf.get_string("Desktop Entry", "Exec"))
sys.exit(0 if ok and argv == [sys.argv[2]] else 1)
PY

for pair in 32x32:32 128x128:128 256x256:256; do
  dir=${pair%%:*} size=${pair##*:}
  png="$prefix/share/icons/hicolor/$dir/apps/dev.pellora.desktop.png"
  [ -f "$png" ] || fail "no icon $dir"
  got=$(identify -format '%wx%h' "$png")
  [ "$got" = "${size}x${size}" ] || fail "icon $dir is $got"
done

meta="$prefix/share/metainfo/dev.pellora.desktop.metainfo.xml"
[ -f "$meta" ] || fail "no metainfo"
appstreamcli validate --no-net --pedantic "$meta" || fail "appstreamcli refused the metainfo"
/usr/bin/python3 - "$meta" <<'PY' || fail "metainfo identity"
import sys, xml.etree.ElementTree as ET
c = ET.parse(sys.argv[1]).getroot()
assert c.findtext("id") == "dev.pellora.desktop"
assert c.findtext("name") == "Pellora"
assert c.findtext("summary")
assert c.find("releases/release").get("version") == "0.1.0"
assert c.findtext("launchable") == "dev.pellora.desktop.desktop"
PY
echo "check_install: ok"
