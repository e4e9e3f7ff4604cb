"""Sizes: the executable and the two stand-in libraries as the packages of
both architectures hold them, and the packages themselves. No goal.
"""

import glob
import os
import shutil
import subprocess

from harness import heading, out

PACKAGES = os.environ.get("USAGE_STATISTICS_PACKAGES", "")
# Each architecture: its packages (tests/dist/packages.py) and its binutils' prefix.
ARCHES = {"amd64": ("native", ""), "armhf": ("armhf", "arm-linux-gnueabihf-")}


def text_data_bss(path, prefix):
    words = subprocess.run([prefix + "size", path], check=True, capture_output=True, text=True).stdout.split()
    return tuple(map(int, words[6:9]))


def deb_figures(path):
    installed = subprocess.run(["dpkg-deb", "-f", path, "Installed-Size"], check=True, capture_output=True,
                               text=True).stdout.strip()
    return os.path.getsize(path), int(installed)


def run():
    heading("sizes")
    out("The packages of both architectures as dpkg-buildpackage makes them (bench/run, "
        "tests/dist/packages.py: hardened, stripped, the debug symbols in the -dbgsym packages), in "
        "build/bench-packages; the files as they are in the packages.")
    out()
    out("| file | arch | in the package | text | data | bss |")
    out("|---|---|---:|---:|---:|---:|")
    debs = []
    for arch, (name, prefix) in ARCHES.items():
        found = sorted(glob.glob(os.path.join(PACKAGES, name, f"*_{arch}.deb")))
        if not found:
            out(f"| (not built: {arch}) | {arch} | | | | |")
            continue
        root = f"/tmp/sizes-{arch}"
        for deb in found:
            debs.append((os.path.basename(deb), arch, *deb_figures(deb)))
            if "-dbgsym_" not in deb:
                subprocess.run(["dpkg-deb", "-x", deb, root], check=True)
        libdir = glob.glob(root + "/usr/lib/*-linux-gnu*")[0]
        for path in (root + "/usr/bin/usage-statistics", libdir + "/libnrvlog.so", libdir + "/libtellu.so.0"):
            real = os.path.realpath(path)
            text, data, bss = text_data_bss(real, prefix)
            out(f"| {os.path.basename(real)} | {arch} | {os.path.getsize(real):,} | {text:,} | {data:,} | {bss:,} |")
        shutil.rmtree(root)
    out()
    out("| package | arch | .deb | Installed-Size |")
    out("|---|---|---:|---:|")
    for name, arch, size, installed in debs:
        out(f"| {name} | {arch} | {size:,} bytes | {installed} KiB |")
    out()
