"""prepare_context (both overloads), the context properties, the initial guess
and the working spline."""

import gc
import math
import weakref

import numpy as np
import pytest

import _morvel
from optimizer_support import (ACC_MSG, BC_FIELD, DIMS, FREE_FLAGS, HEADER, JERK_MSG, KINDS, make_mask, make_problem,
                               needs_evaluate, optimizer_class, random_bc, report, time_variable, zero_integral_cost,
                               zero_time_cost)

def expected_guess(kind, dim, times, waypoints, bc, mask):
    """The decision vector written out from the layout rule, for comparison."""
    n = len(times)
    time_list = mask.time if mask is not None and mask.time else [1] * n
    row_list = (mask.waypoints if mask is not None and mask.waypoints
                else [0] + [1] * (n - 1) + [0])
    x = [time_variable(t) for t, free in zip(times, time_list) if free]
    for row, free in zip(np.asarray(waypoints, dtype=float), row_list):
        if free:
            x.extend(row)
    bc_offset = len(x)
    if mask is not None:
        for end in ("start", "end"):
            for flag in FREE_FLAGS[kind]:
                if getattr(getattr(mask, end), flag):
                    x.extend(getattr(bc, f"{end}_{BC_FIELD[flag]}"))
    return np.array(x, dtype=float), bc_offset


# ---- layouts -----------------------------------------------------------------

WP4 = [[0.0, 0.0], [1.0, 2.0], [3.0, 4.0], [5.0, 6.0]]


def test_cubic_three_segments_without_mask():
    opt = _morvel.CubicOptimizer2D()
    ctx = opt.prepare_context([1.0, 2.5, 0.4], WP4)
    assert (ctx.is_valid, ctx.num_segments, ctx.bc_offset, ctx.total_dim, ctx.n_bc_vars) == (True, 3, 7, 7, 0)
    guess = opt.generate_initial_guess(ctx)
    np.testing.assert_allclose(guess, [0.0, 1.0, -1.0, 1.0, 2.0, 3.0, 4.0], rtol=0, atol=1e-15)


def test_cubic_waypoint_mask_frees_the_end_rows():
    opt = _morvel.CubicOptimizer2D()
    ctx = opt.prepare_context([1.0, 2.5, 0.4], WP4, mask=make_mask(waypoints=[1, 0, 0, 1]))
    assert (ctx.bc_offset, ctx.total_dim, ctx.n_bc_vars) == (7, 7, 0)
    np.testing.assert_allclose(opt.generate_initial_guess(ctx), [0, 1, -1, 0, 0, 5, 6], rtol=0, atol=1e-15)


def test_cubic_velocity_flags_follow_the_waypoints():
    opt = _morvel.CubicOptimizer2D()
    bc = _morvel.BoundaryConditions2D([0.5, -0.5], [1.5, 2.5])
    ctx = opt.prepare_context([1.0, 2.5, 0.4], WP4, bc, make_mask(start="v", end="v"))
    assert (ctx.bc_offset, ctx.total_dim, ctx.n_bc_vars) == (7, 11, 4)
    np.testing.assert_allclose(opt.generate_initial_guess(ctx)[7:], [0.5, -0.5, 1.5, 2.5])


def test_quintic_time_mask_and_three_boundary_vectors():
    opt = _morvel.QuinticOptimizer1D()
    bc = _morvel.BoundaryConditions1D([0.1], [0.2], [0.3], [0.4], [0.5], [0.6])
    mask = make_mask(time=[0, 1], start="va", end="a")
    ctx = opt.prepare_context([0.7, 5.0], [[0.0], [1.0], [3.0]], bc, mask)
    assert (ctx.num_segments, ctx.bc_offset, ctx.total_dim, ctx.n_bc_vars) == (2, 2, 5, 3)
    # T = 5 maps to tau = 2; row 1 is the only free row; then sv, sa, ea.
    np.testing.assert_allclose(opt.generate_initial_guess(ctx), [2.0, 1.0, 0.1, 0.2, 0.5], rtol=0, atol=1e-15)


@pytest.mark.parametrize("fixed,bc_offset,total", [(True, 0, 18), (False, 5, 23)])
def test_septic_all_six_flags(fixed, bc_offset, total):
    opt = _morvel.SepticOptimizer3D()
    bc = _morvel.BoundaryConditions3D(*[np.arange(3) + 10 * k for k in range(1, 7)])
    mask = make_mask(start="vaj", end="vaj")
    if fixed:
        mask.time, mask.waypoints = [0, 0], [0, 0, 0]
    ctx = opt.prepare_context([1.0, 2.0], np.arange(9.0).reshape(3, 3), bc, mask)
    assert (ctx.bc_offset, ctx.total_dim, ctx.n_bc_vars) == (bc_offset, total, 18)
    tail = np.concatenate([bc.start_velocity, bc.start_acceleration, bc.start_jerk,
                           bc.end_velocity, bc.end_acceleration, bc.end_jerk])
    np.testing.assert_array_equal(opt.generate_initial_guess(ctx)[bc_offset:], tail)


def test_everything_fixed_gives_an_empty_layout():
    opt = _morvel.QuinticOptimizer2D()
    ctx = opt.prepare_context([1.0, 1.0], np.zeros((3, 2)), mask=make_mask(time=[0, 0], waypoints=[0, 0, 0]))
    assert (ctx.is_valid, ctx.bc_offset, ctx.total_dim, ctx.n_bc_vars) == (True, 0, 0, 0)
    guess = opt.generate_initial_guess(ctx)
    assert guess.shape == (0,) and guess.dtype == np.float64


def test_one_segment_frees_only_its_duration():
    ctx = _morvel.QuinticOptimizer1D().prepare_context([3.0], [[0.0], [1.0]])
    assert (ctx.num_segments, ctx.bc_offset, ctx.total_dim) == (1, 1, 1)


def test_any_nonzero_entry_frees_and_empty_lists_are_the_defaults():
    opt = _morvel.CubicOptimizer1D()
    wps = [[0.0], [1.0], [2.0], [3.0]]
    a = opt.prepare_context([1.0, 2.0, 3.0], wps, mask=make_mask(time=[2, 0, 255], waypoints=[0, 7, 0, 1]))
    b = opt.prepare_context([1.0, 2.0, 3.0], wps, mask=make_mask(time=[1, 0, 1], waypoints=[0, 1, 0, 1]))
    np.testing.assert_array_equal(opt.generate_initial_guess(a), opt.generate_initial_guess(b))
    plain = opt.prepare_context([1.0, 2.0, 3.0], wps)
    empty = opt.prepare_context([1.0, 2.0, 3.0], wps, mask=_morvel.OptimizationMask())
    assert (plain.bc_offset, plain.total_dim) == (empty.bc_offset, empty.total_dim) == (5, 5)
    np.testing.assert_array_equal(opt.generate_initial_guess(plain), opt.generate_initial_guess(empty))


@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("dim", DIMS)
def test_guess_matches_the_layout_rule_for_random_masks(kind, dim):
    rng = np.random.default_rng(1000 * dim + len(kind))
    n = 4
    times = rng.uniform(0.05, 4.0, n)
    waypoints = rng.normal(size=(n + 1, dim))
    bc = random_bc(rng, dim)
    mask = _morvel.OptimizationMask()
    mask.time = rng.integers(0, 2, n).tolist()
    mask.waypoints = rng.integers(0, 3, n + 1).tolist()
    for end in ("start", "end"):
        for flag in FREE_FLAGS[kind]:
            setattr(getattr(mask, end), flag, bool(rng.integers(0, 2)))
    cls = optimizer_class(kind, dim)
    opt = cls()
    problem = make_problem(cls, times, waypoints, start_time=1.5, bc=bc, mask=mask)
    ctx = opt.prepare_context(problem)
    want, bc_offset = expected_guess(kind, dim, times, waypoints, bc, mask)
    guess = opt.generate_initial_guess(ctx)
    assert (ctx.total_dim, ctx.bc_offset, ctx.n_bc_vars) == (len(want), bc_offset, len(want) - bc_offset)
    np.testing.assert_allclose(guess, want, rtol=1e-15, atol=1e-15)


def test_guess_arrays_are_new_and_independent():
    opt = _morvel.CubicOptimizer2D()
    ctx = opt.prepare_context([1.0, 2.5, 0.4], WP4)
    a, b = opt.generate_initial_guess(ctx), opt.generate_initial_guess(ctx)
    assert a is not b and a.flags.owndata and a.flags.writeable and a.flags.c_contiguous and a.base is None
    a[:] = 42.0
    np.testing.assert_array_equal(b, opt.generate_initial_guess(ctx))
    assert opt.generate_initial_guess(ctx)[0] == 0.0
    assert math.isclose(opt.generate_initial_guess(ctx)[2], 1.0 - math.sqrt(2.0 / 0.4 - 1.0))


# ---- reports --------------------------------------------------------------------


@pytest.mark.parametrize(
    "kind,start,end,lines",
    [
        ("Cubic", "a", "a", [ACC_MSG]),
        ("Cubic", "j", "a", [ACC_MSG, JERK_MSG]),
        ("Quintic", "", "j", [JERK_MSG]),
        ("Quintic", "j", "j", [JERK_MSG]),
    ],
)
def test_boundary_flags_the_order_lacks(kind, start, end, lines):
    opt = optimizer_class(kind, 2)()
    with pytest.raises(RuntimeError) as info:
        opt.prepare_context([1.0], np.zeros((2, 2)), mask=make_mask(start=start, end=end))
    assert str(info.value) == report(*lines)


@pytest.mark.parametrize("kind", ["Quintic", "Septic"])
def test_acceleration_flags_prepare_on_the_higher_orders(kind):
    ctx = optimizer_class(kind, 2)().prepare_context([1.0], np.zeros((2, 2)), mask=make_mask(start="va", end="a"))
    assert ctx.n_bc_vars == 6


def test_every_configuration_error_in_one_report():
    opt = _morvel.CubicOptimizer3D()
    opt.set_config(float("nan"))
    mask = make_mask(time=[1, 1], waypoints=[0, 1, 1], start="a", end="j")
    # The waypoint rows are wrong too, but problem errors are not looked for
    # once the configuration failed.
    with pytest.raises(RuntimeError) as info:
        opt.prepare_context([1.0, 1.0, 1.0], np.zeros((2, 3)), mask=mask)
    assert str(info.value) == report(
        ACC_MSG, JERK_MSG, "rho_energy is not finite.",
        "OptimizationMask.time size mismatch: 2 != num_segments = 3",
        "OptimizationMask.waypoints size mismatch: 3 != num_segments + 1 = 4",
    )


@pytest.mark.parametrize("rho", [float("nan"), float("inf"), -float("inf")])
def test_non_finite_weight_is_the_only_error(rho):
    opt = _morvel.SepticOptimizer1D()
    opt.set_config(rho)
    with pytest.raises(RuntimeError) as info:
        opt.prepare_context([1.0], [[0.0], [1.0]])
    assert str(info.value) == report("rho_energy is not finite.")
    opt.set_config(-1.0)
    assert opt.prepare_context([1.0], [[0.0], [1.0]]).is_valid


def test_every_problem_error_in_one_report():
    cls = _morvel.CubicOptimizer2D
    bc = _morvel.BoundaryConditions2D([np.inf, 0], [0, 0])
    problem = make_problem(cls, [1.0, 0.0, 1.0], [[0, 0], [1, 1], [np.inf, 2], [3, 3]], start_time=np.nan, bc=bc)
    with pytest.raises(RuntimeError) as info:
        cls().prepare_context(problem)
    assert str(info.value) == report(
        "Start time is not finite (NaN or Inf)",
        "Time segment [1] is too small: 0.000000 < 0.001000",
        "Waypoint row [2] contains NaN or Inf",
        "Start velocity contains NaN or Inf",
    )


@pytest.mark.parametrize(
    "times,rows,line",
    [
        ([1.0, 1.0], 2, "Size mismatch: problem.waypoints.rows() = 2 != num_segments + 1 = 3"),
        ([1.0], 0, "Size mismatch: problem.waypoints.rows() = 0 != num_segments + 1 = 2"),
        ([0.0005], 2, "Time segment [0] is too small: 0.000500 < 0.001000"),
        ([-2.0], 2, "Time segment [0] is too small: -2.000000 < 0.001000"),
        ([np.nan], 2, "Time segment [0] is not finite: "),
    ],
)
def test_single_problem_errors(times, rows, line):
    with pytest.raises(RuntimeError) as info:
        _morvel.QuinticOptimizer2D().prepare_context(times, np.ones((rows, 2)))
    text = str(info.value)
    assert text.startswith(HEADER.format(1) + "  [1] " + line) and text.endswith("\n")


def test_empty_durations_report_the_segment_count_first():
    with pytest.raises(RuntimeError) as info:
        _morvel.CubicOptimizer1D().prepare_context([], [[0.0]])
    assert str(info.value) == report(
        "Invalid segment count: num_segments <= 0",
        "OptimizationMask.waypoints can only be sized after prepareContext() establishes segment count.",
    )
    with pytest.raises(RuntimeError) as info:
        _morvel.CubicOptimizer1D().prepare_context([], [[0.0]], mask=make_mask(time=[1]))
    assert str(info.value) == report("OptimizationMask.time size mismatch: 1 != num_segments = 0")


@pytest.mark.parametrize(
    "kind,field,line",
    [
        ("Cubic", "end_velocity", "End velocity contains NaN or Inf"),
        ("Quintic", "start_acceleration", "Start acceleration contains NaN or Inf"),
        ("Septic", "end_jerk", "End jerk contains NaN or Inf"),
    ],
)
def test_boundary_values_the_order_reads_are_checked(kind, field, line):
    bc = _morvel.BoundaryConditions2D()
    setattr(bc, field, [0.0, np.nan])
    with pytest.raises(RuntimeError) as info:
        optimizer_class(kind, 2)().prepare_context([1.0], np.zeros((2, 2)), bc)
    assert str(info.value) == report(line)


@pytest.mark.parametrize("kind,field", [("Cubic", "start_acceleration"), ("Cubic", "end_jerk"),
                                        ("Quintic", "start_jerk")])
def test_boundary_values_the_order_ignores_are_not_checked(kind, field):
    bc = _morvel.BoundaryConditions2D()
    setattr(bc, field, [np.inf, np.nan])
    assert optimizer_class(kind, 2)().prepare_context([1.0], np.zeros((2, 2)), bc).is_valid


# ---- the keyword overload -----------------------------------------------------------


@pytest.mark.parametrize(
    "times",
    [[1.0, 2.0], (1.0, 2.0), np.array([1.0, 2.0]), [1, 2], np.array([1, 2], dtype=np.int32)],
)
def test_keyword_durations_take_any_numeric_sequence(times):
    opt = _morvel.CubicOptimizer1D()
    ctx = opt.prepare_context(time_segments=times, waypoints=[[0], [1], [2]])
    np.testing.assert_allclose(opt.generate_initial_guess(ctx), [0.0, time_variable(2.0), 1.0])


@pytest.mark.parametrize(
    "make",
    [
        lambda a: a,
        lambda a: np.asfortranarray(a),
        lambda a: np.ascontiguousarray(a.T).T,
        lambda a: np.repeat(a, 2, axis=0)[::2],
        lambda a: a.astype(np.int64),
        lambda a: a.astype(np.int64).tolist(),
        lambda a: tuple(map(tuple, a)),
    ],
)
def test_keyword_waypoints_any_array_like(make):
    base = np.array([[0, 1], [2, 3], [4, 5]], dtype=float)
    opt = _morvel.CubicOptimizer2D()
    ctx = opt.prepare_context([1.0, 1.0], make(base))
    np.testing.assert_array_equal(opt.generate_initial_guess(ctx)[2:], [2, 3])


def test_keyword_waypoints_strided_and_read_only_views():
    opt = _morvel.SepticOptimizer2D()
    big = np.arange(20.0).reshape(5, 4)
    view = big[::2, 1::2]  # rows 0, 2, 4 and columns 1, 3
    ctx = opt.prepare_context([1.0, 1.0], view, mask=make_mask(waypoints=[1, 1, 1]))
    np.testing.assert_array_equal(opt.generate_initial_guess(ctx)[2:], view.ravel())
    frozen = np.array([[0.0, 0.0], [1.0, 1.0]])
    frozen.flags.writeable = False
    ctx = opt.prepare_context([1.0], frozen, mask=make_mask(waypoints=[0, 1]))
    np.testing.assert_array_equal(opt.generate_initial_guess(ctx)[1:], [1.0, 1.0])
    np.testing.assert_array_equal(frozen, [[0.0, 0.0], [1.0, 1.0]])


SHAPE_ERROR = "waypoints must be shape (N, {dim})"
INCOMPATIBLE = "prepare_context(): incompatible function arguments. "


@pytest.mark.parametrize(
    "dim,waypoints,error,message",
    [(1, [0.0, 1.0, 2.0], ValueError, SHAPE_ERROR), (2, np.zeros((2, 3)), ValueError, SHAPE_ERROR),
     (2, np.zeros((2, 2, 1)), ValueError, SHAPE_ERROR), (3, np.zeros(3), ValueError, SHAPE_ERROR),
     (2, 7.0, ValueError, SHAPE_ERROR),
     # Numeric strings convert, so only the shape is at fault; others do not convert at all.
     (2, [["0", "1", "2"], ["3", "4", "5"]], ValueError, SHAPE_ERROR),
     (1, [["a"], ["b"]], TypeError, INCOMPATIBLE), (2, "abc", TypeError, INCOMPATIBLE),
     (2, [[object(), 0.0], [0.0, 0.0]], TypeError, INCOMPATIBLE)],
)
def test_keyword_waypoint_argument_errors(dim, waypoints, error, message):
    with pytest.raises(error) as info:
        optimizer_class("Quintic", dim)().prepare_context([1.0], waypoints)
    text = str(info.value)
    assert text == message.format(dim=dim) if error is ValueError else text.startswith(message)


def test_keyword_numeric_string_waypoints_convert():
    opt = _morvel.QuinticOptimizer1D()
    ctx = opt.prepare_context([1.0, 1.0], [["0"], ["2.5"], ["1"]])
    assert opt.generate_initial_guess(ctx)[-1] == 2.5


def test_keyword_zero_rows_fail_in_preparation():
    with pytest.raises(RuntimeError, match=r"Size mismatch: problem\.waypoints\.rows\(\) = 0 "):
        _morvel.CubicOptimizer2D().prepare_context([1.0], np.zeros((0, 2)))


def test_keyword_shape_error_comes_before_the_mask_error():
    opt = _morvel.CubicOptimizer2D()
    with pytest.raises(ValueError):
        opt.prepare_context([1.0], np.zeros((2, 3)), mask=1)
    with pytest.raises(RuntimeError, match=r"^Unable to cast Python instance of type "):
        opt.prepare_context([1.0], np.zeros((2, 2)), mask=1)


@pytest.mark.parametrize(
    "args,kwargs",
    [
        (("1.0", np.zeros((2, 2))), {}),
        (([1.0, "a"], np.zeros((2, 2))), {}),
        (([1.0],), {}),
        (([1.0], "not numbers"), {}),
        (([1.0], np.zeros((2, 2)), None), {}),
        (([1.0], np.zeros((2, 2))), {"bc": _morvel.BoundaryConditions3D()}),
        ((None,), {}),
        ((), {"problem": None}),
        (([1.0], np.zeros((2, 2))), {"start_time": 1.0}),
    ],
)
def test_arguments_that_fit_neither_overload(args, kwargs):
    with pytest.raises(TypeError):
        _morvel.CubicOptimizer2D().prepare_context(*args, **kwargs)


def test_both_overloads_give_the_same_context():
    cls = _morvel.QuinticOptimizer3D
    rng = np.random.default_rng(7)
    times, wps, bc = [0.5, 1.5, 2.5], rng.normal(size=(4, 3)), random_bc(rng, 3)
    mask = make_mask(time=[1, 0, 1], start="a", end="v")
    opt = cls()
    a = opt.prepare_context(make_problem(cls, times, wps, bc=bc, mask=mask))
    b = opt.prepare_context(times, wps, bc, mask)
    c = opt.prepare_context(waypoints=wps, mask=mask, time_segments=times, bc=bc)
    for ctx in (b, c):
        assert (ctx.num_segments, ctx.bc_offset, ctx.total_dim) == (a.num_segments, a.bc_offset, a.total_dim)
        np.testing.assert_array_equal(opt.generate_initial_guess(ctx), opt.generate_initial_guess(a))


def test_default_bc_object_is_shared_and_never_written():
    opt = _morvel.SepticOptimizer1D()
    mask = make_mask(start="vaj", end="vaj")
    for _ in range(3):
        ctx = opt.prepare_context([1.0], [[0.0], [1.0]], mask=mask)
        np.testing.assert_array_equal(opt.generate_initial_guess(ctx)[1:], np.zeros(6))


# ---- snapshot semantics ---------------------------------------------------------------


def test_problem_edits_after_preparation_do_not_reach_the_context():
    cls = _morvel.CubicOptimizer2D
    bc = _morvel.BoundaryConditions2D([1, 1], [2, 2])
    problem = make_problem(cls, [1.0, 2.5, 0.4], WP4, bc=bc, mask=make_mask(start="v"))
    opt = cls()
    ctx = opt.prepare_context(problem)
    before = opt.generate_initial_guess(ctx)
    problem.time_segments = [1.0, 1.0, 1.0, 1.0, 1.0]
    problem.waypoints = np.ones((6, 2))
    problem.bc.start_velocity = [9, 9]
    problem.mask = None
    assert (ctx.num_segments, ctx.bc_offset, ctx.total_dim) == (3, 7, 9)
    np.testing.assert_array_equal(opt.generate_initial_guess(ctx), before)
    del problem
    gc.collect()
    np.testing.assert_array_equal(opt.generate_initial_guess(ctx), before)


def test_mask_edits_after_preparation_do_not_reach_the_context():
    opt = _morvel.QuinticOptimizer1D()
    mask = make_mask(time=[1, 1])
    ctx = opt.prepare_context([1.0, 2.0], [[0.0], [1.0], [2.0]], mask=mask)
    mask.time = [0, 0]
    mask.start.v = True
    assert (ctx.bc_offset, ctx.total_dim) == (3, 3)


def test_set_config_after_preparation_changes_no_layout():
    opt = _morvel.CubicOptimizer2D()
    ctx = opt.prepare_context([1.0, 2.5, 0.4], WP4)
    opt.set_config(float("nan"), 3)
    assert (ctx.is_valid, ctx.total_dim) == (True, 7)
    with pytest.raises(RuntimeError):
        opt.prepare_context([1.0, 2.5, 0.4], WP4)


def test_context_properties_are_read_only():
    ctx = _morvel.CubicOptimizer1D().prepare_context([1.0], [[0.0], [1.0]])
    for name in ("is_valid", "num_segments", "bc_offset", "n_bc_vars", "total_dim"):
        with pytest.raises(AttributeError):
            setattr(ctx, name, 0)
        with pytest.raises(AttributeError):
            delattr(ctx, name)


def test_failed_preparation_leaves_the_arguments_alone():
    cls = _morvel.SepticOptimizer2D
    mask = make_mask(time=[1, 1, 1])
    problem = make_problem(cls, [1.0, 1.0], np.zeros((3, 2)), mask=mask)
    with pytest.raises(RuntimeError):
        cls().prepare_context(problem)
    assert problem.time_segments == [1.0, 1.0] and problem.mask.time == [1, 1, 1]
    assert mask.time == [1, 1, 1]


# ---- settings, observed through evaluate -----------------------------------------------


class CountingIntegral:
    """Zero integral cost that records the (seg, step) pairs and t_global values it sees."""

    def __init__(self):
        self.calls = []

    def __call__(self, t, t_global, seg, step, p, v, a, j, s):
        self.calls.append((seg, step, t_global))
        z = np.zeros(len(p))
        return 0.0, z, z, z, z, z, 0.0

    def steps_per_segment(self):
        return sum(1 for seg, _, _ in self.calls if seg == 0)


def _evaluate_at_guess(opt, ctx, integral=zero_integral_cost):
    x = opt.generate_initial_guess(ctx)
    return opt.evaluate(ctx, x, zero_time_cost, integral)


@needs_evaluate
def test_set_config_with_only_the_weight_resets_the_step_count():
    opt = _morvel.CubicOptimizer1D()
    opt.set_config(0.0, 8)
    counter = CountingIntegral()
    _evaluate_at_guess(opt, opt.prepare_context([1.0, 1.0], [[0.0], [1.0], [0.0]]), counter)
    assert counter.steps_per_segment() == 9
    opt.set_config(rho_energy=0.5)
    counter = CountingIntegral()
    _evaluate_at_guess(opt, opt.prepare_context([1.0, 1.0], [[0.0], [1.0], [0.0]]), counter)
    assert counter.steps_per_segment() == 65
    assert [step for seg, step, _ in counter.calls if seg == 1] == list(range(65))


@needs_evaluate
def test_refused_step_count_keeps_both_old_settings():
    opt = _morvel.QuinticOptimizer1D()
    opt.set_config(2.0, 4)
    with pytest.raises(RuntimeError, match=r"^\[SplineOptimizer Error\] integral_num_steps must be positive\.$"):
        opt.set_config(7.0, 0)
    ctx = opt.prepare_context([1.0, 1.0], [[0.0], [1.0], [0.0]])
    counter = CountingIntegral()
    cost, _ = _evaluate_at_guess(opt, ctx, counter)
    assert counter.steps_per_segment() == 5
    assert cost == pytest.approx(2.0 * opt.get_working_spline(ctx).energy, rel=1e-12)


@needs_evaluate
def test_contexts_keep_the_settings_they_were_prepared_with():
    opt = _morvel.SepticOptimizer2D()
    wps = [[0, 0], [1, 2], [0, 3]]
    before = opt.prepare_context([1.0, 1.5], wps)
    opt.set_config(rho_energy=1.0, integral_num_steps=3)
    after = opt.prepare_context([1.0, 1.5], wps)
    opt.set_config(float("nan"), 1)

    counter = CountingIntegral()
    cost_before, _ = _evaluate_at_guess(opt, before, counter)
    assert cost_before == 0.0 and counter.steps_per_segment() == 65

    counter = CountingIntegral()
    cost_after, _ = _evaluate_at_guess(_morvel.SepticOptimizer2D(), after, counter)
    energy = opt.get_working_spline(after).energy
    assert energy > 0 and cost_after == pytest.approx(energy, rel=1e-12)
    assert counter.steps_per_segment() == 4


@needs_evaluate
def test_keyword_overload_starts_at_zero():
    cls = _morvel.CubicOptimizer1D
    opt = cls()
    counter = CountingIntegral()
    ctx = opt.prepare_context([1.0, 2.0], [[0.0], [1.0], [0.0]])
    _evaluate_at_guess(opt, ctx, counter)
    assert counter.calls[0][2] == 0.0
    spline = opt.get_working_spline(ctx)
    assert spline.start_time == 0.0 and spline.end_time == pytest.approx(3.0, rel=1e-14)

    problem = make_problem(cls, [1.0, 2.0], [[0.0], [1.0], [0.0]], start_time=-4.0)
    ctx = opt.prepare_context(problem)
    counter = CountingIntegral()
    _evaluate_at_guess(opt, ctx, counter)
    assert counter.calls[0][2] == -4.0
    assert opt.get_working_spline(ctx).start_time == -4.0


# ---- the working spline ------------------------------------------------------------------


@pytest.mark.parametrize("kind", KINDS)
def test_working_spline_before_any_evaluation_was_never_built(kind):
    cls = optimizer_class(kind, 2)
    ctx = cls().prepare_context(make_problem(cls, [1.0], np.zeros((2, 2)), start_time=5.0))
    spline = cls().get_working_spline(ctx)
    assert type(spline) is getattr(_morvel, f"{kind}Spline2D")
    assert spline.is_initialized is False and spline.num_segments == 0
    assert spline.start_time == 0.0 and spline.energy == 0.0
    assert spline.end_time == 0.0 and spline.duration == 0.0
    assert repr(spline) == f"<{kind}Spline2D (uninitialized)>"
    with pytest.raises(RuntimeError, match="^Spline is not initialized$"):
        spline.evaluate(0.0)
    with pytest.raises(RuntimeError, match="^Spline is not initialized$"):
        spline.evaluate_batch([0.0])


@needs_evaluate
@pytest.mark.parametrize("kind", KINDS)
@pytest.mark.parametrize("dim", [1, 3])
def test_evaluating_at_the_guess_rebuilds_the_problem_spline(kind, dim):
    rng = np.random.default_rng(dim)
    cls = optimizer_class(kind, dim)
    times = [0.8, 1.7, 0.5]
    wps = rng.normal(size=(4, dim))
    bc = random_bc(rng, dim)
    mask = make_mask(waypoints=[1, 1, 0, 1], start="v", end=FREE_FLAGS[kind][-1])
    ctx = cls().prepare_context(make_problem(cls, times, wps, start_time=2.0, bc=bc, mask=mask))
    opt = cls()
    opt.evaluate(ctx, opt.generate_initial_guess(ctx), zero_time_cost, zero_integral_cost)
    spline = opt.get_working_spline(ctx)
    knots = 2.0 + np.concatenate([[0.0], np.cumsum(times)])
    reference = getattr(_morvel, f"{kind}Spline{dim}D")(knots, wps, bc)
    assert spline.is_initialized and spline.num_segments == 3
    assert spline.start_time == 2.0 and spline.end_time == pytest.approx(knots[-1], rel=1e-14)
    np.testing.assert_allclose(spline.evaluate_batch(knots), wps, atol=1e-12)
    probe = np.linspace(knots[0], knots[-1], 41)
    for deriv in (_morvel.Pos, _morvel.Vel, _morvel.Acc):
        np.testing.assert_allclose(spline.evaluate_batch(probe, deriv), reference.evaluate_batch(probe, deriv),
                                   rtol=1e-9, atol=1e-9)
    np.testing.assert_allclose(spline.evaluate(knots[0], _morvel.Vel), bc.start_velocity, atol=1e-12)


@needs_evaluate
def test_working_spline_is_a_snapshot_and_keeps_nothing_alive():
    opt = _morvel.CubicOptimizer1D()
    ctx = opt.prepare_context([1.0, 1.0], [[0.0], [1.0], [0.0]])
    x = opt.generate_initial_guess(ctx)
    opt.evaluate(ctx, x, zero_time_cost, zero_integral_cost)
    first = opt.get_working_spline(ctx)
    assert first is not opt.get_working_spline(ctx)
    mid = float(first.evaluate(1.0)[0])

    moved = x.copy()
    moved[2] = 5.0  # the inner waypoint
    opt.evaluate(ctx, moved, zero_time_cost, zero_integral_cost)
    assert float(first.evaluate(1.0)[0]) == mid
    assert opt.get_working_spline(ctx).evaluate(1.0)[0] == pytest.approx(5.0)

    # A rejected vector leaves the last accepted spline in place.
    with pytest.raises(RuntimeError):
        opt.evaluate(ctx, moved[:-1], zero_time_cost, zero_integral_cost)
    assert opt.get_working_spline(ctx).evaluate(1.0)[0] == pytest.approx(5.0)

    ref = weakref.ref(ctx)
    spline = opt.get_working_spline(ctx)
    del ctx
    gc.collect()
    assert ref() is None
    assert spline.evaluate(1.0)[0] == pytest.approx(5.0)
