// The working lists of the mesh queries: the candidates from the box set (triangle indices or
// triangle pairs) and the raw contacts collected before the merge, created with their initial room
// and released together on every path.
#pragma once

#include "core/contact.hpp"
#include "core/types.hpp"

namespace meshcoll {

template <typename C>
struct QueryLists {
    DynArray<C> candidates;
    DynArray<ContactRecord> raw;  // allocated only once there are candidates, and only when asked for
};

enum QueryStart {
    QUERY_START_EMPTY,   // no candidates: the query has nothing to test (the lists are released)
    QUERY_START_READY,   // candidates found, lists ready
    QUERY_START_FAILED,  // an allocation failed (the lists are released)
};

// Both lists empty with their initial room, for a caller that keeps them across queries (they grow
// geometrically). False when storage could not be obtained; the lists can be released either way.
template <typename C>
static inline bool query_lists_init(QueryLists<C>* lists) {
    const bool candidates = dyn_array_init(&lists->candidates, QUERY_CANDIDATE_CAPACITY, true);
    return dyn_array_init(&lists->raw, CONTACT_ARRAY_CAPACITY, true) && candidates;
}

// Releases both lists and returns ok, so that a query can end with `return query_lists_free(...)`.
template <typename C>
static inline bool query_lists_free(QueryLists<C>* lists, bool ok) {
    dyn_array_free(&lists->candidates);
    dyn_array_free(&lists->raw);
    return ok;
}

// Creates the candidate list, fills it with fill(&candidates) (the box set query, false when it
// could not store its result) and, when there are candidates and with_raw is set, creates the raw
// contact array.
template <typename C, typename Fill>
static inline QueryStart query_lists_start(QueryLists<C>* lists, Fill fill, bool with_raw) {
    dyn_array_init(&lists->raw, 0, true);
    if (!dyn_array_init(&lists->candidates, QUERY_CANDIDATE_CAPACITY, true)) return QUERY_START_FAILED;
    if (!fill(&lists->candidates)) {
        query_lists_free(lists, false);
        return QUERY_START_FAILED;
    }
    if (lists->candidates.count == 0) {
        query_lists_free(lists, true);
        return QUERY_START_EMPTY;
    }
    if (with_raw && !dyn_array_init(&lists->raw, CONTACT_ARRAY_CAPACITY, true)) {
        query_lists_free(lists, false);
        return QUERY_START_FAILED;
    }
    return QUERY_START_READY;
}

// After the contact loop (ok: it stored every contact): releases the candidates, merges the raw
// contacts into `result` and releases them.
template <typename C>
static inline bool query_lists_finish(QueryLists<C>* lists, bool ok, DynArray<ContactRecord>* result) {
    dyn_array_free(&lists->candidates);
    if (ok) ok = merge_contacts(&lists->raw, result);
    dyn_array_free(&lists->raw);
    return ok;
}

}  // namespace meshcoll
