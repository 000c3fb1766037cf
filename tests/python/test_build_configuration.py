"""The CMake build refuses a pybind11 it cannot compile against when it
configures, with a message naming the versions that build, instead of
stopping at a static_assert deep in a compile."""

import pathlib
import shutil
import subprocess
import sys

import pybind11
import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
CMAKE = shutil.which("cmake")

pytestmark = pytest.mark.skipif(CMAKE is None, reason="cmake is not on PATH")

SUPPORTED = "_morvel builds with pybind11 2.12 or 2.13 only"

# A pybind11 package as CMake sees it: a config file that only announces
# itself, and a version file that either answers a version range the way
# pybind11's own does or, like files written by an older CMake, ignores it.
CONFIG = "set(pybind11_FAKE_CONFIG_LOADED ON)\n"
VERSION_HONOURING_RANGES = """\
set(PACKAGE_VERSION "{version}")
set(PACKAGE_VERSION_COMPATIBLE TRUE)
if(PACKAGE_FIND_VERSION_RANGE)
  if(PACKAGE_VERSION VERSION_LESS PACKAGE_FIND_VERSION_MIN
     OR (PACKAGE_FIND_VERSION_RANGE_MAX STREQUAL "EXCLUDE" AND NOT PACKAGE_VERSION VERSION_LESS PACKAGE_FIND_VERSION_MAX)
     OR (PACKAGE_FIND_VERSION_RANGE_MAX STREQUAL "INCLUDE" AND PACKAGE_VERSION VERSION_GREATER PACKAGE_FIND_VERSION_MAX))
    set(PACKAGE_VERSION_COMPATIBLE FALSE)
  endif()
elseif(PACKAGE_VERSION VERSION_LESS PACKAGE_FIND_VERSION)
  set(PACKAGE_VERSION_COMPATIBLE FALSE)
endif()
"""
VERSION_IGNORING_RANGES = """\
set(PACKAGE_VERSION "{version}")
set(PACKAGE_VERSION_COMPATIBLE TRUE)
"""


def fake_pybind11(root, version, honours_ranges=True):
    """A prefix holding share/cmake/pybind11 with a fake package of `version`."""
    directory = root / f"pybind11-{version}-{'range' if honours_ranges else 'plain'}" / "share" / "cmake" / "pybind11"
    directory.mkdir(parents=True)
    (directory / "pybind11Config.cmake").write_text(CONFIG)
    template = VERSION_HONOURING_RANGES if honours_ranges else VERSION_IGNORING_RANGES
    (directory / "pybind11ConfigVersion.cmake").write_text(template.format(version=version))
    return directory


def configure(build_dir, *definitions):
    command = [CMAKE, "-S", str(ROOT), "-B", str(build_dir), "-DMORVEL_BUILD_PYTHON=ON", "-DMORVEL_BUILD_TESTS=OFF",
               f"-DPython_EXECUTABLE={sys.executable}", "-DCMAKE_FIND_USE_PACKAGE_REGISTRY=OFF",
               "-DCMAKE_FIND_USE_SYSTEM_PACKAGE_REGISTRY=OFF", *definitions]
    return subprocess.run(command, capture_output=True, text=True, timeout=300)


def one_line(text):
    """CMake wraps a long message over several lines; compare it as one."""
    return " ".join(text.split())


@pytest.mark.parametrize("version, honours_ranges", [
    ("3.0.0", True),
    ("3.0.0", False),   # only the explicit version check can refuse this one
    ("2.14.0", False),
    ("2.11.2", True),
    ("2.11.2", False),
])
def test_an_unsupported_pybind11_is_refused_when_configuring(tmp_path, version, honours_ranges):
    package = fake_pybind11(tmp_path, version, honours_ranges)
    result = configure(tmp_path / "build", f"-Dpybind11_DIR={package}")
    assert result.returncode != 0
    message = one_line(result.stderr)
    assert SUPPORTED in message, result.stderr
    assert 'pip install "pybind11>=2.12,<3"' in message
    # Either the version found or the versions CMake passed over are named.
    assert version in message


def test_a_pybind11_3_ahead_of_a_supported_one_is_passed_over(tmp_path):
    newer = fake_pybind11(tmp_path, "3.0.0")
    supported = pathlib.Path(pybind11.get_cmake_dir())
    prefixes = f"{newer.parents[2]};{supported.parents[2]}"
    result = configure(tmp_path / "build", f"-DCMAKE_PREFIX_PATH={prefixes}")
    assert result.returncode == 0, result.stderr
    cache = (tmp_path / "build" / "CMakeCache.txt").read_text()
    assert f"pybind11_DIR:PATH={supported}" in cache


def test_the_installed_pybind11_configures(tmp_path):
    assert pybind11.version_info[:2] in ((2, 12), (2, 13))
    result = configure(tmp_path / "build", f"-Dpybind11_DIR={pybind11.get_cmake_dir()}")
    assert result.returncode == 0, result.stderr
    assert SUPPORTED not in result.stderr
