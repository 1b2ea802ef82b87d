#!/usr/bin/env bash
# scripts/package-check must notice a broken package. Each case unpacks the built package,
# breaks one thing, packs it again and expects the check to fail naming that thing.
#   package_check_faults.sh [PACKAGE.deb]     (exit 77 when no package was built)
set -uo pipefail

here=$(cd "$(dirname "$0")/../.." && pwd)
check="$here/scripts/package-check"
deb=${1:-$(ls -t "$here"/build/package/brindlow_*.deb 2>/dev/null | head -n 1)}
if [ -z "$deb" ] || [ ! -f "$deb" ]; then echo "no package built; skipped"; exit 77; fi

work=$(mktemp -d "${TMPDIR:-/tmp}/brindlow-package-faults.XXXXXX")
trap 'rm -rf "$work"' EXIT
id=com.pelnore.Brindlow
app=usr/share/applications/$id.desktop
meta=usr/share/metainfo/$id.metainfo.xml

# name ~ what breaks it (run inside the unpacked tree) ~ text the check must print
cases=(
  "man page missing~rm usr/share/man/man1/ryxs.1.gz~missing /usr/share/man/man1/ryxs.1.gz"
  "man page with a roff error~zcat usr/share/man/man1/ryxs.1.gz | sed 's/^\\.SH DESCRIPTION/.BOGUS\\n&/' | gzip -9n > m && mv m usr/share/man/man1/ryxs.1.gz~macro 'BOGUS' not defined"
  "copyright missing~rm usr/share/doc/brindlow/copyright~missing /usr/share/doc/brindlow/copyright"
  "wrong section~sed -i 's/^Section: net/Section: misc/' DEBIAN/control~Section is 'misc'"
  "shlibdeps lost~sed -i 's/libwebkit2gtk-4.1-0 ([^)]*), //' DEBIAN/control~Depends does not name"
  "file outside /usr~mkdir -p etc && echo x > etc/brindlow.conf~outside /usr"
  "ryxc broken~printf '#!/bin/sh\\nexit 3\\n' > usr/bin/ryxc~unpacked ryxc --help: exit 3"
  "icon name differs~sed -i 's/^Icon=.*/Icon=brindlow/' $app~Icon is 'brindlow'"
  "Exec names no program~sed -i 's/^Exec=.*/Exec=brindlow-gtk/' $app~Exec 'brindlow-gtk'"
  "invalid desktop entry~echo 'Colour=green' >> $app~desktop-file-validate"
  "metainfo id differs~sed -i 's:<id>.*</id>:<id>org.example.Other</id>:' $meta~metainfo id is 'org.example.Other'"
  "launchable differs~sed -i 's:\\(desktop-id\">\\)[^<]*:\\1brindlow.desktop:' $meta~launchable 'brindlow.desktop'"
  "invalid metainfo~sed -i '/<summary>/d' $meta~component-summary-missing"
  "release entry of another version~sed -i 's/release version=\"[^\"]*\"/release version=\"0.9\"/' $meta~no release entry for"
  "icon of the wrong size~cp usr/share/icons/hicolor/32x32/apps/$id.png usr/share/icons/hicolor/48x48/apps/$id.png~icon 48x48 is 32x32"
)

failed=0
n=0
for c in "${cases[@]}"; do
  IFS='~' read -r name breaker expect <<<"$c"
  n=$((n + 1))
  tree="$work/tree$n"
  dpkg-deb -R "$deb" "$tree" || { echo "FAIL [$name]: cannot unpack"; failed=1; continue; }
  (cd "$tree" && eval "$breaker") || { echo "FAIL [$name]: the breaking step failed"; failed=1; continue; }
  # md5sums would only go stale; the check does not read them.
  dpkg-deb -Znone --root-owner-group -b "$tree" "$work/broken$n.deb" >/dev/null 2>&1 ||
    { echo "FAIL [$name]: cannot pack"; failed=1; continue; }
  rm -rf "$tree"
  out=$("$check" --no-smoke "$work/broken$n.deb" 2>&1); rc=$?
  rm -f "$work/broken$n.deb"
  if [ "$rc" -ne 1 ]; then
    echo "FAIL [$name]: package-check exited $rc, expected 1"; failed=1
  elif ! grep -q '^FAIL: ' <<<"$out" || ! grep -qF -- "$expect" <<<"$out"; then
    echo "FAIL [$name]: package-check did not say '$expect'; it printed:"; grep '^FAIL' <<<"$out"; failed=1
  else
    echo "ok [$name]: $(grep -F -- "$expect" <<<"$out" | head -n 1)"
  fi
done
exit $failed
