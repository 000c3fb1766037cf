"""High-precision reference for the splines and the optimizer's cost.

Everything here runs in mpmath at REFERENCE_DPS digits and shares nothing
with the library's own construction.  A spline of energy order s (cubic 2,
quintic 3, septic 4) is found from one dense linear system over all segment
coefficients at once: each segment is written as a polynomial of degree
2s - 1 in its normalised time u = (t - b_i) / T_i, and the system states
interpolation at both ends of every segment, continuity of the derivatives
1..2s - 2 at every inner knot and the prescribed derivatives 1..s - 1 at both
ends.  It is solved by Gaussian elimination with partial pivoting.  There are
no knot states, no block-tridiagonal sweep and no adjoint: the optimizer's
gradient is taken by central differences of the whole cost, at a precision
where a step of 1e-20 leaves about 40 correct digits.

Used by tests/python/test_precision.py and benchmarks/bench_precision.py, which
also share the zero integral cost here that watches the states evaluate hands
out, and the layouts of the duration-range and extreme-duration measurements.
"""

import math

import mpmath
import numpy as np
from mpmath import mpf

REFERENCE_DPS = 60
GRADIENT_STEP = "1e-20"

# Optimizer class prefix -> energy order s (segments of degree 2s - 1).
ORDERS = {"Cubic": 2, "Quintic": 3, "Septic": 4}

mpmath.mp.dps = REFERENCE_DPS


def falling(k, d):
    """k! / (k - d)!, zero for d > k."""
    out = 1
    for m in range(d):
        out *= k - m
    return out


def to_mp(value):
    """A float (or an mpf) as an exact mpf."""
    return value if isinstance(value, mpmath.mpf) else mpf(float(value))


# ---- dense linear algebra ----------------------------------------------------------


class Factorization:
    """PA = LU of a square list-of-lists matrix of mpf, with partial pivoting."""

    def __init__(self, rows):
        n = len(rows)
        a = [list(r) for r in rows]
        perm = list(range(n))
        for k in range(n):
            p = max(range(k, n), key=lambda i: abs(a[i][k]))
            if a[p][k] == 0:
                raise ZeroDivisionError("singular reference system")
            if p != k:
                a[k], a[p] = a[p], a[k]
                perm[k], perm[p] = perm[p], perm[k]
            pivot_row = a[k]
            inv = 1 / pivot_row[k]
            for i in range(k + 1, n):
                row = a[i]
                if row[k] == 0:
                    continue
                f = row[k] * inv
                row[k] = f
                for j in range(k + 1, n):
                    if pivot_row[j]:
                        row[j] -= f * pivot_row[j]
        self.lu = a
        self.perm = perm

    def solve(self, columns):
        """Solves for every right-hand side in `columns` (a list of lists)."""
        n = len(self.lu)
        out = []
        for b in columns:
            y = [b[p] for p in self.perm]
            for i in range(n):
                row = self.lu[i]
                acc = y[i]
                for j in range(i):
                    if row[j]:
                        acc -= row[j] * y[j]
                y[i] = acc
            for i in range(n - 1, -1, -1):
                row = self.lu[i]
                acc = y[i]
                for j in range(i + 1, n):
                    if row[j]:
                        acc -= row[j] * y[j]
                y[i] = acc / row[i]
            out.append(y)
        return out


# ---- splines -----------------------------------------------------------------------


class SplineSystem:
    """The dense interpolation system of order s for fixed durations.

    Factored once; `solve` then gives the normalised coefficients for any
    waypoints and end derivatives, so a gradient that only moves the data
    reuses the factorization.
    """

    def __init__(self, s, durations):
        self.s = s
        self.nc = 2 * s
        self.T = [to_mp(T) for T in durations]
        # The continuity rows span (T_i / T_i+1)^(2s-2); extra digits keep
        # the elimination exact to REFERENCE_DPS however far apart they are.
        spread = max(abs(mpmath.log10(a / b)) for a, b in zip(self.T, self.T[1:])) if len(self.T) > 1 else 0
        self.dps = REFERENCE_DPS + int(math.ceil((2 * s - 2) * spread))
        with mpmath.workdps(self.dps):
            self._build()

    def _build(self):
        s, nc = self.s, self.nc
        n = len(self.T)
        size = nc * n
        rows = []
        # Start derivatives 1..s-1, scaled by T_0^d: d! a_{0,d} = T_0^d y^(d).
        for d in range(1, s):
            r = [mpf(0)] * size
            r[d] = mpf(math.factorial(d))
            rows.append(r)
        for i in range(n):
            r0 = [mpf(0)] * size
            r0[nc * i] = mpf(1)
            rows.append(r0)
            r1 = [mpf(0)] * size
            for k in range(nc):
                r1[nc * i + k] = mpf(1)
            rows.append(r1)
            if i + 1 < n:
                # Derivative d equal on both sides of knot i + 1, times T_i^d.
                ratio = self.T[i] / self.T[i + 1]
                for d in range(1, 2 * s - 1):
                    r = [mpf(0)] * size
                    for k in range(d, nc):
                        r[nc * i + k] = mpf(falling(k, d))
                    r[nc * (i + 1) + d] = -mpf(math.factorial(d)) * ratio ** d
                    rows.append(r)
        for d in range(1, s):
            r = [mpf(0)] * size
            for k in range(d, nc):
                r[nc * (n - 1) + k] = mpf(falling(k, d))
            rows.append(r)
        assert len(rows) == size
        self.factorization = Factorization(rows)

    def solve(self, waypoints, start, end):
        """Normalised coefficients a[i][k][c] for waypoints (N x D) and the end
        derivatives start[d-1], end[d-1] (each a D-vector), d = 1..s-1."""
        s, nc, T = self.s, self.nc, self.T
        n = len(T)
        dim = len(waypoints[0])
        columns = []
        for c in range(dim):
            b = []
            for d in range(1, s):
                b.append(to_mp(start[d - 1][c]) * T[0] ** d)
            for i in range(n):
                b.append(to_mp(waypoints[i][c]))
                b.append(to_mp(waypoints[i + 1][c]))
                if i + 1 < n:
                    b.extend([mpf(0)] * (2 * s - 2))
            for d in range(1, s):
                b.append(to_mp(end[d - 1][c]) * T[n - 1] ** d)
            columns.append(b)
        with mpmath.workdps(self.dps):
            sol = self.factorization.solve(columns)
        return [[[sol[c][nc * i + k] for c in range(dim)] for k in range(nc)] for i in range(n)]


class MpSpline:
    """The spline of energy order s through `waypoints` at `knots`."""

    def __init__(self, s, knots, waypoints, start, end, system=None):
        self.s = s
        self.nc = 2 * s
        self.knots = [to_mp(t) for t in knots]
        durations = [b - a for a, b in zip(self.knots, self.knots[1:])]
        self.system = system if system is not None else SplineSystem(s, durations)
        self.T = self.system.T
        self.dim = len(waypoints[0])
        self.a = self.system.solve(waypoints, start, end)

    def segment(self, t):
        """Segment index for time t: an inner knot belongs to the next segment."""
        n = len(self.T)
        i = 0
        while i + 1 < n and t >= self.knots[i + 1]:
            i += 1
        return i

    def local(self, i, u, d):
        """Derivative d (by time) of segment i at normalised time u."""
        T = self.T[i]
        a = self.a[i]
        out = []
        for c in range(self.dim):
            acc = mpf(0)
            for k in range(self.nc - 1, d - 1, -1):
                acc = acc * u + falling(k, d) * a[k][c]
            out.append(acc / T ** d)
        return out

    def evaluate(self, t, d=0):
        t = to_mp(t)
        i = self.segment(t)
        return self.local(i, (t - self.knots[i]) / self.T[i], d)

    def energy(self):
        """Sum over segments of the integral of |d^s p / dt^s|^2."""
        s, nc = self.s, self.nc
        total = mpf(0)
        for i, T in enumerate(self.T):
            a = self.a[i]
            e = mpf(0)
            for k in range(s, nc):
                for m in range(s, nc):
                    w = mpf(falling(k, s) * falling(m, s)) / (k + m - 2 * s + 1)
                    e += w * sum(a[k][c] * a[m][c] for c in range(self.dim))
            total += e / T ** (2 * s - 1)
        return total


def reference_samples(spline, times, derivs):
    """{d: array of shape (len(times), D)} of reference values, as floats."""
    return {d: np.array([[float(v) for v in spline.evaluate(t, d)] for t in times]) for d in derivs}


# ---- optimizer cost ----------------------------------------------------------------
# The cost callables are written once over plain arithmetic, so the same code
# runs on floats inside evaluate and on mpf in the reference.  Only their
# values enter the reference; the gradients they return to the module are
# checked by the reference's finite differences together with everything else.

TIME_WEIGHT = 0.3
V_WEIGHT, A_WEIGHT, J_WEIGHT, S_WEIGHT, TP_WEIGHT = 0.5, 0.1, 0.01, 1e-4, 0.2


def time_cost_value(times):
    return sum(TIME_WEIGHT * (T + 1 / T) for T in times)


def _plain_dot(x, y):
    return sum(xi * yi for xi, yi in zip(x, y))


def node_cost_value(t_global, p, v, a, j, s, dot=_plain_dot):
    return (V_WEIGHT * dot(v, v) + A_WEIGHT * dot(a, a) + J_WEIGHT * dot(j, j) + S_WEIGHT * dot(s, s)
            + TP_WEIGHT * t_global * sum(p))


def time_cost(times):
    """time_cost callable for evaluate."""
    times = np.asarray(times, dtype=float)
    return float(time_cost_value(times)), TIME_WEIGHT * (1.0 - 1.0 / times ** 2)


def integral_cost(t, t_global, seg, step, p, v, a, j, s):
    """integral_cost callable for evaluate."""
    cost = node_cost_value(t_global, p, v, a, j, s)
    return (float(cost), np.full(len(p), TP_WEIGHT * t_global), 2 * V_WEIGHT * v, 2 * A_WEIGHT * a,
            2 * J_WEIGHT * j, 2 * S_WEIGHT * s, TP_WEIGHT * float(np.sum(p)))


class StateWatch:
    """A zero integral cost that notes whether every time and state it is
    handed is finite: a cost that read them would fail where they do not."""

    def __init__(self):
        self.finite = True

    def __call__(self, t, t_global, seg, step, p, v, a, j, s):
        if self.finite and not (math.isfinite(t) and math.isfinite(t_global) and np.isfinite((p, v, a, j, s)).all()):
            self.finite = False
        z = np.zeros(len(p))
        return 0.0, z, z, z, z, z, 0.0


def unit_segments_context(module, kind, rho, steps, scale=1.0):
    """(optimizer, context) in the extension module of the problem on which
    evaluate is taken to extreme durations: three unit segments, D = 1,
    waypoints 0, 1, -0.5, 0.7 times scale, the default mask."""
    opt = getattr(module, f"{kind}Optimizer1D")()
    opt.set_config(rho, steps)
    return opt, opt.prepare_context([1.0, 1.0, 1.0], scale * np.array([[0.0], [1.0], [-0.5], [0.7]]))


def placement_knots(placement, T):
    """Time points of four segments: all of duration T ("all"), or one of
    duration T among unit segments, placed "first", "middle" (third of four)
    or "last".  Time 0 sits at an end of the odd segment, so the time points
    hold its duration exactly however far T is from 1."""
    return np.array({
        "all": [0.0, T, 2.0 * T, 3.0 * T, 4.0 * T],
        "first": [-T, 0.0, 1.0, 2.0, 3.0],
        "middle": [-2.0, -1.0, 0.0, T, T + 1.0],
        "last": [-3.0, -2.0, -1.0, 0.0, T],
    }[placement])


def to_time(tau):
    """The optimizer's map from an unconstrained variable to a duration."""
    if tau > 0:
        return (tau / 2 + 1) * tau + 1
    return 1 / ((tau / 2 - 1) * tau + 1)


def from_time(T):
    """Inverse of to_time, in floats."""
    if T > 1.0:
        return math.sqrt(2.0 * T - 1.0) - 1.0
    return 1.0 - math.sqrt(2.0 / T - 1.0)


class CostProblem:
    """The total cost that evaluate computes, as a function of the decision vector.

    Every duration and every inner waypoint row is free, and so is every end
    derivative the order has (start before end, lower orders first); rho > 0.
    """

    def __init__(self, s, durations, waypoints, start, end, rho, steps, start_time=0.0):
        self.s = s
        self.durations = [float(T) for T in durations]
        self.waypoints = [[float(v) for v in row] for row in waypoints]
        self.start = [[float(v) for v in vec] for vec in start]
        self.end = [[float(v) for v in vec] for vec in end]
        self.rho = to_mp(rho)
        self.steps = steps
        self.start_time = to_mp(start_time)
        self.n = len(self.durations)
        self.dim = len(self.waypoints[0])
        self._systems = {}
        k = steps
        # Basis rows at the quadrature fractions, shared by all segments.
        self._basis = [[[falling(m, d) * (mpf(q) / k) ** (m - d) if m >= d else mpf(0)
                         for m in range(2 * s)] for d in range(5)] for q in range(k + 1)]

    def initial_guess(self):
        x = [from_time(T) for T in self.durations]
        for row in self.waypoints[1:-1]:
            x.extend(row)
        for vec in self.start + self.end:
            x.extend(vec)
        return np.array(x)

    def decode(self, x):
        n, dim, s = self.n, self.dim, self.s
        x = [to_mp(v) for v in x]
        T = [to_time(tau) for tau in x[:n]]
        k = n
        wp = [list(map(mpf, self.waypoints[0]))]
        for _ in range(n - 1):
            wp.append(x[k:k + dim])
            k += dim
        wp.append(list(map(mpf, self.waypoints[-1])))
        ends = []
        for _ in range(2 * (s - 1)):
            ends.append(x[k:k + dim])
            k += dim
        assert k == len(x)
        return T, wp, ends[:s - 1], ends[s - 1:]

    def spline(self, x):
        T, wp, start, end = self.decode(x)
        key = tuple(T)
        if key not in self._systems:
            self._systems[key] = SplineSystem(self.s, T)
        knots = [self.start_time]
        for Ti in T:
            knots.append(knots[-1] + Ti)
        return MpSpline(self.s, knots, wp, start, end, system=self._systems[key])

    def cost(self, x):
        sp = self.spline(x)
        K = self.steps
        total = time_cost_value(sp.T)
        for i, T in enumerate(sp.T):
            seg = mpf(0)
            columns = [[row[c] for row in sp.a[i]] for c in range(self.dim)]
            inv = [1 / T ** d for d in range(5)]
            for q in range(K + 1):
                rows = self._basis[q]
                vals = [[mpmath.fdot(rows[d], col) * inv[d] for col in columns] for d in range(5)]
                t_global = sp.knots[i] + (mpf(q) / K) * T
                w = mpf(1) / 2 if q in (0, K) else mpf(1)
                seg += w * node_cost_value(t_global, *vals, dot=mpmath.fdot)
            total += seg * T / K
        if self.rho > 0:
            total += self.rho * sp.energy()
        return total

    def gradient(self, x):
        """Central differences of `cost` in every entry of x."""
        h = mpf(GRADIENT_STEP)
        base = [to_mp(v) for v in x]
        key = tuple(to_time(tau) for tau in base[:self.n])
        g = []
        for i in range(len(base)):
            up = list(base)
            up[i] += h
            down = list(base)
            down[i] -= h
            g.append((self.cost(up) - self.cost(down)) / (2 * h))
            # A perturbed duration needs its own factorization once only.
            self._systems = {key: self._systems[key]} if key in self._systems else {}
        return np.array([float(v) for v in g])

    def module_context(self, module, kind):
        """(optimizer, context) of the same problem in the extension module,
        kind being "Cubic", "Quintic" or "Septic"."""
        cls = getattr(module, f"{kind}Optimizer{self.dim}D")
        opt = cls()
        opt.set_config(float(self.rho), self.steps)
        problem = cls.Problem()
        problem.time_segments = self.durations
        problem.waypoints = np.array(self.waypoints)
        problem.start_time = float(self.start_time)
        problem.bc = make_bc(getattr(module, f"BoundaryConditions{self.dim}D"), self.s, self.start, self.end)
        mask = module.OptimizationMask()
        mask.time = [1] * self.n
        mask.waypoints = [0] + [1] * (self.n - 1) + [0]
        for flag in "vaj"[:self.s - 1]:
            setattr(mask.start, flag, True)
            setattr(mask.end, flag, True)
        problem.mask = mask
        return opt, opt.prepare_context(problem)


def make_bc(bc_cls, s, start, end):
    """A module boundary-condition object from the end derivatives 1..s-1."""
    bc = bc_cls()
    names = ("velocity", "acceleration", "jerk")
    for d in range(s - 1):
        setattr(bc, "start_" + names[d], np.asarray(start[d], dtype=float))
        setattr(bc, "end_" + names[d], np.asarray(end[d], dtype=float))
    return bc


def ratio_durations(family, r, n, rng):
    """n durations whose largest is r times the smallest.

    "short": one segment of 1/r in the middle of unit segments; "mix": drawn
    log-uniformly from [1/r, 1], both ends present.
    """
    if family == "short":
        T = np.ones(n)
        T[n // 2] = 1.0 / r
        return T
    logs = rng.uniform(-math.log(r), 0.0, n)
    ends = rng.choice(n, 2, replace=False)
    logs[ends[0]], logs[ends[1]] = -math.log(r), 0.0
    return np.exp(logs)


def relative_error(got, ref):
    """Largest absolute error over the largest absolute reference value."""
    got = np.asarray(got, dtype=float)
    ref = np.asarray(ref, dtype=float)
    scale = float(np.max(np.abs(ref)))
    err = float(np.max(np.abs(got - ref)))
    if not np.isfinite(err):
        return math.inf
    return err / scale if scale > 0 else err
