#!/usr/bin/python3
"""Checks the WinUSB driver package's INF on any system, without Windows' tools.

    inf_check.py INF --vid 2E3C --pid 2330 --pid 2331 ...   check the file
    inf_check.py INF --vid ... --pid ... --mutations         also: each broken copy
                                                             of it must be refused

What it holds the file to: ASCII with CRLF line ends; a [Version] section for
the USBDevice class with its class GUID, a provider, a catalog file and a
DriverVer date and version; a [Manufacturer] entry decorated for NTamd64 and
NTarm64 whose model sections exist, each with one hardware ID line
USB\\VID_vvvv&PID_pppp per product ID (and none for other devices); every
install section taking WinUSB from winusb.inf (Include/Needs, also in its
.Services section) and no files or co-installers of its own; a .HW section
whose AddReg adds a well-formed DeviceInterfaceGUIDs value; every section a
directive names present; every %string% defined in [Strings], and each one
defined used.  Exit status 0 when the file passes, 1 with the faults listed.
"""
import argparse
import datetime
import re
import sys

CLASS_GUID = "{88BAE032-5A81-49f0-BC3D-A4FF138216D6}"
ARCHES = ("NTamd64", "NTarm64")
GUID = re.compile(r"^\{[0-9A-Fa-f]{8}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-[0-9A-Fa-f]{4}-"
                  r"[0-9A-Fa-f]{12}\}$")
# Directives whose values name sections of this file.
SECTION_LISTS = ("AddReg", "DelReg", "CopyFiles", "DelFiles", "RenFiles", "AddService",
                 "BitReg", "Ini2Reg", "UpdateInis", "UpdateIniFields", "AddProperty")


def strip_comment(line):
    """The line without its ';' comment (a ';' inside quotes stays)."""
    quoted = False
    for i, c in enumerate(line):
        if c == '"':
            quoted = not quoted
        elif c == ";" and not quoted:
            return line[:i]
    return line


def split_values(value):
    """Comma-separated values, quotes kept, blanks around each removed."""
    out, cur, quoted = [], "", False
    for c in value:
        if c == '"':
            quoted = not quoted
        if c == "," and not quoted:
            out.append(cur.strip())
            cur = ""
        else:
            cur += c
    out.append(cur.strip())
    return out


def parse(text, faults):
    """{section name (lower case): (name, [(key or None, value, line number)])}."""
    sections, current = {}, None
    for number, raw in enumerate(text.split("\r\n"), 1):
        line = strip_comment(raw).strip()
        if not line:
            continue
        m = re.match(r"^\[([^\]]+)\]$", line)
        if m:
            name = m.group(1).strip()
            if name.lower() in sections:
                faults.append("line %d: section [%s] a second time" % (number, name))
            current = sections.setdefault(name.lower(), (name, []))[1]
            continue
        if current is None:
            faults.append("line %d: an entry before any section" % number)
            continue
        key, sep, value = line.partition("=")
        if sep:
            current.append((key.strip(), value.strip(), number))
        else:
            current.append((None, line, number))
    return sections


def entries(sections, name):
    return sections.get(name.lower(), (name, []))[1]


def values_of(sections, section, key):
    return [v for k, v, _ in entries(sections, section) if k and k.lower() == key.lower()]


def unquote(value):
    return value[1:-1] if len(value) >= 2 and value[0] == value[-1] == '"' else value


def check(data, vid, pids):
    """The faults of the INF in `data` (bytes); empty when it passes."""
    faults = []
    try:
        text = data.decode("ascii")
    except UnicodeDecodeError as e:
        return ["not ASCII: byte 0x%02x at offset %d" % (data[e.start], e.start)]
    if not text.endswith("\r\n"):
        faults.append("the last line has no CRLF")
    for number, line in enumerate(text.split("\r\n"), 1):
        if "\n" in line or "\r" in line:
            faults.append("line %d: a line end that is not CRLF" % number)
    sections = parse(text, faults)
    if "version" not in sections:
        return faults + ["no [Version] section"]

    def one(section, key):
        found = values_of(sections, section, key)
        if len(found) != 1:
            faults.append("[%s] needs one %s, has %d" % (section, key, len(found)))
            return ""
        return found[0]

    if one("Version", "Signature").lower() not in ('"$windows nt$"', '"$chicago$"'):
        faults.append("[Version] Signature is not \"$Windows NT$\"")
    if one("Version", "Class").lower() != "usbdevice":
        faults.append("[Version] Class is not USBDevice")
    if one("Version", "ClassGuid").lower() != CLASS_GUID.lower():
        faults.append("[Version] ClassGuid is not USBDevice's %s" % CLASS_GUID)
    if not one("Version", "Provider"):
        faults.append("[Version] has no Provider")
    if not one("Version", "CatalogFile").lower().endswith(".cat"):
        faults.append("[Version] CatalogFile does not name a .cat file")
    driver_ver = one("Version", "DriverVer")
    m = re.match(r"^(\d\d)/(\d\d)/(\d{4})\s*,\s*(\d+)\.(\d+)\.(\d+)\.(\d+)$", driver_ver)
    if not m:
        faults.append("[Version] DriverVer '%s' is not mm/dd/yyyy,w.x.y.z" % driver_ver)
    else:
        try:
            datetime.date(int(m.group(3)), int(m.group(1)), int(m.group(2)))
        except ValueError:
            faults.append("[Version] DriverVer has no such date: %s" % driver_ver)
        if any(int(m.group(i)) > 65535 for i in range(4, 8)):
            faults.append("[Version] DriverVer version parts are 16-bit")

    # Manufacturer -> decorated model sections -> hardware IDs.
    models = [(k, split_values(v)) for k, v, _ in entries(sections, "Manufacturer") if k]
    if not models:
        faults.append("no entry in [Manufacturer]")
    install_sections = set()
    want = {"USB\\VID_%s&PID_%s" % (vid.upper(), p.upper()) for p in pids}
    for _, (base, *decorations) in models:
        for arch in ARCHES:
            if arch.lower() not in (d.lower() for d in decorations):
                faults.append("[Manufacturer] %s is not decorated for %s" % (base, arch))
                continue
            name = "%s.%s" % (base, arch)
            if name.lower() not in sections:
                faults.append("no model section [%s]" % name)
                continue
            seen = {}
            for key, value, number in entries(sections, name):
                parts = split_values(value)
                if key is None or len(parts) < 2:
                    faults.append("line %d: [%s] line is not desc = install, hardware ID" %
                                  (number, name))
                    continue
                install_sections.add(parts[0])
                for hwid in parts[1:]:
                    if hwid not in want:
                        faults.append("line %d: [%s] names %s, not one of the reader's IDs" %
                                      (number, name, hwid))
                    seen[hwid] = seen.get(hwid, 0) + 1
            for hwid in sorted(want):
                if seen.get(hwid, 0) != 1:
                    faults.append("[%s] has %d lines for %s, needs one" %
                                  (name, seen.get(hwid, 0), hwid))

    # Install sections: WinUSB from winusb.inf, an interface GUID, nothing of their own.
    for install in sorted(install_sections):
        for suffix, needs in (("", "WINUSB.NT"), (".Services", "WINUSB.NT.Services")):
            name = install + suffix
            if name.lower() not in sections:
                faults.append("no section [%s]" % name)
                continue
            if [v.lower() for v in values_of(sections, name, "Include")] != ["winusb.inf"]:
                faults.append("[%s] does not Include winusb.inf" % name)
            if [v.upper() for v in values_of(sections, name, "Needs")] != [needs.upper()]:
                faults.append("[%s] does not take Needs = %s" % (name, needs))
        hw = install + ".HW"
        guids = []
        for section in (s for v in values_of(sections, hw, "AddReg") for s in split_values(v)):
            for _, line, number in entries(sections, section):
                parts = split_values(line if "," in line else "")
                if len(parts) >= 5 and parts[2].lower() in ("deviceinterfaceguids",
                                                             "deviceinterfaceguid"):
                    multi = parts[2].lower().endswith("s")
                    if int(parts[3], 0) & 0x10000 != (0x10000 if multi else 0):
                        faults.append("line %d: %s has the wrong value type %s" %
                                      (number, parts[2], parts[3]))
                    for g in parts[4:]:
                        if not GUID.match(unquote(g)):
                            faults.append("line %d: '%s' is not a GUID" % (number, g))
                        guids.append(g)
        if not guids:
            faults.append("[%s] adds no DeviceInterfaceGUIDs by AddReg" % hw)

    for _, (name, lines) in sorted(sections.items()):
        for key, value, number in lines:
            if key and key.lower() in ("copyfiles", "coinstallers"):
                faults.append("line %d: [%s] %s: the package has no files of its own" %
                              (number, name, key))
            if key and key.lower() in (s.lower() for s in SECTION_LISTS):
                for ref in split_values(value):
                    if ref and not ref.startswith("@") and ref.lower() not in sections:
                        faults.append("line %d: [%s] names a section [%s] that is missing" %
                                      (number, name, ref))
        if "coinstallers" in name.lower():
            faults.append("section [%s]: no co-installers" % name)

    # Strings: every %token% defined, every definition used.
    defined = {k.lower() for k, _, _ in entries(sections, "Strings") if k}
    used = set()
    for section, (name, lines) in sections.items():
        if section == "strings":
            continue
        for key, value, number in lines:
            for token in re.findall(r"%([^%]*)%", (key or "") + "=" + value):
                if token == "" or token.isdigit():
                    continue  # %% is a percent sign, %NN% a directory ID
                used.add(token.lower())
                if token.lower() not in defined:
                    faults.append("line %d: %%%s%% is not defined in [Strings]" % (number, token))
    for key in sorted(defined - used):
        faults.append("[Strings] %s is never used" % key)
    for key, value, number in entries(sections, "Strings"):
        if key and not (len(value) >= 2 and value[0] == value[-1] == '"'):
            faults.append("line %d: [Strings] %s is not quoted" % (number, key))
    return faults


def mutations(text):
    """Broken copies of a good INF, each with the fault its check must find."""
    lf = text.replace("\r\n", "\n")
    first_pid = re.search(r"USB\\VID_[0-9A-F]{4}&PID_[0-9A-F]{4}", text).group(0)
    arm = re.search(r"^\[([^\]]+)\.NTarm64\]", text, re.M | re.I).group(0)
    return [
        ("LF line ends", lf),
        ("a non-ASCII character", text.replace("Signature", "Signatur\u00e9", 1)),
        ("the arm64 model section renamed", text.replace(arm, arm[:-1] + "x]", 1)),
        ("a product ID dropped from one section", text.replace(first_pid, first_pid[:-1] + "F", 1)),
        ("a wrong vendor ID", re.sub(r"VID_[0-9A-F]{4}", "VID_FFFF", text, count=1)),
        ("a bad interface GUID", re.sub(r"(DeviceInterfaceGUIDs,0x10000,\"\{[0-9A-Fa-f]{8})-",
                                        r"\1", text, count=1)),
        ("the GUID as a plain string", text.replace("DeviceInterfaceGUIDs,0x10000",
                                                    "DeviceInterfaceGUIDs,0x00000", 1)),
        ("an undefined string", text.replace("%ProviderName%", "%ProvideName%", 1)),
        ("a string never used", text.replace("[Strings]\r\n", "[Strings]\r\nSpare = \"x\"\r\n", 1)),
        ("the wrong class GUID", text.replace("BC3D", "BC3E", 1)),
        ("no DriverVer", re.sub(r"DriverVer[^\r]*\r\n", "", text, count=1)),
        ("a DriverVer with no such date", re.sub(r"(DriverVer\s*=\s*)\d\d/\d\d",
                                                 r"\g<1>13/32", text, count=1)),
        ("Needs without WINUSB.NT", text.replace("WINUSB.NT\r\n", "WINUSB.NTX\r\n", 1)),
        ("no .Services section", re.sub(r"\[[^\]]*\.Services\]", "[Unused]", text, count=1)),
        ("an AddReg naming a missing section", re.sub(r"(AddReg\s*=\s*)(\S+)", r"\1\2x", text,
                                                      count=1)),
        ("a co-installer", text.replace("[Strings]", "[X.CoInstallers]\r\nAddReg = X\r\n\r\n"
                                        "[Strings]", 1)),
        ("a file copied", re.sub(r"(Needs\s*=\s*WINUSB.NT\r\n)", r"\1CopyFiles = Files\r\n",
                                 text, count=1)),
    ]


def main():
    ap = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    ap.add_argument("inf")
    ap.add_argument("--vid", required=True)
    ap.add_argument("--pid", action="append", required=True)
    ap.add_argument("--mutations", action="store_true")
    args = ap.parse_args()
    with open(args.inf, "rb") as f:
        data = f.read()
    faults = check(data, args.vid, args.pid)
    for fault in faults:
        print("%s: %s" % (args.inf, fault))
    ok = not faults
    print("%s: %s" % (args.inf, "passes" if ok else "%d faults" % len(faults)))
    if args.mutations and ok:
        for what, broken in mutations(data.decode("ascii")):
            if broken.encode("utf-8") == data:
                print("FAIL: mutation '%s' changed nothing" % what)
                ok = False
                continue
            found = check(broken.encode("utf-8"), args.vid, args.pid)
            print("%s: %s" % ("ok" if found else "FAIL", what) +
                  (" -> %s" % found[0] if found else " was not found"))
            ok &= bool(found)
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
