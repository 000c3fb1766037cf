"""evaluate: the trapezoid quadrature, the energy term, the chain through the
duration map, the contract of the cost callables, the input checks, and that
no call leaks, crashes or corrupts a context whatever the callables do."""

import collections
import gc
import math
import os
import sys
import threading

import numpy as np
import pytest

import _morvel
from optimizer_support import (FREE_FLAGS, KINDS, central_differences, make_mask, make_problem, needs_evaluate,
                               optimizer_class, random_bc, rich_integral_cost, rich_time_cost, zero_integral_cost,
                               zero_time_cost)

pytestmark = needs_evaluate

DIM_MSG = "[SplineOptimizer Error] Input dimension mismatch in evaluate()."
NAN_MSG = "[SplineOptimizer Error] Decision vector contains NaN or Inf."
DECODED_HEADER = "[SplineOptimizer Error] Invalid decoded working state:\n"
BUSY_MSG = "[SplineOptimizer Error] evaluate() called on a context that is already being evaluated."
TIME_ARITY_MSG = "time_cost must return a 2-tuple (cost, grad)"
TIME_SHAPE_MSG = "time_cost gradient has wrong shape"
INTEGRAL_ARITY_MSG = "integral_cost must return a 7-tuple (cost, gp, gv, ga, gj, gs, gt)"
INTEGRAL_DIM_MSG = "integral_cost gradient has wrong dimension"
DERIVS = (_morvel.Pos, _morvel.Vel, _morvel.Acc, _morvel.Jerk, _morvel.Snap)


def setup(kind, dim, times, waypoints, rho=0.0, steps=64, mask=None, bc=None, start_time=0.0):
    cls = optimizer_class(kind, dim)
    opt = cls()
    opt.set_config(rho, steps)
    ctx = opt.prepare_context(make_problem(cls, times, waypoints, start_time=start_time, bc=bc, mask=mask))
    return opt, ctx


def global_time_cost(f, df):
    """integral_cost depending on the absolute time only."""
    def integral_cost(t, t_global, seg, step, p, v, a, j, s):
        z = np.zeros(len(p))
        return f(t_global), z, z, z, z, z, df(t_global)
    return integral_cost


def unit_segment():
    """Cubic, D = 1, one segment 0 -> 1 of duration 1; x = [0.0] frees only it."""
    return dict(kind="Cubic", dim=1, times=[1.0], waypoints=[[0.0], [1.0]])


# ---- quadrature ------------------------------------------------------------------


@pytest.mark.parametrize("steps, cost, grad", [
    (4, 0.34375, 1.03125),  # (1/4)(0/2 + 1/16 + 1/4 + 9/16 + 1/2); d/dT adds 2x the same sum
    (1, 0.5, 1.5),          # T/2 (0 + T^2) = T^3/2
])
def test_trapezoid_of_squared_absolute_time(steps, cost, grad):
    opt, ctx = setup(**unit_segment(), steps=steps)
    got_cost, got_grad = opt.evaluate(ctx, [0.0], zero_time_cost, global_time_cost(lambda t: t * t, lambda t: 2 * t))
    assert got_cost == cost
    assert got_grad.tolist() == [grad]


def test_nodes_sit_at_step_times_the_step_ratio():
    steps, duration, start = 49, 1.7, 0.25
    seen = []

    def integral_cost(t, t_global, seg, step, p, v, a, j, s):
        seen.append((seg, step, t, t_global))
        z = np.zeros(1)
        return 1.0, z, z, z, z, z, 0.0

    opt, ctx = setup("Cubic", 1, [1.0, duration], [[0.0], [1.0], [2.0]], steps=steps,
                     mask=make_mask(time=[0, 0], waypoints=[0, 0, 0]), start_time=start)
    cost, _ = opt.evaluate(ctx, [], zero_time_cost, integral_cost)
    ratio = 1.0 / steps
    expected = [(i, q, (q * ratio) * T, (q * ratio) * T + s0)
                for i, (T, s0) in enumerate([(1.0, start), (duration, start + 1.0)]) for q in range(steps + 1)]
    assert seen == expected
    # 49 * (1/49) is one ulp below 1: the last node stops just short of the knot.
    assert seen[steps][2] == 0.9999999999999999
    assert cost == pytest.approx(1.0 + duration, rel=1e-14)


@pytest.mark.parametrize("times, start, total", [
    ([1.0, 2.0], 0.0, 4.5),            # integral of t over [0, 3]
    ([0.5, 1.5, 1.0], 2.0, 10.5),      # integral of t over [2, 5]
])
def test_absolute_time_gradient_reaches_every_earlier_duration(times, start, total):
    n = len(times)
    end_time = start + sum(times)
    opt, ctx = setup("Cubic", 1, times, np.arange(n + 1.0)[:, None], steps=8,
                     mask=make_mask(time=[1] * n, waypoints=[0] * (n + 1)), start_time=start)
    x = opt.generate_initial_guess(ctx)
    cost, grad = opt.evaluate(ctx, x, zero_time_cost, global_time_cost(lambda t: t, lambda t: 1.0))
    assert cost == pytest.approx(total, rel=1e-14)
    # d/dT_k of the integral of t up to the end time is the end time, for every k.
    map_slope = [tau + 1.0 if tau > 0 else (1.0 - tau) / ((0.5 * tau - 1.0) * tau + 1.0) ** 2 for tau in x]
    np.testing.assert_allclose(grad, end_time * np.array(map_slope), rtol=1e-13)


def test_constant_integrand_counts_each_duration_once():
    seen = []

    def integral_cost(t, t_global, seg, step, p, v, a, j, s):
        seen.append(step)
        z = np.zeros(2)
        return 1.0, z, z, z, z, z, 0.0

    times = [0.3, 1.1, 2.4]
    opt, ctx = setup("Quintic", 2, times, np.zeros((4, 2)), steps=7, mask=make_mask(time=[1, 1, 1]))
    x = opt.generate_initial_guess(ctx)
    cost, grad = opt.evaluate(ctx, x, zero_time_cost, integral_cost)
    assert cost == pytest.approx(sum(times), rel=1e-14)
    assert len(seen) == 3 * 8
    slope = [tau + 1.0 if tau > 0 else (1.0 - tau) / ((0.5 * tau - 1.0) * tau + 1.0) ** 2 for tau in x[:3]]
    np.testing.assert_allclose(grad[:3], slope, rtol=1e-13)


# ---- energy ----------------------------------------------------------------------


@pytest.mark.parametrize("rho, cost, grad", [
    (2.0, 24.0, -72.0),  # 3t^2 - 2t^3: E = 12 / T^3, dE/dT = -36 at T = 1
    (0.5, 6.0, -18.0),
    (0.0, 0.0, 0.0),
    (-1.0, 0.0, 0.0),    # a negative weight switches the term off, it never rewards
])
def test_energy_of_a_single_cubic_segment(rho, cost, grad):
    opt, ctx = setup(**unit_segment(), rho=rho, steps=4)
    got_cost, got_grad = opt.evaluate(ctx, [0.0], zero_time_cost, zero_integral_cost)
    assert got_cost == pytest.approx(cost, rel=1e-13, abs=0.0)
    np.testing.assert_allclose(got_grad, [grad], rtol=1e-13, atol=0.0)


@pytest.mark.parametrize("kind", KINDS)
def test_energy_term_is_the_weighted_energy_of_the_working_spline(kind):
    rng = np.random.default_rng(7 + len(kind))
    dim = 2
    waypoints = rng.uniform(-2.0, 2.0, size=(4, dim))
    mask = make_mask(time=[1, 1, 1], waypoints=[1, 1, 1, 1], start=FREE_FLAGS[kind], end=FREE_FLAGS[kind])
    bc = random_bc(rng, dim)
    x = None
    results = []
    for rho in (0.7, 1.4):
        opt, ctx = setup(kind, dim, [0.8, 1.3, 1.1], waypoints, rho=rho, steps=4, mask=mask, bc=bc)
        if x is None:
            x = opt.generate_initial_guess(ctx) + rng.uniform(-0.1, 0.1, ctx.total_dim)
        cost, grad = opt.evaluate(ctx, x, zero_time_cost, zero_integral_cost)
        assert cost == rho * opt.get_working_spline(ctx).energy
        assert cost > 0.0
        results.append((x, cost, grad))
    (_, cost1, grad1), (_, cost2, grad2) = results
    assert cost2 == pytest.approx(2.0 * cost1, rel=1e-14)
    np.testing.assert_allclose(grad2, 2.0 * grad1, rtol=1e-13, atol=1e-13 * np.abs(grad1).max())


# ---- duration map ----------------------------------------------------------------


def test_chain_through_the_duration_map():
    seen = []

    def time_cost(times):
        seen.append(times.copy())
        return float(np.sum(times)), np.ones(len(times))

    opt, ctx = setup("Cubic", 1, [1.0] * 5, np.arange(6.0)[:, None],
                     mask=make_mask(time=[1] * 5, waypoints=[0] * 6))
    cost, grad = opt.evaluate(ctx, [-2.0, -1.0, 0.0, 1.0, 2.0], time_cost, zero_integral_cost)
    np.testing.assert_allclose(seen[0], [0.2, 0.4, 1.0, 2.5, 5.0], rtol=1e-15)
    assert cost == pytest.approx(9.1, rel=1e-15)
    np.testing.assert_allclose(grad, [0.12, 0.32, 1.0, 2.0, 3.0], rtol=1e-15)
    assert grad[2] == 1.0  # tau = 0 passes the gradient through exactly


def test_time_cost_runs_when_no_duration_is_free_and_its_gradient_goes_nowhere():
    calls = []

    def steep_time_cost(times):
        calls.append(len(times))
        return 5.0, np.full(len(times), 1e6)

    opt, ctx = setup("Cubic", 2, [1.0, 2.0], [[0, 0], [1, 2], [3, 1]], mask=make_mask(time=[0, 0]), steps=4)
    x = opt.generate_initial_guess(ctx)
    cost, grad = opt.evaluate(ctx, x, steep_time_cost, zero_integral_cost)
    base_cost, base_grad = opt.evaluate(ctx, x, zero_time_cost, zero_integral_cost)
    assert calls == [2]
    assert cost == base_cost + 5.0
    np.testing.assert_array_equal(grad, base_grad)


# ---- finite differences ----------------------------------------------------------


def fd_masks(kind):
    flags = FREE_FLAGS[kind]
    return {
        "everything": make_mask(time=[1, 1, 1], waypoints=[1, 1, 1, 1], start=flags, end=flags),
        "some": make_mask(time=[1, 0, 1], waypoints=[1, 0, 1, 0], start=flags[:1], end=flags[-1:]),
        "default": None,
    }


# Every order in D = 1..3, plus one instance of each order above D = 3 whose D
# differs from its number of boundary rows, so that a loop bounded by the wrong
# one of the two, or by 3, shows.
FD_INSTANCES = [(kind, dim) for kind in KINDS for dim in (1, 2, 3)] + [
    ("Cubic", 6), ("Quintic", 4), ("Septic", 5)]


@pytest.mark.parametrize("mask_name", ["everything", "some", "default"])
@pytest.mark.parametrize("kind, dim", FD_INSTANCES)
def test_gradient_matches_central_differences(kind, dim, mask_name):
    rng = np.random.default_rng(100 * dim + 10 * len(kind) + len(mask_name))
    waypoints = np.cumsum(rng.uniform(-1.0, 1.5, size=(4, dim)), axis=0)
    opt, ctx = setup(kind, dim, [0.9, 1.3, 0.7], waypoints, rho=0.3, steps=12, mask=fd_masks(kind)[mask_name],
                     bc=random_bc(rng, dim), start_time=0.4)
    x = opt.generate_initial_guess(ctx) + rng.uniform(-0.2, 0.2, ctx.total_dim)

    def f(y):
        return opt.evaluate(ctx, y, rich_time_cost, rich_integral_cost)[0]

    cost, grad = opt.evaluate(ctx, x, rich_time_cost, rich_integral_cost)
    assert cost == f(x)
    fd = central_differences(f, x)
    np.testing.assert_allclose(grad, fd, rtol=1e-6, atol=1e-6 * max(1.0, np.abs(fd).max()))


# ---- the callables' contract -----------------------------------------------------


@pytest.mark.parametrize("kind", KINDS)
def test_callables_are_called_in_order_with_fresh_arrays(kind):
    dim, steps, times = 2, 3, [0.6, 1.2, 0.9]
    opt, ctx = setup(kind, dim, times, [[0, 0], [1, 2], [2, 1], [4, 0]], steps=steps, start_time=0.5)
    x = opt.generate_initial_guess(ctx)
    calls = []

    def time_cost(durations):
        spline = opt.get_working_spline(ctx)  # already rebuilt from x
        calls.append(("time", durations, spline.num_segments, spline.duration))
        return 0.0, np.zeros(len(durations))

    def integral_cost(*args):
        calls.append(("node",) + args)
        kept = tuple(np.array(a) for a in args[4:])
        for arr in args[4:]:
            arr[:] = 1e9  # scribbling on the arguments changes nothing
        calls[-1] += (kept,)
        return zero_integral_cost(*args)

    cost, grad = opt.evaluate(ctx, x, time_cost, integral_cost)
    expected_cost, expected_grad = opt.evaluate(ctx, x, zero_time_cost, zero_integral_cost)
    assert cost == expected_cost
    np.testing.assert_array_equal(grad, expected_grad)

    tag, durations, segments, duration = calls[0]
    assert tag == "time"
    assert type(durations) is np.ndarray and durations.dtype == np.float64 and durations.shape == (3,)
    assert durations.flags.c_contiguous and durations.flags.writeable and durations.flags.owndata
    np.testing.assert_allclose(durations, times, rtol=1e-14)
    assert segments == 3 and duration == pytest.approx(sum(times), rel=1e-14)

    nodes = calls[1:]
    assert [(c[3], c[4]) for c in nodes] == [(i, q) for i in range(3) for q in range(steps + 1)]
    spline = opt.get_working_spline(ctx)
    arrays = []
    for _, t, t_global, seg, step, p, v, a, j, s, kept in nodes:
        assert (type(t), type(t_global), type(seg), type(step)) == (float, float, int, int)
        for arr in (p, v, a, j, s):
            assert type(arr) is np.ndarray and arr.dtype == np.float64 and arr.shape == (dim,)
            assert arr.flags.c_contiguous and arr.flags.writeable and arr.flags.owndata
            arrays.append(arr)
        # The node's values are the working spline's derivatives at t_global;
        # higher derivatives jump at the knots, so compare them inside only.
        inside = 0 < step < steps
        for order, value in enumerate(kept):
            if order <= 2 or inside:
                np.testing.assert_allclose(value, spline.evaluate(t_global, DERIVS[order]), rtol=1e-9, atol=1e-9)
        if kind == "Cubic":
            assert np.all(kept[4] == 0.0)
    assert len({id(arr) for arr in arrays}) == len(arrays)


def test_callable_writing_into_x_does_not_disturb_the_running_evaluation():
    opt, ctx = setup("Quintic", 2, [1.0, 2.0], [[0, 0], [1, 2], [3, 1]], rho=0.5, steps=5)
    x = opt.generate_initial_guess(ctx) + 0.1
    expected = opt.evaluate(ctx, x.copy(), rich_time_cost, rich_integral_cost)

    def time_cost(times):
        x[:] = 123.0
        return rich_time_cost(times)

    cost, grad = opt.evaluate(ctx, x, time_cost, rich_integral_cost)
    assert cost == expected[0]
    np.testing.assert_array_equal(grad, expected[1])


N_SEG, DIM = 2, 2
Z = np.zeros(DIM)
GOOD_TIME = (3.0, np.array([1.0, -2.0]))
GOOD_NODE = (1.5, np.array([1.0, -2.0]), np.array([0.5, 0.25]), np.array([-1.0, 2.0]), np.array([3.0, 0.0]),
             np.array([0.0, 1.0]), 0.75)
Pair = collections.namedtuple("Pair", "cost grad")


def strided(values):
    big = np.zeros(2 * len(values))
    big[::2] = values
    return big[::2]


def reversed_view(values):
    return np.asarray(values, dtype=float)[::-1].copy()[::-1]


TIME_FORMS = {
    "list": lambda: [GOOD_TIME[0], GOOD_TIME[1]],
    "generator": lambda: (item for item in GOOD_TIME),
    "namedtuple": lambda: Pair(*GOOD_TIME),
    "numpy scalar cost": lambda: (np.float64(3.0), GOOD_TIME[1]),
    "0-d array cost": lambda: (np.array(3.0), GOOD_TIME[1]),
    "int cost": lambda: (3, GOOD_TIME[1]),
    "int list gradient": lambda: (3.0, [1, -2]),
    "float32 gradient": lambda: (3.0, np.array([1.0, -2.0], dtype=np.float32)),
    "strided gradient": lambda: (3.0, strided([1.0, -2.0])),
    "reversed gradient": lambda: (3.0, reversed_view([1.0, -2.0])),
    "big-endian gradient": lambda: (3.0, np.array([1.0, -2.0], dtype=">f8")),
}

class TaggedArray(np.ndarray):
    pass


NODE_FORMS = {
    "list": lambda: list(GOOD_NODE),
    "generator": lambda: (item for item in GOOD_NODE),
    "numpy scalar cost, 0-d gt": lambda: (np.float64(1.5),) + GOOD_NODE[1:6] + (np.array(0.75),),
    "int lists": lambda: (1.5, [1, -2], [0.5, 0.25], (-1, 2), [3, 0], [0, 1], 0.75),
    "views": lambda: (1.5, strided([1.0, -2.0]), reversed_view([0.5, 0.25]), np.array([[-1.0, 9], [2.0, 9]])[:, 0],
                      np.broadcast_to(np.array([3.0, 0.0]), (2,)), np.array([0, 1], dtype=np.int32), 0.75),
    "byte order and subclass": lambda: (1.5, np.array([1.0, -2.0], dtype=">f8"), np.array([0.5, 0.25]).view(TaggedArray),
                                        np.array([-1.0, 2.0], dtype="<f8"), np.array([3.0, 0.0], dtype=">f4"),
                                        np.array([0.0, 1.0]), 0.75),
}


@pytest.mark.parametrize("form", sorted(TIME_FORMS))
def test_time_cost_result_forms_are_equivalent(form):
    opt, ctx = setup("Cubic", DIM, [1.0, 2.0], [[0, 0], [1, 2], [3, 1]], steps=3)
    x = opt.generate_initial_guess(ctx)
    expected = opt.evaluate(ctx, x, lambda times: GOOD_TIME, zero_integral_cost)
    cost, grad = opt.evaluate(ctx, x, lambda times: TIME_FORMS[form](), zero_integral_cost)
    assert cost == expected[0]
    np.testing.assert_array_equal(grad, expected[1])


@pytest.mark.parametrize("form", sorted(NODE_FORMS))
def test_integral_cost_result_forms_are_equivalent(form):
    opt, ctx = setup("Septic", DIM, [1.0, 2.0], [[0, 0], [1, 2], [3, 1]], steps=3)
    x = opt.generate_initial_guess(ctx)
    expected = opt.evaluate(ctx, x, zero_time_cost, lambda *args: GOOD_NODE)
    cost, grad = opt.evaluate(ctx, x, zero_time_cost, lambda *args: NODE_FORMS[form]())
    assert cost == expected[0]
    np.testing.assert_array_equal(grad, expected[1])


def test_bool_results_count_as_numbers():
    opt, ctx = setup("Cubic", DIM, [1.0, 2.0], [[0, 0], [1, 2], [3, 1]], steps=3)
    x = opt.generate_initial_guess(ctx)
    node_true = (True,) + GOOD_NODE[1:6] + (True,)
    node_one = (1.0,) + GOOD_NODE[1:6] + (1.0,)
    a = opt.evaluate(ctx, x, lambda times: (False, [True, False]), lambda *args: node_true)
    b = opt.evaluate(ctx, x, lambda times: (0.0, [1.0, 0.0]), lambda *args: node_one)
    assert a[0] == b[0]
    np.testing.assert_array_equal(a[1], b[1])


def replace_item(result, index, value):
    items = list(result)
    items[index] = value
    return tuple(items)


MALFORMED_TIME = [
    ("three items", lambda: GOOD_TIME + (0.0,), RuntimeError, TIME_ARITY_MSG),
    ("one item", lambda: GOOD_TIME[:1], RuntimeError, TIME_ARITY_MSG),
    ("empty list", lambda: [], RuntimeError, TIME_ARITY_MSG),
    ("bare float", lambda: 1.0, TypeError, None),
    ("None", lambda: None, TypeError, None),
    ("string cost", lambda: ("abc", GOOD_TIME[1]), RuntimeError, "str"),
    ("None cost", lambda: (None, GOOD_TIME[1]), RuntimeError, "NoneType"),
    ("complex cost", lambda: (1j, GOOD_TIME[1]), RuntimeError, "complex"),
    ("column gradient", lambda: (1.0, np.zeros((N_SEG, 1))), RuntimeError, TIME_SHAPE_MSG),
    ("long gradient", lambda: (1.0, np.zeros(N_SEG + 1)), RuntimeError, TIME_SHAPE_MSG),
    ("short gradient", lambda: (1.0, [1.0]), RuntimeError, TIME_SHAPE_MSG),
    ("scalar gradient", lambda: (1.0, 2.0), RuntimeError, TIME_SHAPE_MSG),
    ("text gradient", lambda: (1.0, ["a", "b"]), ValueError, None),
    ("string cost before bad gradient", lambda: ("abc", np.zeros(5)), RuntimeError, "str"),
]

MALFORMED_NODE = [
    ("six items", lambda: GOOD_NODE[:6], RuntimeError, INTEGRAL_ARITY_MSG),
    ("eight items", lambda: GOOD_NODE + (0.0,), RuntimeError, INTEGRAL_ARITY_MSG),
    ("bare float", lambda: 0.5, TypeError, None),
    ("string gt", lambda: replace_item(GOOD_NODE, 6, "x"), RuntimeError, "str"),
    ("None cost", lambda: replace_item(GOOD_NODE, 0, None), RuntimeError, "NoneType"),
    ("string cost before bad gradient",
     lambda: replace_item(replace_item(GOOD_NODE, 0, "abc"), 2, np.zeros(DIM + 1)), RuntimeError, "str"),
    ("text gradient", lambda: replace_item(GOOD_NODE, 3, ["a", "b"]), ValueError, None),
] + [
    (f"item {k} {name}", (lambda k=k, bad=bad: replace_item(GOOD_NODE, k, bad)), RuntimeError, INTEGRAL_DIM_MSG)
    for k in range(1, 6)
    for name, bad in (("short", np.zeros(DIM - 1)), ("long", np.zeros(DIM + 1)), ("column", np.zeros((DIM, 1))))
]


def check_raised(info, message):
    if message is None:
        return
    if message in (TIME_ARITY_MSG, TIME_SHAPE_MSG, INTEGRAL_ARITY_MSG, INTEGRAL_DIM_MSG):
        assert str(info.value) == message
    else:  # a conversion error naming the offending type
        assert message in str(info.value)
        assert INTEGRAL_DIM_MSG not in str(info.value) and TIME_SHAPE_MSG not in str(info.value)


@pytest.mark.parametrize("name, make, error, message", MALFORMED_TIME, ids=[c[0] for c in MALFORMED_TIME])
def test_malformed_time_cost_results(name, make, error, message):
    opt, ctx = setup("Cubic", DIM, [1.0, 2.0], [[0, 0], [1, 2], [3, 1]], steps=3)
    x = opt.generate_initial_guess(ctx)
    with pytest.raises(error) as info:
        opt.evaluate(ctx, x, lambda times: make(), zero_integral_cost)
    check_raised(info, message)


@pytest.mark.parametrize("name, make, error, message", MALFORMED_NODE, ids=[c[0] for c in MALFORMED_NODE])
def test_malformed_integral_cost_results(name, make, error, message):
    opt, ctx = setup("Quintic", DIM, [1.0, 2.0], [[0, 0], [1, 2], [3, 1]], steps=3)
    x = opt.generate_initial_guess(ctx)
    with pytest.raises(error) as info:
        opt.evaluate(ctx, x, zero_time_cost, lambda *args: make())
    check_raised(info, message)


class BadCost:
    """A cost that is no number; the conversion error names this class."""


class BadGt:
    """A gt that is no number; the conversion error names this class."""


class ItemError(Exception):
    pass


class BadGradient:
    """A gradient item whose conversion to an array raises ItemError(name)."""

    def __init__(self, name):
        self.name = name

    def __array__(self, dtype=None, copy=None):
        raise ItemError(self.name)


NODE_ITEMS = ("cost", "gp", "gv", "ga", "gj", "gs", "gt")


def malformed_from(first):
    """GOOD_NODE with item `first` and every item after it malformed."""
    items = list(GOOD_NODE)
    for k in range(first, 7):
        items[k] = BadCost() if k == 0 else BadGt() if k == 6 else BadGradient(NODE_ITEMS[k])
    return tuple(items)


@pytest.mark.parametrize("first", range(7), ids=NODE_ITEMS)
def test_integral_cost_items_are_converted_in_order(first):
    """When several items are malformed, the earliest one's error is raised:
    cost, then gp, gv, ga, gj, gs, then gt."""
    opt, ctx = setup("Quintic", DIM, [1.0, 2.0], [[0, 0], [1, 2], [3, 1]], steps=3)
    x = opt.generate_initial_guess(ctx)
    result = malformed_from(first)
    if first in (0, 6):
        with pytest.raises(RuntimeError) as info:
            opt.evaluate(ctx, x, zero_time_cost, lambda *args: result)
        assert ("BadCost" if first == 0 else "BadGt") in str(info.value)
    else:
        with pytest.raises(ItemError) as info:
            opt.evaluate(ctx, x, zero_time_cost, lambda *args: result)
        assert str(info.value) == NODE_ITEMS[first]
    # The item count is checked before any item is converted.
    with pytest.raises(RuntimeError) as info:
        opt.evaluate(ctx, x, zero_time_cost, lambda *args: result[:6])
    assert str(info.value) == INTEGRAL_ARITY_MSG


@pytest.mark.parametrize("bad", [1.0, np.array(1.0), np.zeros((1, 1))])
def test_one_dimensional_gradients_must_be_arrays_of_length_one(bad):
    opt, ctx = setup(**unit_segment(), steps=2)
    z = np.zeros(1)
    with pytest.raises(RuntimeError) as info:
        opt.evaluate(ctx, [0.0], zero_time_cost, lambda *args: (0.0, z, z, bad, z, z, 0.0))
    assert str(info.value) == INTEGRAL_DIM_MSG
    with pytest.raises(RuntimeError) as info:
        opt.evaluate(ctx, [0.0], lambda times: (0.0, bad), zero_integral_cost)
    assert str(info.value) == TIME_SHAPE_MSG


class CostError(Exception):
    pass


@pytest.mark.parametrize("where", ["time_cost", "first node", "later node"])
@pytest.mark.parametrize("error", [CostError("boom"), KeyboardInterrupt(), ValueError("bad value")])
def test_a_callables_own_exception_reaches_the_caller_unchanged(where, error):
    opt, ctx = setup("Cubic", DIM, [1.0, 2.0], [[0, 0], [1, 2], [3, 1]], steps=3)
    x = opt.generate_initial_guess(ctx)

    def failing_time_cost(times):
        if where == "time_cost":
            raise error
        return zero_time_cost(times)

    def failing_integral_cost(t, t_global, seg, step, p, v, a, j, s):
        if (where == "first node") or (where == "later node" and (seg, step) == (1, 2)):
            raise error
        return zero_integral_cost(t, t_global, seg, step, p, v, a, j, s)

    with pytest.raises(type(error)) as info:
        opt.evaluate(ctx, x, failing_time_cost, failing_integral_cost)
    assert info.value is error
    assert info.traceback[-1].name in ("failing_time_cost", "failing_integral_cost")


@pytest.mark.parametrize("time_cost, integral_cost", [
    (None, zero_integral_cost),
    (zero_time_cost, None),
    (zero_time_cost, 42),
    (lambda: (0.0, np.zeros(2)), zero_integral_cost),          # wrong arity
    (zero_time_cost, lambda t, t_global: 0.0),
])
def test_objects_that_cannot_be_called_so_raise_type_error(time_cost, integral_cost):
    opt, ctx = setup("Cubic", DIM, [1.0, 2.0], [[0, 0], [1, 2], [3, 1]], steps=3)
    x = opt.generate_initial_guess(ctx)
    with pytest.raises(TypeError):
        opt.evaluate(ctx, x, time_cost, integral_cost)
    # A bad x is reported before anything is called.
    with pytest.raises(RuntimeError, match="Input dimension mismatch"):
        opt.evaluate(ctx, np.append(x, 0.0), time_cost, integral_cost)


def failing_at(seg, step, error=None, result=None):
    """rich_integral_cost, except at one node: raise `error` or return `result`."""
    def integral_cost(t, t_global, s_, q, p, v, a, j, s):
        if (s_, q) == (seg, step):
            if error is not None:
                raise error
            return result
        return rich_integral_cost(t, t_global, s_, q, p, v, a, j, s)
    return integral_cost


def raising_time_cost(times):
    raise CostError


FAILURES = {
    # name: (time_cost, integral_cost, exception, change to the decision vector)
    "time_cost raises": (raising_time_cost, rich_integral_cost, CostError, 0.3),
    "integral_cost raises": (rich_time_cost, failing_at(1, 0, error=CostError()), CostError, 0.3),
    "malformed node": (rich_time_cost, failing_at(1, 2, result=GOOD_NODE[:3]), RuntimeError, 0.3),
    "interrupted": (rich_time_cost, failing_at(2, 4, error=KeyboardInterrupt()), KeyboardInterrupt, 0.3),
    "rejected x": (rich_time_cost, rich_integral_cost, RuntimeError, np.inf),
}


@pytest.mark.parametrize("failure", sorted(FAILURES))
@pytest.mark.parametrize("kind", KINDS)
def test_evaluation_after_a_failed_one_equals_one_on_a_fresh_context(kind, failure):
    problem = (kind, 2, [0.8, 1.4, 1.0], [[0, 0], [1, 2], [2, 1], [4, 0]])
    opt, used = setup(*problem, rho=0.4, steps=4)
    _, fresh = setup(*problem, rho=0.4, steps=4)
    x = opt.generate_initial_guess(used)
    time_cost, integral_cost, error, shift = FAILURES[failure]
    with pytest.raises(error):
        opt.evaluate(used, x + shift, time_cost, integral_cost)
    cost, grad = opt.evaluate(used, x, rich_time_cost, rich_integral_cost)
    fresh_cost, fresh_grad = opt.evaluate(fresh, x, rich_time_cost, rich_integral_cost)
    assert cost == fresh_cost
    np.testing.assert_array_equal(grad, fresh_grad)


# ---- the decision vector ---------------------------------------------------------


def spline_samples(opt, ctx):
    spline = opt.get_working_spline(ctx)
    if not spline.is_initialized:
        return None
    times = np.linspace(spline.start_time, spline.end_time, 17)
    return [spline.evaluate_batch(times, d).tolist() for d in DERIVS[:3]]


def with_entry(index, value):
    def change(x):
        x = x.copy()
        x[index] = value
        return x
    return change


REJECTED = [
    ("too short", lambda x: x[:-1], DIM_MSG),
    ("too long", lambda x: np.append(x, 0.0), DIM_MSG),
    ("too long with NaN", lambda x: np.append(x, np.nan), DIM_MSG),
    ("empty", lambda x: x[:0], DIM_MSG),
    ("NaN", with_entry(3, np.nan), NAN_MSG),
    ("infinity", with_entry(4, -np.inf), NAN_MSG),
    ("duration overflows", with_entry(1, 1e200),
     DECODED_HEADER + "  [1] WorkingState time segment [1] is not finite.\n"),
    ("duration underflows", with_entry(0, -1e200),
     DECODED_HEADER + "  [1] WorkingState time segment [0] must stay positive during evaluation, got 0.000000\n"),
]


@pytest.mark.parametrize("name, change, message", REJECTED, ids=[c[0] for c in REJECTED])
@pytest.mark.parametrize("evaluated_before", [True, False])
def test_rejected_x_raises_and_leaves_the_context_as_it_was(name, change, message, evaluated_before):
    opt, ctx = setup("Quintic", 2, [0.8, 1.4, 1.0], [[0, 0], [1, 2], [2, 1], [4, 0]], rho=0.2, steps=4)
    x = opt.generate_initial_guess(ctx) + 0.1
    if evaluated_before:
        expected = opt.evaluate(ctx, x, rich_time_cost, rich_integral_cost)
    before = spline_samples(opt, ctx)
    calls = []

    def time_cost(times):
        calls.append("time")
        return rich_time_cost(times)

    with pytest.raises(RuntimeError) as info:
        opt.evaluate(ctx, change(x), time_cost, lambda *a: calls.append("node"))
    assert str(info.value) == message
    assert calls == []
    assert ctx.is_valid
    assert spline_samples(opt, ctx) == before
    if evaluated_before:
        again = opt.evaluate(ctx, x, rich_time_cost, rich_integral_cost)
        assert again[0] == expected[0]
        np.testing.assert_array_equal(again[1], expected[1])


X_FORMS = {
    "list of floats": lambda x: [float(v) for v in x],
    "list of ints": lambda x: [int(v) for v in x],
    "tuple": tuple,
    "int32 array": lambda x: x.astype(np.int32),
    "float32 array": lambda x: x.astype(np.float32),
    "strided view": strided,
    "reversed view": reversed_view,
    "column of a 2-D array": lambda x: np.stack([x * 0 + 7.0, x], axis=1)[:, 1],
    "Fortran column": lambda x: np.asfortranarray(np.stack([x, x * 0], axis=1))[:, 0],
    "read-only": lambda x: np.frombuffer(np.asarray(x, dtype=float).tobytes()),
}


@pytest.mark.parametrize("form", sorted(X_FORMS))
def test_x_is_read_by_value_whatever_its_form(form):
    opt, ctx = setup("Cubic", 2, [0.8, 1.4, 1.0], [[0, 0], [1, 2], [2, 1], [4, 0]], rho=0.2, steps=4)
    x = np.array([1.0, -1.0, 0.0, 2.0, 3.0, -2.0, 1.0])  # integral, so every form holds the same values
    assert ctx.total_dim == len(x)
    expected = opt.evaluate(ctx, x, rich_time_cost, rich_integral_cost)
    cost, grad = opt.evaluate(ctx, X_FORMS[form](x), rich_time_cost, rich_integral_cost)
    assert cost == expected[0]
    np.testing.assert_array_equal(grad, expected[1])


@pytest.mark.parametrize("x", [1.0, np.float64(2.0), np.array(0.5), np.zeros((7, 1)), [[0.0] * 7], None])
def test_x_must_be_one_dimensional(x):
    opt, ctx = setup("Cubic", 2, [0.8, 1.4, 1.0], [[0, 0], [1, 2], [2, 1], [4, 0]])
    with pytest.raises(ValueError) as info:
        opt.evaluate(ctx, x, zero_time_cost, zero_integral_cost)
    assert str(info.value) == "Expected 1-D array"


@pytest.mark.parametrize("x", ["abc", object(), [1.0, "a"]])
def test_x_numpy_cannot_convert_matches_no_signature(x):
    opt, ctx = setup("Cubic", 1, [1.0], [[0.0], [1.0]])
    with pytest.raises(TypeError):
        opt.evaluate(ctx, x, zero_time_cost, zero_integral_cost)


@pytest.mark.parametrize("x", [[0.0], np.zeros((1, 1))])
def test_none_context_is_refused_before_anything_else(x):
    opt, _ = setup("Cubic", 1, [1.0], [[0.0], [1.0]])
    calls = []
    with pytest.raises(TypeError) as info:
        opt.evaluate(None, x, lambda t: calls.append(t), lambda *a: calls.append(a))
    assert str(info.value) == "ctx must be an optimization context, not None"
    assert calls == []


def test_context_without_variables_takes_an_empty_x():
    opt, ctx = setup("Septic", 1, [1.0, 2.0], [[0.0], [1.0], [3.0]], rho=1.0, steps=2,
                     mask=make_mask(time=[0, 0], waypoints=[0, 0, 0]))
    assert ctx.total_dim == 0
    cost, grad = opt.evaluate(ctx, [], zero_time_cost, zero_integral_cost)
    assert type(cost) is float
    assert cost == opt.get_working_spline(ctx).energy > 0.0
    assert grad.shape == (0,) and grad.dtype == np.float64


def test_returned_gradients_are_new_owning_arrays():
    opt, ctx = setup("Cubic", 2, [0.8, 1.4], [[0, 0], [1, 2], [2, 1]], rho=0.2, steps=4)
    x = opt.generate_initial_guess(ctx)
    cost1, grad1 = opt.evaluate(ctx, x, rich_time_cost, rich_integral_cost)
    cost2, grad2 = opt.evaluate(ctx, x, rich_time_cost, rich_integral_cost)
    assert type(cost1) is float
    assert grad1 is not grad2 and not np.shares_memory(grad1, grad2) and not np.shares_memory(grad1, x)
    assert grad1.dtype == np.float64 and grad1.shape == x.shape
    assert grad1.flags.owndata and grad1.flags.writeable and grad1.flags.c_contiguous
    assert cost1 == cost2
    np.testing.assert_array_equal(grad1, grad2)
    grad1[:] = 99.0
    np.testing.assert_array_equal(opt.evaluate(ctx, x, rich_time_cost, rich_integral_cost)[1], grad2)


def test_settings_changed_after_preparation_do_not_reach_the_context():
    opt, ctx = setup("Cubic", 1, [1.0, 1.0], [[0.0], [1.0], [0.0]], rho=0.0, steps=4)
    _, reference = setup("Cubic", 1, [1.0, 1.0], [[0.0], [1.0], [0.0]], rho=0.0, steps=4)
    opt.set_config(5.0, 9)
    steps = []

    def integral_cost(*args):
        steps.append(args[3])
        return rich_integral_cost(*args)

    x = opt.generate_initial_guess(ctx)
    cost, grad = opt.evaluate(ctx, x, rich_time_cost, integral_cost)
    expected = opt.evaluate(reference, x, rich_time_cost, rich_integral_cost)
    assert max(steps) == 4 and len(steps) == 2 * 5
    assert cost == expected[0]
    np.testing.assert_array_equal(grad, expected[1])


# ---- one evaluation per context at a time -----------------------------------------


def test_evaluating_the_context_from_its_own_callable_is_refused():
    opt, ctx = setup("Cubic", 2, [0.8, 1.4], [[0, 0], [1, 2], [2, 1]], rho=0.2, steps=4)
    _, other = setup("Cubic", 2, [0.8, 1.4], [[0, 0], [1, 2], [2, 1]], rho=0.2, steps=4)
    x = opt.generate_initial_guess(ctx)
    expected = opt.evaluate(other, x, rich_time_cost, rich_integral_cost)
    inner = []

    def nesting_integral_cost(*args):
        if args[2:4] == (1, 2):
            try:
                opt.evaluate(ctx, x + 0.5, rich_time_cost, rich_integral_cost)
            except RuntimeError as exc:
                inner.append(str(exc))
            # Another context is independent and may be evaluated.
            inner.append(opt.evaluate(other, x + 0.5, zero_time_cost, zero_integral_cost)[0])
        return rich_integral_cost(*args)

    cost, grad = opt.evaluate(ctx, x, rich_time_cost, nesting_integral_cost)
    assert inner[0] == BUSY_MSG
    assert isinstance(inner[1], float)
    assert cost == expected[0]
    np.testing.assert_array_equal(grad, expected[1])

    # Uncaught, the refusal ends the outer evaluation; the context stays usable.
    def refusing(*args):
        return opt.evaluate(ctx, x, zero_time_cost, zero_integral_cost)

    with pytest.raises(RuntimeError) as info:
        opt.evaluate(ctx, x, refusing, rich_integral_cost)
    assert str(info.value) == BUSY_MSG
    again = opt.evaluate(ctx, x, rich_time_cost, rich_integral_cost)
    assert again[0] == expected[0]


def test_a_second_thread_is_refused_while_a_callable_runs():
    opt, ctx = setup("Quintic", 1, [1.0, 2.0], [[0.0], [1.0], [3.0]], steps=3)
    _, other = setup("Quintic", 1, [1.0, 2.0], [[0.0], [1.0], [3.0]], steps=3)
    x = opt.generate_initial_guess(ctx)
    entered, release = threading.Event(), threading.Event()
    outcome = {}

    def waiting_integral_cost(*args):
        if args[2:4] == (0, 1):
            entered.set()
            release.wait(10.0)  # gives up the interpreter lock
        return zero_integral_cost(*args)

    def worker():
        try:
            entered.wait(10.0)
            try:
                opt.evaluate(ctx, x, zero_time_cost, zero_integral_cost)
                outcome["same"] = "evaluated"
            except RuntimeError as exc:
                outcome["same"] = str(exc)
            outcome["other"] = opt.evaluate(other, x, zero_time_cost, zero_integral_cost)[0]
        finally:
            release.set()

    thread = threading.Thread(target=worker)
    thread.start()
    cost, _ = opt.evaluate(ctx, x, zero_time_cost, waiting_integral_cost)
    thread.join(10.0)
    assert outcome == {"same": BUSY_MSG, "other": 0.0}
    assert cost == 0.0
    assert opt.evaluate(ctx, x, zero_time_cost, zero_integral_cost)[0] == 0.0


# ---- resources ---------------------------------------------------------------


def resident_bytes():
    with open("/proc/self/statm") as f:
        return int(f.read().split()[1]) * os.sysconf("SC_PAGE_SIZE")


@pytest.mark.skipif(not os.path.exists("/proc/self/statm"), reason="needs /proc")
def test_many_evaluations_leak_nothing():
    steps = 4
    opt, ctx = setup("Cubic", 1, [1.0], [[0.0], [1.0]], steps=steps)
    x = np.array([0.1])
    z = np.zeros(1)
    node_result = (0.5, z, z, z, z, z, 0.1)

    def time_cost(times):
        return 0.25, z

    def integral_cost(*args):
        return node_result

    # The failing callables fail at the last node, after every other node
    # has made and dropped its arguments.
    def raising_integral_cost(*args):
        if args[3] == steps:
            raise CostError("node")
        return node_result

    def malformed_integral_cost(*args):
        return (1.0, z) if args[3] == steps else node_result

    def raising_time_cost(times):
        raise KeyError("time")

    pairs = [(time_cost, integral_cost), (time_cost, raising_integral_cost), (time_cost, malformed_integral_cost),
             (raising_time_cost, integral_cost)]
    watched = [time_cost, integral_cost, raising_integral_cost, malformed_integral_cost, raising_time_cost, x, z,
               node_result, ctx, opt]

    def run(rounds):
        for _ in range(rounds):
            for tc, ic in pairs:
                try:
                    opt.evaluate(ctx, x, tc, ic)
                except (CostError, RuntimeError, KeyError):
                    pass

    run(2_000)
    gc.collect()
    refs = [sys.getrefcount(obj) for obj in watched]
    rss = resident_bytes()
    run(25_000)  # 10^5 evaluations
    gc.collect()
    assert [sys.getrefcount(obj) for obj in watched] == refs
    # 375000 nodes ran: one leaked float per node would be 9 MB.
    assert resident_bytes() - rss < 4 * 1024 * 1024
