// The argument kinds every method shares. Arrays arrive through nanobind's
// ndarray: DLPack or the buffer protocol, host memory only, writable, with the
// exact number of dimensions; another dtype or a non-contiguous layout is
// converted by nanobind into a temporary C-contiguous copy that lives until
// the call returns, so the engine always reads consecutive host memory in
// index order. Integers, floats and strings use nanobind's implicit
// conversions.
#pragma once

#include <nanobind/nanobind.h>
#include <nanobind/ndarray.h>

#include <cstdint>
#include <limits>
#include <span>
#include <stdexcept>
#include <string>
#include <vector>

namespace zorvane::python {

namespace nb = nanobind;

using Float32Vector = nb::ndarray<float, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Uint64Vector = nb::ndarray<uint64_t, nb::ndim<1>, nb::c_contig, nb::device::cpu>;
using Float32Matrix = nb::ndarray<float, nb::ndim<2>, nb::c_contig, nb::device::cpu>;

inline std::span<const float> values_of(const Float32Vector& array) {
  return {array.data(), array.shape(0)};
}

// The engine's own copy of an embedding, taken in index order.
inline std::vector<float> copy_values(const Float32Vector& array) {
  std::span<const float> values = values_of(array);
  return {values.begin(), values.end()};
}

// Rows and columns of a batch, as the engine's 32-bit counts; `ids` must hold
// a value for every row (extra ids are ignored).
struct BatchShape {
  int32_t rows;
  int32_t dim;
};

inline BatchShape batch_shape(const Uint64Vector& ids, const Float32Matrix& data) {
  constexpr size_t kMax = static_cast<size_t>(std::numeric_limits<int32_t>::max());
  if (data.shape(0) > kMax || data.shape(1) > kMax)
    throw std::invalid_argument("data has more rows or columns than a 32-bit count can hold");
  if (ids.shape(0) < data.shape(0))
    throw std::invalid_argument("ids holds " + std::to_string(ids.shape(0)) + " values but data has " +
                                std::to_string(data.shape(0)) + " rows");
  return {static_cast<int32_t>(data.shape(0)), static_cast<int32_t>(data.shape(1))};
}

}  // namespace zorvane::python
