#!/usr/bin/python3
"""make-msi.py: the Windows installer of an installed Windows tree.

    make-msi.py --tree TREE --arch x86|x64 --version X.Y.Z --out FILE.msi

TREE is what `cmake --install build/win32-release` (or win64-release) puts
in a prefix; every file of it goes, in the same folders, to
Program Files\\Tolvex (per machine). Beside the files the installer
  - puts the bin folder in the system PATH on install and takes it out
    again on uninstall (wixl has no Environment element: the MSI's
    Environment table and the two actions that read it are added afterwards
    with msibuild);
  - adds the Start-menu entry "Tolvex card reader", which runs
    `tolvex.exe serve` in a console of that name: serve opens the page in
    the default browser itself, so the entry's command holds no address
    and no token;
  - removes the folders it made once they are empty (Windows Installer
    does that for the folders of the components it removes);
  - replaces an older version (one UpgradeCode per processor, a new
    ProductCode per version), and refuses to replace a newer one.
Windows Installer registers the uninstall entry (name, version, publisher)
from the Product element.

Every identifier and GUID is derived from the processor, the version and a
file's path, so two builds of one tree give the same tables; a component's
GUID does not change with the version, which is what lets an upgrade hand
the files over. Needs wixl and msibuild (Debian: wixl, msitools).
"""

from __future__ import annotations

import argparse
import hashlib
import shutil
import subprocess
import sys
import tempfile
import uuid
from pathlib import Path
from typing import Dict, List
from xml.sax.saxutils import quoteattr

# Fixed for the life of the product: an installer with another UpgradeCode
# is another product to Windows. One per processor, so that a 32-bit and a
# 64-bit install on one machine are two products, as their folders are.
UPGRADE_CODES = {
    "x86": "6C0B5F1E-3A41-4D36-9C1B-2B7A1D8E4F01",
    "x64": "6C0B5F1E-3A41-4D36-9C1B-2B7A1D8E4F02",
}
NAMESPACE = uuid.UUID("0e1c7d2a-91b4-4c55-8d0e-6f3b2a9c4d10")
MANUFACTURER = "Tolvex"
SHORTCUT_NAME = "Tolvex card reader"


def guid(*parts: str) -> str:
    return str(uuid.uuid5(NAMESPACE, "/".join(parts))).upper()


def ident(prefix: str, text: str) -> str:
    """A table key of wixl's liking: letters, digits, underscores, short."""
    return prefix + hashlib.sha1(text.encode("utf-8")).hexdigest()[:20]


def source(args: argparse.Namespace) -> str:
    tree = Path(args.tree).resolve()
    arch = args.arch
    win64 = "yes" if arch == "x64" else "no"
    program_files = "ProgramFiles64Folder" if arch == "x64" else "ProgramFilesFolder"
    bits = "64-bit" if arch == "x64" else "32-bit"

    files: List[Path] = sorted(p.relative_to(tree) for p in tree.rglob("*") if p.is_file())
    if Path("bin/tolvex.exe") not in files:
        raise SystemExit(f"make-msi: {tree} has no bin/tolvex.exe: not an installed Windows tree")
    # Every folder on the way to a file (lib/cmake holds only a folder).
    folders = sorted({a for p in files for a in p.parents}, key=lambda p: (len(p.parts), p))
    folder_ids: Dict[Path, str] = {Path("."): "INSTALLDIR", Path("bin"): "BINDIR"}
    for f in folders:
        folder_ids.setdefault(f, ident("d", str(f)))

    out: List[str] = []
    w = out.append
    w('<?xml version="1.0" encoding="utf-8"?>')
    w('<Wix xmlns="http://schemas.microsoft.com/wix/2006/wi">')
    w(f'  <Product Id="{guid("product", arch, args.version)}" Name="Tolvex {args.version} ({bits})"'
      f' Language="1033" Version="{args.version}" Manufacturer="{MANUFACTURER}"'
      f' UpgradeCode="{UPGRADE_CODES[arch]}">')
    # (The processor is wixl's -a, not Package's Platform.)
    w('    <Package InstallerVersion="500" Compressed="yes" InstallScope="perMachine"'
      ' Description="Tolvex card reader/writer library, tool and bindings"/>')
    w('    <MajorUpgrade DowngradeErrorMessage="A newer version of Tolvex is already installed."/>')
    w('    <Media Id="1" Cabinet="tolvex.cab" EmbedCab="yes"/>')
    w('    <Property Id="ARPNOMODIFY" Value="1"/>')
    w('    <Directory Id="TARGETDIR" Name="SourceDir">')
    w(f'      <Directory Id="{program_files}">')
    w('        <Directory Id="INSTALLDIR" Name="Tolvex">')

    components: List[str] = []

    def emit(folder: Path, depth: int) -> None:
        pad = "  " * depth
        for f in files:
            if f.parent != folder:
                continue
            cid = ident("c", arch + str(f))
            components.append(cid)
            w(f'{pad}<Component Id="{cid}" Guid="{guid("component", arch, f.as_posix())}"'
              f' Win64="{win64}">')
            w(f'{pad}  <File Id="{ident("f", str(f))}" Name={quoteattr(f.name)}'
              f' Source={quoteattr(f.as_posix())} KeyPath="yes"/>')
            w(f'{pad}</Component>')
        for sub in folders:
            if sub != Path(".") and sub.parent == folder:
                w(f'{pad}<Directory Id="{folder_ids[sub]}" Name={quoteattr(sub.name)}>')
                emit(sub, depth + 1)
                w(f'{pad}</Directory>')

    emit(Path("."), 5)
    w('        </Directory>')
    w('      </Directory>')
    w('      <Directory Id="ProgramMenuFolder">')
    w(f'        <Component Id="cShortcut" Guid="{guid("shortcut", arch)}" Win64="{win64}">')
    w(f'          <Shortcut Id="sServe" Name="{SHORTCUT_NAME}"'
      ' Description="Read, write and back up cards on a local web page"'
      ' Target="[BINDIR]tolvex.exe" Arguments="serve" WorkingDirectory="INSTALLDIR"/>')
    w(f'          <RegistryValue Root="HKLM" Key="Software\\Tolvex\\{bits}" Name="Shortcut"'
      ' Type="integer" Value="1" KeyPath="yes"/>')
    w('        </Component>')
    components.append("cShortcut")
    w('      </Directory>')
    w('    </Directory>')
    w('    <Feature Id="Main" Level="1" Title="Tolvex">')
    for c in components:
        w(f'      <ComponentRef Id="{c}"/>')
    w('    </Feature>')
    w('  </Product>')
    w('</Wix>')
    return "\n".join(out) + "\n"


def add_path_entry(msi: Path, component: str, scratch: Path) -> None:
    """The Environment table: BINDIR put in the system PATH while the
    component of tolvex.exe is installed (`=` on install, `-` removed on
    uninstall, `*` the system's, `;[~]`: before what is there). In front,
    not appended: Wine's installer takes an appended entry out but leaves
    its separator, one more `;` each time; a prepended one goes whole."""
    idt = scratch / "Environment.idt"
    idt.write_text("Environment\tName\tValue\tComponent_\n"
                   "s72\tl255\tL255\ts72\n"
                   "Environment\tEnvironment\n"
                   f"TolvexPath\t=-*PATH\t[BINDIR];[~]\t{component}\n", encoding="ascii")
    # wixl writes no rows for these two standard actions, and without them
    # the table is never read.
    seq = scratch / "InstallExecuteSequence.idt"
    rows = subprocess.run(["msiinfo", "export", str(msi), "InstallExecuteSequence"], check=True,
                          capture_output=True, text=True).stdout.splitlines()
    names = {r.split("\t")[0] for r in rows[3:]}
    for action, number in (("RemoveEnvironmentStrings", 3300), ("WriteEnvironmentStrings", 5200)):
        if action not in names:
            rows.append(f"{action}\t\t{number}")
    seq.write_text("\n".join(rows) + "\n", encoding="ascii")
    subprocess.run(["msibuild", str(msi), "-i", str(idt), "-i", str(seq)], check=True)


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--tree", required=True)
    p.add_argument("--arch", required=True, choices=sorted(UPGRADE_CODES))
    p.add_argument("--version", required=True)
    p.add_argument("--out", required=True)
    p.add_argument("--wxs", help="also keep the generated source here")
    args = p.parse_args()
    for tool in ("wixl", "msibuild", "msiinfo"):
        if shutil.which(tool) is None:
            raise SystemExit(f"make-msi: {tool} is missing (Debian: apt-get install wixl msitools)")
    text = source(args)
    out = Path(args.out).resolve()
    with tempfile.TemporaryDirectory() as tmp:
        scratch = Path(tmp)
        wxs = scratch / "tolvex.wxs"
        wxs.write_text(text, encoding="utf-8")
        if args.wxs:
            shutil.copyfile(wxs, args.wxs)
        built = scratch / "tolvex.msi"
        # wixl takes the files' Source relative to where it runs.
        subprocess.run(["wixl", "-a", args.arch, "-o", str(built), str(wxs)], check=True,
                       cwd=Path(args.tree))
        add_path_entry(built, ident("c", args.arch + str(Path("bin/tolvex.exe"))), scratch)
        shutil.move(str(built), out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
