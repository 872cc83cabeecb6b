// Box query: one pass over the boxes in index order, each tested against the query box.
#include "core/box_set_query.hpp"

namespace meshcoll {

bool box_set_query_box(const aabb3f& query, const BoxSet* set, DynArray<KXUINT32>* out) {
    dyn_array_clear(out);
    if (!aabb_overlap(set->global_bound, query)) return true;
    for (KXUINT32 i = 0; i < set->count; ++i) {
        if (aabb_overlap(set->boxes[i], query) && !dyn_array_push(out, i)) return false;
    }
    return true;
}

}  // namespace meshcoll
