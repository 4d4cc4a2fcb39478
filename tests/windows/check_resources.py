#!/usr/bin/env python3
"""Reads a built dosarin.exe's resources back (wrestool, from Debian's icoutils) and compares
them with what the sources declare: a windowed program; the manifest as written in
packaging/windows/dosarin.manifest, which must declare what the program relies on; the version
resource with the project's version (project(... VERSION) in CMakeLists.txt); the icon made by
scripts/render-icons, every size of it.

    check_resources.py <dosarin.exe> <source folder>

Prints one line per check and exits 1 when any fails."""

import re
import struct
import subprocess
import sys
from pathlib import Path

# What the manifest must say, each with the reason the program needs it.
MANIFEST_MUST_SAY = [
    ("<activeCodePage xmlns=\"http://schemas.microsoft.com/SMI/2019/WindowsSettings\">UTF-8</activeCodePage>",
     "narrow paths and texts in UTF-8"),
    ("<dpiAwareness xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">PerMonitorV2, System</dpiAwareness>",
     "per-monitor (v2) DPI awareness, system-wide where v2 is unknown"),
    ("<dpiAware xmlns=\"http://schemas.microsoft.com/SMI/2005/WindowsSettings\">true</dpiAware>",
     "system-wide DPI awareness on Windows 7 and 8"),
    ("<requestedExecutionLevel level=\"asInvoker\" uiAccess=\"false\"/>", "no elevation"),
    ("{35138b9a-5d96-4fbd-8e2d-a2440225f93a}", "Windows 7"),
    ("{4a2f28e3-53b9-4441-ba9c-d69d4a4a6e38}", "Windows 8"),
    ("{1f676c76-80e1-4239-95bb-83d0f6d0da78}", "Windows 8.1"),
    ("{8e0f7a12-bfb3-4fe8-b9a5-48fd50a15a9a}", "Windows 10 and later"),
    ("name=\"Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\"", "common controls 6"),
]

failures = []


def check(ok, what, detail=""):
    print(("ok   - " if ok else "FAIL - ") + what + ("" if ok else f": {detail}"))
    if not ok:
        failures.append(what)


def resource(exe, kind):
    return subprocess.run(["wrestool", "-x", "--raw", f"--type={kind}", str(exe)],
                          check=True, capture_output=True).stdout


def subsystem(exe):
    data = Path(exe).read_bytes()
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    assert data[pe:pe + 4] == b"PE\0\0", "not a PE file"
    optional = pe + 24
    return struct.unpack_from("<H", data, optional + 68)[0]


def version_blocks(data, at=0):
    """One VS_VERSIONINFO block and its children: (key, value bytes, value type, children)."""
    length, value_length, kind = struct.unpack_from("<HHH", data, at)
    end = at + length
    key_end = at + 6
    while data[key_end:key_end + 2] != b"\0\0":
        key_end += 2
    key = data[at + 6:key_end].decode("utf-16-le")
    pos = (key_end + 2 + 3) & ~3
    size = value_length * 2 if kind == 1 else value_length
    value = data[pos:pos + size]
    pos = (pos + size + 3) & ~3
    children = []
    while pos < end:
        child = version_blocks(data, pos)
        children.append(child[:4])
        pos = (pos + child[4] + 3) & ~3
    return key, value, kind, children, length


def version_info(data):
    key, value, _, children, _ = version_blocks(data)
    assert key == "VS_VERSION_INFO", key
    signature, _, file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<6I", value)
    assert signature == 0xFEEF04BD, hex(signature)
    split = lambda ms, ls: (ms >> 16, ms & 0xFFFF, ls >> 16, ls & 0xFFFF)
    strings = {}
    for name, _, _, tables in children:
        if name != "StringFileInfo":
            continue
        for _, _, _, entries in tables:
            for entry_key, entry_value, _, _ in entries:
                strings[entry_key] = entry_value.decode("utf-16-le").rstrip("\0")
    return split(file_ms, file_ls), split(product_ms, product_ls), strings


def ico_images(data):
    """The images of an .ico file as (width, height, bit depth, bytes), in order."""
    _, kind, count = struct.unpack_from("<HHH", data, 0)
    assert kind == 1, "not an icon file"
    images = []
    for i in range(count):
        w, h, _, _, _, depth, size, offset = struct.unpack_from("<BBBBHHII", data, 6 + 16 * i)
        images.append((w or 256, h or 256, depth, data[offset:offset + size]))
    return images


def main():
    exe, source = Path(sys.argv[1]), Path(sys.argv[2])
    version = re.search(r"project\(dosarin VERSION (\d+)\.(\d+)\.(\d+)",
                        (source / "CMakeLists.txt").read_text()).groups()
    major, minor, patch = map(int, version)

    check(subsystem(exe) == 2, "a windowed program (subsystem 2, no console window)",
          f"subsystem {subsystem(exe)}")

    declared = (source / "packaging/windows/dosarin.manifest").read_bytes()
    manifest = resource(exe, 24)
    check(manifest == declared, "the manifest is packaging/windows/dosarin.manifest as written",
          manifest[:200])
    text = manifest.decode("utf-8", "replace")
    for fragment, why in MANIFEST_MUST_SAY:
        check(fragment in text, f"the manifest declares {why}", fragment)

    file_version, product_version, strings = version_info(resource(exe, 16))
    check(file_version == (major, minor, patch, 0), "the file version", file_version)
    check(product_version == (major, minor, patch, 0), "the product version's numbers",
          product_version)
    expected = {
        "FileVersion": f"{major}.{minor}.{patch}.0",
        "ProductVersion": f"{major}.{minor}.{patch}",
        "ProductName": "dosarin",
        "CompanyName": "dosarin",
        "FileDescription": "dosarin",
        "OriginalFilename": "dosarin.exe",
    }
    for key, value in expected.items():
        check(strings.get(key) == value, f"the version's {key} is \"{value}\"", strings.get(key))

    # wrestool rebuilds an .ico from the group and its images.
    built = ico_images(subprocess.run(["wrestool", "-x", "--type=14", str(exe)], check=True,
                                      capture_output=True).stdout)
    committed = ico_images((source / "resources/icons/com.dosarin.Dosarin.ico").read_bytes())
    check([i[:3] for i in built] == [i[:3] for i in committed],
          "the icon's sizes are the committed .ico's", [i[:3] for i in built])
    check(all(a[3] == b[3] for a, b in zip(built, committed)) and len(built) == len(committed),
          "the icon's images are the committed .ico's, byte for byte")
    sizes = {w for w, _, _, _ in committed}
    check({16, 32, 48, 256} <= sizes, "the icon has 16, 32, 48 and 256 pixels", sorted(sizes))

    sys.exit(1 if failures else 0)


if __name__ == "__main__":
    main()
