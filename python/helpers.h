#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>
#include <memory>
#include <span>
#include <utility>
#include <vector>

#include "engine/index/index.h"
#include "engine/index/lock_chain.h"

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

// Ids through NumPy: any iterable of integers becomes a 1-D C-contiguous int64
// array (a TypeError names what is wrong). The result keeps its NumPy buffer.
IdArray as_id_array(nb::handle ids);

// Every call into an index goes through one of these two: release the
// interpreter lock, take the index's lock chain (from the engine, so that its
// thread tests take exactly these locks), call. `held` is destroyed before
// `released`, so the locks drop before the interpreter lock returns, and the
// result is built before either. Arguments are converted and checked before,
// with the interpreter lock held.
template <class Target, class Read>
decltype(auto) read_shared(const Target& self, Read&& read) {
    GilRelease released;
    auto held = tessel::lock_chain_shared(self);
    return std::forward<Read>(read)(self);
}

template <class Target, class Change>
decltype(auto) change_exclusive(Target& self, Change&& change) {
    GilRelease released;
    auto held = tessel::lock_chain_exclusive(self);
    return std::forward<Change>(change)(self);
}

// Refuses changes to an index that a RefineIndex wraps.
void reject_refine_base(const tessel::Index& index, const char* op);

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

}  // namespace vemo_py

namespace nanobind::detail {

// Takes the argument as a read-only array, which accepts writable and
// read-only arrays alike; under conversion it retries once with a native
// byte-order copy, which nanobind's own conversion cannot make.
template <class Scalar, class Shape>
struct type_caster<vemo_py::InputArray<Scalar, Shape>> {
    using Input = vemo_py::InputArray<Scalar, Shape>;
    NB_TYPE_CASTER(Input, make_caster<typename Input::Shown>::Name)

    bool from_python(handle src, uint32_t flags, cleanup_list* cleanup) noexcept {
        make_caster<typename Input::Base> base;
        if (!base.from_python(src, flags, cleanup)) {
            if (!(flags & static_cast<uint32_t>(cast_flags::convert))) return false;
            // The array keeps the copy alive through its own reference.
            object native = vemo_py::native_byte_order_copy(src);
            if (!native.is_valid() || !base.from_python(native, flags, cleanup)) return false;
        }
        value = Input(std::move(base.value));
        return true;
    }
};

}  // namespace nanobind::detail
