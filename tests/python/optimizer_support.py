"""Helpers shared by the optimizer test modules."""

import math

import numpy as np
import pytest

import _morvel

KINDS = ("Cubic", "Quintic", "Septic")
DIMS = range(1, 7)

# Boundary derivatives each order lets a mask free, in decision-vector order.
FREE_FLAGS = {
    "Cubic": ("v",),
    "Quintic": ("v", "a"),
    "Septic": ("v", "a", "j"),
}
BC_FIELD = {"v": "velocity", "a": "acceleration", "j": "jerk"}

needs_evaluate = pytest.mark.skipif(
    not hasattr(_morvel.CubicOptimizer1D, "evaluate"), reason="the optimizer classes have no evaluate yet"
)


HEADER = "[SplineOptimizer Validation Failed] Found {} error(s):\n"
ACC_MSG = ("OptimizationMask requests acceleration optimization, but this spline order does not expose "
           "acceleration boundary variables.")
JERK_MSG = ("OptimizationMask requests jerk optimization, but this spline order does not expose jerk boundary "
            "variables.")


def report(*lines):
    """A validation report as the user reads it, one numbered line per fault."""
    return HEADER.format(len(lines)) + "".join(f"  [{k}] {line}\n" for k, line in enumerate(lines, 1))


def optimizer_class(kind, dim):
    return getattr(_morvel, f"{kind}Optimizer{dim}D")


def all_optimizer_names():
    return [f"{kind}Optimizer{d}D" for kind in KINDS for d in DIMS]


def time_variable(T):
    """Inverse of the duration map, written out independently of the module."""
    if T > 1.0:
        return math.sqrt(2.0 * T - 1.0) - 1.0
    return 1.0 - math.sqrt(2.0 / T - 1.0)


def make_mask(time=None, waypoints=None, start="", end=""):
    """An OptimizationMask; start/end are strings of flags such as "va"."""
    mask = _morvel.OptimizationMask()
    if time is not None:
        mask.time = time
    if waypoints is not None:
        mask.waypoints = waypoints
    for flag in start:
        setattr(mask.start, flag, True)
    for flag in end:
        setattr(mask.end, flag, True)
    return mask


def make_problem(cls, times, waypoints, start_time=0.0, bc=None, mask=None):
    problem = cls.Problem()
    problem.time_segments = list(times)
    problem.waypoints = np.asarray(waypoints, dtype=float)
    problem.start_time = start_time
    if bc is not None:
        problem.bc = bc
    if mask is not None:
        problem.mask = mask
    return problem


def random_bc(rng, dim):
    bc = getattr(_morvel, f"BoundaryConditions{dim}D")()
    for end in ("start", "end"):
        for field in ("velocity", "acceleration", "jerk"):
            setattr(bc, f"{end}_{field}", rng.uniform(-1.0, 1.0, dim))
    return bc


def zero_time_cost(times):
    return 0.0, np.zeros(len(times))


def zero_integral_cost(t, t_global, seg, step, p, v, a, j, s):
    z = np.zeros(len(p))
    return 0.0, z, z, z, z, z, 0.0
