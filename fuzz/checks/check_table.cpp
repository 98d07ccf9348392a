/*
 * Pairs the name of each fuzz check with its function in one constant table, handed out by
 * reference.
 */
#include "checks.h"

const std::vector<NamedFuzzCheck>& fuzz_checks() {
    // Built once, on the first call, and kept until the program exits, so the returned reference
    // outlives the call.
    static const std::vector<NamedFuzzCheck> checks = {
        {"combmine_model_lines", check_combmine_model_lines},
        {"combmine_mining", check_combmine_mining},
        {"strtrie_entries", check_strtrie_entries},
        {"seqtrie_entries", check_seqtrie_entries},
        {"darray_build", check_darray_build},
        {"darray_reader", check_darray_reader},
        {"darray_packed", check_darray_packed},
        {"combclass_classifier", check_combclass_classifier},
        {"combclass_split", check_combclass_split},
        {"combclass_index", check_combclass_index},
    };
    return checks;
}
