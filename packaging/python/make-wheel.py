#!/usr/bin/python3
"""make-wheel.py: a wheel of the Python package with the libraries inside.

    make-wheel.py --platform linux-x86_64|win32|win_amd64 --lib FILE... --out-dir DIR

Takes the package's own files from python/ (the folder beside this one's
parent: tolvex/*.py, py.typed, pyproject.toml's metadata, README.md) and
the given libraries of a release tree, as they are installed (stripped),
and writes DIR/tolvex-VERSION-py3-none-TAG.whl: pure Python over ctypes,
so one wheel serves every Python 3 of the platform. The libraries go in
the package folder under the names the loader looks for there
(libtolvex.so and libtolvex_card.so; tolvex.dll and tolvex_card.dll), the
bytes unchanged.

The Linux tag is earned, not assumed: the libraries may need only the
system libraries every manylinux system has (the C and C++ runtimes), the
tag's glibc is the newest GLIBC_ symbol version they use, and their
libstdc++ and libgcc symbol versions must be ones that glibc's manylinux
generation ships; else no wheel. Prints the wheel's path.
"""

from __future__ import annotations

import argparse
import base64
import csv
import hashlib
import io
import re
import subprocess
import sys
import tomllib
import zipfile
from pathlib import Path
from typing import Dict, List, Tuple

HERE = Path(__file__).resolve().parent
PYTHON = HERE.parent.parent / "python"

# The system libraries a manylinux wheel may leave to the system.
MANYLINUX_SYSTEM = {"libc.so.6", "libm.so.6", "libpthread.so.0", "libdl.so.2", "librt.so.1",
                    "libstdc++.so.6", "libgcc_s.so.1", "ld-linux-x86-64.so.2"}
# glibc of a manylinux generation -> the newest symbol versions of the C++
# runtime (GLIBCXX_, CXXABI_) and of libgcc_s (GCC_) its reference systems
# ship (the compilers of CentOS 7, Debian 9, AlmaLinux 8, Ubuntu 20.04 and
# AlmaLinux 9).
MANYLINUX_RUNTIMES: Dict[Tuple[int, int], Dict[str, Tuple[int, ...]]] = {
    (2, 17): {"GLIBCXX": (3, 4, 19), "CXXABI": (1, 3, 7), "GCC": (4, 8, 0)},
    (2, 24): {"GLIBCXX": (3, 4, 22), "CXXABI": (1, 3, 10), "GCC": (6, 0, 0)},
    (2, 28): {"GLIBCXX": (3, 4, 25), "CXXABI": (1, 3, 11), "GCC": (7, 0, 0)},
    (2, 31): {"GLIBCXX": (3, 4, 28), "CXXABI": (1, 3, 12), "GCC": (7, 0, 0)},
    (2, 34): {"GLIBCXX": (3, 4, 29), "CXXABI": (1, 3, 13), "GCC": (7, 0, 0)},
}


def loader_name(platform: str, lib: Path) -> str:
    base = lib.name
    if platform.startswith("linux"):
        return re.sub(r"\.so(\.[0-9]+)*$", ".so", base)
    return base


def needed_versions(lib: Path) -> Tuple[List[str], Dict[str, Tuple[int, ...]]]:
    """The NEEDED libraries and the newest version of each symbol-version family."""
    dyn = subprocess.run(["objdump", "-p", str(lib)], check=True, capture_output=True,
                         text=True).stdout
    needed = re.findall(r"^\s*NEEDED\s+(\S+)", dyn, re.M)
    syms = subprocess.run(["objdump", "-T", str(lib)], check=True, capture_output=True,
                          text=True).stdout
    newest: Dict[str, Tuple[int, ...]] = {}
    # Undefined symbols only: what the library needs, not what it offers.
    for line in syms.splitlines():
        if "*UND*" not in line:
            continue
        m = re.search(r"\b(GLIBC|GLIBCXX|CXXABI|GCC)_([0-9.]+)\b", line)
        if m:
            v = tuple(int(x) for x in m.group(2).split(".") if x)
            newest[m.group(1)] = max(newest.get(m.group(1), ()), v)
    return needed, newest


def manylinux_tag(libs: List[Path]) -> str:
    newest: Dict[str, Tuple[int, ...]] = {}
    for lib in libs:
        needed, versions = needed_versions(lib)
        inside = {loader_name("linux", l) for l in libs} | {l.name for l in libs}
        others = [n for n in needed if n not in MANYLINUX_SYSTEM and n not in inside]
        if others:
            raise SystemExit(f"make-wheel: {lib.name} needs {', '.join(others)}: not in a "
                             "manylinux system and not in the wheel")
        for k, v in versions.items():
            newest[k] = max(newest.get(k, ()), v)
    glibc = newest.get("GLIBC", (2, 17))[:2]
    for gen in sorted(MANYLINUX_RUNTIMES):
        if gen < glibc:
            continue
        limits = MANYLINUX_RUNTIMES[gen]
        if all(newest.get(k, ()) <= limits[k] for k in limits):
            return f"manylinux_{gen[0]}_{gen[1]}_x86_64"
    shown = ", ".join(f"{k}_{'.'.join(map(str, v))}" for k, v in sorted(newest.items()))
    raise SystemExit(f"make-wheel: no manylinux generation has what the libraries need ({shown})")


def record_line(name: str, data: bytes) -> List[str]:
    digest = base64.urlsafe_b64encode(hashlib.sha256(data).digest()).rstrip(b"=").decode()
    return [name, f"sha256={digest}", str(len(data))]


def metadata(project: dict, readme: str) -> str:
    lines = ["Metadata-Version: 2.1", f"Name: {project['name']}",
             f"Version: {project['version']}", f"Summary: {project['description']}",
             f"Requires-Python: {project['requires-python']}",
             f"License: {project['license']['text']}"]
    lines += [f"Classifier: {c}" for c in project.get("classifiers", [])]
    lines += ["Description-Content-Type: text/markdown", "", readme]
    return "\n".join(lines)


def main() -> int:
    p = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    p.add_argument("--platform", required=True, choices=["linux-x86_64", "win32", "win_amd64"])
    p.add_argument("--lib", required=True, nargs="+", type=Path)
    p.add_argument("--out-dir", required=True, type=Path)
    args = p.parse_args()

    project = tomllib.loads((PYTHON / "pyproject.toml").read_text(encoding="utf-8"))["project"]
    name, version = project["name"], project["version"]
    tag = manylinux_tag(args.lib) if args.platform == "linux-x86_64" else args.platform
    wheel_tag = f"py3-none-{tag}"
    info = f"{name}-{version}.dist-info"

    files: List[Tuple[str, bytes]] = []
    for f in sorted((PYTHON / "tolvex").glob("*.py")) + [PYTHON / "tolvex" / "py.typed"]:
        files.append((f"tolvex/{f.name}", f.read_bytes()))
    for lib in args.lib:
        files.append((f"tolvex/{loader_name(args.platform, lib)}", lib.read_bytes()))
    readme = (PYTHON / "README.md").read_text(encoding="utf-8")
    files.append((f"{info}/METADATA", metadata(project, readme).encode("utf-8")))
    files.append((f"{info}/WHEEL", (f"Wheel-Version: 1.0\nGenerator: tolvex make-wheel.py\n"
                                   f"Root-Is-Purelib: false\nTag: {wheel_tag}\n").encode()))
    license_file = PYTHON.parent / "LICENSE"
    files.append((f"{info}/LICENSE", license_file.read_bytes()))

    rows = io.StringIO()
    w = csv.writer(rows, lineterminator="\n")
    for n, data in files:
        w.writerow(record_line(n, data))
    w.writerow([f"{info}/RECORD", "", ""])
    files.append((f"{info}/RECORD", rows.getvalue().encode()))

    args.out_dir.mkdir(parents=True, exist_ok=True)
    out = args.out_dir / f"{name}-{version}-{wheel_tag}.whl"
    with zipfile.ZipFile(out, "w", zipfile.ZIP_DEFLATED) as z:
        for n, data in files:
            zi = zipfile.ZipInfo(n, date_time=(2020, 1, 1, 0, 0, 0))
            # Libraries executable, like any installed shared library.
            mode = 0o755 if n.endswith((".so", ".dll")) else 0o644
            zi.external_attr = (0o100000 | mode) << 16
            zi.compress_type = zipfile.ZIP_DEFLATED
            z.writestr(zi, data)
    print(out)
    return 0


if __name__ == "__main__":
    sys.exit(main())
