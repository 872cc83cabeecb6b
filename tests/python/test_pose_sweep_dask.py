"""examples/pose_sweep_dask.py: the sweep on a two-worker LocalCluster finds what one process finds."""
import numpy as np
import pytest

import meshcoll

from example_scripts import SANITIZED, load_example, require

if SANITIZED:
    pytest.skip("Dask's worker processes are not meshcoll's code", allow_module_level=True)
require("distributed")

sweep = load_example("pose_sweep_dask")


@pytest.fixture(scope="module")
def case():
    sv, si = sweep.terrain(12, 3.0)
    mv, mi = sweep.torus(0.5, 0.15, 12, 6)
    # 47 poses in chunks of 5: nine full chunks and a short one.
    poses = sweep.random_poses(47, 3, (-3.0, -3.0, -0.6), (3.0, 3.0, 1.0))
    return sv, si, mv, mi, poses


def loop_sweep(sv, si, mv, mi, poses):
    """The sweep written as a user would: one mesh moved to every pose in turn."""
    scene, moving = meshcoll.TriMesh(sv, si), meshcoll.TriMesh(mv, mi)
    hits = []
    for k, pose in enumerate(poses):
        moving.transform(pose)
        if meshcoll.trimesh_trimesh_collision(moving, scene, first_only=True):
            hits.append(k)
    return hits


def test_single_process_sweep_is_the_loop(case):
    alone = sweep.run_sweep(*case, 0, 5)
    assert alone.dtype == np.int64
    expected = loop_sweep(*case)
    assert 0 < len(expected) < len(case[4])  # both outcomes occur
    assert alone.tolist() == expected


def test_two_worker_cluster_equals_single_process(case):
    timings = {}
    on_cluster = sweep.run_sweep(*case, 2, 5, timings=timings)
    np.testing.assert_array_equal(on_cluster, sweep.run_sweep(*case, 0, 5))
    assert on_cluster.dtype == np.int64
    assert set(timings) == {"startup", "sweep"}


@pytest.mark.parametrize("poses, chunk, message", [
    (np.zeros((3, 4, 3)), 5, r"poses must have shape \(N, 4, 4\), got \(3, 4, 3\)"),
    (np.tile(np.eye(4), (3, 1, 1)), 0, "chunk must be at least 1, got 0"),
])
def test_bad_sweep_arguments(case, poses, chunk, message):
    with pytest.raises(ValueError, match=message):
        sweep.run_sweep(*case[:4], poses, 0, chunk)
