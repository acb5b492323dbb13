// The state/event table compiler and its lookup. Events carry their handler
// everywhere in the hosts, so nothing builds a table today; the compiler is
// kept exported for applications that do.
#include <cstddef>
#include <cstdint>

#include "bounds_checked.h"
#include "sched/fsm.h"
#include "sched/fsm_internal.h"
#include "os/btos.h"
#include "os/osal.h"

namespace {

// Compiles rows of state, event and handler into a reference-counted table, and finds handlers in
// it. Each state has four buckets, picked by the low two bits of the event; the index says where a
// bucket's pairs start, and a pair names its handler by position in the function array.
// fsm_new_func returns the table with one reference, fsm_dup adds one, and table_release drops one
// and frees the table at zero.
constexpr unsigned kMaxPairs = 127;
constexpr unsigned kBuckets = 4;

void table_free(fsm_table_t *t) {
    btos_free(t->index);
    btos_free(t->pairs);
    btos_free(t->funcs);
    btos_free(t);
}

}  // namespace

namespace runtime::sched {

void table_release(fsm_table_t *t) {
    if (t == nullptr) return;
    if (t->ref > 0) --t->ref;
    if (t->ref == 0) table_free(t);
}

}  // namespace runtime::sched

extern "C" {

fsm_table_t *fsm_new_func(const fsm_row_t *rows, fsm_handler_t default_func, uint8_t row_count, uint8_t state_count) {
    if (rows == nullptr && row_count != 0) return nullptr;
    auto *t = static_cast<fsm_table_t *>(btos_new(sizeof(fsm_table_t)));
    if (t == nullptr) return nullptr;
    memset_s(t, sizeof(*t), 0, sizeof(*t));
    // The extra entry closes the last bucket, so the lookup can read index[at + 1] for it too.
    const size_t index_len = size_t(state_count) * kBuckets + 1;
    t->index = static_cast<uint8_t *>(btos_new(index_len));
    t->pairs = static_cast<fsm_pair_t *>(btos_new(sizeof(fsm_pair_t) * kMaxPairs));
    t->funcs = static_cast<fsm_handler_t *>(btos_new(sizeof(fsm_handler_t) * kMaxPairs));
    if (t->index == nullptr || t->pairs == nullptr || t->funcs == nullptr) {
        table_free(t);
        return nullptr;
    }
    unsigned npairs = 0;
    unsigned nfuncs = 0;
    for (unsigned s = 0; s < state_count; ++s) {
        for (unsigned b = 0; b < kBuckets; ++b) {
            t->index[s * kBuckets + b] = uint8_t(npairs);
            // Rescanning the rows for each bucket keeps its pairs adjacent and in row order, so of
            // two rows with the same state and event the lookup finds the earlier.
            for (unsigned r = 0; r < row_count; ++r) {
                const fsm_row_t &row = rows[r];
                if (row.state != s || (row.event & 3u) != b) continue;
                if (npairs == kMaxPairs) {
                    table_free(t);
                    return nullptr;
                }
                // A handler used by several rows is stored once. A pair adds at most one handler,
                // so the check on npairs bounds funcs as well.
                unsigned f = 0;
                while (f < nfuncs && t->funcs[f] != row.func) ++f;
                if (f == nfuncs) t->funcs[nfuncs++] = row.func;
                t->pairs[npairs++] = fsm_pair_t{row.event, uint8_t(f)};
            }
        }
    }
    t->index[size_t(state_count) * kBuckets] = uint8_t(npairs);
    t->default_func = default_func;
    t->ref = 1;
    t->state_count = state_count;
    return t;
}

fsm_table_t *fsm_dup(fsm_table_t *table) {
    if (table != nullptr) ++table->ref;
    return table;
}

fsm_handler_t fsm_get_func_by_st_ev(const uint8_t *index, const fsm_pair_t *pairs, fsm_handler_t const *funcs,
                                    uint8_t state, uint8_t event) {
    if (index == nullptr || pairs == nullptr || funcs == nullptr) return nullptr;
    // State 2 with event 6 gives 2 * 4 + 2 = 10, so the search covers pairs index[10] up to, not
    // including, index[11]. The state must be below the table's state_count.
    const unsigned at = unsigned(state) * kBuckets + (event & 3u);
    for (unsigned i = index[at]; i < index[at + 1]; ++i) {
        if (pairs[i].event == event) return funcs[pairs[i].func];
    }
    return nullptr;
}

}  // extern "C"
