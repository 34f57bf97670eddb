#!/usr/bin/python3
"""Checks that every entry of a zip whose name is not ASCII carries the UTF-8 name flag
(general-purpose bit 11): without it Windows' own unzip and 7-Zip read the name in the local code
page. Reads the flags of both the central directory and each local header."""
import struct
import sys
import zipfile

UTF8_NAME = 0x800


def local_flags(fp, info):
    fp.seek(info.header_offset)
    header = fp.read(30)
    signature, _, flags = struct.unpack("<IHH", header[:8])
    if signature != 0x04034B50:
        sys.exit(f"  FAILED  no local header for {info.filename}")
    return flags


def main(path):
    with open(path, "rb") as fp, zipfile.ZipFile(fp) as archive:
        entries = archive.infolist()
        wide = [i for i in entries if not i.filename.isascii()]
        bad = [i.filename for i in wide
               if not (i.flag_bits & UTF8_NAME and local_flags(fp, i) & UTF8_NAME)]
    if not wide:
        sys.exit(f"  FAILED  {path} holds no name beyond ASCII (使用说明.txt is missing)")
    if bad:
        sys.exit(f"  FAILED  entries without the UTF-8 name flag: {', '.join(bad)}")
    names = sorted({i.filename.rstrip("/").split("/")[-1] for i in wide})
    print(f"  passed  {len(wide)} entries named beyond ASCII carry the UTF-8 name flag: "
          f"{', '.join(names)}")


if __name__ == "__main__":
    main(sys.argv[1])
