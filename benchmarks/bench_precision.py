"""How much accuracy the splines lose when neighbouring durations differ.

For every order (cubic, quintic, septic) and duration ratio r in 1, 10, 30,
100, 1000, two families of durations are tried, each with a few random
problems (random waypoints and end states, D = 1..3, six segments):

  short  one segment of duration 1/r among unit segments;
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
duration T among unit segments.  A third shows that evaluate returns a
non-finite cost or gradient, rather than an error, once a decision value
decodes to a duration outside the range that the spline's powers survive.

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


def limit_case(kind, T, single):
    """Relative position error of a D = 1 spline with zero end states.

    single: one segment of duration T among three unit segments, placed
    first when T < 1 and last otherwise, so that the time points still
    resolve every duration; else all four segments of duration T.
    """
    s = ref.ORDERS[kind]
    if not single:
        durs = [T] * 4
    elif T < 1.0:
        durs = [T, 1.0, 1.0, 1.0]
    else:
        durs = [1.0, 1.0, 1.0, T]
    wp = np.array([[0.0], [1.0], [-0.5], [0.7], [0.2]])
    zeros = [[0.0]] * (s - 1)
    knots = np.concatenate([[0.0], np.cumsum(durs)])
    ours = getattr(_morvel, f"{kind}Spline1D")(knots, wp)
    exact = ref.MpSpline(s, knots, wp, zeros, zeros)
    times = np.array([knots[i] + f * (knots[i + 1] - knots[i]) for i in range(4) for f in (0.25, 0.5, 0.75)])
    got = ours.evaluate_batch(times, _morvel.Pos)[:, 0]
    want = np.array([float(exact.evaluate(t, 0)[0]) for t in times])
    if not np.all(np.isfinite(got)):
        return math.inf
    return float(np.max(np.abs(got - want)) / np.max(np.abs(want)))


def first_failure(kind, single, sign):
    """Walks T = 10^(sign e) outwards from 1 until the error passes 1e-8."""
    for e in range(0, 309):
        T = 10.0 ** (sign * e)
        err = limit_case(kind, T, single)
        if not err < 1e-8:
            return sign * e, err
    return None, None


def limits():
    print("\nRange: durations over which positions keep a relative error below 1e-8 (D = 1, zero end")
    print("states; steps of one decade); 'all' = four segments of duration T, 'one' = one segment of")
    print("duration T among unit segments.  Beyond each end the error found at the first failing decade.\n")
    print("| order | durations | accurate from | to | just below | just above |")
    print("|---|---|---|---|---|---|")
    for kind in ref.ORDERS:
        for single in (False, True):
            lo, lo_err = first_failure(kind, single, -1)
            hi, hi_err = first_failure(kind, single, +1)
            print(f"| {kind} | {'one' if single else 'all'} | 1e{lo + 1} | 1e{hi - 1} | "
                  f"{'non-finite' if lo_err == math.inf else fmt(lo_err)} | "
                  f"{'non-finite' if hi_err == math.inf else fmt(hi_err)} |")


def zero_time_cost(times):
    return 0.0, np.zeros(len(times))


def zero_integral_cost(t, t_global, seg, step, p, v, a, j, s):
    z = np.zeros(len(p))
    return 0.0, z, z, z, z, z, 0.0


def scan_evaluate(kind, rho, sign):
    """evaluate at tau = sign * 10^e for e on a grid of 0.01 from 0 to 156, the
    duration variable of segment 1 of three unit segments (D = 1, default
    mask, zero cost callables).  Returns (first non-finite duration, last
    finite duration, share of non-finite results between them, first tau
    refused with RuntimeError)."""
    cls = getattr(_morvel, f"{kind}Optimizer1D")
    opt = cls()
    opt.set_config(rho, STEPS)
    problem = cls.Problem()
    problem.time_segments = [1.0, 1.0, 1.0]
    problem.waypoints = np.array([[0.0], [1.0], [-0.5], [0.7]])
    ctx = opt.prepare_context(problem)
    x0 = opt.generate_initial_guess(ctx)
    outcomes = []
    for e in np.arange(0.0, 156.0, 0.01):
        x = x0.copy()
        x[1] = sign * 10.0 ** e
        T = ref.to_time(float(x[1]))
        try:
            cost, grad = opt.evaluate(ctx, x, zero_time_cost, zero_integral_cost)
        except RuntimeError:
            outcomes.append((x[1], None))
            continue
        outcomes.append((T, bool(math.isfinite(cost) and np.all(np.isfinite(grad)))))
    bad = [i for i, (_, ok) in enumerate(outcomes) if ok is False]
    good = [i for i, (_, ok) in enumerate(outcomes) if ok is True]
    refused = [T for T, ok in outcomes if ok is None]
    if not bad:
        return None, None, 0.0, refused[0] if refused else None
    share = float(np.mean([ok is False for _, ok in outcomes[bad[0]:good[-1] + 1]])) if good[-1] > bad[0] else 0.0
    return outcomes[bad[0]][0], outcomes[good[-1]][0], share, refused[0] if refused else None


def evaluate_at_extremes():
    print("\nevaluate as a duration variable tau of segment 1 moves out (3 unit segments, D = 1, default")
    print("mask, zero cost callables, |tau| = 10^e, e in steps of 0.01): the first duration with a")
    print("non-finite cost or gradient, returned without an error; the last duration still finite, and")
    print("the share of non-finite results between the two; the first tau refused (it decodes to 0 or inf).\n")
    print("| order | rho_energy | direction | first non-finite at T | last finite at T | non-finite between | refused from tau |")
    print("|---|---|---|---|---|---|---|")
    for kind in ref.ORDERS:
        for rho in (1.0, 0.0):
            for sign, label in ((-1.0, "short"), (1.0, "long")):
                first, last, share, refused = scan_evaluate(kind, rho, sign)
                print(f"| {kind} | {rho:g} | {label} | {first:.2g} | {last:.2g} | {share:.1%} | {refused:.2g} |")


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--quick", action="store_true", help="one problem per row, r = 1 and 100 only")
    parser.add_argument("--jobs", type=int, default=min(4, os.cpu_count() or 1))
    args = parser.parse_args()
    envelope(args.jobs, args.quick)
    limits()
    evaluate_at_extremes()


if __name__ == "__main__":
    main()
