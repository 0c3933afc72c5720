// The progress hook: a call stopped at any of its polls throws Cancelled and
// leaves its object exactly as before; a hook that never stops changes no
// result; reports are monotone and end at the total.
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "engine/core/parallel.h"
#include "engine/core/progress.h"
#include "engine/index/flat_index.h"
#include "engine/ivf/ivf_index.h"
#include "engine/quant/pq_codebook.h"
#include "engine/refine/refine_index.h"
#include "tests/cpp/test_support.h"

namespace {

using tessel::testing::random_rows;

constexpr std::uint64_t kDim = 16;
constexpr std::uint64_t kRows = 600;

// Stops at poll number `stop_at` (0 = the first); records every report.
class CountingHook : public tessel::ProgressHook {
public:
    explicit CountingHook(std::uint64_t stop_at) : stop_at_(stop_at) {}
    bool proceed(std::uint64_t done, std::uint64_t total) override {
        reports.push_back({done, total});
        return polls_++ != stop_at_;
    }
    std::uint64_t polls() const { return polls_; }
    std::vector<std::pair<std::uint64_t, std::uint64_t>> reports;

private:
    std::uint64_t stop_at_;
    std::uint64_t polls_ = 0;
};

// An object under test, its bytes as they stand, and the call that may stop.
struct Subject {
    std::function<std::string()> bytes;
    std::function<void(tessel::ProgressHook*)> call;
};

std::string saved(const tessel::Index& ix) {
    std::ostringstream out;
    ix.save(out);
    return out.str();
}

std::string saved(const tessel::PQCodebook& pq) {
    std::ostringstream out;
    pq.save(out);
    return out.str();
}

struct Holder {
    std::unique_ptr<tessel::Index> base, index;
    std::unique_ptr<tessel::PQCodebook> codebook;
    std::vector<float> data = random_rows(kRows, kDim, 11);
};

std::unique_ptr<tessel::IVFIndex> ivf(const std::vector<float>& data, std::uint64_t m, bool train) {
    auto ix = std::make_unique<tessel::IVFIndex>(kDim, 100, 4, false);
    if (m > 0) ix->enable_pq(m, 16);
    if (train) ix->train(data, kRows, 3, 1u);
    return ix;
}

struct Case {
    const char* name;
    std::function<Subject(Holder&)> make;
};

std::vector<float> half(const std::vector<float>& data) { return {data.begin(), data.begin() + data.size() / 2}; }

const Case kCases[] = {
    {"ivf_train_raw",
     [](Holder& h) {
         auto* ix = static_cast<tessel::IVFIndex*>((h.index = ivf(h.data, 0, false)).get());
         return Subject{[ix] { return saved(*ix); },
                        [ix, &h](tessel::ProgressHook* p) { ix->train(h.data, kRows, 4, 1u, p); }};
     }},
    {"ivf_train_pq",
     [](Holder& h) {
         auto* ix = static_cast<tessel::IVFIndex*>((h.index = ivf(h.data, 4, false)).get());
         return Subject{[ix] { return saved(*ix) + saved(*ix->pq()); },
                        [ix, &h](tessel::ProgressHook* p) { ix->train(h.data, kRows, 4, 1u, p); }};
     }},
    {"ivf_add_raw",
     [](Holder& h) {
         auto* ix = (h.index = ivf(h.data, 0, true)).get();
         ix->add_batch(half(h.data), kRows / 2, nullptr);
         return Subject{[ix] { return saved(*ix); },
                        [ix, &h](tessel::ProgressHook* p) { ix->add_batch(h.data, kRows, nullptr, p); }};
     }},
    {"ivf_add_pq",
     [](Holder& h) {
         auto* ix = (h.index = ivf(h.data, 4, true)).get();
         return Subject{[ix] { return saved(*ix); },
                        [ix, &h](tessel::ProgressHook* p) { ix->add_batch(h.data, kRows, nullptr, p); }};
     }},
    {"flat_add",
     [](Holder& h) {
         auto* ix = (h.index = std::make_unique<tessel::FlatIndex>(kDim)).get();
         ix->add_batch(half(h.data), kRows / 2, nullptr);
         return Subject{[ix] { return saved(*ix); },
                        [ix, &h](tessel::ProgressHook* p) { ix->add_batch(h.data, kRows, nullptr, p); }};
     }},
    {"refine_add",
     [](Holder& h) {
         h.base = ivf(h.data, 4, true);
         auto* ix = (h.index = std::make_unique<tessel::RefineIndex>(*h.base, 5, false)).get();
         return Subject{[ix] { return saved(*ix); },
                        [ix, &h](tessel::ProgressHook* p) { ix->add_batch(h.data, kRows, nullptr, p); }};
     }},
    {"codebook_train",
     [](Holder& h) {
         h.codebook = std::make_unique<tessel::PQCodebook>(kDim, 4, 16);
         h.codebook->train(h.data, kRows, 2, 9u);  // a trained codebook must stay as it is
         auto* pq = h.codebook.get();
         return Subject{[pq] { return saved(*pq); },
                        [pq, &h](tessel::ProgressHook* p) { pq->train(h.data, kRows, 4, 1u, p); }};
     }},
};

class StopAtEveryPoll : public ::testing::TestWithParam<std::tuple<Case, std::uint64_t>> {};

// Stops the call at poll 0, 1, 2, ... until it runs to its end: every stop
// leaves the bytes as they were, and the run that ends matches a run without
// a hook.
TEST_P(StopAtEveryPoll, LeavesTheObjectUnchangedAndEndsLikeNoHook) {
    const auto& [c, threads] = GetParam();
    tessel::set_num_threads(threads);
    Holder plain_holder;
    Subject plain = c.make(plain_holder);
    plain.call(nullptr);
    const std::string expected = plain.bytes();

    Holder holder;
    Subject subject = c.make(holder);
    const std::string before = subject.bytes();
    for (std::uint64_t stop_at = 0;; ++stop_at) {
        CountingHook hook(stop_at);
        try {
            subject.call(&hook);
        } catch (const tessel::Cancelled&) {
            ASSERT_EQ(subject.bytes(), before) << "stopped at poll " << stop_at;
            continue;
        }
        // With several threads the caller's share of the polls varies from run to run.
        EXPECT_LE(hook.polls(), stop_at) << "ran to its end past its stop";
        EXPECT_EQ(subject.bytes(), expected);
        ASSERT_FALSE(hook.reports.empty());
        for (std::size_t i = 1; i < hook.reports.size(); ++i) {
            EXPECT_LE(hook.reports[i - 1].first, hook.reports[i].first);
            EXPECT_EQ(hook.reports[i - 1].second, hook.reports[i].second);
        }
        EXPECT_EQ(hook.reports.back().first, hook.reports.back().second);
        break;
    }
    tessel::set_num_threads(0);
}

INSTANTIATE_TEST_SUITE_P(Calls, StopAtEveryPoll,
                         ::testing::Combine(::testing::ValuesIn(kCases), ::testing::Values(1u, 3u)),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name) + "_threads" +
                                    std::to_string(std::get<1>(info.param));
                         });

// Batch queries of every kind: the same rows with a hook that never stops,
// and Cancelled from one that stops at once.
TEST(ProgressQueries, NeverStoppingHookChangesNoResultAndStoppingOneThrows) {
    Holder h;
    auto base = ivf(h.data, 0, true);  // outlives the wrapper below
    base->set_nprobe(8);
    std::vector<std::unique_ptr<tessel::Index>> indexes;
    indexes.push_back(std::make_unique<tessel::FlatIndex>(kDim));
    indexes.push_back(ivf(h.data, 0, true));
    indexes.push_back(ivf(h.data, 4, true));
    indexes.push_back(std::make_unique<tessel::RefineIndex>(*base, 4, false));
    const std::vector<float> queries = random_rows(200, kDim, 12);
    for (auto& ix : indexes) ix->add_batch(h.data, kRows, nullptr);
    for (std::uint64_t threads : {1u, 3u}) {
        tessel::set_num_threads(threads);
        for (const auto& ix : indexes) {
            for (std::uint64_t n : {5u, 200u}) {  // 5: Flat's per-row path
                const auto plain = ix->query_batch(queries, n, 10);
                CountingHook never(~std::uint64_t{0});
                const auto hooked = ix->query_batch(queries, n, 10, &never);
                ASSERT_EQ(plain.size(), hooked.size());
                for (std::size_t i = 0; i < plain.size(); ++i) {
                    ASSERT_EQ(plain[i].size(), hooked[i].size());
                    for (std::size_t j = 0; j < plain[i].size(); ++j) {
                        EXPECT_EQ(plain[i][j].id, hooked[i][j].id);
                        EXPECT_EQ(plain[i][j].distance, hooked[i][j].distance);
                    }
                }
                EXPECT_EQ(never.reports.back(), std::make_pair(std::uint64_t{n}, std::uint64_t{n}));
                CountingHook stop(0);
                EXPECT_THROW(ix->query_batch(queries, n, 10, &stop), tessel::Cancelled);
            }
        }
    }
    tessel::set_num_threads(0);
}

// Cancelled is no refusal: callers that catch those must not catch it.
TEST(ProgressCancelled, IsNoStandardErrorCategory) {
    const tessel::Cancelled c;
    EXPECT_EQ(dynamic_cast<const std::runtime_error*>(static_cast<const std::exception*>(&c)), nullptr);
    EXPECT_EQ(dynamic_cast<const std::logic_error*>(static_cast<const std::exception*>(&c)), nullptr);
}

// Workers see only the stop flag: a stop on the calling thread ends a run
// whose other item is endless, and the caller keeps polling while it waits.
TEST(ProgressParallelFor, CallerPollsWhileWaitingAndAStopReachesWorkers) {
    tessel::set_num_threads(2);
    CountingHook hook(3);
    tessel::detail::Progress progress(&hook, 0);
    std::atomic<bool> worker_started{false};
    std::atomic<std::uint64_t> worker_polls{0};
    const auto caller = std::this_thread::get_id();
    EXPECT_THROW(tessel::detail::parallel_for(2, [&](std::uint64_t) {
        if (std::this_thread::get_id() == caller) {
            // The caller's item ends once the worker holds the other one.
            while (!worker_started) std::this_thread::yield();
            return;
        }
        worker_started = true;
        for (;;) {
            progress.poll();  // on a worker: the flag only
            ++worker_polls;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    }, &progress), tessel::Cancelled);
    // One poll before the caller's item, three while it waits.
    EXPECT_EQ(hook.polls(), 4u);
    EXPECT_GT(worker_polls.load(), 0u);
    tessel::set_num_threads(0);
}

}  // namespace
