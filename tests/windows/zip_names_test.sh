#!/usr/bin/env bash
# The portable folder as scripts/package-windows.sh zips it: the entries named beyond ASCII carry
# the UTF-8 name flag, and the check that reads the flags refuses a zip without them.
set -euo pipefail
ROOT="$1"
WORK="$(mktemp -d)"
trap 'rm -rf "$WORK"' EXIT
mkdir -p "$WORK/Veltrano-0-win64/icons"
echo 'text' >"$WORK/Veltrano-0-win64/使用说明.txt"
echo '<html></html>' >"$WORK/Veltrano-0-win64/使用说明.html"
echo 'icon' >"$WORK/Veltrano-0-win64/icons/favicon.ico"
/usr/bin/python3 "$ROOT/scripts/zip-folder.py" "$WORK/ok.zip" "$WORK/Veltrano-0-win64"
/usr/bin/python3 "$ROOT/scripts/zip-name-flags.py" "$WORK/ok.zip"
# Info-ZIP's zip 3.0 writes these names without the flag: the check must say so.
(cd "$WORK" && LC_ALL=C zip -qr unflagged.zip Veltrano-0-win64)
if /usr/bin/python3 "$ROOT/scripts/zip-name-flags.py" "$WORK/unflagged.zip"; then
    echo "zip-name-flags.py passed a zip whose names carry no UTF-8 flag" >&2
    exit 1
fi
