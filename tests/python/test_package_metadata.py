"""What the installed distribution says of itself: the version of the source it was built from,
the license, and the license files it carries."""

import os
import re
from importlib import metadata

ROOT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))


def source_version():
    with open(os.path.join(ROOT, "pyproject.toml")) as handle:
        return re.search(r'^version = "([^"]+)"$', handle.read(), re.M).group(1)


def test_version_is_the_sources_and_the_changelogs_latest():
    installed = metadata.version("zemo_core")
    assert installed == source_version()
    with open(os.path.join(ROOT, "CHANGELOG.md")) as handle:
        latest = re.search(r"^## (\S+)", handle.read(), re.M).group(1)
    assert latest == installed


def test_license_and_its_files_travel_with_the_wheel():
    info = metadata.metadata("zemo_core")
    assert info["License-Expression"] == "Apache-2.0"
    assert sorted(info.get_all("License-File")) == ["LICENSE", "NOTICE"]
    carried = {f.name: f for f in metadata.files("zemo_core") if "licenses" in f.parts}
    assert sorted(carried) == ["LICENSE", "NOTICE"]
    with open(os.path.join(ROOT, "LICENSE"), "rb") as handle:
        assert carried["LICENSE"].locate().read_bytes() == handle.read()
