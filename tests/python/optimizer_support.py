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


# ---- costs and the finite-difference oracle shared by the gradient checks ------


def rich_time_cost(times):
    """A time cost whose gradient differs from segment to segment."""
    w = np.linspace(0.5, 1.5, len(times))
    return float(np.sum(w * times * times) + 0.3 * np.sum(times)), 2.0 * w * times + 0.3


def rich_integral_cost(t, t_global, seg, step, p, v, a, j, s):
    """Tracks a moving target and penalises every derivative; depends on the
    absolute time both through the target and directly."""
    ramp = np.linspace(0.5, 1.5, len(p)) * (1.0 + 0.25 * seg)
    e = p - np.sin(t_global) * ramp
    cost = (0.5 * e @ e + 0.1 * v @ v + 0.05 * a @ a + 0.02 * j @ j + 0.01 * s @ s
            + 0.3 * t_global + 0.2 * np.cos(t_global) * np.sum(v))
    gp = e
    gv = 0.2 * v + 0.2 * np.cos(t_global)
    gt = -(e @ (np.cos(t_global) * ramp)) + 0.3 - 0.2 * np.sin(t_global) * np.sum(v)
    return float(cost), gp, gv, 0.1 * a, 0.04 * j, 0.02 * s, float(gt)


def flipped(callable_, component):
    """integral_cost callable with the sign of one position-gradient entry flipped."""
    def cost(*args):
        out = list(callable_(*args))
        out[1] = out[1].copy()
        out[1][component] = -out[1][component]
        return tuple(out)
    return cost


# Wrong terms of the kind a hand-derived gradient picks up, each applied to a
# correct integral_cost callable: the README's gradient check must tell them
# from its septic's rounding.
WRONG_TERMS = {
    "gt dropped": lambda chase: (lambda *args: chase(*args)[:6] + (0.0,)),
    "gp[0] with the wrong sign": lambda chase: flipped(chase, 0),
    "gp[1] with the wrong sign": lambda chase: flipped(chase, 1),
}


def central_differences(f, x, h=1e-5):
    """Central differences of f at x, each step relative to its entry, so that
    a large entry does not take a step its own rounding swamps."""
    out = np.empty_like(x)
    for k in range(len(x)):
        step = h * max(1.0, abs(x[k]))
        xp, xm = x.copy(), x.copy()
        xp[k] += step
        xm[k] -= step
        out[k] = (f(xp) - f(xm)) / (2.0 * step)
    return out
