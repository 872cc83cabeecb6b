// Merges the corners of a mesh that share a position: the distinct corner positions in ascending
// lexicographic float order (x first, then y, then z) and, per corner, the index of its position.
#pragma once

#include "core/types.hpp"

namespace meshcoll {

struct CornerMerge {
    float* positions;        // distinct_count rows of x, y, z
    int32_t* inverse;        // one entry per corner
    int32_t distinct_count;  // rows of `positions`
};

enum CornerMergeResult {
    CORNER_MERGE_OK = 0,
    // A corner is NaN or -0.0 somewhere (or denormal while the floating-point environment reads
    // denormals as zero), or an index lies outside the vertices, or there is no corner: float
    // comparison alone does not fix a unique order and representative there.
    CORNER_MERGE_UNSUPPORTED = 1,
    CORNER_MERGE_NO_MEMORY = 2,
};

// Corner i is the row vertices[indices[i]] of the vertex_count rows of three floats. On success the
// caller releases `out` with corner_merge_free; on any other result `out` holds nothing and nothing
// is left allocated.
CornerMergeResult corner_merge(const float* vertices, int32_t vertex_count, const int32_t* indices,
                               int32_t index_count, CornerMerge* out);

void corner_merge_free(CornerMerge* merge);

}  // namespace meshcoll
