"""Cost of the integral-cost callbacks inside evaluate.

One evaluate of a CubicOptimizer3D context (N = 50 segments, K = 64 steps,
trivial callables) makes (K + 1) * N = 3250 integral_cost calls.  It is timed
against a plain Python loop that makes the same calls the way a pure-Python
implementation would have to: five fresh float64 arrays p..s per node, the
call, and the 7-tuple read back (cost and gt as floats, the five gradients as
float64 arrays).  Prints the best-of-several time of each and the ratio loop /
evaluate (above 1 means evaluate is faster); the target is at least 1.5.  A
bare loop that only unpacks the results is shown for reference.

    python benchmarks/bench_evaluate.py [--quick]
"""

import argparse
import time

import numpy as np

import _morvel

N_SEGMENTS = 50
DIM = 3
STEPS = 64
TARGET_RATIO = 1.5

ZERO_D = np.zeros(DIM)
ZERO_N = np.zeros(N_SEGMENTS)
NODE_RESULT = (0.0, ZERO_D, ZERO_D, ZERO_D, ZERO_D, ZERO_D, 0.0)


def time_cost(times):
    return 0.0, ZERO_N


def integral_cost(t, t_global, seg, step, p, v, a, j, s):
    return NODE_RESULT


def best_time(fn, repeats):
    fn()
    best = float("inf")
    for _ in range(repeats):
        start = time.perf_counter()
        fn()
        best = min(best, time.perf_counter() - start)
    return best


def node_table(spline, durations):
    """(t, t_global, seg, step, (p, v, a, j, s)) of every node, computed once."""
    derivs = (_morvel.Pos, _morvel.Vel, _morvel.Acc, _morvel.Jerk, _morvel.Snap)
    nodes = []
    start = spline.start_time
    for seg, T in enumerate(durations):
        for step in range(STEPS + 1):
            t = (step * (1.0 / STEPS)) * T
            rows = tuple(np.array(spline.evaluate(start + t, d)) for d in derivs)
            nodes.append((t, start + t, seg, step, rows))
        start += T
    return nodes


def python_loop(nodes):
    total = 0.0
    for t, t_global, seg, step, (p0, v0, a0, j0, s0) in nodes:
        result = integral_cost(t, t_global, seg, step, p0.copy(), v0.copy(), a0.copy(), j0.copy(), s0.copy())
        cost, gp, gv, ga, gj, gs, gt = result
        total += float(cost)
        np.asarray(gp, dtype=np.float64)
        np.asarray(gv, dtype=np.float64)
        np.asarray(ga, dtype=np.float64)
        np.asarray(gj, dtype=np.float64)
        np.asarray(gs, dtype=np.float64)
        float(gt)
    return total


def bare_python_loop(nodes):
    """The same calls with the results only unpacked, nothing converted or
    checked: a floor that no pure-Python implementation gets below."""
    total = 0.0
    for t, t_global, seg, step, (p0, v0, a0, j0, s0) in nodes:
        cost, gp, gv, ga, gj, gs, gt = integral_cost(t, t_global, seg, step, p0.copy(), v0.copy(), a0.copy(),
                                                     j0.copy(), s0.copy())
        total += cost
    return total


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--quick", action="store_true", help="fewer timing rounds")
    args = parser.parse_args()
    repeats = 5 if args.quick else 30

    rng = np.random.default_rng(1)
    durations = rng.uniform(0.5, 1.5, N_SEGMENTS).tolist()
    waypoints = np.cumsum(rng.uniform(-1.0, 1.0, (N_SEGMENTS + 1, DIM)), axis=0)
    opt = _morvel.CubicOptimizer3D()
    opt.set_config(0.0, STEPS)
    ctx = opt.prepare_context(durations, waypoints)
    x = opt.generate_initial_guess(ctx)
    opt.evaluate(ctx, x, time_cost, integral_cost)
    nodes = node_table(opt.get_working_spline(ctx), durations)
    assert len(nodes) == (STEPS + 1) * N_SEGMENTS

    t_eval = best_time(lambda: opt.evaluate(ctx, x, time_cost, integral_cost), repeats)
    t_loop = best_time(lambda: python_loop(nodes), repeats)
    t_bare = best_time(lambda: bare_python_loop(nodes), repeats)
    calls = len(nodes)
    print(f"evaluate, N={N_SEGMENTS} D={DIM} K={STEPS} ({calls} integral_cost calls)")
    for label, seconds in (("evaluate", t_eval), ("Python loop", t_loop), ("bare loop", t_bare)):
        print(f"  {label:<12} {seconds * 1e3:8.3f} ms  ({seconds / calls * 1e9:6.0f} ns per node)")
    print(f"  ratio loop / evaluate: {t_loop / t_eval:.2f} (target >= {TARGET_RATIO})")
    print(f"  ratio bare loop / evaluate: {t_bare / t_eval:.2f}")


if __name__ == "__main__":
    main()
