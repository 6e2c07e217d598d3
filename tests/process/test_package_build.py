"""The Debian packages build from the work tree with scripts/package. Under ctest this
is the set-up of the package tests (the fixture quarn_packages): they use what it
built."""

from package_support import PACKAGES, build_packages


def test_scripts_package_builds_every_package():
    assert sorted(build_packages()) == sorted(PACKAGES)
