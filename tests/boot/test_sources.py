"""The apt sources of the boot tests' roots: this machine's, with the suites
of its release read as those of the release chosen (roots.py), in both of
apt's formats. Needs no root and boots nothing."""

import unittest

import roots

DEB822 = """Types: deb
# http://snapshot.example/archive/debian/20250520T000000Z bookworm
URIs: http://mirror.example/debian
Suites: bookworm bookworm-updates
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg

Types: deb
URIs: http://mirror.example/debian-security
Suites: bookworm-security
Components: main
"""

CASES = [
    # (what, text, release, expected)
    ("deb822: the release, -updates and -security", DEB822, "trixie",
     DEB822.replace("Suites: bookworm bookworm-updates", "Suites: trixie trixie-updates")
           .replace("Suites: bookworm-security", "Suites: trixie-security")),
    ("the machine's own release: unchanged", DEB822, "bookworm", DEB822),
    ("one-line, with options that hold spaces",
     "deb [ arch=amd64 signed-by=/k.gpg ] http://mirror.example/debian bookworm-updates main contrib\n", "trixie",
     "deb [ arch=amd64 signed-by=/k.gpg ] http://mirror.example/debian trixie-updates main contrib\n"),
    ("one-line deb-src, and a comment naming the release",
     "# bookworm\ndeb-src http://mirror.example/debian bookworm main\n", "trixie",
     "# bookworm\ndeb-src http://mirror.example/debian trixie main\n"),
    ("a suite of another name: unchanged",
     "deb http://vendor.example/apt nodistro main\nTypes: deb\nSuites: bookworm-backports stable\n", "trixie",
     "deb http://vendor.example/apt nodistro main\nTypes: deb\nSuites: trixie-backports stable\n"),
    ("a name that only begins like the release: unchanged",
     "deb http://mirror.example/debian bookwormish main\n", "trixie",
     "deb http://mirror.example/debian bookwormish main\n"),
    ("from Debian 13 back to 12", "Suites: trixie trixie-security\n", "bookworm",
     "Suites: bookworm bookworm-security\n"),
]


class SourcesForRelease(unittest.TestCase):
    def test_cases(self):
        saved = roots.HOST_RELEASE
        self.addCleanup(setattr, roots, "HOST_RELEASE", saved)
        for what, text, release, expected in CASES:
            with self.subTest(what):
                roots.HOST_RELEASE = "trixie" if what.startswith("from Debian 13") else "bookworm"
                self.assertEqual(roots.sources_for_release(text, release), expected)

    def test_the_digest_names_the_release(self):
        # Two releases' roots never share a cache entry.
        saved = roots.RELEASE
        self.addCleanup(setattr, roots, "RELEASE", saved)
        paths = {}
        for release in roots.RELEASES:
            roots.RELEASE = release
            paths[release] = roots.path("merged-usr")
        self.assertEqual(len(set(paths.values())), len(paths), paths)


if __name__ == "__main__":
    unittest.main()
