"""A 3-D cubic trajectory through six waypoints.

Builds a minimum-acceleration spline that starts at rest and ends moving
along +x, then prints positions and velocities along it and its energy
(the integral of the squared acceleration).
"""

import numpy as np

import _morvel


def main():
    time_points = [0.0, 1.0, 2.5, 3.5, 5.0, 6.0]
    waypoints = np.array(
        [
            [0.0, 0.0, 0.0],
            [1.0, 0.5, 0.2],
            [2.0, 2.0, 0.5],
            [3.5, 2.5, 0.5],
            [4.0, 1.0, 0.2],
            [5.0, 0.0, 0.0],
        ]
    )
    bc = _morvel.BoundaryConditions3D(start_velocity=[0.0, 0.0, 0.0], end_velocity=[1.0, 0.0, 0.0])
    spline = _morvel.CubicSpline3D(time_points, waypoints, bc)
    print(spline)
    print(f"segments: {spline.num_segments}, t in [{spline.start_time}, {spline.end_time}]")

    times = np.linspace(spline.start_time, spline.end_time, 13)
    positions = spline.evaluate_batch(times)
    velocities = spline.evaluate_batch(times, _morvel.Vel)
    print(f"{'t':>6}  {'position':^30}  {'velocity':^30}")
    for t, p, v in zip(times, positions, velocities):
        print(f"{t:6.2f}  {np.array2string(p, precision=3, floatmode='fixed'):>30}"
              f"  {np.array2string(v, precision=3, floatmode='fixed'):>30}")

    print(f"peak speed: {np.linalg.norm(spline.evaluate_batch(np.linspace(0, 6, 601), _morvel.Vel), axis=1).max():.3f}")
    print(f"energy (integral of |acceleration|^2): {spline.energy:.4f}")


if __name__ == "__main__":
    main()
