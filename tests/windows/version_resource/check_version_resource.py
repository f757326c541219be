"""Reads a DLL's VERSIONINFO resource and checks it against the project.

    check_version_resource.py DLL VERSION PRODUCT DESCRIPTION

The fixed part's file and product versions must be VERSION (x.y.z, fourth
number 0) and its file type a DLL; the US English string table must hold
ProductName PRODUCT, FileVersion and ProductVersion VERSION,
FileDescription DESCRIPTION, and OriginalFilename and InternalName the
file's own name (with and without .dll).  Prints one line per fault and
exits 1 if there is any; a file pefile cannot read is a fault too.
"""

import os
import sys

import pefile

VFT_DLL = 2
US_ENGLISH_UNICODE = "040904b0"


def check(path, version, product, description):
    faults = []
    try:
        pe = pefile.PE(path, fast_load=True)
        pe.parse_data_directories(
            directories=[pefile.DIRECTORY_ENTRY["IMAGE_DIRECTORY_ENTRY_RESOURCE"]])
    except pefile.PEFormatError as error:
        return [f"not a PE file: {error}"]
    fixed = getattr(pe, "VS_FIXEDFILEINFO", None)
    if not fixed:
        return ["no version resource"]
    fixed = fixed[0]
    major, minor, patch = (int(part) for part in version.split("."))
    expected_ms, expected_ls = (major << 16) | minor, patch << 16
    for what, ms, ls in (("file", fixed.FileVersionMS, fixed.FileVersionLS),
                         ("product", fixed.ProductVersionMS, fixed.ProductVersionLS)):
        if (ms, ls) != (expected_ms, expected_ls):
            faults.append(f"fixed {what} version {ms >> 16}.{ms & 0xffff}.{ls >> 16}."
                          f"{ls & 0xffff}, expected {version}.0")
    if fixed.FileType != VFT_DLL:
        faults.append(f"file type {fixed.FileType}, expected {VFT_DLL} (DLL)")

    strings = None
    for info in getattr(pe, "FileInfo", []):
        for entry in info:
            for table in getattr(entry, "StringTable", []):
                if table.LangID.decode().lower() == US_ENGLISH_UNICODE:
                    strings = {key.decode(): value.decode() for key, value in table.entries.items()}
    if strings is None:
        return faults + [f"no string table {US_ENGLISH_UNICODE}"]
    name = os.path.basename(path)
    expected = {
        "ProductName": product,
        "ProductVersion": version,
        "FileVersion": version,
        "FileDescription": description,
        "OriginalFilename": name,
        "InternalName": os.path.splitext(name)[0],
    }
    for key, value in expected.items():
        if strings.get(key) != value:
            faults.append(f"{key} is {strings.get(key)!r}, expected {value!r}")
    return faults


def main():
    if len(sys.argv) != 5:
        sys.exit(__doc__)
    faults = check(*sys.argv[1:])
    for fault in faults:
        print(f"FAULT: {sys.argv[1]}: {fault}")
    if faults:
        sys.exit(1)
    print(f"{sys.argv[1]}: version resource {sys.argv[2]}, no faults")


if __name__ == "__main__":
    main()
