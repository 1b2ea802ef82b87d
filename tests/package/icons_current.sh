#!/bin/sh
# The checked-in hicolor icons are exactly what make_icons.py makes from today's brand
# image: a changed brand.png without new icons fails here. Exit 77 without python3-pil.
set -u
here=$(cd "$(dirname "$0")/../.." && pwd)
icons="$here/packaging/icons"
/usr/bin/python3 -c 'import PIL' 2>/dev/null || { echo "python3-pil is not installed; skipped"; exit 77; }
out=$(mktemp -d "${TMPDIR:-/tmp}/brindlow-icons.XXXXXX")
trap 'rm -rf "$out"' EXIT
/usr/bin/python3 "$icons/make_icons.py" "$out" || exit 1
if diff -r "$icons/hicolor" "$out/hicolor"; then
  echo "icons: current"
else
  echo "icons differ from what make_icons.py makes of src/desktop/page/brand.png; run it again" >&2
  exit 1
fi
