# Type information for the meshcoll extension module.
#
# The extension's functions carry no signatures of their own, so the parameter names and kinds here
# follow the module's argument binder: keyword-capable parameters for constructors and module
# functions, positional-only parameters for the one-argument methods.
import numpy
from collections.abc import Iterable, Iterator, Sequence
from typing import (
    Any,
    NamedTuple,
    Final,
    Protocol,
    SupportsFloat,
    SupportsIndex,
    SupportsInt,
    TypeAlias,
    overload,
    type_check_only,
)

import numpy.typing as npt
from typing_extensions import Self, disjoint_base

# The NumPy module the extension imported; the extension looks it up here at every call.
np = numpy

# A value taken by the float protocol: __float__, or __index__ for integers.
_Real: TypeAlias = SupportsFloat | SupportsIndex
# Small vectors are read item by item, so any indexable of numbers serves.
_Vector: TypeAlias = Sequence[_Real] | npt.NDArray[Any]
_Bounds: TypeAlias = tuple[float, float, float, float, float, float]
_Point: TypeAlias = tuple[float, float, float]
_Float64Array: TypeAlias = npt.NDArray[numpy.float64]

@type_check_only
class _HasBounds(Protocol):
    # Any object with six numbers under `bounds` can be compared with or merged into an AABB.
    @property
    def bounds(self) -> Iterable[_Real]: ...

@disjoint_base
class AABB:
    def __new__(
        cls,
        min_x: _Real,
        max_x: _Real,
        min_y: _Real,
        max_y: _Real,
        min_z: _Real,
        max_z: _Real,
    ) -> Self: ...
    @property
    def bounds(self) -> _Bounds: ...
    @bounds.setter
    def bounds(self, value: Iterable[_Real]) -> None: ...
    @property
    def min_x(self) -> float: ...
    @min_x.setter
    def min_x(self, value: _Real) -> None: ...
    @property
    def max_x(self) -> float: ...
    @max_x.setter
    def max_x(self, value: _Real) -> None: ...
    @property
    def min_y(self) -> float: ...
    @min_y.setter
    def min_y(self, value: _Real) -> None: ...
    @property
    def max_y(self) -> float: ...
    @max_y.setter
    def max_y(self, value: _Real) -> None: ...
    @property
    def min_z(self) -> float: ...
    @min_z.setter
    def min_z(self, value: _Real) -> None: ...
    @property
    def max_z(self) -> float: ...
    @max_z.setter
    def max_z(self, value: _Real) -> None: ...
    # Subscripting is tuple indexing of `bounds`. The class has no __iter__ and no length: iteration
    # indexes 0, 1, 2, ... until IndexError, which type checkers only follow through __iter__.
    def __iter__(self) -> Iterator[float]: ...
    @overload
    def __getitem__(self, key: SupportsIndex, /) -> float: ...
    @overload
    def __getitem__(self, key: slice, /) -> tuple[float, ...]: ...
    @overload
    def __setitem__(self, key: SupportsIndex, value: _Real, /) -> None: ...
    @overload
    def __setitem__(self, key: slice, value: Iterable[_Real], /) -> None: ...
    def intersects(self, aabb: _HasBounds, /) -> bool: ...
    def intersection(self, aabb: _HasBounds, /) -> AABB: ...
    def merge(self, aabb: _HasBounds, /) -> None: ...
    def clone(self) -> AABB: ...
    def _id(self) -> int: ...

@disjoint_base
class AABBSet:
    def __new__(cls, count: SupportsInt, flag: object = None) -> Self: ...
    def __len__(self) -> int: ...
    # Negative indices do not count from the end. Iteration indexes until IndexError, as for AABB.
    def __iter__(self) -> Iterator[AABB]: ...
    def __getitem__(self, key: SupportsIndex, /) -> AABB: ...
    # Six numbers read by indexing: an AABB, a sequence or an array.
    def __setitem__(
        self, key: SupportsIndex, value: AABB | Sequence[_Real] | npt.NDArray[Any], /
    ) -> None: ...
    @property
    def global_bounds(self) -> AABB: ...
    def find_intersections(self, aabb_set: AABBSet, /) -> list[tuple[int, int]]: ...
    def _id(self) -> int: ...

@disjoint_base
class TriMesh:
    def __new__(cls, vertices: npt.ArrayLike, indices: npt.ArrayLike, flag: object = None) -> Self: ...
    def transform(self, matrix: npt.ArrayLike, /) -> None: ...
    def clone(self) -> TriMesh: ...
    def triangle(self, idx: SupportsInt, /) -> tuple[_Point, _Point, _Point]: ...
    def decimate(self, target_count: SupportsInt, /) -> TriMesh: ...
    def _id(self) -> int: ...
    @property
    def aabb_set(self) -> AABBSet: ...
    @property
    def bounds(self) -> AABB: ...
    @property
    def triangle_count(self) -> int: ...

class Contact:
    point: _Float64Array
    normal: _Float64Array
    # Penetration depth; for a ray contact the ray parameter of the hit.
    depth: float
    feature1: int
    # None for ray contacts.
    feature2: int | None
    def __init__(
        self,
        point: _Float64Array,
        normal: _Float64Array,
        depth: float,
        feature1: int,
        feature2: int | None,
    ) -> None: ...

def trimesh_trimesh_collision(
    trimesh1: TriMesh, trimesh2: TriMesh, first_only: bool = False
) -> list[Contact]: ...
def trimesh_sphere_collision(
    trimesh: TriMesh, center: _Vector, radius: _Real, first_only: bool = False
) -> list[Contact]: ...
def trimesh_plane_collision(
    trimesh: TriMesh, plane: _Vector, first_only: bool = False
) -> list[tuple[_Float64Array, numpy.float64]]: ...
def trimesh_capsule_collision(
    trimesh: TriMesh, point1: _Vector, point2: _Vector, radius: _Real, first_only: bool = False
) -> list[Contact]: ...
def trimesh_ray_collision(
    trimesh: TriMesh, origin: _Vector, direction: _Vector, tmax: _Real
) -> Contact | None: ...
def trimesh_ray_closest_collision(
    trimesh: TriMesh, origin: _Vector, direction: _Vector, tmax: _Real
) -> Contact | None: ...

KX_BUFFER_MANAGER_SHARED: Final = 1
KX_BUFFER_MANAGER_SYSTEM: Final = 0
KX_BUFFER_MANAGER__MAX: Final = 2

# Batch queries: arrays of queries in, named tuples of NumPy arrays out, computed on worker threads.
# Query arrays are anything numpy.asarray turns into numbers of the stated shape.
_Rows: TypeAlias = npt.ArrayLike
# A float for every query, or one per query, shape (N,).
_PerQuery: TypeAlias = _Real | npt.ArrayLike
_Int32Array: TypeAlias = npt.NDArray[numpy.int32]

class RayHits(NamedTuple):
    # One row per ray; a miss has triangle -1 and NaN in the rest.
    triangle: _Int32Array
    t: _Float64Array
    point: _Float64Array
    normal: _Float64Array

class ContactArrays(NamedTuple):
    # One row per contact, grouped by query in ascending order.
    query: _Int32Array
    point: _Float64Array
    normal: _Float64Array
    depth: _Float64Array
    feature1: _Int32Array
    feature2: _Int32Array

class PlaneHits(NamedTuple):
    # One row per vertex on or behind a plane, grouped by plane in ascending order.
    query: _Int32Array
    vertex: _Int32Array
    point: _Float64Array
    depth: _Float64Array

def trimesh_trimesh_collision_batch(
    trimesh1: TriMesh,
    trimesh2: TriMesh,
    poses: _Rows | None = None,
    first_only: bool = False,
    threads: SupportsIndex | None = None,
) -> ContactArrays: ...
def trimesh_sphere_collision_batch(
    trimesh: TriMesh,
    centers: _Rows,
    radii: _PerQuery,
    first_only: bool = False,
    threads: SupportsIndex | None = None,
) -> ContactArrays: ...
def trimesh_plane_collision_batch(
    trimesh: TriMesh, planes: _Rows, first_only: bool = False, threads: SupportsIndex | None = None
) -> PlaneHits: ...
def trimesh_capsule_collision_batch(
    trimesh: TriMesh,
    p1: _Rows,
    p2: _Rows,
    radii: _PerQuery,
    first_only: bool = False,
    threads: SupportsIndex | None = None,
) -> ContactArrays: ...
def trimesh_ray_collision_batch(
    trimesh: TriMesh, origins: _Rows, directions: _Rows, tmax: _PerQuery, threads: SupportsIndex | None = None
) -> RayHits: ...
def trimesh_ray_closest_collision_batch(
    trimesh: TriMesh, origins: _Rows, directions: _Rows, tmax: _PerQuery, threads: SupportsIndex | None = None
) -> RayHits: ...

__version__: str
