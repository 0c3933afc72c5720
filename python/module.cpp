#include "python/helpers.h"

// VEMO_VERSION comes from the build, which reads it from pyproject.toml;
// VEMO_SIMD_NAME names the instruction set of the engine this variant links.
NB_MODULE(vemo, m) {
    m.doc() = "vemo: Quantized Approximate Nearest Neighbors (Flat, IVF, PQ, re-ranking)";
    m.attr("__version__") = VEMO_VERSION;
    vemo_py::note_main_thread();
    vemo_py::bind_core(m);
    vemo_py::bind_index(m);
    vemo_py::bind_ivf(m);
    vemo_py::bind_refine(m);
    vemo_py::bind_index_options(m);
    vemo_py::bind_codebook(m);
    vemo_py::bind_make_index(m);
    vemo_py::bind_load(m);
    vemo_py::bind_portable(m);
    m.def("simd", [] { return VEMO_SIMD_NAME; },
          "The kernel set in use, chosen at import: \"avx2\" or \"avx512\".");
    // Last, so that the attributes of earlier releases keep their order.
    vemo_py::bind_hnsw(m);
}
