#!/usr/bin/env python3
"""The Windows programs as Windows sees them before running them: the window's version resource and icon, the
subsystem of each program, and that each runs alone (it imports only DLLs that every Windows has).

    check_executables.py "build-windows/QxPORT Tools.exe" build-windows/qxport.exe
"""
import sys

import pefile

EXPECTED_STRINGS = {
    "CompanyName": "Vexlo Pro",
    "FileDescription": "QxPORT Tools",
    "FileVersion": "3.6",
    "ProductName": "QxPORT Tools",
    "ProductVersion": "3.6",
}

# What a program that runs alone may import: Windows' own DLLs, never a compiler's runtime.
SYSTEM_DLLS = {
    "advapi32.dll", "comctl32.dll", "comdlg32.dll", "crypt32.dll", "dwmapi.dll", "dxgi.dll", "gdi32.dll",
    "imm32.dll", "kernel32.dll", "msvcrt.dll", "ole32.dll", "oleaut32.dll", "rpcrt4.dll", "setupapi.dll",
    "shell32.dll", "shlwapi.dll", "user32.dll", "version.dll", "winmm.dll", "wininet.dll", "ws2_32.dll",
    "wsock32.dll", "imagehlp.dll", "dbghelp.dll", "uxtheme.dll", "d2d1.dll", "dwrite.dll", "d3d11.dll",
    "bcrypt.dll", "ntdll.dll", "secur32.dll", "iphlpapi.dll", "netapi32.dll", "userenv.dll", "uuid.dll",
}

GUI, CONSOLE = 2, 3

failures = []


def fail(text):
    failures.append(text)


def version_strings(pe):
    strings = {}
    for info in getattr(pe, "FileInfo", []):
        for entry in info:
            for table in getattr(entry, "StringTable", []):
                for key, value in table.entries.items():
                    strings[key.decode()] = value.decode()
    return strings


def resource_types(pe):
    if not hasattr(pe, "DIRECTORY_ENTRY_RESOURCE"):
        return set()
    return {entry.id for entry in pe.DIRECTORY_ENTRY_RESOURCE.entries}


def imported_dlls(pe):
    return {entry.dll.decode().lower() for entry in getattr(pe, "DIRECTORY_ENTRY_IMPORT", [])}


def check_alone(path, pe):
    foreign = sorted(dll for dll in imported_dlls(pe) if dll not in SYSTEM_DLLS and not dll.startswith("api-ms-win-"))
    if foreign:
        fail(f"{path} needs DLLs that Windows does not have: {', '.join(foreign)}")


def check_window(path):
    pe = pefile.PE(path)
    if pe.OPTIONAL_HEADER.Subsystem != GUI:
        fail(f"{path}: subsystem {pe.OPTIONAL_HEADER.Subsystem}, not the GUI's (a console would open beside the window)")

    fixed = pe.VS_FIXEDFILEINFO[0] if getattr(pe, "VS_FIXEDFILEINFO", None) else None
    if fixed is None:
        fail(f"{path} has no version resource")
    else:
        version = (fixed.FileVersionMS >> 16, fixed.FileVersionMS & 0xFFFF, fixed.FileVersionLS >> 16, fixed.FileVersionLS & 0xFFFF)
        if version != (3, 6, 0, 0):
            fail(f"{path}: fixed file version {'.'.join(map(str, version))}, not 3.6.0.0")

    strings = version_strings(pe)
    for key, value in EXPECTED_STRINGS.items():
        if strings.get(key) != value:
            fail(f"{path}: version string {key} is {strings.get(key)!r}, not {value!r}")

    types = resource_types(pe)
    if pefile.RESOURCE_TYPE["RT_GROUP_ICON"] not in types or pefile.RESOURCE_TYPE["RT_ICON"] not in types:
        fail(f"{path} has no application icon")

    check_alone(path, pe)
    return strings


def check_command_line(path):
    pe = pefile.PE(path)
    if pe.OPTIONAL_HEADER.Subsystem != CONSOLE:
        fail(f"{path}: subsystem {pe.OPTIONAL_HEADER.Subsystem}, not the console's")
    check_alone(path, pe)


def main():
    if len(sys.argv) != 3:
        print(__doc__.strip())
        return 2
    window, command_line = sys.argv[1:]
    strings = check_window(window)
    check_command_line(command_line)
    for text in failures:
        print("FAILED:", text)
    if failures:
        return 1
    print(f"{window}: GUI, version 3.6.0.0, " + ", ".join(f"{k} {v!r}" for k, v in sorted(strings.items())) + ", an icon")
    print(f"{command_line}: console")
    print("Both run alone: they import Windows' own DLLs only")
    return 0


if __name__ == "__main__":
    sys.exit(main())
