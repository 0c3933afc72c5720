#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <chrono>
#include <cstdint>
#include <exception>
#include <memory>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include "engine/core/progress.h"
#include "engine/index/index.h"
#include "engine/index/lock_chain.h"
#include "engine/quant/pq_codebook.h"

namespace vemo_py {

namespace nb = nanobind;

// An array argument the call only reads: a C-contiguous CPU array of Scalar
// with the dimensions of Shape. Read-only arrays (np.frombuffer, np.load with
// mmap_mode) pass as they are; other element types and a NumPy array in the
// other byte order arrive as a native copy. Its signature text is that of the
// writable array type, which is what callers and the type stub know.
template <class Scalar, class Shape>
struct InputArray : nb::ndarray<const Scalar, Shape, nb::c_contig, nb::device::cpu> {
    using Base = nb::ndarray<const Scalar, Shape, nb::c_contig, nb::device::cpu>;
    using Shown = nb::ndarray<Scalar, Shape, nb::c_contig, nb::device::cpu>;
    InputArray() = default;
    explicit InputArray(Base array) : Base(std::move(array)) {}
};

using FloatMatrix = InputArray<float, nb::ndim<2>>;
using FloatVector = InputArray<float, nb::ndim<1>>;
using CodeVector = InputArray<std::uint8_t, nb::ndim<1>>;
using IdArray = nb::ndarray<const std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Ids = nb::typed<nb::iterable, int>;

template <class Array>
std::span<const float> as_span(const Array& a) {
    return {a.data(), a.size()};
}

// Hands an engine buffer to NumPy without copying: the vector moves into a
// heap owner that a capsule frees when NumPy lets go of the array. The owner is
// released from its unique_ptr only once the capsule holds it.
template <class T>
nb::ndarray<nb::numpy, T> vector_to_numpy(std::vector<T>&& values, std::initializer_list<std::size_t> shape) {
    auto owner = std::make_unique<std::vector<T>>(std::move(values));
    T* data = owner->data();
    nb::capsule capsule(owner.get(), [](void* p) noexcept { delete static_cast<std::vector<T>*>(p); });
    owner.release();
    return nb::ndarray<nb::numpy, T>(data, shape.size(), shape.begin(), capsule);
}

// A native-order copy of a NumPy array stored in the other byte order; an
// invalid object for anything else. Never raises: it runs inside argument
// conversion, where a failure only means "does not match".
nb::object native_byte_order_copy(nb::handle src) noexcept;

// An aligned, native-order, C-contiguous copy of an array-like; an invalid
// object when NumPy cannot make one. Never raises, for the same reason.
nb::object aligned_copy(nb::handle src) noexcept;

// Releases the interpreter lock for its lifetime, like nb::gil_scoped_release.
// A thread other than the main one that takes the lock back while the
// interpreter shuts down is ended by CPython (3.11 to 3.13) with pthread_exit,
// whose unwinding would have to leave this noexcept destructor and so would
// terminate the process. The thread parks there instead, holding neither the
// interpreter lock nor an index lock, until the process exits (as CPython
// 3.14 does itself).
class GilRelease {
public:
    GilRelease() noexcept : state_(PyEval_SaveThread()) {}
    ~GilRelease();
    GilRelease(const GilRelease&) = delete;
    GilRelease& operator=(const GilRelease&) = delete;

private:
    PyThreadState* state_;
};

// Takes the interpreter lock for its lifetime from a thread that released it,
// like PyGILState_Ensure. A thread that CPython ends instead, because the
// interpreter shuts down, parks here as it would in ~GilRelease.
class GilAcquire {
public:
    GilAcquire() noexcept;
    ~GilAcquire() { PyGILState_Release(state_); }
    GilAcquire(const GilAcquire&) = delete;
    GilAcquire& operator=(const GilAcquire&) = delete;

private:
    PyGILState_STATE state_;
};

// Where a thread that CPython ends during interpreter shutdown (the
// pthread_exit unwind, abi::__forced_unwind) stays instead: holding no lock,
// until the process exits.
[[noreturn]] void park_exiting_thread() noexcept;

// Called in a catch (...) handler: whether the exception is that unwind. It
// is caught this way rather than as abi::__forced_unwind& because the unwind
// carries no object: binding it to a reference trips the sanitizer's null
// check, and an exemption on the function is lost where it is inlined.
bool catching_thread_exit() noexcept;

// Runs `step`, a call into the C API that may run bytecode (a caller's
// sequence, __index__ or write()), with the interpreter lock held, and
// returns what it returns. CPython ends a thread that runs bytecode while the
// interpreter shuts down; the caller makes the step's arguments beforehand,
// so that unwind meets no temporary to release on its way to the handler
// here, which parks the thread: further out, the release of an array argument
// would take the interpreter lock back inside a noexcept frame, and the
// process would terminate.
template <class Step>
auto parking(Step step) {
    try {
        return step();
    } catch (...) {
        if (catching_thread_exit()) park_exiting_thread();
        throw;
    }
}

// callable(arg) through parking; raises what the call raised.
nb::object call_parking(nb::handle callable, nb::handle arg);

// Notes the main thread (the one whose calls check for Ctrl-C); called once
// at import.
void note_main_thread();

// The `progress` argument of a long call: anything, checked by CallHook. Its
// type in signatures is the one the call accepts.
struct ProgressArg {
    nb::object value;
};

// The `max_points_per_centroid` argument of a training call: anything,
// checked by points_per_centroid. Its type in signatures is "int", to which
// the argument's .none() adds "| None".
struct MaxPointsArg {
    nb::object value;
};

// None -> no limit. An integer (anything with __index__ but a bool) of 1 or
// more -> itself, one beyond 64 bits saturating (no data set has that many
// rows). TypeError for anything else, ValueError below 1; both before any work.
std::optional<std::uint64_t> points_per_centroid(const MaxPointsArg& arg);

// The module's side of one long engine call, made with the interpreter lock
// held (before the call releases it) and destroyed with it held again.
//
// On the main thread it checks for signals (PyErr_CheckSignals) at most every
// kSignalInterval, so that Ctrl-C stops the call; on other threads, where
// Python runs no signal handler, it does not. With `progress` a callable, it
// calls it with (done, total) at most every kReportInterval and once when
// done reaches total; with True it shows a tqdm bar on stderr in `unit`s.
// Whatever Python raised there (KeyboardInterrupt, the callable's exception)
// stops the call and is kept, and raise() throws exactly it again once the
// engine has unwound and the index locks are released. Between those moments
// proceed() only reads a clock, so the engine can poll it as often as it likes.
class CallHook final : public tessel::ProgressHook {
public:
    static constexpr std::chrono::milliseconds kSignalInterval{40};
    static constexpr std::chrono::milliseconds kReportInterval{100};

    // Raises TypeError for a `progress` that is neither a bool nor callable.
    // `holds_gil`: the call keeps the interpreter lock while it runs.
    CallHook(const ProgressArg& progress, const char* name, const char* unit, bool holds_gil = false);
    CallHook(const CallHook&) = delete;
    CallHook& operator=(const CallHook&) = delete;
    // Closes the bar.
    ~CallHook() override;

    // What the engine call gets: null when there is nothing to check or tell.
    tessel::ProgressHook* get() noexcept { return active_ ? this : nullptr; }
    bool proceed(std::uint64_t done, std::uint64_t total) override;
    // Throws what stopped the call; tessel::Cancelled itself if nothing is kept.
    [[noreturn]] void raise();

private:
    void report(std::uint64_t done, std::uint64_t total);

    nb::object callable_;  // the caller's callable, or none
    nb::object tqdm_;      // tqdm.tqdm, for progress=True
    nb::object bar_;       // the bar, once the first report gives its total
    std::uint64_t shown_ = 0;
    const char* name_;
    const char* unit_;
    bool signals_ = false;
    bool holds_gil_;
    bool active_ = false;
    bool final_sent_ = false;
    std::chrono::steady_clock::time_point next_check_{}, next_report_{};
    std::exception_ptr error_;
};

// What Python's PQCodebook holds: the engine's codebook, a plain value, with
// the lock that lets its calls run without the interpreter lock (train
// exclusive, every other call shared, all through CallScope). The codebook an
// IVF index keeps is guarded by the index's own lock instead.
struct SharedCodebook {
    explicit SharedCodebook(tessel::PQCodebook value) : codebook(std::move(value)) {}

    tessel::PQCodebook codebook;
    mutable tessel::FairSharedMutex mutex;
};

// Ids through NumPy: any iterable of integers becomes a 1-D C-contiguous int64
// array (a TypeError names what is wrong). The result keeps its NumPy buffer.
IdArray as_id_array(nb::handle ids);

// The `allowed_ids` argument of a search: anything, checked by AllowedIds.
// Its type in signatures is the one the call accepts.
struct AllowedArg {
    nb::object value;
};

// `allowed_ids` converted with the interpreter lock held, before the search
// takes its locks: None, ids (as as_id_array makes them), or a bool mask with
// one entry per slot. The filter itself is made under the index's lock, where
// the slot count the mask must match is stable.
class AllowedIds {
public:
    // Raises ValueError for an array that is not one-dimensional, TypeError
    // for elements that are neither integers nor bools and for a mask on an
    // index with custom ids, whose ids are not slots.
    AllowedIds(const AllowedArg& arg, const tessel::Index& index);

    // Null without allowed_ids; ValueError for a mask of another length.
    std::optional<tessel::SlotFilter> filter(const tessel::Index& index) const;

private:
    using MaskArray = nb::ndarray<const std::uint8_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
    std::optional<IdArray> ids_;
    std::optional<MaskArray> mask_;
};

// One call into an index on this thread, from its check to its return. A
// progress callable or a signal handler runs Python while the call holds its
// index locks, and may call into vemo again: a second lock of a link this
// thread holds would wait for itself (or for a change that waits for it), so
// the scope refuses, with a RuntimeError, every such nested call except a read
// of indexes whose locks this thread's call holds shared, which it lets through
// without locking again. A nested call on an unrelated index is refused too:
// waiting for it while holding a lock could deadlock with another thread doing
// the reverse.
//
// A codebook call is scoped the same way, with a chain of one lock. A
// codebook's lock is always taken last: a call holding index locks may use
// any codebook (no codebook call waits for anything but its own lock), while
// a call holding a codebook (train, whose progress may run Python) refuses
// every nested call but a read of that codebook during a read.
class CallScope {
public:
    CallScope(const tessel::Index& index, bool exclusive);
    CallScope(const SharedCodebook& codebook, bool exclusive);
    ~CallScope();
    CallScope(const CallScope&) = delete;
    CallScope& operator=(const CallScope&) = delete;

    // The index's lock chain (the codebook's lock), or nothing for a nested read.
    tessel::LockList lock() const;

private:
    // The scope whose locks are held, for a scope with an outer one.
    const CallScope* holder() const noexcept;

    const tessel::Index* index_ = nullptr;         // set for an index call
    const SharedCodebook* codebook_ = nullptr;     // set for a codebook call
    bool exclusive_;
    const CallScope* outer_;
    bool nested_ = false;
};

// Every call into an index goes through one of these: check for a nested
// call, release the interpreter lock, take the index's lock chain (from the
// engine, so that its thread tests take exactly these locks), call. `held` is
// destroyed before `released`, so the locks drop before the interpreter lock
// returns, and the result is built before either. Arguments are converted and
// checked before, with the interpreter lock held.
template <class Target, class Read>
decltype(auto) read_shared(const Target& self, Read&& read) {
    const CallScope scope(self, false);
    GilRelease released;
    auto held = scope.lock();
    return std::forward<Read>(read)(self);
}

template <class Target, class Change>
decltype(auto) change_exclusive(Target& self, Change&& change) {
    const CallScope scope(self, true);
    GilRelease released;
    auto held = scope.lock();
    return std::forward<Change>(change)(self);
}

// The same for a long call, which gets the hook as a second argument: a stop
// surfaces as the Python exception that caused it, raised with the locks
// released and the interpreter lock held.
template <class Target, class Read>
decltype(auto) read_shared(const Target& self, CallHook& hook, Read&& read) {
    try {
        return read_shared(self, [&](const Target& ix) { return std::forward<Read>(read)(ix, hook.get()); });
    } catch (const tessel::Cancelled&) {
        hook.raise();
    }
}

template <class Target, class Change>
decltype(auto) change_exclusive(Target& self, CallHook& hook, Change&& change) {
    try {
        return change_exclusive(self, [&](Target& ix) { return std::forward<Change>(change)(ix, hook.get()); });
    } catch (const tessel::Cancelled&) {
        hook.raise();
    }
}

// Refuses changes to an index that a RefineIndex wraps.
void reject_refine_base(const tessel::Index& index, const char* op);

// The metric of a name the constructors accept; ValueError for any other.
tessel::Metric parse_metric(std::string_view name);

// Registration, in module attribute order.
void bind_core(nb::module_& m);
void bind_index(nb::module_& m);
void bind_ivf(nb::module_& m);
void bind_refine(nb::module_& m);
void bind_index_options(nb::module_& m);
void bind_codebook(nb::module_& m);
void bind_make_index(nb::module_& m);
void bind_load(nb::module_& m);
void bind_portable(nb::module_& m);
void bind_hnsw(nb::module_& m);

}  // namespace vemo_py

namespace nanobind::detail {

template <>
struct type_caster<vemo_py::ProgressArg> {
    NB_TYPE_CASTER(vemo_py::ProgressArg, const_name("bool | collections.abc.Callable[[int, int], object]"))

    bool from_python(handle src, uint32_t, cleanup_list*) noexcept {
        value.value = borrow(src);
        return true;
    }
    static handle from_cpp(const vemo_py::ProgressArg& arg, rv_policy, cleanup_list*) noexcept {
        return arg.value.inc_ref();
    }
};

template <>
struct type_caster<vemo_py::AllowedArg> {
    NB_TYPE_CASTER(vemo_py::AllowedArg,
                   const_name("collections.abc.Iterable[int] | numpy.typing.NDArray[numpy.bool_] | None"))

    bool from_python(handle src, uint32_t, cleanup_list*) noexcept {
        value.value = borrow(src);
        return true;
    }
    static handle from_cpp(const vemo_py::AllowedArg& arg, rv_policy, cleanup_list*) noexcept {
        return arg.value.inc_ref();
    }
};

template <>
struct type_caster<vemo_py::MaxPointsArg> {
    NB_TYPE_CASTER(vemo_py::MaxPointsArg, const_name("int"))

    bool from_python(handle src, uint32_t, cleanup_list*) noexcept {
        value.value = borrow(src);
        return true;
    }
    static handle from_cpp(const vemo_py::MaxPointsArg& arg, rv_policy, cleanup_list*) noexcept {
        return arg.value.inc_ref();
    }
};

// Takes the argument as a read-only array, which accepts writable and
// read-only arrays alike; under conversion it retries once with a native
// byte-order copy, which nanobind's own conversion cannot make.
template <class Scalar, class Shape>
struct type_caster<vemo_py::InputArray<Scalar, Shape>> {
    using Input = vemo_py::InputArray<Scalar, Shape>;
    NB_TYPE_CASTER(Input, make_caster<typename Input::Shown>::Name)

    bool from_python(handle src, uint32_t flags, cleanup_list* cleanup) noexcept {
        make_caster<typename Input::Base> base;
        const bool convert = flags & static_cast<uint32_t>(cast_flags::convert);
        if (!base.from_python(src, flags, cleanup)) {
            if (!convert) return false;
            // The array keeps the copy alive through its own reference.
            object native = vemo_py::native_byte_order_copy(src);
            if (!native.is_valid() || !base.from_python(native, flags, cleanup)) return false;
        }
        // A view at an odd byte offset (np.frombuffer(..., offset=1)) has the
        // right type but cannot be read as Scalar in place.
        if (reinterpret_cast<std::uintptr_t>(base.value.data()) % alignof(Scalar) != 0) {
            if (!convert) return false;
            object aligned = vemo_py::aligned_copy(src);
            if (!aligned.is_valid() || !base.from_python(aligned, flags, cleanup)) return false;
        }
        value = Input(std::move(base.value));
        return true;
    }
};

}  // namespace nanobind::detail
