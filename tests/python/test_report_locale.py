"""Report and repr texts keep a decimal point when the host program sets a comma locale.

European desktop code often calls ``locale.setlocale(locale.LC_ALL, "de_DE.UTF-8")``;
C's printf family (and C++'s std::to_string) then writes "0,5". The optimizer's
reports and the splines' reprs must not follow.
The locale is compiled from Debian's ``locales`` sources into the build tree
(``make test`` installs that package), so no system-wide locale is needed.
"""

import json
import os
import pathlib
import shutil
import subprocess
import sys

import pytest

REPO = pathlib.Path(__file__).resolve().parents[2]
LOCALE_NAME = "de_DE.UTF-8"

# Runs in a child so that the locale change cannot leak into other tests.
CHILD = r"""
import ctypes, json, locale, sys
import numpy as np
import _morvel

locale.setlocale(locale.LC_ALL, sys.argv[1])
buf = ctypes.create_string_buffer(64)
ctypes.CDLL(None).snprintf(buf, 64, b"%f", ctypes.c_double(0.5))

def refusal(call):
    try:
        call()
    except RuntimeError as error:
        return str(error)
    return None

opt = _morvel.CubicOptimizer1D()
ctx = opt.prepare_context([1.0], [[0.0], [1.0]])
time_cost = lambda times: (0.0, np.zeros(len(times)))
integral_cost = lambda *args: (0.0,) + (np.zeros(1),) * 5 + (0.0,)
print(json.dumps({
    "c_printf": buf.value.decode(),
    "too_small": refusal(lambda: opt.prepare_context([0.0005], [[0.0], [1.0]])),
    "most_negative": refusal(lambda: opt.prepare_context([-1.7976931348623157e308], [[0.0], [1.0]])),
    # A duration variable this negative decodes to exactly 0.0.
    "decoded_zero": refusal(lambda: opt.evaluate(ctx, [-1e200], time_cost, integral_cost)),
    "reprs": [
        repr(_morvel.CubicSpline1D([0.5, 2.25], [[0.0], [1.0]])),
        repr(_morvel.QuinticSpline2D([-1.5, 0.0, 1e20], np.zeros((3, 2)))),
        repr(_morvel.SepticSpline3D([-0.000125, 3.0], np.zeros((2, 3)))),
    ],
}))
"""


@pytest.fixture(scope="module")
def comma_locale_dir():
    """A directory usable as LOCPATH that holds a compiled de_DE.UTF-8."""
    root = REPO / "build" / "test-locale"
    if not (root / LOCALE_NAME / "LC_NUMERIC").exists():
        localedef = shutil.which("localedef")
        sources = pathlib.Path("/usr/share/i18n/locales/de_DE")
        if localedef is None or not sources.exists():
            pytest.fail("compiling a de_DE locale needs localedef and Debian's 'locales' package "
                        "(make test installs it)")
        staging = root / (LOCALE_NAME + ".partial")
        shutil.rmtree(staging, ignore_errors=True)
        staging.parent.mkdir(parents=True, exist_ok=True)
        # localedef exits with 1 for mere warnings; the compiled files decide.
        result = subprocess.run([localedef, "-i", "de_DE", "-f", "UTF-8", str(staging)],
                                capture_output=True, text=True)
        if not (staging / "LC_NUMERIC").exists():
            pytest.fail(f"localedef failed ({result.returncode}): {result.stderr}")
        shutil.rmtree(root / LOCALE_NAME, ignore_errors=True)
        staging.rename(root / LOCALE_NAME)
    return root


def test_reports_and_reprs_keep_a_decimal_point_under_a_comma_locale(comma_locale_dir):
    env = dict(os.environ, LOCPATH=str(comma_locale_dir))
    child = subprocess.run([sys.executable, "-c", CHILD, LOCALE_NAME], env=env,
                           capture_output=True, text=True, timeout=120)
    assert child.returncode == 0, child.stderr
    texts = json.loads(child.stdout)

    # The locale really is in force for C code in that process.
    assert texts["c_printf"] == "0,500000"

    assert texts["too_small"] == (
        "[SplineOptimizer Validation Failed] Found 1 error(s):\n"
        "  [1] Time segment [0] is too small: 0.000500 < 0.001000\n")
    # Python's %-formatting ignores the locale, so it is an independent reference
    # for the full 317-character text of the most negative double.
    most_negative = "%f" % -1.7976931348623157e308
    assert len(most_negative) == 317
    assert texts["most_negative"] == (
        "[SplineOptimizer Validation Failed] Found 1 error(s):\n"
        f"  [1] Time segment [0] is too small: {most_negative} < 0.001000\n")
    assert texts["decoded_zero"] == (
        "[SplineOptimizer Error] Invalid decoded working state:\n"
        "  [1] WorkingState time segment [0] must stay positive during evaluation, got 0.000000\n")
    assert texts["reprs"] == [
        "<CubicSpline1D segments=1 t=[0.500000,2.250000]>",
        "<QuinticSpline2D segments=2 t=[-1.500000,100000000000000000000.000000]>",
        "<SepticSpline3D segments=1 t=[-0.000125,3.000000]>",
    ]
