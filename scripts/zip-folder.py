#!/usr/bin/python3
"""Packs a folder into a zip, the folder itself as the top entry: zip-folder.py OUT.zip FOLDER.
Names are stored as UTF-8 and every name beyond ASCII carries the UTF-8 name flag (bit 11), so
Windows' own unzip and 7-Zip show 使用说明.txt as it is on every code page (Info-ZIP's zip 3.0 sets
the flag only in some locales)."""
import os
import sys
import zipfile


def main(out, folder):
    folder = os.path.normpath(folder)
    base = os.path.dirname(folder)
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED, compresslevel=9) as archive:
        for root, dirs, files in os.walk(folder):
            dirs.sort()
            archive.write(root, os.path.relpath(root, base) + "/")
            for name in sorted(files):
                path = os.path.join(root, name)
                archive.write(path, os.path.relpath(path, base))
    # zipfile flags a name beyond ASCII itself; a check here keeps it so.
    with zipfile.ZipFile(out) as archive:
        for info in archive.infolist():
            if not info.filename.isascii() and not info.flag_bits & 0x800:
                sys.exit(f"zip-folder: {info.filename} lacks the UTF-8 name flag")


if __name__ == "__main__":
    main(sys.argv[1], sys.argv[2])
