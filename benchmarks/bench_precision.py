"""How much accuracy the splines lose when neighbouring durations differ.

For every order (cubic, quintic, septic) and duration ratio r in 1, 10, 30,
100, 1000, two families of durations are tried, each with a few random
problems (random waypoints and end states, D = 1..3, six segments):

  short  one segment of duration 1/r in the middle of unit segments;
  mix    durations drawn log-uniformly from [1/r, 1], both ends present.

Each problem is compared with a 60-digit reference that shares no code with
the library (tests/python/mp_reference.py: one dense system for all segment
coefficients, gradients by central differences).  Printed per order, as the
worst over the problems of a row: the relative error (largest error over the
largest reference value) of positions, of each derivative order 1..2s-2, and
of the gradient that evaluate returns for the same durations, waypoints and
end states with every duration, inner waypoint and end derivative free,
rho_energy = 1, integral_num_steps = 8 and the smooth cost callables of
mp_reference (durations; velocity to snap, position and absolute time).

A second table gives the range of durations over which a spline stays
finite and accurate: all segments of one duration T, and one segment of
duration T among unit segments, placed first, in the middle or last.  Where
it sits matters: a short inner segment is limited by its ratio to both
neighbours long before its powers overflow.  A third shows that evaluate
returns a non-finite cost or gradient, rather than an error, once a decision
value decodes to a duration outside the range that the spline's powers
survive, for either rho_energy setting and each placement; which of the two
goes first; and where the failures come interleaved with finite results.

    python benchmarks/bench_precision.py [--quick] [--jobs N]
"""

import argparse
import math
import os
import sys
from concurrent.futures import ProcessPoolExecutor

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))

import _morvel  # noqa: E402
import mp_reference as ref  # noqa: E402
from optimizer_support import zero_time_cost  # noqa: E402

RATIOS = (1, 10, 30, 100, 1000)
FAMILIES = ("short", "mix")
N_SEGMENTS = 6
CASES = 3
RHO = 1.0
STEPS = 8
FRACTIONS = (0.0, 0.125, 0.375, 0.5, 0.625, 0.875)


def run_case(args):
    kind, family, r, case = args
    s = ref.ORDERS[kind]
    dim = 1 + case % 3
    rng = np.random.default_rng([s, int(r), FAMILIES.index(family), case])
    T = ref.ratio_durations(family, r, N_SEGMENTS, rng)
    wp = rng.uniform(-1.0, 1.0, (N_SEGMENTS + 1, dim))
    start = [rng.uniform(-1.0, 1.0, dim) for _ in range(s - 1)]
    end = [rng.uniform(-1.0, 1.0, dim) for _ in range(s - 1)]
    bc_cls = getattr(_morvel, f"BoundaryConditions{dim}D")

    # The spline as a user builds it, from time points.
    knots = np.concatenate([[0.0], np.cumsum(T)])
    ours = getattr(_morvel, f"{kind}Spline{dim}D")(knots, wp, ref.make_bc(bc_cls, s, start, end))
    exact = ref.MpSpline(s, knots, wp, start, end)
    times = np.array([knots[i] + f * T[i] for i in range(N_SEGMENTS) for f in FRACTIONS] + [knots[-1]])
    derivs = range(2 * s - 1)
    want = ref.reference_samples(exact, times, derivs)
    errors = [ref.relative_error(ours.evaluate_batch(times, _morvel.Deriv(d)), want[d]) for d in derivs]

    # The gradient of evaluate over the same durations and data.
    problem = ref.CostProblem(s, T, wp, start, end, rho=RHO, steps=STEPS)
    opt, ctx = problem.module_context(_morvel, kind)
    x = opt.generate_initial_guess(ctx)
    _, grad = opt.evaluate(ctx, x, ref.time_cost, ref.integral_cost)
    errors.append(ref.relative_error(grad, problem.gradient(x)))
    return (kind, family, r), errors


def fmt(e):
    return "inf" if not math.isfinite(e) else f"{e:.0e}"


def envelope(jobs, quick):
    ratios = (1, 100) if quick else RATIOS
    cases = 1 if quick else CASES
    tasks = [(kind, fam, r, c) for kind in ref.ORDERS for fam in FAMILIES for r in ratios for c in range(cases)]
    worst = {}
    if jobs > 1:
        with ProcessPoolExecutor(jobs) as pool:
            results = list(pool.map(run_case, tasks))
    else:
        results = [run_case(t) for t in tasks]
    for key, errors in results:
        old = worst.get(key)
        worst[key] = errors if old is None else [max(a, b) for a, b in zip(old, errors)]
    for kind, s in ref.ORDERS.items():
        top = 2 * s - 2
        head = ["durations", "r", "position"] + [f"d{d}" for d in range(1, top + 1)] + ["gradient"]
        print(f"\n{kind} (degree {2 * s - 1}): worst relative error over {cases} problems\n")
        print("| " + " | ".join(head) + " |")
        print("|" + "---|" * len(head))
        for fam in FAMILIES:
            for r in ratios:
                print("| " + " | ".join([fam, str(r)] + [fmt(e) for e in worst[(kind, fam, r)]]) + " |")


# ---- range limits ------------------------------------------------------------------

PLACEMENTS = ("all", "first", "middle", "last")
LIMIT_WAYPOINTS = 3
LIMIT_TOLERANCE = 1e-8


def limit_waypoints(k):
    # A fixed set and random ones: how close the errors come to the bound
    # depends on the data, most of all beside a short inner segment.
    if k == 0:
        return np.array([[0.0], [1.0], [-0.5], [0.7], [0.2]])
    return np.random.default_rng([7, k]).uniform(-1.0, 1.0, (5, 1))


def limit_case(kind, placement, T):
    """Worst relative position error of D = 1 splines with zero end states
    over LIMIT_WAYPOINTS sets of waypoints; None if the time points cannot
    hold the layout."""
    s = ref.ORDERS[kind]
    knots = ref.placement_knots(placement, T)
    # Past 2^53 a unit segment after a middle one has no room (T + 1 == T).
    if not np.all(np.diff(knots) > 0):
        return None
    zeros = [[0.0]] * (s - 1)
    times = np.array([knots[i] + f * (knots[i + 1] - knots[i]) for i in range(4) for f in (0.25, 0.5, 0.75)])
    system = ref.SplineSystem(s, [b - a for a, b in zip(map(ref.to_mp, knots), map(ref.to_mp, knots[1:]))])
    worst = 0.0
    for k in range(LIMIT_WAYPOINTS):
        wp = limit_waypoints(k)
        got = getattr(_morvel, f"{kind}Spline1D")(knots, wp).evaluate_batch(times, _morvel.Pos)[:, 0]
        if not np.all(np.isfinite(got)):
            return math.inf
        exact = ref.MpSpline(s, knots, wp, zeros, zeros, system=system)
        want = np.array([float(exact.evaluate(t, 0)[0]) for t in times])
        worst = max(worst, float(np.max(np.abs(got - want)) / np.max(np.abs(want))))
    return worst


def accurate_edge(args):
    """Walks T = 10^(sign e) outwards from 1, a decade at a time, until the
    error passes LIMIT_TOLERANCE (or the time points end), then walks the last
    decade again in quarters.  Returns (last accurate exponent, the error
    there, the first failing exponent or None, its error or None)."""
    kind, placement, sign = args
    last, last_err = 0.0, limit_case(kind, placement, 1.0)
    for e in range(1, 309):
        err = limit_case(kind, placement, 10.0 ** (sign * e))
        if err is not None and err < LIMIT_TOLERANCE:
            last, last_err = float(e), err
            continue
        for q in (0.25, 0.5, 0.75, 1.0):
            err = limit_case(kind, placement, 10.0 ** (sign * (e - 1 + q)))
            if err is not None and err < LIMIT_TOLERANCE:
                last, last_err = e - 1 + q, err
            else:
                return args, (sign * last, last_err, sign * (e - 1 + q), err)
    return args, (sign * last, last_err, None, None)


def run_all(fn, tasks, jobs):
    if jobs > 1:
        with ProcessPoolExecutor(jobs) as pool:
            return dict(pool.map(fn, tasks))
    return dict(map(fn, tasks))


def limits(jobs):
    print("\nRange: durations over which positions keep a relative error below 1e-8 (D = 1, zero end")
    print(f"states, worst over {LIMIT_WAYPOINTS} sets of waypoints; steps of one decade, the last one walked again in")
    print("quarters).  'all' = four segments of duration T; 'first', 'middle', 'last' = one segment of")
    print("duration T among unit segments, placed first, third of four or last.  'past it' is the error one")
    print("step further out; 'no time points' where T + 1 == T leaves no room for the unit segment after it.\n")
    print("| order | segment of T | short: accurate down to | past it | long: accurate up to | past it |")
    print("|---|---|---|---|---|---|")
    tasks = [(kind, placement, sign) for kind in ref.ORDERS for placement in PLACEMENTS for sign in (-1, 1)]
    edges = run_all(accurate_edge, tasks, jobs)

    def past(err):
        return "no time points" if err is None else "non-finite" if err == math.inf else fmt(err)

    for kind in ref.ORDERS:
        for placement in PLACEMENTS:
            cells = []
            for sign in (-1, 1):
                last, _, _, err = edges[(kind, placement, sign)]
                cells += [f"{10.0 ** last:.2g}", past(err)]
            print(f"| {kind} | {placement} | " + " | ".join(cells) + " |")


# ---- evaluate at extreme durations -------------------------------------------------

SEGMENT_NAMES = ("first", "middle", "last")


def evaluate_outcome(opt, ctx, x):
    """'ok', 'cost', 'gradient' or 'both' (which of them is not finite) or
    'refused', and whether integral_cost was handed a non-finite state."""
    watch = ref.StateWatch()
    try:
        cost, grad = opt.evaluate(ctx, x, zero_time_cost, watch)
    except RuntimeError:
        return "refused", False
    cost_ok, grad_ok = math.isfinite(cost), bool(np.all(np.isfinite(grad)))
    return {(True, True): "ok", (False, True): "cost", (True, False): "gradient", (False, False): "both"}[
        (cost_ok, grad_ok)], not watch.finite


def scan_evaluate(args):
    """evaluate with the duration variable tau of one of three unit segments at
    sign * 10^e, e from 0 to 156 in steps of 0.01 (D = 1, default mask, zero
    cost callables, integral_num_steps = STEPS).  Returns (decoded duration,
    outcome, bad states) per step."""
    kind, rho, seg, sign = args
    opt, ctx = ref.unit_segments_context(_morvel, kind, rho, STEPS)
    x0 = opt.generate_initial_guess(ctx)
    out = []
    for e in np.arange(0.0, 156.0, 0.01):
        x = x0.copy()
        x[seg] = sign * 10.0 ** e
        out.append((ref.to_time(float(x[seg])), float(x[seg])) + evaluate_outcome(opt, ctx, x))
    return args, out


def summarize_scan(out):
    """The first non-finite duration walking out from 1, the last finite one
    (beyond it every result is non-finite), the share of non-finite results
    between them, the counts of each kind of failure, the last duration with
    a finite gradient, the first duration at which integral_cost was handed
    a non-finite state (and whether it was, from there on, at every step),
    the first refused |tau|, and whether refusals came exactly where the
    duration decodes to 0 or inf."""
    kinds = [k for _, _, k, _ in out]
    bad = [i for i, k in enumerate(kinds) if k in ("cost", "gradient", "both")]
    good = [i for i, k in enumerate(kinds) if k == "ok"]
    refused = [i for i, k in enumerate(kinds) if k == "refused"]
    first = out[bad[0]][0] if bad else None
    last = out[good[-1]][0] if bad else None
    between = kinds[bad[0]:good[-1] + 1] if bad and good[-1] > bad[0] else []
    share = sum(k != "ok" for k in between) / len(between) if between else 0.0
    counts = {k: kinds.count(k) for k in ("cost", "gradient", "both")}
    grad_ok = [i for i, k in enumerate(kinds) if k in ("ok", "cost")]
    grad_last = out[grad_ok[-1]][0] if bad else None
    stained = [i for i, (_, _, k, s) in enumerate(out) if s]
    states = None
    if stained:
        steady = all(out[i][3] for i in range(stained[0], len(out)) if kinds[i] != "refused")
        states = (out[stained[0]][0], steady)
    exact = all((k == "refused") == (T == 0.0 or T == math.inf) for T, _, k, _ in out)
    return first, last, share, counts, grad_last, states, abs(out[refused[0]][1]) if refused else None, exact


MIXED_TOP = 1e-12
MIXED_DRAWS = 4000
TOP_DRAWS = 40000


def sample_mixed(args):
    """Where the scan found finite and non-finite results interleaved, the grid
    can step over failures that depend on the exact duration: draws durations
    log-uniformly, MIXED_DRAWS per decade, from MIXED_TOP down to the last
    finite duration of the scan, then TOP_DRAWS more over the decade above
    the largest failure, where they thin out.  Returns the largest non-finite
    duration drawn, the share of non-finite results over the first pass and
    the lowest and highest share of any whole decade (None if there is none)."""
    kind, rho, seg, sign, last = args
    opt, ctx = ref.unit_segments_context(_morvel, kind, rho, STEPS)
    x0 = opt.generate_initial_guess(ctx)
    rng = np.random.default_rng([ref.ORDERS[kind], int(rho), seg])
    top = int(round(math.log10(MIXED_TOP)))
    bottom = math.log10(last)
    largest, fails, draws, decades = None, 0, 0, []
    for d in range(top, int(math.floor(bottom)), -1):
        lo = max(d - 1.0, bottom)
        n = max(1, int(MIXED_DRAWS * (d - lo)))
        dec_fails = 0
        for e in rng.uniform(lo, d, n):
            x = x0.copy()
            x[seg] = ref.from_time(10.0 ** e)
            if evaluate_outcome(opt, ctx, x)[0] != "ok":
                dec_fails += 1
                T = ref.to_time(float(x[seg]))
                largest = T if largest is None else max(largest, T)
        fails += dec_fails
        draws += n
        if lo == d - 1.0:
            decades.append((d, dec_fails / n))
    # Decades above the largest failure would only report the clean top.
    shares = [share for d, share in decades if largest is not None and d - 1 < math.log10(largest)]
    share = fails / draws
    if largest is not None:
        for e in rng.uniform(math.log10(largest), math.log10(largest) + 1.0, TOP_DRAWS):
            x = x0.copy()
            x[seg] = ref.from_time(10.0 ** e)
            if evaluate_outcome(opt, ctx, x)[0] != "ok":
                largest = max(largest, ref.to_time(float(x[seg])))
    return args[:4], (largest, share, (min(shares), max(shares)) if shares else None)


def evaluate_at_extremes(jobs):
    print("\nevaluate as the duration variable tau of one of three unit segments moves out (D = 1, default")
    print("mask, zero cost callables, |tau| = 10^e, e in steps of 0.01, decoded durations about 0.02 decades")
    print("apart): the first duration whose cost or gradient is not finite (returned, not raised); the last")
    print("duration still finite, beyond which every result is non-finite, and the share of non-finite results")
    print("between the two; over the whole scan, how many results had only the cost, only the gradient or")
    print("both non-finite; the last duration with a finite gradient; the first duration at which")
    print("integral_cost was handed a non-finite state ('mixed' where finite states still follow); the first")
    print("|tau| refused with RuntimeError, and whether refusals came exactly where tau decodes to 0 or inf.\n")
    print("| order | rho_energy | segment | direction | first non-finite at T | all non-finite past T "
          "| non-finite between | cost only | gradient only | both | gradient all non-finite past T "
          "| non-finite states from T | refused from abs(tau) | refused exactly at 0, inf |")
    print("|" + "---|" * 14)
    tasks = [(kind, rho, seg, sign) for kind in ref.ORDERS for rho in (1.0, 0.0) for seg in range(3)
             for sign in (-1.0, 1.0)]
    scans = run_all(scan_evaluate, tasks, jobs)
    mixed = []
    for task in tasks:
        kind, rho, seg, sign = task
        first, last, share, counts, grad_last, states, refused, exact = summarize_scan(scans[task])
        span = ["none", "none"] if first is None else [f"{first:.2g}", f"{last:.2g}"]
        grad_span = "none" if grad_last is None else f"{grad_last:.2g}"
        stained = "none" if states is None else f"{states[0]:.2g}" + ("" if states[1] else ", mixed")
        print(f"| {kind} | {rho:g} | {SEGMENT_NAMES[seg]} | {'short' if sign < 0 else 'long'} | "
              + " | ".join(span + [f"{share:.1%}", str(counts['cost']), str(counts['gradient']), str(counts['both']),
                                   grad_span, stained, f"{refused:.4g}", "yes" if exact else "NO"]) + " |")
        if share > 0.0 and sign < 0 and last < MIXED_TOP:
            mixed.append(task + (last,))
    if not mixed:
        return
    print(f"\nThe rows with a mixed band again, with durations drawn log-uniformly ({MIXED_DRAWS} per decade) from")
    print(f"{MIXED_TOP:g} down to the last finite duration of the scan, and {TOP_DRAWS} more over the decade above the")
    print("largest failure: the largest non-finite duration drawn, the share of non-finite results, and the")
    print("lowest and highest share in any whole decade from the one holding the largest failure down.\n")
    print("| order | rho_energy | segment | largest non-finite T | non-finite | per decade |")
    print("|---|---|---|---|---|---|")
    samples = run_all(sample_mixed, mixed, jobs)
    for kind, rho, seg, sign, _ in mixed:
        largest, share, spread = samples[(kind, rho, seg, sign)]
        spread = "no whole decade" if spread is None else f"{spread[0]:.1%} to {spread[1]:.1%}"
        print(f"| {kind} | {rho:g} | {SEGMENT_NAMES[seg]} | {largest:.2g} | {share:.1%} | {spread} |")


SCALES = (1e-3, 1.0, 1e3, 1e6)


def first_failure_at_scale(args):
    """The first duration, walking out from 1 in steps of 0.02 decades, at
    which evaluate returns a non-finite cost or gradient, the first of three
    unit segments carrying it and the waypoints multiplied by scale."""
    kind, rho, sign, scale = args
    opt, ctx = ref.unit_segments_context(_morvel, kind, rho, STEPS, scale)
    x0 = opt.generate_initial_guess(ctx)

    def fails(e):
        x = x0.copy()
        x[0] = ref.from_time(10.0 ** (sign * e))
        return evaluate_outcome(opt, ctx, x)[0] != "ok"

    # Half decades to find the cliff, then 0.02 decades into it: a first or
    # last segment has no scattered failures to step over.
    e = 0.0
    while not fails(e + 0.5):
        e += 0.5
    while not fails(e):
        e += 0.02
    return args, 10.0 ** (sign * e)


def onsets_by_scale(jobs):
    print("\nThe first non-finite duration of a first segment as the waypoints grow (0, 1, -0.5, 0.7 times the")
    print("scale; otherwise as above, steps of 0.02 decades).\n")
    print("| order | rho_energy | direction | " + " | ".join(f"scale {s:g}" for s in SCALES) + " |")
    print("|" + "---|" * (3 + len(SCALES)))
    tasks = [(kind, rho, sign, scale) for kind in ref.ORDERS for rho in (1.0, 0.0) for sign in (-1.0, 1.0)
             for scale in SCALES]
    found = run_all(first_failure_at_scale, tasks, jobs)
    for kind in ref.ORDERS:
        for rho in (1.0, 0.0):
            for sign in (-1.0, 1.0):
                cells = [f"{found[(kind, rho, sign, scale)]:.2g}" for scale in SCALES]
                print(f"| {kind} | {rho:g} | {'short' if sign < 0 else 'long'} | " + " | ".join(cells) + " |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="one problem per row, r = 1 and 100 only")
    parser.add_argument("--jobs", type=int, default=min(4, os.cpu_count() or 1))
    args = parser.parse_args()
    envelope(args.jobs, args.quick)
    limits(args.jobs)
    evaluate_at_extremes(args.jobs)
    onsets_by_scale(args.jobs)


if __name__ == "__main__":
    main()
