#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "engine/index/index.h"
#include "engine/refine/lock_chain.h"

namespace vemo_py {

namespace nb = nanobind;

using FloatMatrix = nb::ndarray<float, nb::ndim<2>, nb::c_contig, nb::device::cpu>;
using FloatVector = nb::ndarray<float, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using CodeVector = nb::ndarray<std::uint8_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using IdArray = nb::ndarray<std::int64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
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

// Ids through NumPy: any iterable of integers becomes a 1-D C-contiguous int64
// array (a TypeError names what is wrong). The result keeps its NumPy buffer.
IdArray as_id_array(nb::handle ids);

// Lock chains come from the engine so that its thread tests can take exactly
// the locks that the bound calls take.
using tessel::lock_chain_exclusive;
using tessel::lock_chain_shared;

// Refuses changes to an index that a RefineIndex wraps.
void reject_refine_base(const tessel::Index& index, const char* op);

// Registration, in module attribute order.
void bind_core(nb::module_& m);
void bind_index(nb::module_& m);
void bind_ivf(nb::module_& m);
void bind_factory(nb::module_& m);
void bind_load(nb::module_& m);

}  // namespace vemo_py
