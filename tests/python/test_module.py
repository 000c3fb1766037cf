import glob
import os
import re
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


def test_module_attributes_stand_in_registration_order():
    # Every name the module body adds, in the order it adds them: a missing,
    # extra or misplaced class, enum or exported value changes this list.
    added = [name for name in vars(_morvel) if not (name.startswith("__") and name.endswith("__"))]
    assert added == ["Deriv"] + [name for name, _, _ in DERIV_VALUES] + full_registration_order()
    for name in full_registration_order():
        assert isinstance(getattr(_morvel, name), type), name
        assert getattr(_morvel, name).__name__ == name


def run_child(code, *args):
    """Runs code in a fresh interpreter like this one; returns its stdout lines."""
    env = {k: v for k, v in os.environ.items() if k not in ("PYTHONPATH", "PYTHONHOME")}
    out = subprocess.run([sys.executable, "-c", code, *args], capture_output=True, text=True, timeout=120, env=env)
    assert out.returncode == 0, f"child exited with {out.returncode}:\n{out.stdout}\n{out.stderr}"
    return out.stdout.splitlines()


LOAD = """
import importlib.util, sys
def load(path):
    spec = importlib.util.spec_from_file_location("_morvel", path)
    return importlib.util.module_from_spec(spec)
"""


def test_a_second_registration_of_a_class_fails_the_import(tmp_path):
    # A second copy of the extension file runs the module body again in the
    # same process, where pybind11 already holds every class of the first.
    copy = tmp_path / os.path.basename(_morvel.__file__)
    shutil.copyfile(_morvel.__file__, copy)
    code = LOAD + """
first = load(sys.argv[1])
try:
    load(sys.argv[2])
    print("imported")
except ImportError as e:
    print(str(e))
    print(repr(e.__cause__))
print(first.CubicSpline1D([0.0, 2.0], [[0.0], [4.0]]).evaluate(1.0)[0])
"""
    assert run_child(code, _morvel.__file__, str(copy)) == [
        'generic_type: type "Deriv" is already registered!',
        "None",
        "2.0",
    ]


def test_a_python_error_during_initialisation_is_an_import_error_with_that_cause():
    # The binding library's start-up sets an attribute on a type of its own,
    # which raises an audit event; a hook that refuses it makes that a Python
    # error inside the module's initialisation.  Once the hook stands aside, a
    # second import must complete what the first left half built.
    code = LOAD + """
refuse = True
class Refused(Exception):
    pass
def hook(event, args):
    if refuse and event == "object.__setattr__" and getattr(args[0], "__name__", "") == "pybind11_static_property":
        raise Refused("refused by the audit hook")
sys.addaudithook(hook)
try:
    load(sys.argv[1])
    print("imported")
except ImportError as e:
    print(str(e))
    print(repr(e.__cause__))
    print(e.__cause__ is e.__context__)
refuse = False
module = load(sys.argv[1])
spline = module.CubicSpline1D([0.0, 2.0], [[0.0], [4.0]])
print(spline.evaluate(1.0)[0], module.Deriv.Acc.__doc__ is not None, repr(module.BoundaryConditions2D()))
"""
    assert run_child(code, _morvel.__file__) == [
        "initialization failed",
        "Refused('refused by the audit hook')",
        "True",
        "2.0 True <BoundaryConditions2D>",
    ]


# Loads the extension under another interpreter: old ones have no f-strings.
FOREIGN_LOAD = """
import importlib.machinery, importlib.util, sys
path = sys.argv[1]
sys.stdout.write(sys.version + "\\0")
if sys.version_info[:2] == (3, 12):
    sys.stdout.write("SAME")
    sys.exit(0)
loader = importlib.machinery.ExtensionFileLoader("_morvel", path)
try:
    importlib.util.module_from_spec(importlib.util.spec_from_file_location("_morvel", path, loader=loader))
    sys.stdout.write("IMPORTED")
except ImportError as e:
    sys.stdout.write("ImportError:" + str(e))
"""


def _foreign_interpreters():
    """Real interpreter binaries named python3.N, from the usual places and
    every pyenv version; pyenv's shims are skipped, since what they run
    depends on the active version."""
    pyenv_root = os.environ.get("PYENV_ROOT") or os.path.expanduser("~/.pyenv")
    shims = os.path.realpath(os.path.join(pyenv_root, "shims"))
    dirs = ["/usr/bin", "/usr/local/bin", *sorted(glob.glob(os.path.join(pyenv_root, "versions", "*", "bin")))]
    dirs += os.environ.get("PATH", "").split(os.pathsep)
    found = {}
    for d in dirs:
        if not d or os.path.realpath(d) == shims:
            continue
        for exe in glob.glob(os.path.join(d, "python3.*")):
            real = os.path.realpath(exe)
            if re.fullmatch(r"python3\.\d+", os.path.basename(exe)) and os.access(real, os.X_OK):
                found.setdefault(real, exe)
    return sorted(found.values())


def test_other_interpreters_are_refused_with_the_mismatch_message():
    reached = []
    for exe in _foreign_interpreters():
        try:
            out = subprocess.run([exe, "-I", "-c", FOREIGN_LOAD, _morvel.__file__], capture_output=True, text=True,
                                 timeout=60)
        except (OSError, subprocess.TimeoutExpired):
            continue
        version, _, outcome = out.stdout.partition("\0")
        if out.returncode != 0 or outcome == "SAME":
            continue
        if outcome.startswith(f"ImportError:{_morvel.__file__}:"):
            continue  # the loader could not link the file (missing symbols): our entry never ran
        assert outcome == (
            "ImportError:Python version mismatch: module was compiled for Python 3.12, "
            f"but the interpreter version is incompatible: {version}."
        ), exe
        reached.append(exe)
    if not reached:
        pytest.skip("no interpreter other than 3.12 can load the extension far enough to refuse it")
