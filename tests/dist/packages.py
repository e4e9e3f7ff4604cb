"""The Debian packages, made as Debian makes them: dpkg-buildpackage from a
copy of the source tree (it writes its output beside the tree it builds, so
never beside the checkout). Run as a program (ctest's fixture
packages.build), it makes every build that the package and boot tests look
at, side by side, in USAGE_STATISTICS_PACKAGES (a directory of the build
tree):

- native/, native-again/: the build machine's packages, twice, from two
  copies of the source at paths of different lengths, the first with the
  package's own tests and the second without (DEB_BUILD_OPTIONS=nocheck):
  the two must be byte for byte the same;
- armhf/: cross-built for the device (-aarmhf, the cross and nocheck
  profiles);
- upgrade/: the build machine's packages again, from the source with one more
  changelog entry, of a higher version: what an upgrade installs;
- source/: the source package (.dsc), made from a clean copy.

Each directory holds the .debs, the .changes and .buildinfo, and build.log.
`packages.py NAME...` makes only those (bench/run makes native and armhf).
Environment: USAGE_STATISTICS_SOURCE_DIR, USAGE_STATISTICS_PACKAGES.
"""

import concurrent.futures
import datetime
import email.utils
import glob
import os
import re
import shutil
import subprocess
import sys
import time

SOURCE_DIR = os.environ.get("USAGE_STATISTICS_SOURCE_DIR", "")
OUT = os.environ.get("USAGE_STATISTICS_PACKAGES", "")

NAME = "usage-statistics"
STAND_INS = "usage-statistics-platform-stand-ins"
# The virtual package that a platform package provides, with the libraries.
PLATFORM = "norvane-platform-libraries"
UPGRADE_SUFFIX = "+upgrade1"
# The build machine's architecture: that of the native builds.
NATIVE = subprocess.run(["dpkg", "--print-architecture"], capture_output=True, text=True).stdout.strip()

# ctest's SKIP_RETURN_CODE.
SKIP = 77

ENV = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LC_ALL": "C.UTF-8", "HOME": "/nonexistent"}


def changelog(field):
    """A field of debian/changelog's latest entry (Version, Date, ...)."""
    return subprocess.run(["dpkg-parsechangelog", "-l", os.path.join(SOURCE_DIR, "debian/changelog"), "-S", field],
                          check=True, capture_output=True, text=True).stdout.strip()


def version():
    """The version that debian/changelog gives."""
    return changelog("Version")


def copy_source(destination):
    """The tracked files of the checkout (and the new ones not yet added), or
    without git everything but the build trees."""
    r = None
    if shutil.which("git"):
        r = subprocess.run(["git", "-C", SOURCE_DIR, "ls-files", "-z", "--cached", "--others", "--exclude-standard"],
                           capture_output=True)
    if r and r.returncode == 0 and r.stdout:
        os.makedirs(destination)
        for name in r.stdout.decode().split("\0"):
            if not name or not os.path.lexists(os.path.join(SOURCE_DIR, name)):
                continue
            target = os.path.join(destination, name)
            os.makedirs(os.path.dirname(target), exist_ok=True)
            shutil.copy2(os.path.join(SOURCE_DIR, name), target, follow_symlinks=False)
    else:
        shutil.copytree(SOURCE_DIR, destination, symlinks=True,
                        ignore=shutil.ignore_patterns("build", ".git", "results", "__pycache__"))


def add_changelog_entry(tree, new_version):
    path = os.path.join(tree, "debian/changelog")
    with open(path) as f:
        old = f.read()
    maintainer, date = re.search(r"^ -- (.+?)  (.+)$", old, re.M).groups()
    # A day after the latest entry, as a later release would be.
    later = email.utils.format_datetime(email.utils.parsedate_to_datetime(date) + datetime.timedelta(days=1))
    with open(path, "w") as f:
        f.write(f"{NAME} ({new_version}) unstable; urgency=medium\n\n  * A rebuild to upgrade to.\n\n"
                f" -- {maintainer}  {later}\n\n" + old)


def build(name, tree_name="src", arch=None, check=True, new_version=None, source_only=False):
    """One dpkg-buildpackage (or dpkg-source) in OUT/name; seconds taken."""
    started = time.monotonic()
    directory = os.path.join(OUT, name)
    shutil.rmtree(directory, ignore_errors=True)
    tree = os.path.join(directory, tree_name)
    copy_source(tree)
    if new_version:
        add_changelog_entry(tree, new_version)
    env = dict(ENV)
    if source_only:
        argv = ["dpkg-source", "-b", "."]
    else:
        argv = ["dpkg-buildpackage", "-us", "-uc", "-b"]
        profiles = []
        if arch:
            argv.append("-a" + arch)
            profiles.append("cross")
        if not check:
            profiles.append("nocheck")
            env["DEB_BUILD_OPTIONS"] = "nocheck"
        if profiles:
            argv.append("-P" + ",".join(profiles))
    with open(os.path.join(directory, "build.log"), "w") as log:
        r = subprocess.run(argv, cwd=tree, env=env, stdin=subprocess.DEVNULL, stdout=log, stderr=subprocess.STDOUT)
    if r.returncode != 0:
        with open(os.path.join(directory, "build.log")) as f:
            raise RuntimeError(f"{' '.join(argv)} failed in {tree} ({r.returncode}):\n{f.read()[-6000:]}")
    # The tree has done its work; the packages stay.
    shutil.rmtree(tree)
    return time.monotonic() - started


BUILDS = {
    "native": dict(),
    "native-again": dict(tree_name="a-longer-name-for-the-source-tree", check=False),
    "armhf": dict(arch="armhf", check=False),
    "upgrade": dict(check=False, new_version=None),
    "source": dict(source_only=True),
}


def debs(name, arch=None):
    """{package name: path} of the .debs in OUT/name."""
    found = {}
    for path in glob.glob(os.path.join(OUT, name, "*.deb")):
        package, _, rest = os.path.basename(path).partition("_")
        if arch is None or rest.endswith(f"_{arch}.deb"):
            found[package] = path
    return found


def unsupported():
    for tool in ("dpkg-buildpackage", "dh", "cmake", "lintian"):
        if not shutil.which(tool, path=ENV["PATH"]):
            return f"{tool} is not installed (scripts/install-deps package installs it)"
    if not shutil.which("arm-linux-gnueabihf-gcc", path=ENV["PATH"]):
        return "the armhf cross toolchain is not installed (scripts/install-deps package installs it)"
    return None


def main(names):
    reason = unsupported()
    if reason:
        print("SKIP: " + reason)
        return SKIP
    unknown = set(names) - set(BUILDS)
    if unknown:
        print(f"unknown builds: {' '.join(sorted(unknown))}; known: {' '.join(BUILDS)}")
        return 2
    os.makedirs(OUT, exist_ok=True)
    BUILDS["upgrade"]["new_version"] = version() + UPGRADE_SUFFIX
    chosen = {name: options for name, options in BUILDS.items() if not names or name in names}
    with concurrent.futures.ThreadPoolExecutor(len(chosen)) as pool:
        futures = {name: pool.submit(build, name, **options) for name, options in chosen.items()}
        failed = False
        for name, future in futures.items():
            try:
                print(f"{name}: {future.result():.0f} s")
            except RuntimeError as e:
                print(f"{name}: {e}")
                failed = True
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
