"""Input guards of the bindings from every side: one past and one short of
the accepted length, the exact boundary value beside the first one refused,
both ends of a checked range, and the inputs that choose between a fast path
and the general one."""

import numpy as np
import pytest

import _morvel
from conftest import bc_class, spline_class
from optimizer_support import (ACC_MSG, JERK_MSG, KINDS, make_mask, make_problem, needs_evaluate, optimizer_class,
                               report, time_variable, zero_integral_cost, zero_time_cost)

ROWS_MSG = "len(time_points) must equal number of waypoint rows"
INCREASING_MSG = "time_points must be finite and strictly increasing"
DIM_MSG = "[SplineOptimizer Error] Input dimension mismatch in evaluate()."
NAN_MSG = "[SplineOptimizer Error] Decision vector contains NaN or Inf."
DECODED_HEADER = "[SplineOptimizer Error] Invalid decoded working state:\n"
TIME_ARITY_MSG = "time_cost must return a 2-tuple (cost, grad)"
TIME_SHAPE_MSG = "time_cost gradient has wrong shape"
INTEGRAL_ARITY_MSG = "integral_cost must return a 7-tuple (cost, gp, gv, ga, gj, gs, gt)"
INTEGRAL_DIM_MSG = "integral_cost gradient has wrong dimension"


# ---- spline constructors ----------------------------------------------------------


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("time_points, shape, message", [
    # Fewer rows than times would have the spline read past the array.
    ([0.0, 1.0, 2.0, 3.0], (3, 3), ROWS_MSG),
    ([0.0, 1.0], (1, 3), ROWS_MSG),
    ([0.0, 1.0, 2.0], (3, 4), "waypoints second dimension must be 3, got 4"),
    ([1.0, 1.0, 2.0, 3.0], (4, 3), INCREASING_MSG),
    ([2.0, 1.0, 3.0, 4.0], (4, 3), INCREASING_MSG),
], ids=["one row short", "one row for two times", "one column too many", "first pair equal",
        "first pair decreasing"])
def test_spline_constructor_refusals(kind, time_points, shape, message):
    with pytest.raises(ValueError) as info:
        spline_class(kind, 3)(time_points, np.ones(shape))
    assert str(info.value) == message


@pytest.mark.parametrize("dim, shape", [(1, (1, 1)), (3, (3, 1)), (3, (1, 3)), (3, (3, 3))])
def test_boundary_vectors_of_rank_two_are_refused(dim, shape):
    # A (D, k) array has D entries along its first axis, which alone must not
    # pass for a vector.
    cls = bc_class(dim)
    message = f"Expected 1-D array of length {dim}, got length -1"
    with pytest.raises(ValueError) as info:
        cls(np.zeros(dim), np.ones(shape))
    assert str(info.value) == message
    bc = cls(np.full(dim, 2.0), np.full(dim, 3.0))
    with pytest.raises(ValueError) as info:
        bc.end_velocity = np.ones(shape)
    assert str(info.value) == message
    np.testing.assert_array_equal(bc.end_velocity, np.full(dim, 3.0))


@pytest.mark.parametrize("times", [np.array(0.5), np.array(0.5, dtype=np.float32)], ids=["float64", "float32"])
def test_zero_dimensional_time_arrays_are_refused_on_either_path(times):
    spline = _morvel.CubicSpline2D([0.0, 1.0], np.zeros((2, 2)))
    with pytest.raises(TypeError):
        spline.evaluate_batch(times)
    with pytest.raises(TypeError):
        _morvel.CubicSpline2D(times, np.zeros((1, 2)))


# ---- problem waypoints ------------------------------------------------------------


def test_waypoints_read_back_after_every_change_of_row_count():
    # Same count (overwritten in place), more, fewer, same again, fewer, more.
    p = _morvel.SepticOptimizer2D.Problem()
    values = [np.arange(4.0).reshape(2, 2), -np.arange(4.0).reshape(2, 2), np.arange(10.0).reshape(5, 2) + 0.5,
              [[7.0, 8.0]], [[9.0, -9.0]], np.zeros((0, 2)), np.arange(6.0).reshape(3, 2)]
    for value in values:
        p.waypoints = value
        np.testing.assert_array_equal(p.waypoints, np.reshape(value, (-1, 2)))


@pytest.mark.parametrize("dim", [1, 2, 4])
def test_waypoints_with_one_column_short_are_refused(dim):
    # Copying N * D values out of an (N, D - 1) array would read past it.
    message = f"waypoints must be shape (N, {dim})"
    cls = optimizer_class("Cubic", dim)
    p = cls.Problem()
    p.waypoints = np.ones((3, dim))
    with pytest.raises(ValueError) as info:
        p.waypoints = np.zeros((3, dim - 1))
    assert str(info.value) == message
    np.testing.assert_array_equal(p.waypoints, np.ones((3, dim)))
    with pytest.raises(ValueError) as info:
        cls().prepare_context([1.0, 1.0], np.zeros((3, dim - 1)))
    assert str(info.value) == message


# ---- preparation ----------------------------------------------------------------------


@pytest.mark.parametrize("kind, start, end, lines", [
    ("Cubic", "a", "", [ACC_MSG]),
    ("Cubic", "", "j", [JERK_MSG]),
    ("Cubic", "va", "v", [ACC_MSG]),
    ("Quintic", "j", "", [JERK_MSG]),
], ids=["cubic start a", "cubic end j", "cubic start a among v", "quintic start j"])
def test_boundary_flags_the_order_lacks_at_either_end(kind, start, end, lines):
    with pytest.raises(RuntimeError) as info:
        optimizer_class(kind, 2)().prepare_context([1.0], np.zeros((2, 2)), mask=make_mask(start=start, end=end))
    assert str(info.value) == report(*lines)


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("time, waypoints, line", [
    ([1, 1, 1, 1], None, "OptimizationMask.time size mismatch: 4 != num_segments = 3"),
    (None, [0, 1, 1, 0, 1], "OptimizationMask.waypoints size mismatch: 5 != num_segments + 1 = 4"),
], ids=["time one too long", "waypoints two too long"])
def test_mask_lists_longer_than_the_problem_are_refused(kind, time, waypoints, line):
    opt = optimizer_class(kind, 1)()
    wps = [[0.0], [1.0], [2.0], [3.0]]
    with pytest.raises(RuntimeError) as info:
        opt.prepare_context([1.0, 1.0, 1.0], wps, mask=make_mask(time=time, waypoints=waypoints))
    assert str(info.value) == report(line)


BELOW_MIN = float(np.nextafter(0.001, 0.0))


@pytest.mark.parametrize("times, waypoints, start_time, line", [
    ([1.0, 1.0], np.ones((4, 2)), 0.0, "Size mismatch: problem.waypoints.rows() = 4 != num_segments + 1 = 3"),
    ([BELOW_MIN, 1.0], np.ones((3, 2)), 0.0, "Time segment [0] is too small: 0.001000 < 0.001000"),
    ([1.0, 0.0005], np.ones((3, 2)), 0.0, "Time segment [1] is too small: 0.000500 < 0.001000"),
    ([np.inf, 1.0], np.ones((3, 2)), 0.0, "Time segment [0] is not finite: inf"),
    ([1.0, -np.inf], np.ones((3, 2)), 0.0, "Time segment [1] is not finite: -inf"),
    ([1.0, 1.0], [[np.nan, 0.0], [1, 1], [2, 2]], 0.0, "Waypoint row [0] contains NaN or Inf"),
    ([1.0, 1.0], [[0, 0], [1, 1], [2, -np.inf]], 0.0, "Waypoint row [2] contains NaN or Inf"),
    ([1.0, 1.0], np.ones((3, 2)), np.inf, "Start time is not finite (NaN or Inf)"),
], ids=["rows one too many", "just below the minimum", "last too small", "+inf", "-inf last",
        "first row first column", "last row last column", "infinite start"])
def test_problem_refusals_at_the_far_sides(times, waypoints, start_time, line):
    cls = _morvel.QuinticOptimizer2D
    with pytest.raises(RuntimeError) as info:
        cls().prepare_context(make_problem(cls, times, waypoints, start_time=start_time))
    assert str(info.value) == report(line)


def test_durations_of_exactly_the_minimum_are_accepted():
    opt = _morvel.CubicOptimizer1D()
    ctx = opt.prepare_context([0.001, 2.0, 0.001], [[0.0], [1.0], [-1.0], [0.0]])
    assert ctx.is_valid and ctx.total_dim == 5
    np.testing.assert_allclose(opt.generate_initial_guess(ctx)[:3], [time_variable(t) for t in (0.001, 2.0, 0.001)],
                               rtol=1e-15)


# ---- evaluate: the decision vector ------------------------------------------------------


def prepared(kind, dim, times, waypoints, rho=0.0, steps=3, mask=None):
    cls = optimizer_class(kind, dim)
    opt = cls()
    opt.set_config(rho, steps)
    return opt, opt.prepare_context(make_problem(cls, times, waypoints, mask=mask))


@needs_evaluate
@pytest.mark.parametrize("index", [0, -1], ids=["first", "last"])
@pytest.mark.parametrize("value", [np.nan, np.inf, -np.inf])
def test_non_finite_entries_at_either_end_of_x(index, value):
    opt, ctx = prepared("Quintic", 2, [0.8, 1.4, 1.0], [[0, 0], [1, 2], [2, 1], [4, 0]], rho=0.2)
    x = opt.generate_initial_guess(ctx) + 0.1
    before = opt.evaluate(ctx, x, zero_time_cost, zero_integral_cost)
    bad = x.copy()
    bad[index] = value
    calls = []
    with pytest.raises(RuntimeError) as info:
        opt.evaluate(ctx, bad, lambda t: calls.append(t), lambda *a: calls.append(a))
    assert str(info.value) == NAN_MSG
    assert calls == []
    after = opt.evaluate(ctx, x, zero_time_cost, zero_integral_cost)
    assert after[0] == before[0]
    np.testing.assert_array_equal(after[1], before[1])


@needs_evaluate
@pytest.mark.parametrize("tau, duration", [
    (-50.0, 1.0 / 1301.0),   # below what a problem may state, still a positive duration
    (-1e154, 2e-308),        # near the bottom of the map: from about -1.9e154 the denominator overflows
    (-1e155, None),          # the denominator is infinite and the duration rounds to zero
])
def test_decoded_durations_are_refused_only_once_they_reach_zero(tau, duration):
    opt, ctx = prepared("Cubic", 1, [1.0], [[0.0], [1.0]], rho=0.5)
    opt.evaluate(ctx, [0.0], zero_time_cost, zero_integral_cost)
    if duration is None:
        with pytest.raises(RuntimeError) as info:
            opt.evaluate(ctx, [tau], zero_time_cost, zero_integral_cost)
        assert str(info.value) == (DECODED_HEADER + "  [1] WorkingState time segment [0] must stay positive "
                                   "during evaluation, got 0.000000\n")
        assert opt.get_working_spline(ctx).duration == 1.0
    else:
        opt.evaluate(ctx, [tau], zero_time_cost, zero_integral_cost)
        assert opt.get_working_spline(ctx).duration == pytest.approx(duration, rel=1e-12)


# ---- evaluate: results of the callables -------------------------------------------------

DIM, N_SEG = 2, 2
BAD_NODE = (1, 2)  # a node in the middle of the second segment


def good_time_cost(times):
    return float(np.sum(times * times)), 2.0 * times


def good_integral_cost(t, t_global, seg, step, p, v, a, j, s):
    return (float(p @ p + 0.5 * v @ v + t_global), 2.0 * p, v.copy(), 0.1 * a, np.zeros(DIM), np.full(DIM, 0.25),
            1.0)


def node_with(k, bad):
    def integral_cost(*args):
        result = list(good_integral_cost(*args))
        if tuple(args[2:4]) == BAD_NODE:
            if k is None:
                return bad(result)
            result[k] = bad
        return tuple(result)
    return integral_cost


def time_with(bad):
    def time_cost(times):
        return bad(good_time_cost(times))
    return time_cost


WRONG_TIME = {
    "one item": (lambda r: r[:1], TIME_ARITY_MSG),
    "three items": (lambda r: r + (0.0,), TIME_ARITY_MSG),
    "gradient n-1": (lambda r: (r[0], r[1][:-1]), TIME_SHAPE_MSG),
    "gradient n+1": (lambda r: (r[0], np.append(r[1], 0.0)), TIME_SHAPE_MSG),
    "gradient (n, 1)": (lambda r: (r[0], r[1].reshape(N_SEG, 1)), TIME_SHAPE_MSG),
    "gradient (1, n)": (lambda r: (r[0], r[1].reshape(1, N_SEG)), TIME_SHAPE_MSG),
}
WRONG_NODE = {
    "six items": (None, lambda r: tuple(r[:6]), INTEGRAL_ARITY_MSG),
    "eight items": (None, lambda r: tuple(r) + (0.0,), INTEGRAL_ARITY_MSG),
}
for _k, _name in enumerate(("gp", "gv", "ga", "gj", "gs"), 1):
    for _shape in ((DIM - 1,), (DIM + 1,), (DIM, 1), (1, DIM)):
        WRONG_NODE[f"{_name} {_shape}"] = (_k, np.ones(_shape), INTEGRAL_DIM_MSG)
WRONG = {**{f"time_cost {n}": (time_with(b), good_integral_cost, m) for n, (b, m) in WRONG_TIME.items()},
         **{f"integral_cost {n}": (good_time_cost, node_with(k, b), m) for n, (k, b, m) in WRONG_NODE.items()}}


@needs_evaluate
@pytest.mark.parametrize("case", sorted(WRONG))
def test_wrong_sized_results_are_refused_and_leave_the_context_usable(case):
    time_cost, integral_cost, message = WRONG[case]
    opt, ctx = prepared("Septic", DIM, [1.0, 2.0], [[0, 0], [1, 2], [3, 1]], rho=0.3, steps=3)
    x = opt.generate_initial_guess(ctx) + 0.05
    before = opt.evaluate(ctx, x, good_time_cost, good_integral_cost)
    with pytest.raises(RuntimeError) as info:
        opt.evaluate(ctx, x + 0.1, time_cost, integral_cost)
    assert str(info.value) == message
    after = opt.evaluate(ctx, x, good_time_cost, good_integral_cost)
    assert after[0] == before[0]
    np.testing.assert_array_equal(after[1], before[1])


class Tagged(np.ndarray):
    pass


# Gradients a callable may return in place of a native float64 array.  float16
# and longdouble have type numbers on both sides of float64's.
GRADIENT_FORMS = {
    "float16": lambda g: g.astype(np.float16),
    "longdouble": lambda g: g.astype(np.longdouble),
    "subclass": lambda g: g.view(Tagged),
}


@needs_evaluate
@pytest.mark.parametrize("form", sorted(GRADIENT_FORMS))
@pytest.mark.parametrize("which", ["time_cost", "integral_cost"])
def test_gradient_forms_read_as_the_plain_array(which, form):
    convert = GRADIENT_FORMS[form]
    plain_time = (2.0, np.array([1.0, -2.0]))
    plain_node = (1.5, np.array([1.0, -2.0]), np.array([0.5, 0.25]), np.array([-1.0, 2.0]), np.array([3.0, 0.0]),
                  np.array([0.0, 1.0]), 0.75)
    if which == "time_cost":
        other_time = (plain_time[0], convert(plain_time[1]))
        other_node = plain_node
    else:
        other_time = plain_time
        other_node = (plain_node[0],) + tuple(convert(g) for g in plain_node[1:6]) + (plain_node[6],)
    opt, ctx = prepared("Quintic", DIM, [1.0, 2.0], [[0, 0], [1, 2], [3, 1]], steps=3)
    x = opt.generate_initial_guess(ctx)
    expected = opt.evaluate(ctx, x, lambda t: plain_time, lambda *a: plain_node)
    got = opt.evaluate(ctx, x, lambda t: other_time, lambda *a: other_node)
    assert got[0] == expected[0]
    np.testing.assert_array_equal(got[1], expected[1])
