"""Accuracy when neighbouring segment durations differ.

The quintic and septic knot-state systems lose digits as the ratio r of
neighbouring durations grows.  These tests pin the range where they hold:
positions within 1e-8 (relative to the largest value) for the septic at
r = 10 and for the quintic at r = 1000, against scipy's interpolating
B-spline, and the gradient that evaluate returns within 1e-6 for the septic
at r = 10 and the quintic at r = 100, against a 60-digit reference of the
same cost (mp_reference).  benchmarks/bench_precision.py prints the whole
picture.
"""

import numpy as np
import pytest
from scipy.interpolate import make_interp_spline

import _morvel
import mp_reference as ref
from optimizer_support import needs_evaluate

N_SEGMENTS = 6


def random_data(rng, s, dim):
    wp = rng.uniform(-1.0, 1.0, (N_SEGMENTS + 1, dim))
    start = [rng.uniform(-1.0, 1.0, dim) for _ in range(s - 1)]
    end = [rng.uniform(-1.0, 1.0, dim) for _ in range(s - 1)]
    return wp, start, end


def sample_times(knots):
    fractions = np.linspace(0.0, 1.0, 9)[:-1]
    return np.concatenate([a + fractions * (b - a) for a, b in zip(knots, knots[1:])] + [knots[-1:]])


def scipy_spline(s, knots, wp, start, end):
    bc = ([(d, start[d - 1]) for d in range(1, s)], [(d, end[d - 1]) for d in range(1, s)])
    return make_interp_spline(knots, wp, k=2 * s - 1, bc_type=bc)


def position_case(kind, family, r, seed):
    s = ref.ORDERS[kind]
    dim = 1 + seed % 3
    rng = np.random.default_rng([s, r, seed])
    T = ref.ratio_durations(family, r, N_SEGMENTS, rng)
    wp, start, end = random_data(rng, s, dim)
    knots = np.concatenate([[0.0], np.cumsum(T)])
    bc = ref.make_bc(getattr(_morvel, f"BoundaryConditions{dim}D"), s, start, end)
    ours = getattr(_morvel, f"{kind}Spline{dim}D")(knots, wp, bc)
    return s, knots, wp, start, end, ours


@pytest.mark.parametrize("kind, r", [("Septic", 10), ("Quintic", 1000)])
@pytest.mark.parametrize("family", ["short", "mix"])
@pytest.mark.parametrize("seed", range(4))
def test_positions_hold_to_1e8_within_the_envelope(kind, r, family, seed):
    s, knots, wp, start, end, ours = position_case(kind, family, r, seed)
    x = sample_times(knots)
    want = scipy_spline(s, knots, wp, start, end)(x)
    err = ref.relative_error(ours.evaluate_batch(x, _morvel.Pos), want)
    assert err <= 1e-8, f"{kind} r={r} {family}: position error {err:.2e}"


@pytest.mark.parametrize("kind, r", [("Septic", 10), ("Quintic", 1000)])
def test_scipy_oracle_matches_the_high_precision_reference(kind, r):
    # The position tests lean on scipy: it must itself be far inside 1e-8
    # where they use it, and the two independent references must agree.
    s, knots, wp, start, end, _ = position_case(kind, "short", r, 1)
    x = sample_times(knots)
    exact = ref.reference_samples(ref.MpSpline(s, knots, wp, start, end), x, [0])[0]
    assert ref.relative_error(scipy_spline(s, knots, wp, start, end)(x), exact) <= 1e-11


@needs_evaluate
@pytest.mark.parametrize("kind, r", [("Septic", 10), ("Quintic", 100)])
def test_evaluate_gradient_holds_to_1e6_within_the_envelope(kind, r):
    s = ref.ORDERS[kind]
    dim = 2
    rng = np.random.default_rng([s, r])
    wp, start, end = random_data(rng, s, dim)
    T = ref.ratio_durations("short", r, N_SEGMENTS, rng)
    problem = ref.CostProblem(s, T, wp, start, end, rho=1.0, steps=8, start_time=0.5)
    opt, ctx = problem.module_context(_morvel, kind)
    x = opt.generate_initial_guess(ctx)
    np.testing.assert_array_equal(x, problem.initial_guess())
    cost, grad = opt.evaluate(ctx, x, ref.time_cost, ref.integral_cost)

    assert cost == pytest.approx(float(problem.cost(x)), rel=1e-8)
    err = ref.relative_error(grad, problem.gradient(x))
    assert err <= 1e-6, f"{kind} r={r}: gradient error {err:.2e}"
