"""What the README's finite-difference check reports for a correct gradient,
and how a wrong term shows against it.

The check is `gradient_disagreement` exactly as the README prints it (the
block is read from README.md and run): the largest gap between evaluate's
gradient and central differences with steps rel_step * max(1, |x_k|),
relative to the largest difference quotient.

Every problem is drawn at random from this setting:

  orders     cubic, quintic, septic;
  segments   N = 1..5, each of one duration T0 (log-uniform in 0.5..2),
             except that for a ratio r > 1 one segment (N >= 2, at a random
             place) is r times shorter in half the problems and r times
             longer in the other half, so neighbouring durations differ by r;
  data       D = 1..6, waypoints uniform in [-2, 2], zero end states,
             the default mask (every duration and inner waypoint free), the
             check taken at the initial guess with every waypoint variable
             moved by up to +-0.3 (the durations stay as drawn);
  cost       rho_energy log-uniform in 1e-3..1, integral_num_steps 8, 16 or
             32, no time cost, and a chase written through t_global:
             scale * (|p - r|^2 + w |v - r'|^2), the target
             r_k = A_k cos(omega_k t_global + phi_k) with A_k and omega_k
             in 0.5..2, scale log-uniform in 1e-3..1e4, w in 1e-2..1.

Tables:

  1. The gap of a correct gradient at the README's rel_step 1e-5: smallest,
     median and largest over the problems of each order and ratio.
  2. The step test: the gap at rel_step 1e-4 over the gap at 1e-5, for the
     correct gradients of table 1 whose gap at 1e-5 exceeds 1e-7.
  3. Septic problems rerun with every duration set to their mean, the same
     callables, waypoints and waypoint moves otherwise: the largest gap of a
     correct gradient before and after, and for each injected wrong term the ratio
     of its gap after to its gap before (over the problems where the wrong
     term's gap before is at least ten times the correct one's, so that the
     fault and not the septic's own rounding sets it).
  4. A constant c added to the cost through time_cost, on the r = 1
     problems: the gap over 1e-11 * |cost| / (largest gradient entry),
     where that estimate is at least ten times the gap without the constant.
  5. The README's own chase on a septic with one segment sixty times
     shorter: correct, with gt dropped and with a gp component of the wrong
     sign, at both steps and rerun at the mean duration.
  6. The README's example with and without a constant of 1e4, at both steps.

400 problems per order and ratio take about six minutes on four processes;
--quick draws 40.

    python benchmarks/bench_gradient_check.py [--quick] [--jobs N]
"""

import argparse
import os
import pathlib
import re
import sys
import time
from concurrent.futures import ProcessPoolExecutor

import numpy as np

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "python"))

import _morvel  # noqa: E402
from optimizer_support import WRONG_TERMS, zero_time_cost  # noqa: E402

KINDS = ("Cubic", "Quintic", "Septic")
RATIOS = (1, 3, 10, 30, 100)
PROBLEMS = 400
STEP_RATIOS_FROM = 1e-7
CONSTANTS = (1e2, 1e4, 1e6, 1e8)
# Wrong terms of the kind a hand-derived gradient picks up.
FAULTS = ("gv * (1 + 1e-4)", "gt without its velocity part", "gt dropped", "gp[0] with the wrong sign")

README = pathlib.Path(__file__).resolve().parents[1] / "README.md"
_readme = None


def readme():
    """The globals of the README block that defines gradient_disagreement,
    run once per process."""
    global _readme
    if _readme is None:
        text = README.read_text(encoding="utf-8")
        block = next(b for b in re.findall(r"^```python\n(.*?)^```", text, re.S | re.M)
                     if "def gradient_disagreement(" in b)
        _readme = {"__name__": "__readme__"}
        exec(compile(block, str(README), "exec"), _readme)
    return _readme


def gradient_disagreement(*args, **kwargs):
    return readme()["gradient_disagreement"](*args, **kwargs)


def constant_time_cost(c):
    return lambda times: (c, np.zeros(len(times)))


def chase(dim, scale, amp, omega, phase, w, fault=None):
    z = np.zeros(dim)

    def cost(t, t_global, seg, step, p, v, a, j, s):
        arg = omega * t_global + phase
        r, r_dot, r_ddot = amp * np.cos(arg), -amp * omega * np.sin(arg), -amp * omega**2 * np.cos(arg)
        e, f = p - r, v - r_dot
        gp, gv = scale * 2.0 * e, scale * 2.0 * w * f
        gt_position, gt_velocity = scale * float(-2.0 * e @ r_dot), scale * float(-2.0 * w * f @ r_ddot)
        gt = gt_position + gt_velocity
        if fault == FAULTS[0]:
            gv = gv * (1.0 + 1e-4)
        elif fault == FAULTS[1]:
            gt = gt_position
        elif fault == FAULTS[2]:
            gt = 0.0
        elif fault == FAULTS[3]:
            gp = gp.copy()
            gp[0] = -gp[0]
        return scale * float(e @ e + w * f @ f), gp, gv, z, z, z, gt
    return cost


def draw(kind, r, case):
    rng = np.random.default_rng([KINDS.index(kind), r, case])
    n = int(rng.integers(1 if r == 1 else 2, 6))
    dim = int(rng.integers(1, 7))
    t0 = float(np.exp(rng.uniform(np.log(0.5), np.log(2.0))))
    durations = [t0] * n
    if r > 1:
        durations[int(rng.integers(n))] = t0 / r if case % 2 == 0 else t0 * r
    waypoints = rng.uniform(-2.0, 2.0, (n + 1, dim))
    config = dict(rho_energy=float(10.0 ** rng.uniform(-3.0, 0.0)), integral_num_steps=int(rng.choice([8, 16, 32])))
    target = dict(scale=float(10.0 ** rng.uniform(-3.0, 4.0)), amp=rng.uniform(0.5, 2.0, dim),
                  omega=rng.uniform(0.5, 2.0, dim), phase=rng.uniform(0.0, 2.0 * np.pi, dim),
                  w=float(10.0 ** rng.uniform(-2.0, 0.0)))
    moves = rng.uniform(-0.3, 0.3, (n - 1) * dim)
    return durations, waypoints, config, target, moves


def context(kind, durations, waypoints, config, moves):
    opt = getattr(_morvel, f"{kind}Optimizer{waypoints.shape[1]}D")()
    opt.set_config(**config)
    ctx = opt.prepare_context(durations, waypoints)
    x = opt.generate_initial_guess(ctx)
    x[len(durations):] += moves      # waypoint variables follow the durations
    return opt, ctx, x


def family(r, case):
    return "even" if r == 1 else ("short" if case % 2 == 0 else "long")


def run_problem(args):
    kind, r, case = args
    durations, waypoints, config, target, moves = draw(kind, r, case)
    dim = waypoints.shape[1]
    opt, ctx, x = context(kind, durations, waypoints, config, moves)
    correct = chase(dim, **target)
    out = {"gap": gradient_disagreement(opt, ctx, x, zero_time_cost, correct),
           "gap 1e-4": gradient_disagreement(opt, ctx, x, zero_time_cost, correct, rel_step=1e-4)}
    if kind == "Septic" and r > 1:
        even, even_ctx, even_x = context(kind, [float(np.mean(durations))] * len(durations), waypoints, config, moves)
        out["even"] = gradient_disagreement(even, even_ctx, even_x, zero_time_cost, correct)
        for fault in FAULTS:
            wrong = chase(dim, **target, fault=fault)
            out[fault] = (gradient_disagreement(opt, ctx, x, zero_time_cost, wrong),
                          gradient_disagreement(even, even_ctx, even_x, zero_time_cost, wrong))
    if r == 1:
        cost, grad = opt.evaluate(ctx, x, zero_time_cost, correct)
        out["constants"] = [(gradient_disagreement(opt, ctx, x, constant_time_cost(c), correct),
                             1e-11 * abs(cost + c) / np.abs(grad).max()) for c in CONSTANTS]
    return (kind, r, family(r, case)), out


def fmt(v):
    return f"{v:.1e}"


def spread(values, count=False):
    if not len(values):
        return "-"
    v = np.asarray(values)
    text = " / ".join(f"{q:.1e}" for q in (v.min(), np.median(v), v.max()))
    return text + (f" ({len(v)})" if count else "")


def rows():
    """(label, r, family) per table row: r = 1 has one family, every other ratio two."""
    return [(f"{r}, one {fam}" if r > 1 else "1", r, fam)
            for r in RATIOS for fam in (("short", "long") if r > 1 else ("even",))]


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--quick", action="store_true", help="40 problems per order and ratio instead of 400")
    parser.add_argument("--jobs", type=int, default=min(4, os.cpu_count() or 1))
    args = parser.parse_args()
    problems = 40 if args.quick else PROBLEMS
    tasks = [(kind, r, case) for kind in KINDS for r in RATIOS for case in range(problems)]
    start = time.perf_counter()
    results = {}
    with ProcessPoolExecutor(args.jobs) as pool:
        for key, out in pool.map(run_problem, tasks, chunksize=8):
            results.setdefault(key, []).append(out)

    print(f"\n1. Gap of a correct gradient at rel_step 1e-5 ({problems} problems per order and ratio, "
          "half of them with one short segment, half with one long): smallest / median / largest\n")
    print("| r, family | " + " | ".join(k.lower() for k in KINDS) + " |")
    print("|---|" + "---|" * len(KINDS))
    for label, r, fam in rows():
        print(f"| {label} | " + " | ".join(spread([o["gap"] for o in results[(k, r, fam)]]) for k in KINDS) + " |")

    print(f"\n2. Step test on the correct gradients of table 1 whose gap exceeds {STEP_RATIOS_FROM:.0e}: "
          "gap at rel_step 1e-4 / gap at 1e-5, smallest / median / largest (count)\n")
    print("| r, family | " + " | ".join(k.lower() for k in KINDS) + " |")
    print("|---|" + "---|" * len(KINDS))
    for label, r, fam in rows():
        cells = [spread([o["gap 1e-4"] / o["gap"] for o in results[(k, r, fam)] if o["gap"] > STEP_RATIOS_FROM],
                        count=True) for k in KINDS]
        print(f"| {label} | " + " | ".join(cells) + " |")

    print("\n3. Septic problems rerun with every duration set to their mean (same callables, waypoints and\n"
          "   waypoint moves): largest gap of a correct gradient before and after; for each wrong term,\n"
          "   gap after / gap before where the wrong term's gap before is ten times the correct one's:\n"
          "   smallest (count)\n")
    print("| r, family | correct before | correct after | " + " | ".join(FAULTS) + " |")
    print("|---|---|---|" + "---|" * len(FAULTS))
    for label, r, fam in rows()[1:]:
        outs = results[("Septic", r, fam)]
        cells = [label, f"{max(o['gap'] for o in outs):.1e}", f"{max(o['even'] for o in outs):.1e}"]
        for fault in FAULTS:
            q = [o[fault][1] / o[fault][0] for o in outs if o[fault][0] >= 10.0 * o["gap"]]
            cells.append(f"{min(q):.2g} ({len(q)})" if q else "-")
        print("| " + " | ".join(cells) + " |")
    for label, ratios in (("r = 3 to 30", RATIOS[1:-1]), (f"r = {RATIOS[-1]}", RATIOS[-1:])):
        outs = [o for key, v in results.items() if key[0] == "Septic" and key[1] in ratios for o in v]
        q = [o[f][1] / o[f][0] for o in outs for f in FAULTS if o[f][0] >= 10.0 * o["gap"]]
        print(f"\n{label}: correct after at most {max(o['even'] for o in outs):.1e}; "
              f"every wrong term kept at least 1/{1.0 / min(q):.0f} of its gap ({len(q)} cases)")

    print("\n4. A constant c added to the cost (r = 1): gap / (1e-11 |cost| / largest gradient entry), where\n"
          "   that estimate is ten times the gap without c: smallest / median / largest (count)\n")
    print("| order | " + " | ".join(f"c = {c:.0e}" for c in CONSTANTS) + " |")
    print("|---|" + "---|" * len(CONSTANTS))
    for kind in KINDS:
        outs = results[(kind, 1, "even")]
        cells = [spread([o["constants"][k][0] / o["constants"][k][1] for o in outs
                         if o["constants"][k][1] >= 10.0 * o["gap"]], count=True) for k in range(len(CONSTANTS))]
        print(f"| {kind.lower()} | " + " | ".join(cells) + " |")
    constants = [o["constants"][k][0] / o["constants"][k][1] for kind in KINDS for o in results[(kind, 1, "even")]
                 for k in range(len(CONSTANTS)) if o["constants"][k][1] >= 10.0 * o["gap"]]
    print(f"\nAll orders: {spread(constants, count=True)}")

    examples()
    print(f"\n{len(tasks)} problems, {time.perf_counter() - start:.0f} s on {args.jobs} processes")


def examples():
    """The README's own chase on a septic with one segment sixty times shorter,
    with and without wrong terms, and the README's example with a constant."""
    ns = readme()
    opt = _morvel.SepticOptimizer2D()
    opt.set_config(rho_energy=0.1, integral_num_steps=32)
    waypoints = np.array([[1.0, 0.0], [0.0, 1.0], [-1.0, 0.0], [0.0, -1.0], [1.0, 0.0]])
    durations = [1.0, 1.0, 1.0 / 60.0, 1.0]
    ctx = opt.prepare_context(durations, waypoints)
    x = opt.generate_initial_guess(ctx)
    x[4:] += np.random.default_rng(1).uniform(-0.3, 0.3, 6)
    even = opt.prepare_context([float(np.mean(durations))] * 4, waypoints)
    y = x.copy()
    y[:4] = opt.generate_initial_guess(even)[:4]
    chase = ns["chase"]
    wrong = {"correct": chase, **{name: make(chase) for name, make in WRONG_TERMS.items()}}
    print("\n5. The README's chase on SepticOptimizer2D, durations [1, 1, 1/60, 1], rho_energy 0.1,\n"
          "   integral_num_steps 32, waypoints (1, 0) (0, 1) (-1, 0) (0, -1) (1, 0) moved by up to 0.3;\n"
          "   'rerun' has every duration at their mean\n")
    print("| callable | rel_step 1e-5 | rel_step 1e-4 | rerun, 1e-5 |")
    print("|---|---|---|---|")
    for name, cost in wrong.items():
        gaps = (gradient_disagreement(opt, ctx, x, zero_time_cost, cost),
                gradient_disagreement(opt, ctx, x, zero_time_cost, cost, rel_step=1e-4),
                gradient_disagreement(opt, ctx, y, zero_time_cost, cost))
        print(f"| {name} | " + " | ".join(fmt(g) for g in gaps) + " |")

    print("\n6. The README's example (QuinticOptimizer2D, its x0) with a constant c in the cost\n")
    print("| c | rel_step 1e-5 | rel_step 1e-4 |")
    print("|---|---|---|")
    for c in (0.0, 1e4):
        gaps = [gradient_disagreement(ns["opt"], ns["ctx"], ns["x0"], constant_time_cost(c), ns["chase"], rel_step=h)
                for h in (1e-5, 1e-4)]
        print(f"| {c:g} | " + " | ".join(fmt(g) for g in gaps) + " |")


if __name__ == "__main__":
    main()
