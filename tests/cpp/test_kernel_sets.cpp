/*
 * Loads two builds of one table of kernels with dlopen, feeds both the same random input and
 * compares what they write. A fixture loads both tables before each test body and skips the test
 * when the CPU lacks AVX-512, so the bodies use the pointers unchecked. Input comes from one
 * seeded generator per test, and the order of draws is therefore part of the test data. The last
 * tests load no library: they hand made-up CPU features to the set-choosing function and compare
 * its pick or error text.
 */
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "python/simd_choice.h"
#include "tests/cpp/kernel_probe.h"

// The avx2 and avx512 builds of the engine must give the same bits: every
// kernel is run by both on the same input and the results compared bit for
// bit (NaN included), over every tail length a kernel can meet.
namespace {

// Returns null when the library or its entry symbol is missing. RTLD_NOW resolves undefined
// functions at load, so a broken library fails here and not in the middle of a test. The handle is
// never closed, because the table and the code behind it must stay mapped while the tests run.
const KernelProbe* load_probe(const char* path) {
    void* handle = dlopen(path, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return nullptr;
    // Both libraries export this same name; looking it up through each one's own handle, with
    // RTLD_LOCAL above, keeps the two apart.
    auto entry = reinterpret_cast<const KernelProbe* (*)()>(dlsym(handle, "tessel_kernel_probe"));
    return entry != nullptr ? entry() : nullptr;
}

// Comparing floats directly would fail on equal NaNs and pass 0.0 against -0.0. As integers,
// identical NaNs match and the two zeros differ (0x00000000 and 0x80000000).
std::vector<std::uint32_t> bits(const std::vector<float>& v) {
    std::vector<std::uint32_t> out;
    for (float x : v) out.push_back(std::bit_cast<std::uint32_t>(x));
    return out;
}

// Every call advances the caller's generator, so adding or reordering calls changes all later data
// in that test. The distribution is built anew each time, so no spare value it may hold carries
// over to the next call.
std::vector<float> gaussian(std::mt19937& gen, std::uint64_t n, float scale = 1.0f) {
    std::normal_distribution<float> dist(0.0f, scale);
    std::vector<float> v(n);
    for (float& x : v) x = dist(gen);
    return v;
}

class KernelSets : public ::testing::Test {
protected:
    // A skip or a failed ASSERT here also keeps the test body from running. Detection comes first
    // so that the AVX-512 library is not even loaded on a CPU that cannot run it.
    void SetUp() override {
        if (!vemo_dispatch::detect_cpu().avx512) GTEST_SKIP() << "this CPU has no AVX-512: only the avx2 set runs";
        avx2_ = load_probe(KERNEL_PROBE_AVX2);
        avx512_ = load_probe(KERNEL_PROBE_AVX512);
        ASSERT_NE(avx2_, nullptr) << dlerror();
        ASSERT_NE(avx512_, nullptr) << dlerror();
    }
    const KernelProbe* avx2_ = nullptr;
    const KernelProbe* avx512_ = nullptr;
    // GoogleTest builds a new fixture for each test, so each starts from this seed whichever tests
    // ran before, and a failure repeats when its test is run alone.
    std::mt19937 gen_{20240611};
};

// Long enough to meet each remainder many times: for a block of 64 elements, lengths 1 to 1000
// give every remainder from 0 to 63 at least 15 times.
constexpr std::uint64_t kMaxLength = 1000;

TEST_F(KernelSets, PairKernelsAgreeAtEveryLength) {
    for (std::uint64_t n = 1; n <= kMaxLength; ++n) {
        const std::vector<float> a = gaussian(gen_, n), b = gaussian(gen_, n);
        std::vector<float> two, wide;
        for (const KernelProbe* p : {avx2_, avx512_}) {
            // The table pointer itself tells which build is running, so one loop body makes the
            // same calls for both and only the destination differs.
            std::vector<float>& out = p == avx2_ ? two : wide;
            out = {p->l2(a.data(), b.data(), n), p->inner(a.data(), b.data(), n),
                   p->cosine(a.data(), b.data(), n), p->squared_norm(a.data(), n)};
        }
        ASSERT_EQ(bits(two), bits(wide)) << "length " << n;
    }
}

TEST_F(KernelSets, FourRowKernelsAgreeAtEveryLength) {
    for (std::uint64_t n = 1; n <= kMaxLength; ++n) {
        const std::vector<float> q = gaussian(gen_, n), rows = gaussian(gen_, 4 * n);
        // The rows lie back to back, so their starts shift with n: at n = 5 they begin at floats
        // 0, 5, 10 and 15, and the kernels must accept rows without vector alignment.
        const float* r[4] = {rows.data(), rows.data() + n, rows.data() + 2 * n, rows.data() + 3 * n};
        std::vector<float> two(8), wide(8);
        avx2_->l2_x4(q.data(), r, n, two.data());
        // The first four slots hold the l2 results and the last four the inner ones, so a single
        // comparison covers both kernels.
        avx2_->inner_x4(q.data(), r, n, two.data() + 4);
        avx512_->l2_x4(q.data(), r, n, wide.data());
        avx512_->inner_x4(q.data(), r, n, wide.data() + 4);
        ASSERT_EQ(bits(two), bits(wide)) << "length " << n;
    }
}

TEST_F(KernelSets, CodeKernelsAgreeAtEveryLength) {
    std::uniform_int_distribution<int> byte(0, 255);
    for (std::uint64_t n = 1; n <= kMaxLength; ++n) {
        const std::vector<float> terms = gaussian(gen_, n), step = gaussian(gen_, n, 0.01f);
        std::vector<std::uint8_t> codes(4 * n);
        // The standard defines uniform_int_distribution for no 8-bit type, hence the draw as int
        // and the cast.
        for (std::uint8_t& c : codes) c = static_cast<std::uint8_t>(byte(gen_));
        const std::uint8_t* r[4] = {codes.data(), codes.data() + n, codes.data() + 2 * n, codes.data() + 3 * n};
        std::vector<float> two(10), wide(10);
        for (const KernelProbe* p : {avx2_, avx512_}) {
            float* out = (p == avx2_ ? two : wide).data();
            p->sq8_l2_x4(terms.data(), step.data(), r, n, out);
            p->sq8_inner_x4(terms.data(), r, n, out + 4);
            // The single-row kernels score r[3], the row that also fills slots 3 and 7. Each slot
            // is compared only with the same slot of the other build, not with its four-row
            // counterpart.
            out[8] = p->sq8_l2(terms.data(), step.data(), r[3], n);
            out[9] = p->sq8_inner(terms.data(), r[3], n);
        }
        ASSERT_EQ(bits(two), bits(wide)) << "length " << n;
    }
}

TEST_F(KernelSets, IntegerCodeKernelsAgreeAtEveryLength) {
    // Weights this small cannot overflow the 32-bit sums: the worst case is 1000 * 2000 * 255 =
    // 510,000,000. The limit itself has its own test below.
    std::uniform_int_distribution<int> byte(0, 255), weight(-2000, 2000);
    for (std::uint64_t n = 1; n <= kMaxLength; ++n) {
        std::vector<std::int16_t> w(n);
        for (std::int16_t& x : w) x = static_cast<std::int16_t>(weight(gen_));
        std::vector<std::uint8_t> codes(4 * n);
        for (std::uint8_t& c : codes) c = static_cast<std::uint8_t>(byte(gen_));
        const std::uint8_t* r[4] = {codes.data(), codes.data() + n, codes.data() + 2 * n, codes.data() + 3 * n};
        std::vector<std::int32_t> two(5), wide(5);
        for (const KernelProbe* p : {avx2_, avx512_}) {
            std::int32_t* out = (p == avx2_ ? two : wide).data();
            p->sq8_dot_x4(w.data(), r, n, out);
            out[4] = p->sq8_dot(w.data(), r[1], n);
        }
        ASSERT_EQ(two, wide) << "length " << n;
    }
}

TEST_F(KernelSets, IntegerCodeKernelsAreExactAtTheOverflowBudget) {
    // Queries keep every weight within 16 bits and sum |weight| * 255 below
    // 2^31: at that edge, with every code 255 and one sign throughout, the
    // sums must still be exact.
    for (std::uint64_t n = 1; n <= kMaxLength; ++n) {
        // Up to n = 257 the 16-bit limit decides and cap is 32767; from n = 258 the sum does,
        // giving 32641 there. At n = 1000 cap is 8421, and 8421 * 255 * 1000 = 2,147,355,000 still
        // fits in 32 bits.
        const auto cap = static_cast<std::int64_t>(std::min(32767.0, std::floor(2147483647.0 / 255.0 / static_cast<double>(n))));
        for (const std::int64_t sign : {1, -1}) {
            const std::vector<std::int16_t> w(n, static_cast<std::int16_t>(sign * cap));
            const std::vector<std::uint8_t> codes(n, 255);
            // All four rows are the same array, so each of the four outputs must equal the one
            // exact value.
            const std::uint8_t* r[4] = {codes.data(), codes.data(), codes.data(), codes.data()};
            // The product is formed in 64 bits and narrowed only at the end, where cap guarantees
            // that it fits. Comparing with this value, and not just between builds, also catches
            // an error that both share.
            const auto exact = static_cast<std::int32_t>(sign * cap * 255 * static_cast<std::int64_t>(n));
            for (const KernelProbe* p : {avx2_, avx512_}) {
                std::int32_t out[4];
                p->sq8_dot_x4(w.data(), r, n, out);
                for (const std::int32_t x : out) ASSERT_EQ(x, exact) << "length " << n;
                ASSERT_EQ(p->sq8_dot(w.data(), codes.data(), n), exact) << "length " << n;
            }
        }
    }
}

TEST_F(KernelSets, GraphAnswersAndCodesAgree) {
    // Widths around the code kernels' blocks of sixteen and eight.
    for (const std::uint64_t dim : {5u, 8u, 16u, 23u, 40u}) {
        const std::uint64_t n = 400, nq = 12;
        const std::vector<float> data = gaussian(gen_, n * dim), queries = gaussian(gen_, nq * dim);
        for (const std::uint8_t metric : {0, 1, 2}) {
            std::vector<float> two_answers, wide_answers;
            std::vector<std::uint8_t> two_codes, wide_codes;
            avx2_->graph_answers(data.data(), n, dim, metric, queries.data(), nq, 10, &two_answers, &two_codes);
            avx512_->graph_answers(data.data(), n, dim, metric, queries.data(), nq, 10, &wide_answers, &wide_codes);
            // int{metric} makes the message print a number; a std::uint8_t would be streamed as a
            // character.
            EXPECT_EQ(bits(two_answers), bits(wide_answers)) << "dim " << dim << " metric " << int{metric};
            EXPECT_EQ(two_codes, wide_codes) << "dim " << dim << " metric " << int{metric};
        }
    }
}

TEST_F(KernelSets, AdcScoresAgreeForEveryCountAndWidth) {
    for (std::uint64_t ksub : {16u, 256u}) {
        for (std::uint64_t m : {1u, 3u, 8u, 16u, 32u}) {
            const std::vector<float> table = gaussian(gen_, m * ksub), terms = gaussian(gen_, m * ksub);
            // Codes stay below ksub because they select entries in tables of m * ksub floats: with
            // ksub 16 they run from 0 to 15.
            std::uniform_int_distribution<int> byte(0, static_cast<int>(ksub) - 1);
            std::vector<std::uint8_t> codes(kMaxLength * m);
            for (std::uint8_t& c : codes) c = static_cast<std::uint8_t>(byte(gen_));
            for (std::uint64_t count = 1; count <= 70; ++count) {
                // The table scores fill the first count slots and the direct scores the next
                // count. Each count reads a prefix of the same codes, so the sizes differ only in
                // where the work ends.
                std::vector<float> two(2 * count), wide(2 * count);
                for (const KernelProbe* p : {avx2_, avx512_}) {
                    float* out = (p == avx2_ ? two : wide).data();
                    p->table_scores(table.data(), codes.data(), count, m, ksub, out);
                    p->direct_scores(terms.data(), table.data(), 0.25f, codes.data(), count, m, ksub, out + count);
                }
                ASSERT_EQ(bits(two), bits(wide)) << "m " << m << " ksub " << ksub << " count " << count;
            }
        }
    }
}

TEST_F(KernelSets, FourBitScanKernelsAgree) {
    for (std::uint64_t m : {1u, 2u, 3u, 4u, 5u, 15u, 16u, 17u, 56u, 112u, 128u}) {
        // An odd m is rounded up to even, since the kernels take their width in pairs: m = 5 gives
        // padded = 6 and three pairs. The extra column holds random bytes too, so both builds must
        // treat it alike.
        const std::uint64_t padded = m + (m & 1);
        // Keeps a sum of m entries within 32767. For the widths listed, 255 is always the smaller
        // term; at m = 128 the largest sum is 128 * 255 = 32640.
        const int qmax = static_cast<int>(std::min<std::uint64_t>(255, 32767 / m));
        std::uniform_int_distribution<int> byte(0, 255), entry(0, qmax);
        std::vector<std::uint8_t> block(padded * 16), lut(padded * 16);
        for (std::uint8_t& b : block) b = static_cast<std::uint8_t>(byte(gen_));
        for (std::uint8_t& b : lut) b = static_cast<std::uint8_t>(entry(gen_));
        std::vector<std::uint16_t> two(32), wide(32);
        avx2_->block_sums(block.data(), padded / 2, lut.data(), two.data());
        avx512_->block_sums(block.data(), padded / 2, lut.data(), wide.data());
        ASSERT_EQ(two, wide) << "m " << m;
        std::vector<std::uint8_t> fine(padded * 16);
        for (std::uint8_t& b : fine) b = static_cast<std::uint8_t>(byte(gen_));
        // From a limit near zero, through half the largest sum (2040 at m = 16), to one above
        // every sum these tables can produce.
        for (std::int32_t limit : {1, 100, static_cast<int>(m) * qmax / 2, 32767}) {
            std::vector<std::uint16_t> two_sums(32), wide_sums(32);
            const std::uint8_t* b = block.data();
            const std::uint32_t mask = avx2_->block_survivors(b, padded / 2, lut.data(), limit, two_sums.data());
            ASSERT_EQ(mask, avx512_->block_survivors(b, padded / 2, lut.data(), limit, wide_sums.data()))
                << "m " << m << " limit " << limit;
            // The sums must match before going on, as two_sums is the input of both builds'
            // fine_survivors below.
            ASSERT_EQ(two_sums, wide_sums) << "m " << m << " limit " << limit;
            if (m > 128) continue;
            // With limit 100 and m = 16 the three fine limits are 25345, 23552 and 25600, so this
            // is the lowest of them once m is 2 or more. With limit 1 and m = 16 it is negative,
            // -1792, which the kernels must handle alike too.
            const int middle = 256 * limit - 128 * static_cast<int>(m);
            for (std::int32_t fine_limit : {256 * (limit - 1) + 1, middle, 256 * limit}) {
                // ~0u is passed in place of mask, so the comparison does not depend on which slots
                // the coarse limit let through.
                ASSERT_EQ(avx2_->fine_survivors(b, padded / 2, fine.data(), two_sums.data(), ~0u, fine_limit),
                          avx512_->fine_survivors(b, padded / 2, fine.data(), two_sums.data(), ~0u, fine_limit))
                    << "m " << m << " limit " << limit << " fine limit " << fine_limit;
            }
        }
        for (std::uint64_t ksub : {16u, 9u}) {
            // The outer scales push float arithmetic to its ends: 1e20 times an entry near 1e20
            // has no finite float, and 1e-20 squared is subnormal.
            for (float scale : {1e-20f, 1.0f, 3e4f, 1e20f}) {
                const std::vector<float> table = gaussian(gen_, m * ksub, scale);
                const std::vector<float> terms = gaussian(gen_, m * ksub, scale);
                const auto direct_two = avx2_->quantize(table.data(), m, ksub);
                // Two empty results compare equal, so without this check the test could pass with
                // nothing quantized. At the other scales an empty result is accepted as long as
                // both builds return it.
                ASSERT_FALSE(direct_two.empty() && scale == 1.0f) << "m " << m << " ksub " << ksub;
                ASSERT_EQ(bits(direct_two), bits(avx512_->quantize(table.data(), m, ksub)))
                    << "m " << m << " ksub " << ksub << " scale " << scale;
                ASSERT_EQ(bits(avx2_->assemble_quantize(terms.data(), table.data(), scale, m, ksub)),
                          bits(avx512_->assemble_quantize(terms.data(), table.data(), scale, m, ksub)))
                    << "m " << m << " ksub " << ksub << " scale " << scale;
            }
        }
    }
}

TEST_F(KernelSets, BoundScreensAgreeAtEveryCount) {
    constexpr std::uint64_t kDim = 24;
    for (std::uint64_t count = 1; count <= 200; ++count) {
        std::vector<float> dot = gaussian(gen_, count, 4.0f), norm(count), root(count);
        for (std::uint64_t j = 0; j < count; ++j) {
            // At least 20, so the square root is always defined before the special values are
            // written in below.
            norm[j] = 20.0f + std::fabs(dot[j]);
            root[j] = std::sqrt(norm[j]);
        }
        // Bounds that certify nothing take the other path of the cut.
        if (count > 5) dot[5] = std::numeric_limits<float>::quiet_NaN();
        // The roots were taken in the loop above, so root[9] stays finite and only the norm is
        // infinite. Counts up to 5 run with finite input throughout.
        if (count > 9) norm[9] = std::numeric_limits<float>::infinity();
        // A k of 4 is larger than the first three counts, so the screens also meet fewer entries
        // than k.
        for (std::uint64_t k : {1u, 4u}) {
            const auto l2_two = avx2_->screen(kDim, k, dot.data(), norm.data(), root.data(), 22.0f, 4.7f, count);
            const auto l2_wide = avx512_->screen(kDim, k, dot.data(), norm.data(), root.data(), 22.0f, 4.7f, count);
            ASSERT_EQ(bits(l2_two), bits(l2_wide)) << "count " << count << " k " << k;
            const auto ip_two = avx2_->screen_inner(kDim, k, dot.data(), root.data(), 1.0f, count);
            const auto ip_wide = avx512_->screen_inner(kDim, k, dot.data(), root.data(), 1.0f, count);
            ASSERT_EQ(bits(ip_two), bits(ip_wide)) << "count " << count << " k " << k;
        }
    }
}

TEST_F(KernelSets, CodebookTablesAndCodesAgree) {
    // Subspace widths and codebook sizes around every block of the table fill.
    struct Shape { std::uint64_t dim, m, ksub; };
    // dim / m gives widths 4, 3, 10 and 1. Each dim is a multiple of its m, and the 600 rows
    // exceed the largest ksub, 256.
    for (const Shape s : {Shape{16, 4, 256}, Shape{24, 8, 16}, Shape{30, 3, 72}, Shape{12, 12, 9}}) {
        const std::uint64_t n = 600, nq = 5;
        const std::vector<float> data = gaussian(gen_, n * s.dim), queries = gaussian(gen_, nq * s.dim);
        std::vector<float> two_tables, wide_tables;
        std::vector<std::uint8_t> two_codes, wide_codes;
        avx2_->pq_outputs(data.data(), n, s.dim, s.m, s.ksub, queries.data(), nq, &two_tables, &two_codes);
        avx512_->pq_outputs(data.data(), n, s.dim, s.m, s.ksub, queries.data(), nq, &wide_tables, &wide_codes);
        EXPECT_EQ(bits(two_tables), bits(wide_tables)) << "dim " << s.dim << " m " << s.m << " ksub " << s.ksub;
        EXPECT_EQ(two_codes, wide_codes) << "dim " << s.dim << " m " << s.m << " ksub " << s.ksub;
    }
}

TEST_F(KernelSets, WinnerSearchAgreesForEveryCentroidCount) {
    constexpr std::uint64_t kDim = 8, kRows = 300;
    const std::vector<float> data = gaussian(gen_, kRows * kDim);
    for (std::uint64_t k = 1; k <= 80; ++k) {
        std::vector<float> centroids = gaussian(gen_, k * kDim);
        // Equal scores: the lower index must win in both.
        if (k > 40) std::copy(centroids.begin(), centroids.begin() + kDim, centroids.begin() + 33 * kDim);
        for (bool ip : {false, true}) {
            std::vector<std::uint32_t> two(kRows), wide(kRows);
            avx2_->assign(data.data(), kRows, centroids.data(), k, kDim, ip, two.data());
            avx512_->assign(data.data(), kRows, centroids.data(), k, kDim, ip, wide.data());
            ASSERT_EQ(two, wide) << "k " << k << " ip " << ip;
        }
    }
}

// The import's choice, from faked feature sets: (avx2+fma, avx512, VEMO_SIMD)
// -> the set, or the ImportError's text.
struct ChoiceCase {
    const char* name;
    vemo_dispatch::CpuFeatures cpu;
    // Null stands for a variable that is not set, as opposed to an empty string; both must lead to
    // the automatic choice.
    const char* requested;
    // Null when the choice must be refused; error then holds the expected text, which is otherwise
    // empty.
    const char* set;
    const char* error;
};

// Compared in full with the function's message, so a change of wording there has to be made here
// as well.
const char* const kNoAvx2 = "vemo needs an x86-64 CPU with AVX2 and FMA, enabled by the operating system; this one has not";
const char* const kNoAvx512 =
    "VEMO_SIMD=avx512 needs a CPU with AVX-512 (F, BW, DQ and VL); valid values on this one: avx2, or empty for "
    "automatic";

// NoAvx2Forced shows that a missing AVX2 is reported even when a set is named, and UnknownNarrow
// that names are case-sensitive and that the message offers only sets this CPU can run.
const ChoiceCase kChoices[] = {
    {"AutoWide", {true, true}, nullptr, "avx512", ""},
    {"EmptyIsAuto", {true, true}, "", "avx512", ""},
    {"AutoNarrow", {true, false}, nullptr, "avx2", ""},
    {"ForcedNarrow", {true, true}, "avx2", "avx2", ""},
    {"ForcedWide", {true, true}, "avx512", "avx512", ""},
    {"WideMissing", {true, false}, "avx512", nullptr, kNoAvx512},
    {"NoAvx2", {false, false}, nullptr, nullptr, kNoAvx2},
    {"NoAvx2Forced", {false, false}, "avx2", nullptr, kNoAvx2},
    {"Unknown", {true, true}, "sse", nullptr,
     "VEMO_SIMD must be avx2 or avx512 on this CPU, or empty for automatic, not 'sse'"},
    {"UnknownNarrow", {true, false}, "AVX2", nullptr,
     "VEMO_SIMD must be avx2 on this CPU, or empty for automatic, not 'AVX2'"},
};

class SimdChoice : public ::testing::TestWithParam<ChoiceCase> {};

TEST_P(SimdChoice, PicksTheSetOrExplains) {
    const ChoiceCase& c = GetParam();
    // The type needs its namespace here, because the test fixture above has the same name.
    const vemo_dispatch::SimdChoice got = vemo_dispatch::choose_simd(c.cpu, c.requested);
    // Comparing the raw pointers would compare addresses, and building a std::string from null is
    // undefined, so null is turned into an empty string first.
    EXPECT_EQ(got.set == nullptr ? std::string() : got.set, c.set == nullptr ? std::string() : c.set);
    EXPECT_EQ(got.error, c.error);
}

// The case names become part of the test names, so they must be unique and use only letters,
// digits and underscores.
INSTANTIATE_TEST_SUITE_P(Cases, SimdChoice, ::testing::ValuesIn(kChoices),
                         [](const auto& info) { return std::string(info.param.name); });

// The engine tests run AVX2 code, so detection must find it on this machine.
TEST(SimdChoice, DetectsTheAvx2TheseTestsRunOn) { EXPECT_TRUE(vemo_dispatch::detect_cpu().avx2_fma); }

}  // namespace
