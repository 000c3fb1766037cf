"""The problem classes: defaults, conversions, refused assignments, copies on
read and the live `bc` view."""

import gc
import weakref

import numpy as np
import pytest

import _morvel
from optimizer_support import make_mask

P2 = _morvel.CubicOptimizer2D.Problem
P3 = _morvel.QuinticOptimizer3D.Problem


@pytest.mark.parametrize("dim", [1, 2, 6])
def test_new_problem_defaults(dim):
    p = getattr(_morvel, f"SepticOptimizer{dim}D").Problem()
    assert p.time_segments == []
    w = p.waypoints
    assert w.shape == (0, dim) and w.dtype == np.float64
    assert p.start_time == 0.0 and type(p.start_time) is float
    for name in ("start_velocity", "start_acceleration", "start_jerk", "end_velocity", "end_acceleration",
                 "end_jerk"):
        np.testing.assert_array_equal(getattr(p.bc, name), np.zeros(dim))
    assert p.mask is None
    assert type(p.bc).__name__ == f"BoundaryConditions{dim}D"


def test_time_segments_docstring():
    assert P2.time_segments.__doc__ == "list[float]: initial duration for each segment"


# ---- time_segments ---------------------------------------------------------


@pytest.mark.parametrize(
    "value,expected",
    [([1, 2.5, True], [1.0, 2.5, 1.0]), ((0.5, 2), [0.5, 2.0]), (np.array([1.5, 2.5]), [1.5, 2.5]),
     ([np.float32(0.25), np.int8(3)], [0.25, 3.0]), ([], [])],
)
def test_time_segments_conversions(value, expected):
    p = P2()
    p.time_segments = value
    got = p.time_segments
    assert got == expected and all(type(v) is float for v in got)


@pytest.mark.parametrize("value", ["1.0", b"ab", [1.0, "x"], [None], None, 3.0, [[1.0]]])
def test_time_segments_refused_values_leave_the_field(value):
    p = P2()
    p.time_segments = [1.0, 2.0]
    with pytest.raises(TypeError):
        p.time_segments = value
    assert p.time_segments == [1.0, 2.0]


def test_time_segments_read_is_a_copy():
    p = P2()
    p.time_segments = [1.0]
    p.time_segments.append(2.0)
    assert p.time_segments == [1.0]


# ---- waypoints ---------------------------------------------------------------


def test_waypoints_from_nested_list():
    p = P2()
    p.waypoints = [[0, 0], [1, 2], [3, 4]]
    w = p.waypoints
    assert w.dtype == np.float64 and w.shape == (3, 2)
    np.testing.assert_array_equal(w, [[0, 0], [1, 2], [3, 4]])
    assert w.flags.c_contiguous and w.flags.writeable and w.flags.owndata


@pytest.mark.parametrize(
    "make",
    [
        lambda a: np.asfortranarray(a),
        lambda a: np.ascontiguousarray(a.T).T,  # transposed view of a (2, n) array
        lambda a: np.repeat(a, 2, axis=0)[::2],  # every second row
        lambda a: a[::-1][::-1],
        lambda a: a.astype(np.int32) if np.all(a == np.round(a)) else a,
    ],
)
def test_waypoints_are_stored_in_logical_row_order(make):
    base = np.array([[0.0, 1.0], [2.0, 3.0], [4.0, 5.0], [6.0, 7.0]])
    view = make(base)
    p = P2()
    p.waypoints = view
    np.testing.assert_array_equal(p.waypoints, base)


@pytest.mark.parametrize("value", [np.zeros((4, 3)), np.zeros(2), np.zeros((2, 2, 1)), 5.0, None])
def test_wrong_waypoint_shapes_raise_and_keep_the_old_rows(value):
    # None goes through NumPy's conversion like any value: a 0-d array.
    p = P2()
    p.waypoints = [[1, 2], [3, 4]]
    with pytest.raises(ValueError) as info:
        p.waypoints = value
    assert str(info.value) == "waypoints must be shape (N, 2)"
    np.testing.assert_array_equal(p.waypoints, [[1, 2], [3, 4]])


@pytest.mark.parametrize("value", ["abc", object(), [[1, 2], [3]]])
def test_waypoints_numpy_cannot_convert_is_a_type_error(value):
    p = P2()
    p.waypoints = [[1, 2]]
    with pytest.raises(TypeError):
        p.waypoints = value
    np.testing.assert_array_equal(p.waypoints, [[1, 2]])


def test_one_dimensional_problem_needs_a_column():
    p = _morvel.CubicOptimizer1D.Problem()
    with pytest.raises(ValueError, match=r"^waypoints must be shape \(N, 1\)$"):
        p.waypoints = [0.0, 1.0, 2.0]
    p.waypoints = [[0.0], [1.0], [2.0]]
    np.testing.assert_array_equal(p.waypoints, [[0.0], [1.0], [2.0]])


def test_zero_rows_are_accepted():
    p = P2()
    p.waypoints = [[1, 2]]
    p.waypoints = np.zeros((0, 2))
    assert p.waypoints.shape == (0, 2)


def test_waypoint_reads_are_copies():
    p = P2()
    p.waypoints = [[1, 2], [3, 4]]
    w = p.waypoints
    w[0, 0] = 99.0
    assert p.waypoints[0, 0] == 1.0
    assert p.waypoints is not p.waypoints


def test_waypoint_values_are_not_judged_by_the_property():
    p = P2()
    p.waypoints = [[np.nan, np.inf], [1, 2]]
    assert np.isnan(p.waypoints[0, 0]) and np.isinf(p.waypoints[0, 1])


# ---- start_time ---------------------------------------------------------------


@pytest.mark.parametrize("value,expected", [(1.5, 1.5), (2, 2.0), (True, 1.0), (np.float32(0.5), 0.5)])
def test_start_time_conversions(value, expected):
    p = P2()
    p.start_time = value
    assert p.start_time == expected and type(p.start_time) is float


@pytest.mark.parametrize("value", ["1.0", None, [1.0]])
def test_start_time_refused(value):
    p = P2()
    p.start_time = 3.0
    with pytest.raises(TypeError):
        p.start_time = value
    assert p.start_time == 3.0


# ---- bc -------------------------------------------------------------------------


def test_bc_is_a_live_view_that_keeps_the_problem_alive():
    p = P3()
    view = p.bc
    view.start_velocity = [1, 2, 3]
    np.testing.assert_array_equal(p.bc.start_velocity, [1, 2, 3])
    # Element writes into a read array reach nothing: the vectors read as copies.
    view.end_velocity[0] = 5.0
    np.testing.assert_array_equal(p.bc.end_velocity, [0, 0, 0])

    ref = weakref.ref(p)
    del p
    gc.collect()
    assert ref() is not None
    view.end_jerk = [7, 8, 9]
    np.testing.assert_array_equal(ref().bc.end_jerk, [7, 8, 9])
    del view
    gc.collect()
    assert ref() is None


def test_bc_assignment_copies_the_six_vectors():
    p = P3()
    bc = _morvel.BoundaryConditions3D([1, 1, 1], [2, 2, 2], [3, 3, 3], [4, 4, 4], [5, 5, 5], [6, 6, 6])
    p.bc = bc
    bc.start_velocity = [9, 9, 9]
    np.testing.assert_array_equal(p.bc.start_velocity, [1, 1, 1])
    np.testing.assert_array_equal(p.bc.end_jerk, [6, 6, 6])
    # A view read before the assignment sees the new values.
    other = P3()
    view = other.bc
    other.bc = bc
    np.testing.assert_array_equal(view.start_velocity, [9, 9, 9])


@pytest.mark.parametrize("value", [None, _morvel.BoundaryConditions2D(), _morvel.OptimizationMask(), [0, 0, 0]])
def test_bc_refused_values_leave_the_member(value):
    p = P3()
    p.bc = _morvel.BoundaryConditions3D([1, 2, 3], [4, 5, 6])
    with pytest.raises(TypeError):
        p.bc = value
    np.testing.assert_array_equal(p.bc.start_velocity, [1, 2, 3])


# ---- mask -------------------------------------------------------------------------


def test_mask_is_copied_on_write_and_on_read():
    p = P2()
    mask = make_mask(time=[1, 0], start="v")
    p.mask = mask
    mask.time = [0, 0]
    mask.start.v = False
    assert p.mask.time == [1, 0] and p.mask.start.v is True

    read = p.mask
    read.time = [0, 1]
    read.end.v = True
    assert p.mask.time == [1, 0] and p.mask.end.v is False
    assert p.mask is not p.mask

    read = p.mask
    read.waypoints = [0, 1, 0]
    p.mask = read
    assert p.mask.waypoints == [0, 1, 0]


def test_mask_none_removes_it():
    p = P2()
    p.mask = _morvel.OptimizationMask()
    assert isinstance(p.mask, _morvel.OptimizationMask)
    p.mask = None
    assert p.mask is None


@pytest.mark.parametrize("value", [5, "mask", _morvel.BoundaryDerivativeMask(), [1, 0]])
def test_mask_of_another_type_is_a_cast_error(value):
    p = P2()
    p.mask = make_mask(time=[1])
    with pytest.raises(RuntimeError, match=r"^Unable to cast Python instance of type "):
        p.mask = value
    assert p.mask.time == [1]


def test_problem_accepts_no_other_attributes():
    with pytest.raises(AttributeError):
        P2().time_segment = [1.0]
