/*
 * Gives Python row-by-row distance functions and the engine's thread-count setting. Both distance
 * functions pass their arrays and a kernel to one shared loop, which checks the shapes, calls the
 * kernel once per pair of rows and returns the results as a one-dimensional NumPy array. That loop
 * runs on the calling thread, so the thread count does not affect it.
 */
#include <stdexcept>

#include "engine/core/distance.h"
#include "engine/core/parallel.h"
#include "python/helpers.h"

namespace vemo_py {
namespace {

using Kernel = float (*)(const float*, const float*, std::uint64_t) noexcept;

nb::ndarray<nb::numpy, float> rowwise(const FloatMatrix& a, const FloatMatrix& b, Kernel kernel) {
    if (a.shape(0) != b.shape(0) || a.shape(1) != b.shape(1)) {
        throw std::invalid_argument("a and b must have the same shape");
    }
    const std::size_t rows = a.shape(0), cols = a.shape(1);
    std::vector<float> out(rows);
    // Rows must lie back to back in both buffers, row i starting at float i * cols: with 4
    // columns, row 2 starts at float 8.
    for (std::size_t i = 0; i < rows; ++i) out[i] = kernel(a.data() + i * cols, b.data() + i * cols, cols);
    return vector_to_numpy(std::move(out), {rows});
}

}  // namespace

void bind_core(nb::module_& m) {
    using namespace nb::literals;
    m.def("l2_distance", [](FloatMatrix a, FloatMatrix b) { return rowwise(a, b, tessel::l2_distance_avx2); },
          "a"_a, "b"_a, "Squared L2 distance between rows of two (M, D) float32 arrays.");
    m.def("cosine_distance",
          [](FloatMatrix a, FloatMatrix b) { return rowwise(a, b, tessel::cosine_distance_avx2); }, "a"_a, "b"_a,
          "Cosine distance between rows of two (M, D) float32 arrays.");
    m.def("set_num_threads", &tessel::set_num_threads, "n"_a,
          "Threads for batch queries, batch adds and PQ training; 0 = one per core (default). "
          "Does not limit BLAS's own threads (VECLIB_MAXIMUM_THREADS / OPENBLAS_NUM_THREADS).");
    m.def("num_threads", &tessel::num_threads,
          "Thread count parallel work will use (resolves the 0 default to the core count).");
}

}  // namespace vemo_py
