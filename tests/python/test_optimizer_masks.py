"""BoundaryDerivativeMask and OptimizationMask: conversions, copies, live views."""

import gc
import weakref

import numpy as np
import pytest

import _morvel
from optimizer_support import make_mask


class Truthy:
    def __init__(self, value):
        self.value = value

    def __bool__(self):
        return self.value


def test_new_masks_are_empty():
    mask = _morvel.OptimizationMask()
    assert mask.time == [] and mask.waypoints == []
    for end in (mask.start, mask.end):
        assert (end.v, end.a, end.j) == (False, False, False)
    flags = _morvel.BoundaryDerivativeMask()
    assert (flags.v, flags.a, flags.j) == (False, False, False)


def test_property_docstrings():
    B, M = _morvel.BoundaryDerivativeMask, _morvel.OptimizationMask
    assert B.v.__doc__ == "Optimize start/end velocity boundary condition"
    assert B.a.__doc__ == "Optimize start/end acceleration boundary condition"
    assert B.j.__doc__ == "Optimize start/end jerk boundary condition"
    assert M.time.__doc__ == "list[int]: 1 = optimize this segment duration, 0 = fix it"
    assert M.waypoints.__doc__ == "list[int]: 1 = optimize this waypoint, 0 = fix it"
    assert M.start.__doc__ == "BoundaryDerivativeMask: which start BC derivatives to optimize"
    assert M.end.__doc__ == "BoundaryDerivativeMask: which end BC derivatives to optimize"
    assert not B.__doc__ and not M.__doc__


@pytest.mark.parametrize(
    "value,expected",
    [
        ([1, 0, 2], [1, 0, 2]),
        ([True, False], [1, 0]),
        ((1, 0), [1, 0]),
        (range(2), [0, 1]),
        ([0, 255], [0, 255]),
        (np.array([1, 0], dtype=np.int64), [1, 0]),
        (np.array([3, 0], dtype=np.uint8), [3, 0]),
        ([np.int16(7)], [7]),
        ([], []),
    ],
)
@pytest.mark.parametrize("field", ["time", "waypoints"])
def test_list_fields_accept_integer_sequences(field, value, expected):
    mask = _morvel.OptimizationMask()
    setattr(mask, field, value)
    got = getattr(mask, field)
    assert got == expected and all(type(v) is int for v in got)


@pytest.mark.parametrize(
    "value",
    [[1.0, 0.0], [256], [-1], [1, 0.5], b"\x01\x00", "10", np.array([1.0, 0.0]), [None], 1, None, {1: 1}],
)
@pytest.mark.parametrize("field", ["time", "waypoints"])
def test_list_fields_refuse_other_values_and_keep_the_old_list(field, value):
    mask = _morvel.OptimizationMask()
    setattr(mask, field, [1, 0, 1])
    with pytest.raises(TypeError):
        setattr(mask, field, value)
    assert getattr(mask, field) == [1, 0, 1]


def test_list_reads_are_copies():
    mask = make_mask(time=[1, 0], waypoints=[0, 1, 0])
    mask.waypoints.append(1)
    mask.time[0] = 0
    assert mask.waypoints == [0, 1, 0] and mask.time == [1, 0]


@pytest.mark.parametrize(
    "value,expected",
    [(True, True), (False, False), (None, False), (2, True), (0, False), (0.5, True), (0.0, False),
     (np.bool_(True), True), (np.float64(0.0), False), (Truthy(True), True), (Truthy(False), False)],
)
def test_flags_take_truth_values(value, expected):
    flags = _morvel.BoundaryDerivativeMask()
    flags.v = not expected
    flags.v = value
    assert flags.v is expected


@pytest.mark.parametrize("value", ["yes", "", [1], (), object(), np.array([1, 2])])
@pytest.mark.parametrize("name", ["v", "a", "j"])
def test_flags_refuse_objects_without_a_numeric_truth_value(name, value):
    flags = _morvel.BoundaryDerivativeMask()
    setattr(flags, name, True)
    with pytest.raises(TypeError):
        setattr(flags, name, value)
    assert getattr(flags, name) is True


@pytest.mark.parametrize("end", ["start", "end"])
def test_start_and_end_are_live_views_that_keep_the_mask_alive(end):
    mask = _morvel.OptimizationMask()
    view = getattr(mask, end)
    view.v = True
    assert getattr(mask, end).v is True
    other = "end" if end == "start" else "start"
    assert getattr(mask, other).v is False
    ref = weakref.ref(mask)
    del mask
    gc.collect()
    assert ref() is not None
    assert view.v is True
    view.j = True
    assert getattr(ref(), end).j is True
    del view
    gc.collect()
    assert ref() is None


def test_assigning_a_flag_set_copies_it():
    mask = _morvel.OptimizationMask()
    flags = _morvel.BoundaryDerivativeMask()
    flags.a = True
    mask.start = flags
    assert (mask.start.v, mask.start.a, mask.start.j) == (False, True, False)
    flags.j = True
    assert mask.start.j is False
    mask.end = mask.start
    mask.start.a = False
    assert mask.end.a is True


@pytest.mark.parametrize("value", [None, True, _morvel.OptimizationMask(), 1])
def test_assigning_something_else_to_start_is_refused(value):
    mask = make_mask(start="va")
    with pytest.raises(TypeError):
        mask.start = value
    assert (mask.start.v, mask.start.a, mask.start.j) == (True, True, False)


@pytest.mark.parametrize("name", ["tme", "velocity"])
def test_undeclared_attributes_are_refused(name):
    with pytest.raises(AttributeError):
        setattr(_morvel.OptimizationMask(), name, [1])
    with pytest.raises(AttributeError):
        setattr(_morvel.BoundaryDerivativeMask(), name, True)


def test_masks_compare_by_identity():
    a, b = _morvel.OptimizationMask(), _morvel.OptimizationMask()
    assert a != b and a == a
    assert repr(a).startswith("<_morvel.OptimizationMask object at 0x")
