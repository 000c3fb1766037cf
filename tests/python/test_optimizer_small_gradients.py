"""evaluate's gradient on the smallest problems, against central differences.

One and two segments take paths that longer problems never do.  With one
segment there is no inner waypoint and no inner-knot system: the end
derivatives enter the coefficients directly, and the first and last waypoint
belong to the same segment.  With two there is a single inner knot, whose
block row is at once the first and the last row of the system, and a single
later segment for the absolute time to shift.  A gradient term lost on one of
those paths leaves every check on three or more segments passing, so each
order is checked here at N = 1, 2 and 3.

Each cost term is checked on its own as well as with the others: beside a
large energy term a lost integral term could hide inside the tolerance, and a
term whose gradient is zero would pass any comparison.  So every check also
asserts that each free quantity the term reaches gets a gradient well above
the tolerance, and that the quantities it cannot reach get exactly zero."""

import numpy as np
import pytest

from optimizer_support import (FREE_FLAGS, KINDS, central_differences, make_mask, make_problem, needs_evaluate,
                               optimizer_class, random_bc, rich_integral_cost, rich_time_cost, zero_integral_cost,
                               zero_time_cost)

pytestmark = needs_evaluate

# Each order in D = 1 and in one D > 1 that differs from the order's number of
# free boundary derivatives, from its number of boundary rows and from every N
# below, so that a loop bounded by the wrong one of these counts shows.
INSTANCES = [("Cubic", 1), ("Cubic", 4), ("Quintic", 1), ("Quintic", 4), ("Septic", 1), ("Septic", 5)]
SEGMENTS = (1, 2, 3)

# Non-uniform, but neighbours within a factor of about 2: the entries of the
# septic inner-knot system go with up to the fifth inverse power of the
# durations, so its conditioning worsens fast with their ratio.
DURATIONS = {1: [1.3], 2: [0.8, 1.5], 3: [1.2, 0.7, 1.4]}
START_TIME = 0.4
STEPS = 8
RHO = 0.6

# name: (rho_energy, time_cost, integral_cost).  The integrand reads p, v, a,
# j, s and the absolute time, and returns a non-zero gt, so every path of the
# quadrature's gradient carries something (on a cubic s is zero, and so is gs).
TERMS = {
    "energy": (RHO, zero_time_cost, zero_integral_cost),
    "time": (0.0, rich_time_cost, zero_integral_cost),
    "integral": (0.0, zero_time_cost, rich_integral_cost),
    "all": (RHO, rich_time_cost, rich_integral_cost),
}
MASKS = ("default", "everything")

# Largest disagreement allowed, relative to the largest entry of the gradient
# (or to 1, whichever is larger).  Measured over this whole table the worst
# disagreement is 7e-9 (septic energy, where the cost is largest and the
# round-off of the differences dominates): 1e-7 leaves a margin of 14.
TOL = 1e-7
# Every free quantity a term reaches must carry a gradient at least this many
# times the tolerance, so that losing it fails the comparison by a wide margin.
# Over the table the smallest is 7800 times (a septic end jerk).
SIGNIFICANT = 1000.0


def mask_for(kind, n, mask_name):
    if mask_name == "default":
        return None  # every duration and every inner waypoint
    flags = FREE_FLAGS[kind]
    return make_mask(time=[1] * n, waypoints=[1] * (n + 1), start=flags, end=flags)


def free_quantities(kind, dim, n, mask_name):
    """Name and slice of x of each free quantity, in decision-vector order:
    the durations, the waypoint rows, then the boundary derivatives (start
    before end, velocity before acceleration before jerk)."""
    entries = [(f"T{i}", 1) for i in range(n)]
    rows = range(n + 1) if mask_name == "everything" else range(1, n)
    entries += [(f"P{r}", dim) for r in rows]
    if mask_name == "everything":
        entries += [(f"{end}.{flag}", dim) for end in ("start", "end") for flag in FREE_FLAGS[kind]]
    out, k = [], 0
    for name, size in entries:
        out.append((name, slice(k, k + size)))
        k += size
    return out


def small_problem(kind, dim, n, mask_name, term):
    """The optimizer, a context and a point near the initial guess.  The point
    depends on the problem and the mask only, so the terms share it."""
    rng = np.random.default_rng([KINDS.index(kind), dim, n, MASKS.index(mask_name)])
    waypoints = np.cumsum(rng.uniform(-1.0, 1.5, size=(n + 1, dim)), axis=0)
    bc = random_bc(rng, dim)
    cls = optimizer_class(kind, dim)
    opt = cls()
    opt.set_config(TERMS[term][0], STEPS)
    ctx = opt.prepare_context(make_problem(cls, DURATIONS[n], waypoints, start_time=START_TIME, bc=bc,
                                           mask=mask_for(kind, n, mask_name)))
    assert ctx.is_valid
    x = opt.generate_initial_guess(ctx) + rng.uniform(-0.2, 0.2, ctx.total_dim)
    return opt, ctx, x


@pytest.mark.parametrize("mask_name", MASKS)
@pytest.mark.parametrize("term", sorted(TERMS))
@pytest.mark.parametrize("n", SEGMENTS)
@pytest.mark.parametrize("kind, dim", INSTANCES)
def test_gradient_matches_central_differences(kind, dim, n, term, mask_name):
    opt, ctx, x = small_problem(kind, dim, n, mask_name, term)
    _, time_cost, integral_cost = TERMS[term]
    quantities = free_quantities(kind, dim, n, mask_name)
    assert ctx.total_dim == quantities[-1][1].stop

    def f(y):
        return opt.evaluate(ctx, y, time_cost, integral_cost)[0]

    cost, grad = opt.evaluate(ctx, x, time_cost, integral_cost)
    assert cost == f(x)
    fd = central_differences(f, x)
    atol = TOL * max(1.0, np.abs(fd).max())
    for name, part in quantities:
        if term == "time" and not name.startswith("T"):
            # The time cost sees the durations only.
            assert np.all(grad[part] == 0.0), name
        else:
            assert np.abs(fd[part]).max() > SIGNIFICANT * atol, name
    np.testing.assert_allclose(grad, fd, rtol=TOL, atol=atol)


@pytest.mark.parametrize("mask_name", MASKS)
@pytest.mark.parametrize("n", SEGMENTS)
@pytest.mark.parametrize("kind, dim", INSTANCES)
def test_all_terms_together_add_up_the_terms_alone(kind, dim, n, mask_name):
    # Beside the septic energy the time cost's gradient is as small as a
    # millionth of the largest entry, within a few tolerances of the central
    # differences: a term lost only when the others are present could pass
    # them.  The sum of the terms alone shows it to round-off.
    results = {}
    for term, (_, time_cost, integral_cost) in TERMS.items():
        opt, ctx, x = small_problem(kind, dim, n, mask_name, term)
        results[term] = opt.evaluate(ctx, x, time_cost, integral_cost)
    parts = [results[term] for term in ("energy", "time", "integral")]
    cost, grad = results["all"]
    assert cost == pytest.approx(sum(c for c, _ in parts), rel=1e-13)
    expected = sum(g for _, g in parts)
    np.testing.assert_allclose(grad, expected, rtol=1e-12, atol=1e-12 * np.abs(expected).max())
