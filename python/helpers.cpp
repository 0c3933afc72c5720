#include "python/helpers.h"

#include <nanobind/stl/string.h>

#include <optional>
#include <string_view>

#include <chrono>
#include <limits>
#include <stdexcept>
#include <string>
#include <thread>

#include <atomic>
#include <exception>
#include <pthread.h>
#include <pythread.h>

namespace vemo_py {
namespace {

// The innermost index call running on this thread, if any.
thread_local const CallScope* t_scope = nullptr;

// The ident of the main thread, noted at import and again in a forked child,
// whose main thread is the one that forked (for CPython and its threading
// module alike). Asking the threading module at each call would run bytecode
// inside the call, where CPython may end the thread while the interpreter
// shuts down.
std::atomic<unsigned long> g_main_thread{0};

void note_forking_thread() { g_main_thread.store(PyThread_get_thread_ident()); }

bool on_main_thread() { return g_main_thread.load() == PyThread_get_thread_ident(); }

bool in_chain(const tessel::Index* x, const tessel::Index& top) {
    for (const tessel::Index* link = &top; link != nullptr; link = link->chained_base()) {
        if (link == x) return true;
    }
    return false;
}

}  // namespace

void note_main_thread() {
    g_main_thread.store(nb::cast<unsigned long>(nb::module_::import_("threading").attr("main_thread")().attr("ident")));
    static const int registered = pthread_atfork(nullptr, nullptr, note_forking_thread);
    if (registered != 0) throw std::runtime_error("cannot register the fork handler");
}

nb::object call_parking(nb::handle callable, nb::handle arg) {
    PyObject* result = parking([&] { return PyObject_CallOneArg(callable.ptr(), arg.ptr()); });
    if (result == nullptr) throw nb::python_error();
    return nb::steal(result);
}

nb::object native_byte_order_copy(nb::handle src) noexcept {
    try {
        nb::module_ np = nb::module_::import_("numpy");
        if (!nb::isinstance(src, np.attr("ndarray"))) return {};
        nb::object dtype = src.attr("dtype");
        if (nb::cast<bool>(dtype.attr("isnative"))) return {};
        return src.attr("astype")(dtype.attr("newbyteorder")("="));
    } catch (...) {
        // Swallowing the thread-exit unwind would abort the process.
        if (catching_thread_exit()) park_exiting_thread();
        return {};
    }
}

nb::object aligned_copy(nb::handle src) noexcept {
    using namespace nb::literals;
    try {
        // np.array always allocates its own, aligned, buffer.
        const nb::object array = nb::module_::import_("numpy").attr("array");
        nb::object copy = call_parking(array, src);
        return copy.attr("astype")(copy.attr("dtype").attr("newbyteorder")("="), "copy"_a = false);
    } catch (...) {
        // Swallowing the thread-exit unwind would abort the process.
        if (catching_thread_exit()) park_exiting_thread();
        return {};
    }
}

void park_exiting_thread() noexcept {
    for (;;) std::this_thread::sleep_for(std::chrono::hours(1));
}

bool catching_thread_exit() noexcept {
    // The forced unwind is the one exception here that is not a C++ object,
    // and std::current_exception() gives nothing for such an exception. (The
    // type query of the C++ ABI is no test: for a foreign exception it reads
    // memory in front of the unwind header.)
    return !std::current_exception();
}

GilRelease::~GilRelease() {
    try {
        PyEval_RestoreThread(state_);
    } catch (...) {
        // Only the thread-exit unwind comes out of PyEval_RestoreThread. It
        // must not end inside this frame (glibc aborts then), and nothing
        // above may run without the interpreter lock, so the thread stays here.
        park_exiting_thread();
    }
}

GilAcquire::GilAcquire() noexcept {
    try {
        state_ = PyGILState_Ensure();
    } catch (...) {
        // See ~GilRelease: only the thread-exit unwind comes out of here.
        park_exiting_thread();
    }
}

std::optional<std::uint64_t> points_per_centroid(const MaxPointsArg& arg) {
    const nb::handle v = arg.value;
    if (v.is_none()) return std::nullopt;
    // A bool is an int to Python, but True here is a mistake, not a count.
    if (PyBool_Check(v.ptr()) || !PyIndex_Check(v.ptr())) {
        throw nb::type_error("max_points_per_centroid must be an int or None");
    }
    const nb::object index = nb::steal(parking([&] { return PyNumber_Index(v.ptr()); }));
    if (!index.is_valid()) {
        // An __index__ that refuses (numpy.bool) is no integer either.
        PyErr_Clear();
        throw nb::type_error("max_points_per_centroid must be an int or None");
    }
    int overflow = 0;
    const long long value = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (overflow > 0) return std::numeric_limits<std::uint64_t>::max();
    if (overflow < 0 || value < 1) throw std::invalid_argument("max_points_per_centroid must be at least 1, or None");
    return static_cast<std::uint64_t>(value);
}

CallHook::CallHook(const ProgressArg& progress, const char* name, const char* unit, bool holds_gil)
    : name_(name), unit_(unit), holds_gil_(holds_gil) {
    const nb::handle p = progress.value;
    if (PyBool_Check(p.ptr())) {
        // Imported now, so that a missing tqdm is an ImportError before any work.
        if (p.is(Py_True)) tqdm_ = nb::module_::import_("tqdm").attr("tqdm");
    } else if (PyCallable_Check(p.ptr())) {
        callable_ = nb::borrow(p);
    } else {
        throw nb::type_error("progress must be a bool or a callable");
    }
    signals_ = on_main_thread();
    active_ = signals_ || callable_.is_valid() || tqdm_.is_valid();
}

CallHook::~CallHook() {
    if (!bar_.is_valid()) return;
    try {
        bar_.attr("close")();
    } catch (...) {
        // A bar that fails to close must not hide the call's own outcome.
    }
}

bool CallHook::proceed(std::uint64_t done, std::uint64_t total) {
    const auto now = std::chrono::steady_clock::now();
    const bool final_report = done == total && !final_sent_;
    const bool reporting = (callable_.is_valid() || tqdm_.is_valid()) && (final_report || now >= next_report_);
    const bool checking = signals_ && now >= next_check_;
    if (!reporting && !checking) return true;
    std::optional<GilAcquire> gil;
    if (!holds_gil_) gil.emplace();
    try {
        if (checking) {
            next_check_ = now + kSignalInterval;
            if (PyErr_CheckSignals() != 0) throw nb::python_error();
        }
        if (reporting) {
            next_report_ = now + kReportInterval;
            final_sent_ = final_sent_ || final_report;
            report(done, total);
        }
    } catch (...) {
        // CPython ends this thread from inside the callable because the
        // interpreter shuts down; the unwind must not leave through the engine.
        if (catching_thread_exit()) park_exiting_thread();
        error_ = std::current_exception();
        return false;
    }
    return true;
}

void CallHook::report(std::uint64_t done, std::uint64_t total) {
    using namespace nb::literals;
    if (callable_.is_valid()) {
        callable_(done, total);
        return;
    }
    if (!bar_.is_valid()) {
        bar_ = tqdm_("total"_a = total, "desc"_a = name_, "unit"_a = unit_,
                     "file"_a = nb::module_::import_("sys").attr("stderr"));
    }
    if (done > shown_) {
        bar_.attr("update")(done - shown_);
        shown_ = done;
    }
}

void CallHook::raise() {
    if (error_) std::rethrow_exception(error_);
    throw tessel::Cancelled();
}

const CallScope* CallScope::holder() const noexcept {
    // Nested reads take no locks of their own.
    const CallScope* holder = outer_;
    while (holder->nested_) holder = holder->outer_;
    return holder;
}

CallScope::CallScope(const tessel::Index& index, bool exclusive)
    : index_(&index), exclusive_(exclusive), outer_(t_scope) {
    if (outer_ != nullptr) {
        const CallScope* holder = this->holder();
        if (holder->codebook_ != nullptr) {
            throw std::runtime_error("no index can be used while a call on this thread holds a codebook");
        }
        bool overlap = false, inside = true;
        for (const tessel::Index* link = &index; link != nullptr; link = link->chained_base()) {
            const bool held = in_chain(link, *holder->index_);
            overlap = overlap || held;
            inside = inside && held;
        }
        if (overlap && holder->exclusive_) {
            throw std::runtime_error("an index cannot be used while a call on this thread is changing it");
        }
        if (overlap && exclusive) {
            throw std::runtime_error("an index cannot be changed while a call on this thread is reading it");
        }
        if (!inside) throw std::runtime_error("no other index can be used while a call on this thread holds one");
        nested_ = true;
    }
    t_scope = this;
}

CallScope::CallScope(const SharedCodebook& codebook, bool exclusive)
    : codebook_(&codebook), exclusive_(exclusive), outer_(t_scope) {
    // Under an index call the codebook's lock is taken as the last one.
    if (outer_ != nullptr && holder()->codebook_ != nullptr) {
        const CallScope* holder = this->holder();
        if (holder->codebook_ != &codebook) {
            throw std::runtime_error("no other codebook can be used while a call on this thread holds one");
        }
        if (holder->exclusive_) {
            throw std::runtime_error("a codebook cannot be used while a call on this thread is changing it");
        }
        if (exclusive) throw std::runtime_error("a codebook cannot be changed while a call on this thread is reading it");
        nested_ = true;
    }
    t_scope = this;
}

CallScope::~CallScope() { t_scope = outer_; }

tessel::LockList CallScope::lock() const {
    if (nested_) return {};
    if (codebook_ != nullptr) {
        tessel::LockList held;
        if (exclusive_) {
            held.emplace_back(std::unique_lock(codebook_->mutex));
        } else {
            held.emplace_back(std::shared_lock(codebook_->mutex));
        }
        return held;
    }
    return exclusive_ ? tessel::lock_chain_exclusive(*index_) : tessel::lock_chain_shared(*index_);
}

IdArray as_id_array(nb::handle ids) {
    using namespace nb::literals;
    nb::module_ np = nb::module_::import_("numpy");
    const nb::object asarray = np.attr("asarray");
    nb::object arr = call_parking(asarray, ids);
    if (nb::cast<std::size_t>(arr.attr("size")) != 0) {
        const auto kind = nb::cast<std::string>(arr.attr("dtype").attr("kind"));
        if (kind != "i" && kind != "u") throw nb::type_error("ids must be integers");
    }
    if (nb::cast<std::size_t>(arr.attr("ndim")) != 1) throw nb::type_error("ids must be one-dimensional");
    arr = np.attr("ascontiguousarray")(arr, "dtype"_a = "int64");
    // A view at an odd byte offset cannot be read in place.
    if (!nb::cast<bool>(arr.attr("flags").attr("aligned"))) arr = arr.attr("copy")();
    return nb::cast<IdArray>(arr);
}

AllowedIds::AllowedIds(const AllowedArg& arg, const tessel::Index& index) {
    using namespace nb::literals;
    if (arg.value.is_none()) return;
    nb::module_ np = nb::module_::import_("numpy");
    const nb::object asarray = np.attr("asarray");
    nb::object arr = call_parking(asarray, arg.value);
    const auto ndim = nb::cast<std::size_t>(arr.attr("ndim"));
    if (ndim != 1) {
        throw std::invalid_argument("allowed_ids must be one-dimensional (ids, or a bool mask over the slots), got ndim " +
                                    std::to_string(ndim));
    }
    if (nb::cast<std::string>(arr.attr("dtype").attr("kind")) == "b") {
        if (index.custom_ids()) {
            throw nb::type_error("allowed_ids as a bool mask needs an index without custom ids; pass the ids instead");
        }
        // One byte per bool: the engine reads the mask as bytes.
        mask_ = nb::cast<MaskArray>(np.attr("ascontiguousarray")(arr).attr("view")(np.attr("uint8")));
        return;
    }
    ids_ = as_id_array(arr);
}

std::optional<tessel::SlotFilter> AllowedIds::filter(const tessel::Index& index) const {
    if (mask_) return index.filter_mask(std::span<const std::uint8_t>(mask_->data(), mask_->shape(0)));
    if (ids_) return index.filter_ids(std::span<const std::int64_t>(ids_->data(), ids_->shape(0)));
    return std::nullopt;
}

void reject_refine_base(const tessel::Index& index, const char* op) {
    if (index.wrapped()) {
        const std::string name(op);
        throw std::invalid_argument("cannot " + name + " on the base of a RefineIndex; " + name +
                                    " through the RefineIndex instead");
    }
}

tessel::Metric parse_metric(std::string_view name) {
    const std::optional<tessel::Metric> metric = tessel::metric_from_name(name);
    if (!metric) throw std::invalid_argument("metric must be one of 'l2', 'ip', 'cosine'");
    return *metric;
}

}  // namespace vemo_py
