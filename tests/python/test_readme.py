"""The README's Python examples run against the module as built, and its
statements hold: time-dependent integral costs, the finite-difference check and
its figures, the failures and the order of evaluate's checks, validation
without segments, one-entry cost arrays, pickling."""

import copy
import pathlib
import pickle
import re

import numpy as np
import pytest

import _morvel
from optimizer_support import WRONG_TERMS, central_differences, zero_integral_cost, zero_time_cost

README = pathlib.Path(__file__).resolve().parents[2] / "README.md"
README_TEXT = README.read_text(encoding="utf-8")
BLOCKS = re.findall(r"^```python\n(.*?)^```", README_TEXT, re.S | re.M)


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
    grad = opt.evaluate(ctx, x0, zero_time_cost, cost)[1]
    fd = central_differences(lambda x: opt.evaluate(ctx, x, zero_time_cost, cost)[0], x0)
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
        assert disagreement(opt, ctx, x, zero_time_cost, chase) < 1e-5


@pytest.mark.parametrize("offset", [1e4, 1e6, 1e8])
def test_a_constant_in_the_cost_costs_the_stated_rounding(offset):
    namespace = readme_namespace("gradient_disagreement")
    opt, ctx, chase, x = (namespace[k] for k in ("opt", "ctx", "chase", "x0"))
    with_constant = lambda times: (offset, np.zeros(len(times)))
    cost, grad = opt.evaluate(ctx, x, with_constant, chase)
    estimate = 1e-11 * abs(cost) / np.abs(grad).max()
    assert 0.1 * estimate < namespace["gradient_disagreement"](opt, ctx, x, with_constant, chase) < 1.6 * estimate


@pytest.mark.parametrize("kind", ["Cubic", "Quintic", "Septic"])
def test_the_finite_difference_check_flags_a_cost_of_the_local_time(kind):
    disagreement = readme_namespace("gradient_disagreement")["gradient_disagreement"]
    opt = getattr(_morvel, f"{kind}Optimizer1D")()
    opt.set_config(rho_energy=0.0, integral_num_steps=16)
    ctx = opt.prepare_context([0.7, 1.3, 0.9], np.array([[0.0], [1.0], [0.5], [2.0]]))
    x = opt.generate_initial_guess(ctx) + 0.1
    assert disagreement(opt, ctx, x, zero_time_cost, sine_of_time(2, "local, gt = dc/dt")) > 1e-3
    assert disagreement(opt, ctx, x, zero_time_cost, sine_of_time(2, "absolute")) < 1e-7


LOOP = np.array([[1.0, 0.0], [0.0, 1.0], [-1.0, 0.0], [0.0, -1.0], [1.0, 0.0]])


def scaled(callable_, factor):
    return lambda *args: tuple(factor * item for item in callable_(*args))


def chase_problem(kind, durations, waypoints, rho_energy, steps, seed):
    """The README's chase at the initial guess, waypoint variables moved by up to
    0.3 and the durations left exactly as given, so that their ratio holds."""
    opt = getattr(_morvel, f"{kind}Optimizer2D")()
    opt.set_config(rho_energy=rho_energy, integral_num_steps=steps)
    ctx = opt.prepare_context(durations, waypoints)
    x = opt.generate_initial_guess(ctx)
    x[len(durations):] += np.random.default_rng(seed).uniform(-0.3, 0.3, len(x) - len(durations))
    return opt, ctx, x


def at_mean_duration(opt, durations, waypoints, x):
    """The README's rerun: every duration at their mean, waypoint values kept."""
    even = opt.prepare_context([float(np.mean(durations))] * len(durations), waypoints)
    y = x.copy()
    y[:len(durations)] = opt.generate_initial_guess(even)[:len(durations)]
    return even, y


def random_ratio_problem(kind, r, rng):
    """One segment r times shorter or longer than the others, as in the README's measurement."""
    n = int(rng.integers(2, 6))
    t0 = float(np.exp(rng.uniform(np.log(0.5), np.log(2.0))))
    durations = [t0] * n
    durations[int(rng.integers(n))] = t0 / r if rng.random() < 0.5 else t0 * r
    waypoints = rng.uniform(-2.0, 2.0, (n + 1, 2))
    problem = chase_problem(kind, durations, waypoints, float(10.0 ** rng.uniform(-3.0, 0.0)),
                            int(rng.choice([8, 16, 32])), int(rng.integers(1 << 30)))
    return problem, float(10.0 ** rng.uniform(-3.0, 4.0))


def stated_gaps():
    """(order, ratio, the largest gap the README's table states for a correct gradient there)."""
    table = README_TEXT.split("The largest gap seen:", 1)[1].split("\n\n", 2)[1]
    rows = [[cell.strip() for cell in line.strip("|").split("|")] for line in table.splitlines()]
    ratios = [int(r) for r in rows[0][1:]]
    return [(row[0].capitalize(), r, float(value)) for row in rows[2:] for r, value in zip(ratios, row[1:])]


STATED_GAPS = stated_gaps()


def test_the_gap_table_covers_every_order_and_ratio():
    assert {(kind, r) for kind, r, _ in STATED_GAPS} == {
        (kind, r) for kind in ("Cubic", "Quintic", "Septic") for r in (1, 3, 10, 30, 100)}


@pytest.mark.parametrize("kind, r, stated", STATED_GAPS)
def test_a_correct_gradient_stays_within_the_gap_stated_for_its_ratio(kind, r, stated):
    namespace = readme_namespace("gradient_disagreement")
    rng = np.random.default_rng([r, len(kind)])
    gaps = []
    for _ in range(8):
        (opt, ctx, x), scale = random_ratio_problem(kind, r, rng)
        gaps.append(namespace["gradient_disagreement"](opt, ctx, x, zero_time_cost, scaled(namespace["chase"], scale)))
    # Eight draws rarely reach the worst of the measurement, but they must
    # stay below it, and land on the same side of the example's tolerance.
    assert max(gaps) < stated
    assert (max(gaps) > 1e-4) == (stated > 1e-4)


# Septic chases whose correct gradient fails the README's tolerance of 1e-4:
# (durations, rho_energy, integral_num_steps, scale of the chase, seed)
SEPTIC_ROUNDING = {
    "one segment 60 times shorter": ([1.0, 1.0, 1.0 / 60.0, 1.0], 0.1, 32, 1.0, 1),
    "one segment 30 times shorter": ([1.0, 1.0, 1.0 / 30.0, 1.0], 1e-3, 16, 100.0, 0),
}


@pytest.mark.parametrize("wrong", [None] + sorted(WRONG_TERMS))
def test_the_step_does_not_clear_a_septic_gradient_on_unequal_durations(wrong):
    # The README's example: the septic's rounding and a wrong term give the
    # same gap, and neither moves when rel_step grows tenfold.
    namespace = readme_namespace("gradient_disagreement")
    durations, rho, steps, _, seed = SEPTIC_ROUNDING["one segment 60 times shorter"]
    opt, ctx, x = chase_problem("Septic", durations, LOOP, rho, steps, seed)
    cost = namespace["chase"] if wrong is None else WRONG_TERMS[wrong](namespace["chase"])
    gap, wider = (namespace["gradient_disagreement"](opt, ctx, x, zero_time_cost, cost, rel_step=h)
                  for h in (1e-5, 1e-4))
    assert 5e-5 < gap < 2e-4              # about the example's tolerance, right or wrong
    assert 0.8 < wider / gap < 1.25


@pytest.mark.parametrize("wrong", [None] + sorted(WRONG_TERMS))
@pytest.mark.parametrize("case", sorted(SEPTIC_ROUNDING))
def test_a_rerun_at_the_mean_duration_tells_the_septic_rounding_from_a_wrong_term(case, wrong):
    namespace = readme_namespace("gradient_disagreement")
    disagreement = namespace["gradient_disagreement"]
    durations, rho, steps, scale, seed = SEPTIC_ROUNDING[case]
    opt, ctx, x = chase_problem("Septic", durations, LOOP, rho, steps, seed)
    chase = scaled(namespace["chase"], scale)
    cost = chase if wrong is None else WRONG_TERMS[wrong](chase)
    gap = disagreement(opt, ctx, x, zero_time_cost, cost)
    assert gap > 1e-4                    # beyond the example's tolerance either way
    rerun = disagreement(opt, *at_mean_duration(opt, durations, LOOP, x), zero_time_cost, cost)
    if wrong is None:
        assert rerun < 1.4e-7
    else:
        assert rerun > gap / 35


# Correct gradients whose gap exceeds 1e-7 without a septic:
# (order, durations, rho_energy, integral_num_steps, scale of the chase)
DIFFERENCING_ERROR = {
    "truncation on a segment of 200 s": ("Cubic", [2.0, 200.0, 2.0, 2.0], 0.1, 8, 1.0),
    "rounding beside a segment of 0.01 s": ("Quintic", [1.0, 1.0, 0.01, 1.0], 0.1, 32, 1e3),
}


@pytest.mark.parametrize("case", sorted(DIFFERENCING_ERROR))
def test_the_step_moves_a_correct_cubic_or_quintic_gap(case):
    namespace = readme_namespace("gradient_disagreement")
    kind, durations, rho, steps, scale = DIFFERENCING_ERROR[case]
    opt, ctx, x = chase_problem(kind, durations, LOOP, rho, steps, 0)
    cost = scaled(namespace["chase"], scale)
    gap, wider = (namespace["gradient_disagreement"](opt, ctx, x, zero_time_cost, cost, rel_step=h)
                  for h in (1e-5, 1e-4))
    assert gap > 1e-7
    assert not 1 / 5 < wider / gap < 5


# ---- failures, as the README lists them ---------------------------------------------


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
UNQUOTED = {"None gt", "complex cost", "two-entry cost"}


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
    opt.evaluate(ctx, x, zero_time_cost, good_node)
    with pytest.raises(error) as info:
        opt.evaluate(ctx, x + 0.25, time_cost or zero_time_cost, integral_cost or good_node)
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
    opt.evaluate(fresh, x + 0.25, zero_time_cost, good_node)
    np.testing.assert_array_equal(spline_samples(opt.get_working_spline(ctx)),
                                  spline_samples(opt.get_working_spline(fresh)))
    assert ctx.is_valid
    _, again = two_segment_context()
    assert opt.evaluate(ctx, x, zero_time_cost, good_node)[0] == opt.evaluate(again, x, zero_time_cost, good_node)[0]


def test_a_refused_x_leaves_the_working_spline_and_the_report_lists_every_bad_duration():
    opt = _morvel.CubicOptimizer1D()
    ctx = opt.prepare_context([1.0, 1.0, 1.0], np.array([[0.0], [1.0], [2.0], [3.0]]))
    x = opt.generate_initial_guess(ctx)
    opt.evaluate(ctx, x, zero_time_cost, zero_integral_cost)
    before = spline_samples(opt.get_working_spline(ctx))
    bad = x.copy()
    bad[[0, 2]] = [1e200, -1e200]
    with pytest.raises(RuntimeError) as info:
        opt.evaluate(ctx, bad, zero_time_cost, zero_integral_cost)
    shown = re.search(r"^```text\n(.*?)^```", README_TEXT, re.S | re.M).group(1)
    assert str(info.value) == shown
    np.testing.assert_array_equal(spline_samples(opt.get_working_spline(ctx)), before)
    assert ctx.is_valid


@pytest.mark.parametrize("rows", [0, 1, 2, "bare Problem"])
@pytest.mark.parametrize("mask", [None, "empty", "waypoints"])
def test_a_problem_without_segments_always_gets_the_waypoint_mask_line(mask, rows):
    if mask is not None:
        mask_object = _morvel.OptimizationMask()
        if mask == "waypoints":
            mask_object.waypoints = [1]
        mask = mask_object
    opt = _morvel.SepticOptimizer3D()
    with pytest.raises(RuntimeError) as info:
        if rows == "bare Problem":
            problem = _morvel.SepticOptimizer3D.Problem()
            if mask is not None:
                problem.mask = mask
            opt.prepare_context(problem)
        else:
            opt.prepare_context([], np.zeros((rows, 3)), mask=mask)
    count = 0 if rows == "bare Problem" else rows
    first = "Invalid segment count: num_segments <= 0"
    last = "OptimizationMask.waypoints can only be sized after prepareContext() establishes segment count."
    # Only a single waypoint row matches the one row that zero segments call for.
    lines = [first] + ([] if count == 1 else
                       [f"Size mismatch: problem.waypoints.rows() = {count} != num_segments + 1 = 1"]) + [last]
    assert str(info.value) == (f"[SplineOptimizer Validation Failed] Found {len(lines)} error(s):\n"
                               + "".join(f"  [{k}] {line}\n" for k, line in enumerate(lines, 1)))
    flat = " ".join(README_TEXT.split())
    assert f'"{first}"' in flat and f'"{last}"' in flat
    assert "gets two lines if `waypoints` has one row" in flat
    if count == 0:
        assert f'"{lines[1]}"' in flat


@pytest.mark.parametrize("duration, refused", [(8.98e307, False), (8.99e307, True), (1.7976931348623157e308, True)])
def test_a_duration_above_half_the_largest_double_has_no_decision_variable(duration, refused):
    opt = _morvel.CubicOptimizer1D()
    ctx = opt.prepare_context([1.0, duration], np.array([[0.0], [1.0], [2.0]]))
    x = opt.generate_initial_guess(ctx)
    assert np.isinf(x[1]) == refused
    if refused:
        with pytest.raises(RuntimeError, match="Decision vector contains NaN or Inf"):
            opt.evaluate(ctx, x, zero_time_cost, zero_integral_cost)
    else:
        opt.evaluate(ctx, x, zero_time_cost, zero_integral_cost)


# ---- the order of evaluate's checks ---------------------------------------------------


BUSY = "[SplineOptimizer Error] evaluate() called on a context that is already being evaluated."
LENGTH = "[SplineOptimizer Error] Input dimension mismatch in evaluate()."
NON_FINITE = "[SplineOptimizer Error] Decision vector contains NaN or Inf."
DECODED = "[SplineOptimizer Error] Invalid decoded working state:"
INCOMPATIBLE = "evaluate(): incompatible function arguments."
NONE_CONTEXT = "ctx must be an optimization context, not None"
NOT_1D = "Expected 1-D array"


def with_durations(x, *values):
    """x with its first duration variables replaced, so that a later check would fail too."""
    y = np.array(x, dtype=float)
    y[:len(values)] = values
    return y


def as_texts(x):
    return [repr(float(v)) for v in x]


# Each x fails the expected check and every check the README lists after it,
# so only the order of the checks decides which one is reported.
# (context: "own", "busy", "other class" or None; x from the working x;
#  exception; message)
CHECK_ORDER = {
    "text x, busy context": ("busy", lambda x: "abc", TypeError, INCOMPATIBLE),
    "list of words as x, busy context": ("busy", lambda x: ["a"] * len(x), TypeError, INCOMPATIBLE),
    "other class's context, 2-D x": ("other class", lambda x: x[None, :], TypeError, INCOMPATIBLE),
    "None context, 2-D x": (None, lambda x: x[None, :], TypeError, NONE_CONTEXT),
    "2-D x, busy context": ("busy", lambda x: x[None, :], ValueError, NOT_1D),
    "None as x, busy context": ("busy", lambda x: None, ValueError, NOT_1D),
    "0-d x, busy context": ("busy", lambda x: np.array(np.nan), ValueError, NOT_1D),
    # A numeric string converts like the number it spells.
    "numeric text x, busy context": ("busy", lambda x: "nan", ValueError, NOT_1D),
    "short list of numeric texts, busy context": ("busy", lambda x: as_texts(with_durations(x[:-1], np.nan, 1e200)),
                                                  RuntimeError, BUSY),
    "short list of numeric texts": ("own", lambda x: as_texts(with_durations(x[:-1], np.nan, 1e200)),
                                    RuntimeError, LENGTH),
    "short NaN x, busy context": ("busy", lambda x: with_durations(x[:-1], np.nan, 1e200), RuntimeError, BUSY),
    "short NaN x": ("own", lambda x: with_durations(x[:-1], np.nan, 1e200), RuntimeError, LENGTH),
    "NaN x with a bad duration": ("own", lambda x: with_durations(x, np.nan, 1e200), RuntimeError, NON_FINITE),
    "bad duration": ("own", lambda x: with_durations(x, 0.0, 1e200), RuntimeError, DECODED),
}


@pytest.mark.parametrize("case", list(CHECK_ORDER))
def test_evaluate_reports_the_first_failing_check_in_the_readme_order(case):
    where, make_x, error, message = CHECK_ORDER[case]
    opt, ctx = two_segment_context("Cubic")
    x = opt.generate_initial_guess(ctx)
    good_node = lambda *args: GOOD_NODE
    target = {"own": ctx, "busy": ctx, "other class": two_segment_context("Quintic")[1], None: None}[where]
    caught = []

    def attempt():
        with pytest.raises(error) as info:
            opt.evaluate(target, make_x(x), zero_time_cost, good_node)
        caught.append(str(info.value))

    def time_cost_that_tries(times):
        attempt()
        return zero_time_cost(times)

    if where == "busy":
        opt.evaluate(ctx, x, time_cost_that_tries, good_node)
    else:
        attempt()
    assert len(caught) == 1 and caught[0].startswith(message)


def test_the_readme_lists_evaluate_checks_in_the_order_they_run():
    flat = " ".join(README_TEXT.split())
    section = flat[flat.index("`evaluate` checks its input"):flat.index("What holds after a failure")]
    order = ["a non-numeric string", INCOMPATIBLE, NONE_CONTEXT, "a numeric string", NOT_1D,
             "a context already being evaluated", LENGTH, NON_FINITE, "the durations that `x` decodes to"]
    positions = [section.find(text) for text in order]
    assert -1 not in positions and positions == sorted(positions)


# ---- a problem without segments ----------------------------------------------------


def quintic_mask(field, value):
    mask = _morvel.OptimizationMask()
    if field == "start.j":
        mask.start.j = value
    else:
        setattr(mask, field, value)
    return mask


CONFIGURATION_FAULTS = {
    "time list of the wrong length": (quintic_mask("time", [1]), 1.0,
                                      "OptimizationMask.time size mismatch: 1 != num_segments = 0"),
    "j flag on a quintic": (quintic_mask("start.j", True), 1.0,
                            "OptimizationMask requests jerk optimization, but this spline order does not expose "
                            "jerk boundary variables."),
    "non-finite rho_energy": (None, float("nan"), None),
}


@pytest.mark.parametrize("fault", list(CONFIGURATION_FAULTS))
def test_a_configuration_fault_ends_the_check_before_the_missing_segments(fault):
    mask, rho, line = CONFIGURATION_FAULTS[fault]
    opt = _morvel.QuinticOptimizer1D()
    opt.set_config(rho_energy=rho)
    with pytest.raises(RuntimeError) as info:
        opt.prepare_context([], np.zeros((1, 1)), mask=mask)
    message = str(info.value)
    assert message.startswith("[SplineOptimizer Validation Failed] Found 1 error(s):\n  [1] ")
    assert message.count("\n") == 2 and "segment count" not in message
    if line is not None:
        assert message.endswith(f"[1] {line}\n")
    flat = " ".join(README_TEXT.split())
    assert "whose configuration passes gets two lines" in flat and "only that fault's own line comes" in flat


# ---- a cost that is an array of one entry ---------------------------------------------


NUMPY_REFUSES_ONE_ENTRY_ARRAYS = np.lib.NumpyVersion(np.__version__) >= "2.4.0"


def cost_returning(where, value):
    """Callables for two_segment_context that return `value` as the named item."""
    if where == "time cost":
        return (lambda times: (value, np.zeros(2))), (lambda *args: GOOD_NODE)
    index = {"node cost": 0, "gt": 6}[where]
    return zero_time_cost, node_with(index, value)


@pytest.mark.parametrize("where", ["time cost", "node cost", "gt"])
@pytest.mark.parametrize("shape", [(), (1,), (1, 1)])
def test_a_one_entry_array_as_a_number_follows_the_numpy_release(where, shape):
    opt, ctx = two_segment_context()
    x = opt.generate_initial_guess(ctx)
    time_cost, integral_cost = cost_returning(where, np.full(shape, 0.5))
    plain_time_cost, plain_integral_cost = cost_returning(where, 0.5)
    if shape == ():
        assert opt.evaluate(ctx, x, time_cost, integral_cost)[0] == opt.evaluate(
            ctx, x, plain_time_cost, plain_integral_cost)[0]
    elif NUMPY_REFUSES_ONE_ENTRY_ARRAYS:
        with pytest.raises(RuntimeError, match=re.escape("Unable to cast Python instance of type <class 'numpy.ndarray'>")):
            opt.evaluate(ctx, x, time_cost, integral_cost)
    else:
        with pytest.warns(DeprecationWarning):
            cost = opt.evaluate(ctx, x, time_cost, integral_cost)[0]
        assert cost == opt.evaluate(ctx, x, plain_time_cost, plain_integral_cost)[0]
    assert "from NumPy 2.4 on it is refused" in " ".join(README_TEXT.split())


# ---- pickling, copying, comparing ------------------------------------------------------


def unpicklable_objects():
    opt = _morvel.SepticOptimizer2D()
    ctx = opt.prepare_context([1.0], np.zeros((2, 2)))
    return {
        "spline": _morvel.CubicSpline2D([0.0, 1.0], np.zeros((2, 2))),
        "boundary conditions": _morvel.BoundaryConditions3D(),
        "mask": _morvel.OptimizationMask(),
        "boundary derivative mask": _morvel.OptimizationMask().start,
        "optimizer": opt,
        "problem": opt.Problem(),
        "context": ctx,
    }


@pytest.mark.parametrize("name", list(unpicklable_objects()))
def test_only_the_deriv_enum_pickles_copies_or_compares_by_value(name):
    def twins():
        return unpicklable_objects()[name], unpicklable_objects()[name]

    first, second = twins()
    with pytest.raises(TypeError, match="pickle"):
        pickle.dumps(first)
    with pytest.raises(TypeError):
        copy.copy(first)
    assert first == first and not (first == second)
    assert pickle.loads(pickle.dumps(_morvel.Deriv.Vel)) == _morvel.Vel
    assert copy.copy(_morvel.Deriv.Jerk) == _morvel.Deriv(3)
    assert "copied with `copy.copy`, or compared by value (`==` is identity); only the `Deriv` enum can" in " ".join(
        README_TEXT.split())
