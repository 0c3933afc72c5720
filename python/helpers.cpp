#include "python/helpers.h"

#include <nanobind/stl/string.h>

#include <chrono>
#include <string>
#include <thread>

namespace vemo_py {

nb::object native_byte_order_copy(nb::handle src) noexcept {
    try {
        nb::module_ np = nb::module_::import_("numpy");
        if (!nb::isinstance(src, np.attr("ndarray"))) return {};
        nb::object dtype = src.attr("dtype");
        if (nb::cast<bool>(dtype.attr("isnative"))) return {};
        return src.attr("astype")(dtype.attr("newbyteorder")("="));
    } catch (...) {
        return {};
    }
}

GilRelease::~GilRelease() {
    try {
        PyEval_RestoreThread(state_);
    } catch (...) {
        // Only the thread-exit unwind comes out of PyEval_RestoreThread. It
        // must not end inside this frame (glibc aborts then), and nothing
        // above may run without the interpreter lock, so the thread stays here.
        for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
    }
}

IdArray as_id_array(nb::handle ids) {
    using namespace nb::literals;
    nb::module_ np = nb::module_::import_("numpy");
    nb::object arr = np.attr("asarray")(ids);
    if (nb::cast<std::size_t>(arr.attr("size")) != 0) {
        const auto kind = nb::cast<std::string>(arr.attr("dtype").attr("kind"));
        if (kind != "i" && kind != "u") throw nb::type_error("ids must be integers");
    }
    if (nb::cast<std::size_t>(arr.attr("ndim")) != 1) throw nb::type_error("ids must be one-dimensional");
    arr = np.attr("ascontiguousarray")(arr, "dtype"_a = "int64");
    return nb::cast<IdArray>(arr);
}

void reject_refine_base(const tessel::Index& index, const char* op) {
    if (index.wrapped()) {
        const std::string name(op);
        throw std::invalid_argument("cannot " + name + " on the base of a RefineIndex; " + name +
                                    " through the RefineIndex instead");
    }
}

}  // namespace vemo_py
