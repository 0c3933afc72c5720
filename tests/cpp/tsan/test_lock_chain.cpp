// Several threads share one RefineIndex and its base, each call holding the
// lock chain that the Python binding takes for it: through the wrapper, its
// lock and then the base's; directly on the base, the base's alone. Built
// with ThreadSanitizer, any data race or lock-order inversion in that
// discipline fails the run; the counts at the end catch lost updates.

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "engine/core/parallel.h"
#include "engine/graph/hnsw_index.h"
#include "engine/index/flat_index.h"
#include "engine/index/lock_chain.h"
#include "engine/io/serialize.h"
#include "engine/ivf/ivf_index.h"
#include "engine/refine/refine_index.h"
#include "tests/cpp/test_support.h"

namespace {

using tessel::Index;
using tessel::IVFIndex;
using tessel::lock_chain_exclusive;
using tessel::lock_chain_shared;
using tessel::RefineIndex;

constexpr std::uint64_t kDim = 8;
constexpr std::uint64_t kPool = 400;
constexpr std::uint64_t kInitial = 200;
constexpr std::uint64_t kK = 5;
constexpr int kRounds = 200;

enum class BaseKind { Flat, IVFPQ, HNSW };

std::unique_ptr<Index> make_base(BaseKind kind, const std::vector<float>& pool) {
    if (kind == BaseKind::Flat) return std::make_unique<tessel::FlatIndex>(kDim);
    // Its walks keep a visited set per thread, and its adds link in parallel.
    if (kind == BaseKind::HNSW) return std::make_unique<tessel::HNSWIndex>(kDim, 4, 20, 8, false, tessel::Metric::L2, 1u);
    auto ivf = std::make_unique<IVFIndex>(kDim, 100, 8, false);
    ivf->enable_pq(4, 16);
    ivf->train(pool, kPool, 4, 1u);
    return ivf;
}

class LockChainThreads : public ::testing::TestWithParam<BaseKind> {
public:
    void SetUp() override {
        pool_ = tessel::testing::random_rows(kPool, kDim, 11);
        base_ = make_base(GetParam(), pool_);
        refine_ = std::make_unique<RefineIndex>(*base_, 3, false);
        // A flat index stores the whole span it is given, so pass exactly n rows.
        refine_->add_batch(std::span<const float>(pool_).first(kInitial * kDim), kInitial, nullptr);
        // Batch calls then fork workers of their own inside the held locks.
        tessel::set_num_threads(3);
    }
    void TearDown() override { tessel::set_num_threads(0); }

    // One role per thread; TEST_P takes their addresses, so they are public.
    std::span<const float> rows(std::mt19937& gen, std::uint64_t n) const {
        const std::uint64_t first = std::uniform_int_distribution<std::uint64_t>(0, kPool - n)(gen);
        return std::span<const float>(pool_).subspan(first * kDim, n * kDim);
    }

    // Adds and removes through the wrapper, counting what each call did.
    void wrapper_writer(std::mt19937& gen) {
        for (int round = 0; round < kRounds; ++round) {
            auto held = lock_chain_exclusive(*refine_);
            if (round % 2 == 0) {
                refine_->add_batch(rows(gen, 4), 4, nullptr);
                added_ += 4;
            } else {
                std::uniform_int_distribution<std::int64_t> pick(0, static_cast<std::int64_t>(refine_->slots()) - 1);
                const std::int64_t ids[] = {pick(gen), pick(gen), pick(gen)};
                removed_ += refine_->remove(ids);
            }
        }
    }

    // Searches, counts and saves through the wrapper; a saved record loads
    // back with the size seen under the same locks.
    void wrapper_reader(std::mt19937& gen) {
        for (int round = 0; round < kRounds; ++round) {
            auto held = lock_chain_shared(*refine_);
            const auto q = rows(gen, 4);
            EXPECT_LE(refine_->query(q.first(kDim), kK).size(), kK);
            EXPECT_EQ(refine_->query_batch(q, 4, kK).size(), 4u);
            EXPECT_GE(refine_->k_factor(), 1u);
            if (round % 10 == 0) {
                std::stringstream record;
                refine_->save(record);
                EXPECT_EQ(tessel::load_index(record)->size(), refine_->size());
            }
        }
    }

    // Settings through the wrapper, and the process-wide thread count.
    void wrapper_settings(std::mt19937& gen) {
        for (int round = 0; round < kRounds; ++round) {
            auto held = lock_chain_exclusive(*refine_);
            refine_->set_k_factor(1 + gen() % 6);
            tessel::set_num_threads(1 + gen() % 3);
        }
    }

    // Direct searches and saves on the base, which lock the base alone.
    void base_reader(std::mt19937& gen) {
        for (int round = 0; round < kRounds; ++round) {
            auto held = lock_chain_shared(*base_);
            EXPECT_EQ(base_->query_batch(rows(gen, 4), 4, kK).size(), 4u);
            if (const auto* ivf = dynamic_cast<const IVFIndex*>(base_.get())) {
                EXPECT_GE(ivf->nprobe(), 1u);
            }
            if (round % 10 == 0) {
                std::ostringstream record;
                base_->save(record);
            }
        }
    }

    // Direct changes on the base: the IVF settings, and the refusal of adds
    // that the binding decides under the base's exclusive lock.
    void base_settings(std::mt19937& gen) {
        for (int round = 0; round < kRounds; ++round) {
            auto held = lock_chain_exclusive(*base_);
            EXPECT_TRUE(base_->wrapped());
            if (auto* ivf = dynamic_cast<IVFIndex*>(base_.get())) {
                ivf->set_nprobe(1 + gen() % 100);
                ivf->set_pq_distance(gen() % 2 ? tessel::PQDistance::SDC : tessel::PQDistance::ADC);
                ivf->set_precomputed_tables(gen() % 2 == 0);
            }
        }
    }

protected:
    std::vector<float> pool_;
    std::unique_ptr<Index> base_;
    std::unique_ptr<RefineIndex> refine_;
    // Changed only under the wrapper's exclusive lock; atomic so that the
    // final reads need no lock.
    std::atomic<std::uint64_t> added_{0};
    std::atomic<std::uint64_t> removed_{0};
};

TEST_P(LockChainThreads, MixedCallsRaceFreeAndCountsAddUp) {
    using Role = void (LockChainThreads::*)(std::mt19937&);
    const std::vector<Role> roles = {
        &LockChainThreads::wrapper_writer, &LockChainThreads::wrapper_writer, &LockChainThreads::wrapper_reader,
        &LockChainThreads::wrapper_reader, &LockChainThreads::wrapper_settings, &LockChainThreads::base_reader,
        &LockChainThreads::base_reader,    &LockChainThreads::base_settings,
    };
    std::latch start(static_cast<std::ptrdiff_t>(roles.size()));
    std::vector<std::thread> threads;
    for (std::size_t t = 0; t < roles.size(); ++t) {
        threads.emplace_back([this, &start, role = roles[t], t] {
            std::mt19937 gen(static_cast<unsigned>(100 + t));
            start.arrive_and_wait();
            (this->*role)(gen);
        });
    }
    for (auto& th : threads) th.join();

    EXPECT_EQ(refine_->slots(), kInitial + added_);
    EXPECT_EQ(refine_->size(), kInitial + added_ - removed_);
    EXPECT_EQ(base_->size(), refine_->size());
    EXPECT_GT(removed_, 0u);
}

// A chain through the wrapper holds both links while a change waits on one of
// them. Chains and base readers that come later queue behind the change and
// see it, and every call finishes. A binding that locked the base before the
// wrapper, or one link twice, could hang here; ThreadSanitizer reports an
// inverted order even when the timing spares the run.
TEST_P(LockChainThreads, LaterReadersQueueBehindAWaitingChange) {
    for (Index* target : {static_cast<Index*>(refine_.get()), base_.get()}) {
        SCOPED_TRACE(target == base_.get() ? "change on the base" : "change through the wrapper");
        std::mt19937 gen(7);
        int generation = 0;  // written under the target's exclusive chain
        std::optional<tessel::LockList> first(lock_chain_shared(*refine_));
        std::thread writer([&] {
            auto held = lock_chain_exclusive(*target);
            if (target == refine_.get()) {
                refine_->add_batch(rows(gen, 4), 4, nullptr);
            } else if (auto* ivf = dynamic_cast<IVFIndex*>(base_.get())) {
                ivf->set_nprobe(ivf->nprobe() + 1);
            }
            generation = 1;
        });
        // A refused try_lock_chain_shared is the outside sign that the change
        // queued; a lock that lets readers pass a waiting writer never refuses.
        // Its first link is the target's own, the one the change waits for.
        bool queued = false;
        std::thread([&] {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!queued && std::chrono::steady_clock::now() < deadline) {
                queued = !tessel::try_lock_chain_shared(*target).has_value();
                std::this_thread::yield();
            }
        }).join();
        EXPECT_TRUE(queued) << "a new reader passed a waiting change";

        std::latch readers_started(2);
        std::thread chain_reader([&] {
            readers_started.count_down();
            auto held = lock_chain_shared(*refine_);
            if (queued) {
                EXPECT_EQ(generation, 1);
            }
            EXPECT_EQ(refine_->query_batch(pool_, kPool, kK).size(), kPool);
        });
        std::thread base_reader([&] {
            readers_started.count_down();
            auto held = lock_chain_shared(*base_);
            if (target == base_.get() && queued) {
                EXPECT_EQ(generation, 1);
            }
            EXPECT_EQ(base_->query_batch(pool_, kPool, kK).size(), kPool);
        });
        readers_started.wait();
        first.reset();
        for (std::thread* t : {&writer, &chain_reader, &base_reader}) t->join();
    }
    EXPECT_EQ(refine_->size(), kInitial + 4);
    EXPECT_EQ(base_->size(), refine_->size());
}

INSTANTIATE_TEST_SUITE_P(Bases, LockChainThreads, ::testing::Values(BaseKind::Flat, BaseKind::IVFPQ, BaseKind::HNSW),
                         [](const auto& info) {
                             return std::string(info.param == BaseKind::Flat    ? "Flat"
                                                : info.param == BaseKind::IVFPQ ? "IVFPQ"
                                                                                : "HNSW");
                         });

}  // namespace
