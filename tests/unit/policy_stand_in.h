// The policy thread as a test plays it: the checks asked are recorded, and
// the test gives each verdict itself (policy_stand_in_decide). A test that
// includes this defines the policy thread's functions, so the linker takes
// none of the service library's; include it in one source of an executable.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "policy-thread.h"

namespace usage_statistics {

struct policy_thread;
// The one the checks made.
policy_thread *stand_in = nullptr;

struct policy_thread {
    policy_thread_verdict on_verdict;
    void *userdata;
    std::vector<std::string> checked;  // the senders asked about, in order
    bool busy;
};

int policy_thread_new(sd_event *, policy_thread_verdict on_verdict, void *userdata, policy_thread **ret) {
    *ret = stand_in = new policy_thread{on_verdict, userdata, {}, false};
    return 0;
}

int policy_thread_check(policy_thread *pt, const char *sender, const char *) {
    pt->checked.push_back(sender);
    pt->busy = true;
    return 0;
}

bool policy_thread_busy(const policy_thread *pt) {
    return pt->busy;
}

bool policy_thread_free(policy_thread *pt, uint64_t) {
    if (pt == stand_in)
        stand_in = nullptr;
    delete pt;
    return true;
}

// The verdict `kind` on the check under way ("because" for any but a grant).
inline void policy_stand_in_decide(verdict_kind kind) {
    ASSERT_TRUE(stand_in && stand_in->busy) << "no check under way";
    stand_in->busy = false;
    const verdict v = {kind, kind == verdict_kind::granted ? nullptr : "because"};
    stand_in->on_verdict(stand_in->userdata, &v);
}

}  // namespace usage_statistics
