import glob
import os
import shutil
import subprocess
import sys

import pytest

import _morvel

DOC = (
    "\nmorvel C++ extension module.\n\n"
    "Provides efficient morvel optimization based on MINCO-family splines:\n"
    "  - CubicSplineND   (minimizes acceleration, S2-MINCO)\n"
    "  - QuinticSplineND (minimizes jerk, S3-MINCO)\n"
    "  - SepticSplineND  (minimizes snap, S4-MINCO)\n\n"
    "Each spline type is available for dimensions 1 through 6 (e.g. CubicSpline3D).\n"
    "Corresponding optimizers (CubicOptimizer3D, etc.) expose gradient-based optimization\n"
    "against user-supplied Python cost callables, usable with scipy.optimize.minimize.\n"
)

DERIV_VALUES = [
    ("Pos", 0, "Position (0th derivative)"),
    ("Vel", 1, "Velocity (1st derivative)"),
    ("Acc", 2, "Acceleration (2nd derivative)"),
    ("Jerk", 3, "Jerk (3rd derivative)"),
    ("Snap", 4, "Snap (4th derivative)"),
    ("Crackle", 5, "Crackle (5th derivative)"),
    ("Pop", 6, "Pop (6th derivative)"),
]


def full_registration_order():
    names = [f"BoundaryConditions{d}D" for d in range(1, 7)]
    for kind in ("Cubic", "Quintic", "Septic"):
        names += [f"{kind}Spline{d}D" for d in range(1, 7)]
    names += ["BoundaryDerivativeMask", "OptimizationMask"]
    for kind in ("Cubic", "Quintic", "Septic"):
        for d in range(1, 7):
            base = f"{kind}Optimizer{d}D"
            names += [f"{base}_Problem", f"{base}_Context", base]
    return names


def test_docstring_is_exact():
    assert _morvel.__doc__ == DOC


@pytest.mark.parametrize("name,value,doc", DERIV_VALUES)
def test_deriv_values_are_exported(name, value, doc):
    member = getattr(_morvel.Deriv, name)
    assert getattr(_morvel, name) is member
    assert int(member) == value
    assert _morvel.Deriv(value) == member
    assert doc in _morvel.Deriv.__doc__


def test_deriv_is_not_an_integer():
    D = _morvel.Deriv
    assert _morvel.Deriv.__doc__.startswith("Derivative order for spline evaluation.")
    assert (D.Acc == 2) is False
    with pytest.raises(TypeError):
        D.Acc < D.Jerk
    spline = _morvel.CubicSpline1D([0.0, 1.0], [[0.0], [1.0]])
    with pytest.raises(TypeError):
        spline.evaluate(0.5, 0)


def test_classes_are_registered_in_order():
    expected = full_registration_order()
    present = [name for name in vars(_morvel) if name in expected]
    assert present == [name for name in expected if hasattr(_morvel, name)]
    for name in full_registration_order()[:12]:
        assert isinstance(getattr(_morvel, name), type), name
    assert _morvel.CubicSpline3D.__name__ == "CubicSpline3D"


def _other_interpreter():
    candidates = [shutil.which(f"python3.{minor}") for minor in (13, 11, 10)]
    candidates += sorted(glob.glob(os.path.expanduser("~/.pyenv/versions/3.1[013]*/bin/python3.1[013]")))
    for exe in candidates:
        if not exe:
            continue
        try:
            out = subprocess.run([exe, "-c", "import sys; print(sys.version_info[:2] != (3, 12))"],
                                 capture_output=True, text=True, timeout=30)
        except (OSError, subprocess.TimeoutExpired):
            continue
        if out.returncode == 0 and out.stdout.strip() == "True":
            return exe
    return None


def test_other_interpreter_is_refused_with_the_mismatch_message():
    exe = _other_interpreter()
    if exe is None:
        pytest.skip("no Python interpreter other than 3.12 is installed to load the module under")
    code = (
        "import importlib.machinery, importlib.util, sys\n"
        f"path = {_morvel.__file__!r}\n"
        "loader = importlib.machinery.ExtensionFileLoader('_morvel', path)\n"
        "found = importlib.util.spec_from_file_location('_morvel', path, loader=loader)\n"
        "print(sys.version)\n"
        "try:\n"
        "    importlib.util.module_from_spec(found)\n"
        "    print('IMPORTED')\n"
        "except ImportError as e:\n"
        "    print('IMPORTERROR:' + str(e))\n"
    )
    out = subprocess.run([exe, "-c", code], capture_output=True, text=True, timeout=60)
    assert out.returncode == 0, out.stderr
    # The child prints its sys.version (which may span lines), then the outcome.
    version_text, marker, message = out.stdout.rstrip("\n").partition("\nIMPORT")
    assert marker, out.stdout
    assert message == (
        "ERROR:Python version mismatch: module was compiled for Python 3.12, "
        f"but the interpreter version is incompatible: {version_text}."
    )
