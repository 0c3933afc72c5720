#include "python/helpers.h"

// VEMO_VERSION comes from the build, which reads it from pyproject.toml.
NB_MODULE(vemo, m) {
    m.doc() = "vemo: Quantized Approximate Nearest Neighbors (Flat, IVF, PQ, re-ranking)";
    m.attr("__version__") = VEMO_VERSION;
    vemo_py::bind_core(m);
    vemo_py::bind_index(m);
    vemo_py::bind_ivf(m);
    vemo_py::bind_refine(m);
    vemo_py::bind_index_options(m);
    vemo_py::bind_codebook(m);
    vemo_py::bind_make_index(m);
    vemo_py::bind_load(m);
    vemo_py::bind_portable(m);
    // Last, so that the attributes of earlier releases keep their order.
    vemo_py::bind_hnsw(m);
}
