"""Accuracy when neighbouring segment durations differ.

The quintic and septic knot-state systems lose digits as the ratio r of
neighbouring durations grows.  These tests pin the range where they hold:
positions within 1e-8 (relative to the largest value) for the septic at
r = 10 and for the quintic at r = 1000, against scipy's interpolating
B-spline, and the gradient that evaluate returns within 1e-6 for the septic
at r = 10 and the quintic at r = 100, against a 60-digit reference of the
same cost (mp_reference).

Durations far from 1 overflow the splines' powers.  Positions hold to 1e-8
over a range of one duration T that depends on where the segment sits: a
short inner one is bounded by its ratio to both neighbours, a first or last
one only by overflow.  Past such a range evaluate returns a NaN or infinite
cost or gradient instead of raising, and the two fail at different
durations: which goes first depends on rho_energy.
benchmarks/bench_precision.py prints the whole picture.
"""

import math

import numpy as np
import pytest
from scipy.interpolate import make_interp_spline

import _morvel
import mp_reference as ref
from optimizer_support import needs_evaluate, zero_time_cost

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


# ---- range of durations: placement of the odd segment --------------------------------

# Edges of the range where positions stay within 1e-8 of the reference, for
# one duration T: every segment of it, or one such segment among unit
# segments.  (shortest, longest); None where the time points give out before
# the spline does.
POSITION_RANGE = {
    ("Cubic", "all"): (3e-103, 2e105),
    ("Cubic", "first"): (2e-103, 3e157),
    ("Cubic", "middle"): (1e-154, None),
    ("Cubic", "last"): (2e-103, 2e157),
    ("Quintic", "all"): (6e-62, 1e63),
    ("Quintic", "first"): (6e-62, 3e104),
    ("Quintic", "middle"): (3e-4, None),
    ("Quintic", "last"): (6e-62, 6e62),
    ("Septic", "all"): (1e-33, 1e35),
    ("Septic", "first"): (6e-34, 3e78),
    ("Septic", "middle"): (0.03, None),
    ("Septic", "last"): (6e-34, 2e78),
}
# How far inside / outside an edge the two probes sit.  The short edges are
# overflow cliffs; the long ones and the short inner one rise gradually, so
# the outer probe keeps a decade off.
INSIDE, OUTSIDE = 3.0, 10.0
RANGE_WAYPOINTS = [np.array(w, dtype=float).reshape(-1, 1) for w in
                   ([0.0, 1.0, -0.5, 0.7, 0.2], [0.3, -0.8, 0.9, 0.1, -0.6], [1.0, 0.2, 0.5, -1.0, 0.4])]


def worst_position_error(kind, placement, T):
    s = ref.ORDERS[kind]
    knots = ref.placement_knots(placement, T)
    zeros = [[0.0]] * (s - 1)
    times = np.array([a + f * (b - a) for a, b in zip(knots, knots[1:]) for f in (0.25, 0.5, 0.75)])
    system = ref.SplineSystem(s, [ref.to_mp(b) - ref.to_mp(a) for a, b in zip(knots, knots[1:])])
    worst = 0.0
    for wp in RANGE_WAYPOINTS:
        got = getattr(_morvel, f"{kind}Spline1D")(knots, wp).evaluate_batch(times, _morvel.Pos)
        want = ref.reference_samples(ref.MpSpline(s, knots, wp, zeros, zeros, system=system), times, [0])[0]
        worst = max(worst, ref.relative_error(got, want))
    return worst


@pytest.mark.parametrize("kind, placement, end", [(kind, placement, end)
                                                   for (kind, placement), edges in POSITION_RANGE.items()
                                                   for end, edge in zip(("short", "long"), edges) if edge])
def test_positions_hold_inside_the_range_and_not_outside(kind, placement, end):
    shortest, longest = POSITION_RANGE[(kind, placement)]
    if end == "short":
        inside, outside = shortest * INSIDE, shortest / OUTSIDE
    else:
        inside, outside = longest / INSIDE, longest * OUTSIDE
    err_in = worst_position_error(kind, placement, inside)
    err_out = worst_position_error(kind, placement, outside)
    assert err_in <= 1e-8, f"{kind} {placement} T={inside:.1e}: {err_in:.1e}"
    assert not err_out <= 1e-8, f"{kind} {placement} T={outside:.1e}: {err_out:.1e}"


@pytest.mark.parametrize("kind", list(ref.ORDERS))
def test_a_long_inner_segment_holds_until_the_time_points_give_out(kind):
    assert worst_position_error(kind, "middle", 1e15) <= 1e-8
    # Past 2^53 the unit segment after it has no room: T + 1 == T.
    with pytest.raises(ValueError, match="strictly increasing"):
        getattr(_morvel, f"{kind}Spline1D")(ref.placement_knots("middle", 2.0 ** 54), RANGE_WAYPOINTS[0])


# Time points that start at 0 cannot carry the range above: a short segment
# after others vanishes into 2 + T == 2, a long one before others swallows
# the unit steps after it.  (layout, time points of T, a T just past the
# edge that is refused, one just inside that builds)
FROM_ZERO = [
    ("short after others", lambda T: [0.0, 1.0, 2.0, 2.0 + T, 3.0 + T], 2.2e-16, 2.3e-16),
    ("long before others", lambda T: [0.0, T, T + 1.0, T + 2.0, T + 3.0], 2.0 ** 53, 9e15),
]


@pytest.mark.parametrize("kind", list(ref.ORDERS))
@pytest.mark.parametrize("layout, knots, refused, built", FROM_ZERO, ids=[row[0] for row in FROM_ZERO])
def test_time_points_from_zero_cannot_hold_the_extreme_durations(kind, layout, knots, refused, built):
    cls = getattr(_morvel, f"{kind}Spline1D")
    assert cls(knots(built), RANGE_WAYPOINTS[0]).num_segments == 4
    with pytest.raises(ValueError, match="strictly increasing"):
        cls(knots(refused), RANGE_WAYPOINTS[0])


# ---- evaluate at extreme durations -------------------------------------------------------

EXTREME_STEPS = 8
SEGMENT = {"first": 0, "middle": 1, "last": 2}


@pytest.fixture(scope="module")
def unit_contexts():
    """One optimizer and context per (order, rho_energy): three unit segments, D = 1."""
    made = {}

    def get(kind, rho):
        if (kind, rho) not in made:
            made[(kind, rho)] = ref.unit_segments_context(_morvel, kind, rho, EXTREME_STEPS)
        return made[(kind, rho)]
    return get


def outcome(unit_contexts, kind, rho, placement, T=None, tau=None):
    """Which of cost and gradient evaluate returns non-finite ("ok", "cost",
    "gradient", "both") with one duration set to T (or its variable to tau),
    and whether every state integral_cost saw was finite."""
    opt, ctx = unit_contexts(kind, rho)
    x = opt.generate_initial_guess(ctx)
    x[SEGMENT[placement]] = ref.from_time(T) if tau is None else tau
    watch = ref.StateWatch()
    cost, grad = opt.evaluate(ctx, x, zero_time_cost, watch)
    labels = {(True, True): "ok", (False, True): "cost", (True, False): "gradient", (False, False): "both"}
    return labels[(math.isfinite(cost), bool(np.isfinite(grad).all()))], watch.finite


PLACES = tuple(SEGMENT)
# A short duration: (order, rho_energy, placements, finite down to, every result
# non-finite below, which goes first).  rho_energy > 0 overflows the energy,
# and so the cost, before the spline itself; with it off the gradient goes
# first.  Between the two durations of an inner quintic or septic row, results
# fail at scattered durations.
SHORT_ONSETS = [
    ("Cubic", 1.0, ("first", "last"), 5e-52, 5e-52, "cost"),
    ("Cubic", 1.0, ("middle",), 2.2e-77, 2.2e-77, "cost"),
    ("Cubic", 0.0, ("first", "last"), 1.2e-77, 1.2e-77, "gradient"),
    ("Cubic", 0.0, ("middle",), 4e-103, 4e-103, "gradient"),
    ("Quintic", 1.0, ("first", "last"), 2e-31, 2e-31, "cost"),
    ("Quintic", 1.0, ("middle",), 2.5e-15, 9e-32, "cost"),
    ("Quintic", 0.0, ("first", "last"), 7.5e-52, 7.5e-52, "gradient"),
    ("Quintic", 0.0, ("middle",), 2.5e-15, 8e-52, "gradient"),
    ("Septic", 1.0, ("first", "last"), 1.4e-22, 1.4e-22, "cost"),
    ("Septic", 1.0, ("middle",), 5e-22, 1.4e-22, "cost"),
    ("Septic", 0.0, PLACES, 4e-34, 4e-34, "gradient"),
]
SHORT_CASES = [(k, r, p, f, a, w) for k, r, places, f, a, w in SHORT_ONSETS for p in places]
MIXED_CASES = [case[:5] for case in SHORT_CASES if case[3] > case[4]]
# With rho_energy > 0 the gradient of a short duration stays finite further
# down than the cost: (order, placements, gradient non-finite below).
GRADIENT_ONSETS = [
    ("Cubic", ("first", "last"), 6e-69),
    ("Cubic", ("middle",), 2.6e-88),
    ("Quintic", ("first", "last"), 8.5e-48),
    ("Quintic", ("middle",), 4.4e-48),
    ("Septic", PLACES, 4e-34),
]
# A long duration fails alike for every placement and both settings.
LONG_ONSETS = {"Cubic": 5.5e102, "Quintic": 4.5e61, "Septic": 1e44}
# Onsets are sharp to a few percent; the probes sit half that again away.
MARGIN = 1.5


def failures(unit_contexts, kind, rho, placement, lo, hi, n, seed):
    """The durations among n drawn log-uniformly from [lo, hi] whose results are not finite."""
    durations = 10.0 ** np.random.default_rng(seed).uniform(math.log10(lo), math.log10(hi), n)
    return [T for T in durations if outcome(unit_contexts, kind, rho, placement, T)[0] != "ok"]


@needs_evaluate
@pytest.mark.parametrize("kind, rho, placement, finite_to, all_below, first_to_fail", SHORT_CASES)
def test_short_duration_onsets(unit_contexts, kind, rho, placement, finite_to, all_below, first_to_fail):
    assert outcome(unit_contexts, kind, rho, placement, finite_to * MARGIN)[0] == "ok"
    assert outcome(unit_contexts, kind, rho, placement, all_below / MARGIN)[0] == first_to_fail
    # Failures can hang on the last bits of a duration, so draw many.
    assert failures(unit_contexts, kind, rho, placement, finite_to * MARGIN, finite_to * 20.0, 2000, 1) == []
    assert len(failures(unit_contexts, kind, rho, placement, all_below / 1e3, all_below / MARGIN, 100, 2)) == 100
    assert len(failures(unit_contexts, kind, rho, placement, all_below * MARGIN, all_below * 1e3, 100, 3)) < 50


@needs_evaluate
@pytest.mark.parametrize("kind, rho, placement, finite_to, all_below", MIXED_CASES)
def test_scattered_failures_reach_up_to_the_stated_duration(unit_contexts, kind, rho, placement, finite_to,
                                                             all_below):
    top_decade = max(finite_to / 10.0, all_below * MARGIN)
    assert failures(unit_contexts, kind, rho, placement, top_decade, finite_to, 1500, 4) != []


@needs_evaluate
@pytest.mark.parametrize("rho", [1.0, 0.0])
def test_an_inner_quintic_fails_at_a_few_percent_of_short_durations(unit_contexts, rho):
    (finite_to, all_below), = [case[3:5] for case in MIXED_CASES if case[:2] == ("Quintic", rho)]
    n = 1500
    share = len(failures(unit_contexts, "Quintic", rho, "middle", all_below * MARGIN, finite_to, n, 5)) / n
    assert 0.01 <= share <= 0.1


@needs_evaluate
@pytest.mark.parametrize("kind, placement, below",
                         [(k, p, b) for k, places, b in GRADIENT_ONSETS for p in places])
def test_with_the_energy_on_the_cost_fails_before_the_gradient(unit_contexts, kind, placement, below):
    assert outcome(unit_contexts, kind, 1.0, placement, below * MARGIN)[0] == "cost"
    assert outcome(unit_contexts, kind, 1.0, placement, below / MARGIN)[0] == "both"


@needs_evaluate
@pytest.mark.parametrize("kind", list(LONG_ONSETS))
@pytest.mark.parametrize("placement", PLACES)
@pytest.mark.parametrize("rho, fails", [(1.0, "both"), (0.0, "gradient")])
def test_long_duration_onsets(unit_contexts, kind, placement, rho, fails):
    above = LONG_ONSETS[kind]
    assert outcome(unit_contexts, kind, rho, placement, above / MARGIN) == ("ok", True)
    # A cost that reads the states would fail here too: they are not finite.
    assert outcome(unit_contexts, kind, rho, placement, above * MARGIN) == (fails, False)


@needs_evaluate
@pytest.mark.parametrize("kind, rho, placement, T, want", [
    # NaN cost (the energy), finite gradient.
    ("Septic", 1.0, "middle", 1e-30, ("cost", True)),
    # Finite cost, a NaN gradient entry, finite states (a cost built from
    # them may still overflow, see below).
    ("Cubic", 0.0, "first", 1e-78, ("gradient", True)),
    ("Quintic", 0.0, "last", 1e-55, ("gradient", True)),
    # Further out the states fail too.
    ("Cubic", 0.0, "first", 1e-104, ("gradient", False)),
    ("Septic", 0.0, "middle", 1e-35, ("gradient", False)),
])
def test_cost_and_gradient_fail_separately(unit_contexts, kind, rho, placement, T, want):
    assert outcome(unit_contexts, kind, rho, placement, T) == want


@needs_evaluate
def test_finite_states_do_not_make_every_cost_finite(unit_contexts):
    # The first cubic segment of 1e-78 hands out finite states, but its
    # acceleration is near 3e156, and its square overflows.
    opt, ctx = unit_contexts("Cubic", 0.0)
    x = opt.generate_initial_guess(ctx)
    x[SEGMENT["first"]] = ref.from_time(1e-78)
    largest = []

    def acceleration_squared(t, t_global, seg, step, p, v, a, j, s):
        assert np.isfinite((p, v, a, j, s)).all()
        largest.append(float(np.abs(a).max()))
        z = np.zeros(1)
        with np.errstate(over="ignore"):
            return float(a @ a), z, z, 2.0 * a, z, z, 0.0

    cost, _ = opt.evaluate(ctx, x, zero_time_cost, acceleration_squared)
    assert 1e156 < max(largest) < 1e157 and cost == math.inf


# A short duration's onset grows with the steps between waypoints: with the
# energy on as this root of them, with it off by these factors for steps a
# thousand times larger.  A long one's stays put.
ONSET_ROOT = {"Cubic": 3, "Quintic": 5, "Septic": 7}
ONSET_GROWTH_WITHOUT_ENERGY = {"Cubic": 5.0, "Quintic": 3.0, "Septic": 1.0}
SCALED_CASES = ([(kind, 1.0, scale, scale ** (1.0 / root))
                 for kind, root in ONSET_ROOT.items() for scale in (1e-3, 1e3)]
                + [(kind, 0.0, 1e3, growth) for kind, growth in ONSET_GROWTH_WITHOUT_ENERGY.items()])


@needs_evaluate
@pytest.mark.parametrize("kind, rho, scale, growth", SCALED_CASES)
def test_short_onsets_move_with_the_size_of_the_waypoints(kind, rho, scale, growth):
    opt, ctx = ref.unit_segments_context(_morvel, kind, rho, EXTREME_STEPS, scale)
    x0 = opt.generate_initial_guess(ctx)

    def finite(T):
        x = x0.copy()
        x[0] = ref.from_time(T)
        cost, grad = opt.evaluate(ctx, x, zero_time_cost, ref.StateWatch())
        return math.isfinite(cost) and bool(np.isfinite(grad).all())

    (short,) = [case[3] for case in SHORT_CASES if case[:3] == (kind, rho, "first")]
    assert finite(short * growth * MARGIN) and not finite(short * growth / MARGIN)
    long = LONG_ONSETS[kind]
    assert finite(long / MARGIN) and not finite(long * MARGIN)


REFUSED_FROM = 1.9e154


@needs_evaluate
@pytest.mark.parametrize("sign", [-1.0, 1.0])
def test_only_a_duration_of_zero_or_infinity_is_refused(unit_contexts, sign):
    # The duration is still positive and finite (a subnormal, or near the
    # largest double): evaluate returns, whatever its results.
    assert 0.0 < ref.to_time(sign * REFUSED_FROM / 1.03) < math.inf
    outcome(unit_contexts, "Cubic", 1.0, "middle", tau=sign * REFUSED_FROM / 1.03)
    with pytest.raises(RuntimeError, match="time segment"):
        outcome(unit_contexts, "Cubic", 1.0, "middle", tau=sign * REFUSED_FROM * 1.03)
