#!/usr/bin/env bash
# Builds the Debian package from a build folder, unpacks it into a scratch root (never onto
# this machine) and checks what it ships: the program, its launcher (one main category) and
# icons, the engine installer, the copyright file, nothing of the test engine, the
# dependencies the installer needs, its description and changelog, that apt can resolve the
# dependencies and that lintian (when installed) finds no error.
# Usage: deb_contents.sh <build dir>
set -euo pipefail
build=$(cd "${1:?build dir}" && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "package: FAIL: $*"; exit 1; }

(cd "$build" && cpack -G DEB -B "$work/out" >"$work/cpack.log" 2>&1) || { tail -20 "$work/cpack.log"; fail "cpack"; }
deb=$(ls "$work"/out/quillberg-desktop_*_amd64.deb) || fail "no package file"
case "$deb" in *"~beta"* | *_[0-9]*.[0-9]*.[0-9]*-1_amd64.deb) ;; *) fail "unexpected file name $deb" ;; esac

dpkg -x "$deb" "$work/root"
for f in usr/bin/quillberg-desktop usr/share/applications/quillberg-desktop.desktop \
  usr/share/icons/hicolor/scalable/apps/quillberg-desktop.svg \
  usr/share/icons/hicolor/256x256/apps/quillberg-desktop.png \
  usr/share/icons/hicolor/32x32/apps/quillberg-desktop.png; do
  [ -e "$work/root/$f" ] || fail "missing $f"
done
[ -x "$work/root/usr/bin/quillberg-desktop" ] || fail "the program is not executable"
# Debian's copyright file, in the machine-readable form: a format line, a files paragraph and
# its licence.
copyright=$work/root/usr/share/doc/quillberg-desktop/copyright
[ -f "$copyright" ] || fail "missing usr/share/doc/quillberg-desktop/copyright"
head -1 "$copyright" | grep -qx 'Format: https://www.debian.org/doc/packaging-manuals/copyright-format/1.0/' ||
  fail "the copyright file is not in the machine-readable form"
for field in 'Files: \*' 'Copyright: .' 'License: .'; do
  grep -q "^$field" "$copyright" || fail "the copyright file has no '$field' field"
done
[ "$(stat -c %a "$copyright")" = 644 ] || fail "the copyright file is not 0644"
if find "$work/root" -name 'qb' -o -name 'qb-sim*' -o -name 'hub-sim' -o -name '*-e2e' | grep -q .; then
  fail "test programs in the package"
fi
grep -qx 'Exec=quillberg-desktop' "$work/root/usr/share/applications/quillberg-desktop.desktop" ||
  fail "launcher does not start the program"
grep -qx 'Icon=quillberg-desktop' "$work/root/usr/share/applications/quillberg-desktop.desktop" ||
  fail "launcher names another icon"

# One main category, so menus list the launcher once.
launcher=$work/root/usr/share/applications/quillberg-desktop.desktop
[ -x "$work/root/usr/share/quillberg-desktop/engine/install.sh" ] || fail "no engine installer"
main=0
for c in $(sed -n 's/^Categories=//p' "$launcher" | tr ';' ' '); do
  case "$c" in
    AudioVideo | Audio | Video | Development | Education | Game | Graphics | Network | Office | \
      Science | Settings | System | Utility) main=$((main + 1)) ;;
  esac
done
[ "$main" -eq 1 ] || fail "the launcher names $main main categories"

control=$(dpkg-deb -f "$deb")
depends=$(dpkg-deb -f "$deb" Depends)
echo "$control" | grep -q '^Package: quillberg-desktop$' || fail "package name"
case "$depends" in *libwebkit2gtk-4.1-0*) ;; *) fail "no library dependencies: $depends" ;; esac
# The engine installer needs Python with its venv module (it exits 3 otherwise).
for dep in python3 python3-venv ca-certificates; do
  echo "$depends" | tr ',' '\n' | sed 's/^ *//; s/ .*//' | grep -qx "$dep" || fail "does not depend on $dep: $depends"
done
echo "$control" | grep -q '^Recommends: .*x-terminal-emulator' || fail "no terminal recommended"
# A summary line and an extended description below it.
description=$(dpkg-deb -f "$deb" Description)
[ "$(echo "$description" | wc -l)" -ge 2 ] || fail "no extended description: $description"
# Debian's changelog, its latest entry for the package's own version.
changelog=$work/root/usr/share/doc/quillberg-desktop/changelog.Debian.gz
[ -f "$changelog" ] || fail "missing usr/share/doc/quillberg-desktop/changelog.Debian.gz"
version=$(dpkg-deb -f "$deb" Version)
zcat "$changelog" | head -1 | grep -qF "quillberg-desktop ($version) " || fail "the changelog's entry is not for $version"
# What it declares must be what apt can install (a simulation: nothing changes here).
if command -v apt-get >/dev/null; then
  apt-get -s -qq -o Debug::NoLocking=1 install --no-install-recommends "$deb" >"$work/apt.log" 2>&1 ||
    { tail -20 "$work/apt.log"; fail "apt cannot resolve the dependencies"; }
fi
# Debian's own checker, when it is installed: no errors.
if command -v lintian >/dev/null; then
  lintian --fail-on error --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1 ||
    { grep '^E:' "$work/lintian.log" || tail -20 "$work/lintian.log"; fail "lintian finds errors"; }
fi
echo "package: ok ($(basename "$deb"))"
