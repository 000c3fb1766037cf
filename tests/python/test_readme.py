"""The README's Python examples run against the module as built, and its claim
about time-dependent integral costs holds."""

import pathlib
import re

import numpy as np
import pytest

import _morvel
from optimizer_support import central_differences

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
BLOCKS = re.findall(r"^```python\n(.*?)^```", README.read_text(encoding="utf-8"), re.S | re.M)


def test_the_readme_has_its_python_examples():
    # A changed fence must not leave the test below with nothing to run.
    assert len(BLOCKS) >= 5
    assert all("import _morvel" in block for block in BLOCKS)


@pytest.mark.parametrize("index", range(len(BLOCKS)))
def test_readme_block_runs(index, monkeypatch):
    monkeypatch.chdir(README.parent)
    # Each block stands alone, as a reader would paste it.
    exec(compile(BLOCKS[index], f"README.md python block {index}", "exec"), {"__name__": "__readme__"})


def readme_namespace(defining):
    """The globals left by the README block that defines `defining`."""
    block = next(b for b in BLOCKS if f"def {defining}(" in b)
    namespace = {"__name__": "__readme__"}
    exec(compile(block, "README.md", "exec"), namespace)
    return namespace


def no_time_cost(times):
    return 0.0, np.zeros(len(times))


# ---- time in the integral cost -----------------------------------------------------


def sine_of_time(active_segment, gt_mode):
    """c = p sin(tau) on one segment only, tau the local or the absolute time,
    returning gt = dc/dtau or 0."""
    z = np.zeros(1)

    def cost(t, t_global, seg, step, p, v, a, j, s):
        if seg != active_segment:
            return 0.0, z, z, z, z, z, 0.0
        tau = t_global if gt_mode == "absolute" else t
        gt = 0.0 if gt_mode == "local, gt = 0" else float(p[0] * np.cos(tau))
        return float(p[0] * np.sin(tau)), np.array([np.sin(tau)]), z, z, z, z, gt
    return cost


# Which durations' gradients come out wrong, by the rule the README states.
TIME_RULE = [
    ("absolute", 0, []), ("absolute", 1, []), ("absolute", 2, []),
    ("local, gt = dc/dt", 0, []),            # t and t_global move together
    ("local, gt = dc/dt", 1, [0]),           # every earlier duration gains a term
    ("local, gt = dc/dt", 2, [0, 1]),
    ("local, gt = 0", 0, [0]),               # the segment's own duration misses one
    ("local, gt = 0", 1, [1]),
    ("local, gt = 0", 2, [2]),
]


@pytest.mark.parametrize("kind", ["Cubic", "Quintic", "Septic"])
@pytest.mark.parametrize("gt_mode, active_segment, wrong", TIME_RULE)
def test_which_duration_gradients_a_time_dependent_cost_gets_right(kind, gt_mode, active_segment, wrong):
    opt = getattr(_morvel, f"{kind}Optimizer1D")()
    opt.set_config(rho_energy=0.0, integral_num_steps=8)
    ctx = opt.prepare_context([0.7, 1.3, 0.9], np.array([[0.0], [1.0], [0.5], [2.0]]), mask=None)
    x0 = opt.generate_initial_guess(ctx) + 0.1
    cost = sine_of_time(active_segment, gt_mode)
    grad = opt.evaluate(ctx, x0, no_time_cost, cost)[1]
    fd = central_differences(lambda x: opt.evaluate(ctx, x, no_time_cost, cost)[0], x0)
    errors = np.abs(grad - fd)
    right = [k for k in range(len(x0)) if k not in wrong]   # waypoints (3, 4) are always right
    assert errors[right].max() < 1e-7
    if wrong:
        assert errors[wrong].min() > 1e-3


# ---- the finite-difference check -----------------------------------------------------


def large_septic_problem(rng, scale):
    """A septic chase with a cost of order 1e3 to 1e8 and unequal durations."""
    opt = _morvel.SepticOptimizer2D()
    opt.set_config(rho_energy=float(rng.uniform(0.01, 1.0)), integral_num_steps=32)
    durations = list(rng.uniform(0.4, 2.0, 4))
    ctx = opt.prepare_context(durations, np.cumsum(rng.normal(size=(5, 2)), axis=0) * 3.0)

    def chase(t, t_global, seg, step, p, v, a, j, s):
        r = np.array([np.cos(t_global), np.sin(t_global)])
        r_dot = np.array([-np.sin(t_global), np.cos(t_global)])
        e = p - r
        z = np.zeros(2)
        return scale * float(e @ e), scale * 2.0 * e, z, z, z, z, scale * float(-2.0 * e @ r_dot)
    return opt, ctx, chase


@pytest.mark.parametrize("scale", [1.0, 1e3, 1e5])
def test_the_finite_difference_check_accepts_correct_septic_gradients_at_any_scale(scale):
    disagreement = readme_namespace("gradient_disagreement")["gradient_disagreement"]
    rng = np.random.default_rng(int(scale))
    for _ in range(5):
        opt, ctx, chase = large_septic_problem(rng, scale)
        x = opt.generate_initial_guess(ctx) + rng.uniform(-0.5, 0.5, ctx.total_dim)
        assert disagreement(opt, ctx, x, no_time_cost, chase) < 1e-5


@pytest.mark.parametrize("offset", [1e4, 1e6, 1e8])
def test_a_constant_in_the_cost_costs_the_stated_rounding(offset):
    namespace = readme_namespace("gradient_disagreement")
    opt, ctx, chase, x = (namespace[k] for k in ("opt", "ctx", "chase", "x0"))
    grad = opt.evaluate(ctx, x, no_time_cost, chase)[1]
    estimate = 1e-11 * offset / np.abs(grad).max()
    with_constant = lambda times: (offset, np.zeros(len(times)))
    assert 0.1 * estimate < namespace["gradient_disagreement"](opt, ctx, x, with_constant, chase) < 10 * estimate


@pytest.mark.parametrize("kind", ["Cubic", "Quintic", "Septic"])
def test_the_finite_difference_check_flags_a_cost_of_the_local_time(kind):
    disagreement = readme_namespace("gradient_disagreement")["gradient_disagreement"]
    opt = getattr(_morvel, f"{kind}Optimizer1D")()
    opt.set_config(rho_energy=0.0, integral_num_steps=16)
    ctx = opt.prepare_context([0.7, 1.3, 0.9], np.array([[0.0], [1.0], [0.5], [2.0]]))
    x = opt.generate_initial_guess(ctx) + 0.1
    assert disagreement(opt, ctx, x, no_time_cost, sine_of_time(2, "local, gt = dc/dt")) > 1e-3
    assert disagreement(opt, ctx, x, no_time_cost, sine_of_time(2, "absolute")) < 1e-7


# ---- failures, as the README lists them ---------------------------------------------


README_TEXT = README.read_text(encoding="utf-8")
CAST_ERROR = ("Unable to cast Python instance of type <class 'str'> to C++ type '?' "
              "(#define PYBIND11_DETAILED_ERROR_MESSAGES or compile in debug mode for details)")
Z2 = np.zeros(2)
GOOD_NODE = (0.0, Z2, Z2, Z2, Z2, Z2, 0.0)


def node_with(index, value):
    return lambda *args: GOOD_NODE[:index] + (value,) + GOOD_NODE[index + 1:]


# (time_cost, integral_cost, exception, message quoted in the README or None)
CALLABLE_FAULTS = {
    "bare float from time_cost": (lambda times: 1.0, None, TypeError, "'float' object is not iterable"),
    "None from integral_cost": (None, lambda *args: None, TypeError, "'NoneType' object is not iterable"),
    "one item": (lambda times: (1.0,), None, RuntimeError, "time_cost must return a 2-tuple (cost, grad)"),
    "six items": (None, lambda *args: GOOD_NODE[:6], RuntimeError,
                  "integral_cost must return a 7-tuple (cost, gp, gv, ga, gj, gs, gt)"),
    "2-D time gradient": (lambda times: (0.0, np.zeros((2, 1))), None, RuntimeError,
                          "time_cost gradient has wrong shape"),
    "None time gradient": (lambda times: (0.0, None), None, RuntimeError, "time_cost gradient has wrong shape"),
    "scalar gp": (None, node_with(1, 0.0), RuntimeError, "integral_cost gradient has wrong dimension"),
    "None gv": (None, node_with(2, None), RuntimeError, "integral_cost gradient has wrong dimension"),
    "text gradient": (lambda times: (0.0, ["a", "b"]), None, ValueError, "could not convert string to float: 'a'"),
    "ragged gradient": (None, node_with(3, [[1.0], [1.0, 2.0]]), ValueError, None),
    "object gradient": (lambda times: (0.0, object()), None, TypeError, None),
    "text cost": (lambda times: ("a", np.zeros(2)), None, RuntimeError, CAST_ERROR),
    "text gt": (None, node_with(6, "a"), RuntimeError, CAST_ERROR),
    "None gt": (None, node_with(6, None), RuntimeError, "<class 'NoneType'>"),
    "complex cost": (None, node_with(0, 1j), RuntimeError, "<class 'complex'>"),
    "two-entry cost": (lambda times: (np.zeros(2), np.zeros(2)), None, RuntimeError, "<class 'numpy.ndarray'>"),
}


# Rows whose message the README describes without quoting it.
UNQUOTED = {"None from integral_cost", "None gt", "complex cost", "two-entry cost"}


def two_segment_context(kind="Quintic"):
    opt = getattr(_morvel, f"{kind}Optimizer2D")()
    opt.set_config(rho_energy=0.1, integral_num_steps=4)
    ctx = opt.prepare_context([1.0, 2.0], np.array([[0.0, 0.0], [1.0, 2.0], [3.0, 1.0]]))
    return opt, ctx


def spline_samples(spline):
    times = np.linspace(spline.start_time, spline.end_time, 23)
    return np.stack([spline.evaluate_batch(times, d) for d in (_morvel.Pos, _morvel.Vel, _morvel.Acc)])


@pytest.mark.parametrize("fault", sorted(CALLABLE_FAULTS))
def test_each_unusable_callable_result_raises_as_the_readme_says(fault):
    time_cost, integral_cost, error, message = CALLABLE_FAULTS[fault]
    opt, ctx = two_segment_context()
    good_node = lambda *args: GOOD_NODE
    x = opt.generate_initial_guess(ctx)
    opt.evaluate(ctx, x, no_time_cost, good_node)
    with pytest.raises(error) as info:
        opt.evaluate(ctx, x + 0.25, time_cost or no_time_cost, integral_cost or good_node)
    if message is not None:
        assert message in str(info.value)
        if fault not in UNQUOTED:
            assert message in README_TEXT
    if error is RuntimeError and message is not None and "<class" in message:
        # A conversion error names the value's type, not the callable or the item.
        for name in ("time_cost", "integral_cost", "cost", "gt", "item"):
            assert name not in str(info.value)
    # The rejected x has rebuilt the working spline; the context stays valid
    # and the next evaluation is that of a fresh context.
    _, fresh = two_segment_context()
    opt.evaluate(fresh, x + 0.25, no_time_cost, good_node)
    np.testing.assert_array_equal(spline_samples(opt.get_working_spline(ctx)),
                                  spline_samples(opt.get_working_spline(fresh)))
    assert ctx.is_valid
    _, again = two_segment_context()
    assert opt.evaluate(ctx, x, no_time_cost, good_node)[0] == opt.evaluate(again, x, no_time_cost, good_node)[0]


def test_a_refused_x_leaves_the_working_spline_and_the_report_lists_every_bad_duration():
    opt = _morvel.CubicOptimizer1D()
    ctx = opt.prepare_context([1.0, 1.0, 1.0], np.array([[0.0], [1.0], [2.0], [3.0]]))
    x = opt.generate_initial_guess(ctx)
    z = np.zeros(1)
    node = lambda *args: (0.0, z, z, z, z, z, 0.0)
    opt.evaluate(ctx, x, no_time_cost, node)
    before = spline_samples(opt.get_working_spline(ctx))
    bad = x.copy()
    bad[[0, 2]] = [1e200, -1e200]
    with pytest.raises(RuntimeError) as info:
        opt.evaluate(ctx, bad, no_time_cost, node)
    shown = re.search(r"^```text\n(.*?)^```", README_TEXT, re.S | re.M).group(1)
    assert str(info.value) == shown
    np.testing.assert_array_equal(spline_samples(opt.get_working_spline(ctx)), before)
    assert ctx.is_valid


@pytest.mark.parametrize("mask", [None, "empty", "waypoints"])
def test_a_problem_without_segments_always_gets_the_waypoint_mask_line(mask):
    if mask is not None:
        mask_object = _morvel.OptimizationMask()
        if mask == "waypoints":
            mask_object.waypoints = [1]
        mask = mask_object
    with pytest.raises(RuntimeError) as info:
        _morvel.SepticOptimizer3D().prepare_context([], np.zeros((1, 3)), mask=mask)
    lines = ["Invalid segment count: num_segments <= 0",
             "OptimizationMask.waypoints can only be sized after prepareContext() establishes segment count."]
    assert str(info.value) == ("[SplineOptimizer Validation Failed] Found 2 error(s):\n"
                               + "".join(f"  [{k}] {line}\n" for k, line in enumerate(lines, 1)))
    flat = " ".join(README_TEXT.split())
    assert all(f'"{line}"' in flat for line in lines)


@pytest.mark.parametrize("duration, refused", [(8.98e307, False), (8.99e307, True), (1.7976931348623157e308, True)])
def test_a_duration_above_half_the_largest_double_has_no_decision_variable(duration, refused):
    opt = _morvel.CubicOptimizer1D()
    ctx = opt.prepare_context([1.0, duration], np.array([[0.0], [1.0], [2.0]]))
    x = opt.generate_initial_guess(ctx)
    assert np.isinf(x[1]) == refused
    z = np.zeros(1)
    node = lambda *args: (0.0, z, z, z, z, z, 0.0)
    if refused:
        with pytest.raises(RuntimeError, match="Decision vector contains NaN or Inf"):
            opt.evaluate(ctx, x, no_time_cost, node)
    else:
        opt.evaluate(ctx, x, no_time_cost, node)
