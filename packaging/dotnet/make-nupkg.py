#!/usr/bin/python3
"""make-nupkg.py: the NuGet package of the .NET binding, without the .NET SDK.

    make-nupkg.py --version X.Y.Z --assembly DIR --win-x86 BIN --win-x64 BIN
                  --linux-x64 LIBDIR --out-dir DIR

A .nupkg is a zip with a .nuspec at its top (and the Open Packaging
Conventions' [Content_Types].xml and _rels/.rels, which NuGet's readers
expect). This one holds
  lib/netstandard2.0/Tolvex.dll, Tolvex.xml (its documentation) and
      Tolvex.dll.config (Mono's name map: "tolvex" is libtolvex.so.2);
  runtimes/win-x86/native/ and runtimes/win-x64/native/: tolvex.dll and
      tolvex_card.dll of the win32 and win64 release trees' bin;
  runtimes/linux-x64/native/: libtolvex.so and libtolvex_card.so (the
      names .NET looks for), the release tree's libraries;
every file's bytes as given. Writes DIR/Tolvex.VERSION.nupkg and prints it.
The assembly must carry VERSION (the build writes project()'s version into it):
a package whose version and assembly differ is refused.
"""

from __future__ import annotations

import argparse
import struct
import sys
import zipfile
from pathlib import Path
from typing import List, Tuple
from xml.sax.saxutils import escape

HERE = Path(__file__).resolve().parent
TOP = HERE.parent.parent


def nuspec(version: str) -> str:
    return f"""<?xml version="1.0" encoding="utf-8"?>
<package xmlns="http://schemas.microsoft.com/packaging/2013/05/nuspec.xsd">
  <metadata>
    <id>Tolvex</id>
    <version>{escape(version)}</version>
    <authors>Tolvex</authors>
    <license type="expression">MIT</license>
    <readme>README.md</readme>
    <description>Read and write magnetic-stripe cards with the Tolvex reader/writer from .NET: the Tolvex.dll binding with the native driver and card libraries for Windows (x86, x64) and Linux (x64) inside.</description>
    <tags>magnetic-stripe card-reader serial hid</tags>
    <dependencies>
      <group targetFramework=".NETStandard2.0" />
    </dependencies>
  </metadata>
</package>
"""


CONTENT_TYPES = """<?xml version="1.0" encoding="utf-8"?>
<Types xmlns="http://schemas.openxmlformats.org/package/2006/content-types">
  <Default Extension="rels" ContentType="application/vnd.openxmlformats-package.relationships+xml" />
  <Default Extension="nuspec" ContentType="application/octet" />
  <Default Extension="dll" ContentType="application/octet" />
  <Default Extension="xml" ContentType="application/octet" />
  <Default Extension="config" ContentType="application/octet" />
  <Default Extension="so" ContentType="application/octet" />
  <Default Extension="md" ContentType="application/octet" />
</Types>
"""

RELS = """<?xml version="1.0" encoding="utf-8"?>
<Relationships xmlns="http://schemas.openxmlformats.org/package/2006/relationships">
  <Relationship Type="http://schemas.microsoft.com/packaging/2010/07/manifest" Target="/Tolvex.nuspec" Id="R1" />
</Relationships>
"""


def assembly_versions(dll: bytes) -> Tuple[str, str]:
    """The file and product versions of the assembly's version resource
    (VS_FIXEDFILEINFO, which the compiler writes from the assembly's version
    attributes), "2.1.0.0"; ("", "") when it has none."""
    at = dll.find(struct.pack("<I", 0xFEEF04BD))
    if at < 0 or at + 24 > len(dll):
        return "", ""
    file_ms, file_ls, product_ms, product_ls = struct.unpack_from("<4I", dll, at + 8)

    def dotted(ms: int, ls: int) -> str:
        return f"{ms >> 16}.{ms & 0xFFFF}.{ls >> 16}.{ls & 0xFFFF}"

    return dotted(file_ms, file_ls), dotted(product_ms, product_ls)


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--version", required=True)
    p.add_argument("--assembly", required=True, type=Path, help="the folder of Tolvex.dll and Tolvex.xml")
    p.add_argument("--win-x86", required=True, type=Path, help="the win32 release tree's bin")
    p.add_argument("--win-x64", required=True, type=Path, help="the win64 release tree's bin")
    p.add_argument("--linux-x64", required=True, type=Path, help="the Linux release tree's library folder")
    p.add_argument("--out-dir", required=True, type=Path)
    args = p.parse_args()

    assembly = (args.assembly / "Tolvex.dll").read_bytes()
    versions = assembly_versions(assembly)
    if versions != (f"{args.version}.0", f"{args.version}.0"):
        print(f"make-nupkg.py: {args.assembly / 'Tolvex.dll'} has file and product versions "
              f"{' and '.join(v or '(none)' for v in versions)}, the package {args.version}: "
              "build the assembly of this version", file=sys.stderr)
        return 1

    files: List[Tuple[str, bytes]] = [
        ("[Content_Types].xml", CONTENT_TYPES.encode()),
        ("_rels/.rels", RELS.encode()),
        ("Tolvex.nuspec", nuspec(args.version).encode()),
        ("README.md", (TOP / "dotnet" / "README.md").read_bytes()),
    ]
    for name in ("Tolvex.dll", "Tolvex.xml"):
        files.append((f"lib/netstandard2.0/{name}", (args.assembly / name).read_bytes()))
    files.append(("lib/netstandard2.0/Tolvex.dll.config",
                  (TOP / "dotnet" / "Tolvex" / "Tolvex.dll.config").read_bytes()))
    for rid, folder in (("win-x86", args.win_x86), ("win-x64", args.win_x64)):
        for name in ("tolvex.dll", "tolvex_card.dll"):
            files.append((f"runtimes/{rid}/native/{name}", (folder / name).read_bytes()))
    for name in ("libtolvex", "libtolvex_card"):
        files.append((f"runtimes/linux-x64/native/{name}.so",
                      (args.linux_x64 / f"{name}.so.{args.version}").read_bytes()))

    args.out_dir.mkdir(parents=True, exist_ok=True)
    out = args.out_dir / f"Tolvex.{args.version}.nupkg"
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for name, data in files:
            zi = zipfile.ZipInfo(name, date_time=(2020, 1, 1, 0, 0, 0))
            zi.compress_type = zipfile.ZIP_DEFLATED
            zi.external_attr = (0o100000 | (0o755 if name.endswith((".so", ".dll")) else 0o644)) << 16
            z.writestr(zi, data)
    print(out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
