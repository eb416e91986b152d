// Atomic access to fields of the mapped records. A block is filled with plain
// stores while only its allocating thread knows it; any field that another
// thread may read concurrently (offsets that publish a block, counters, the
// tombstone bit) is read and written only through these helpers, which give
// the publication order release/acquire semantics.
#pragma once

#include <atomic>

namespace zorvane {

template <class T>
inline T load_acquire(const T& field) {
  return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_acquire);
}

template <class T>
inline T load_relaxed(const T& field) {
  return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_relaxed);
}

template <class T>
inline void store_release(T& field, T value) {
  std::atomic_ref<T>(field).store(value, std::memory_order_release);
}

template <class T>
inline T exchange(T& field, T value) {
  return std::atomic_ref<T>(field).exchange(value, std::memory_order_acq_rel);
}

template <class T>
inline bool compare_exchange(T& field, T& expected, T desired) {
  return std::atomic_ref<T>(field).compare_exchange_weak(expected, desired, std::memory_order_acq_rel,
                                                         std::memory_order_acquire);
}

template <class T>
inline T fetch_add(T& field, T value) {
  return std::atomic_ref<T>(field).fetch_add(value, std::memory_order_acq_rel);
}

template <class T>
inline T fetch_sub(T& field, T value) {
  return std::atomic_ref<T>(field).fetch_sub(value, std::memory_order_acq_rel);
}

template <class T>
inline T fetch_and(T& field, T value) {
  return std::atomic_ref<T>(field).fetch_and(value, std::memory_order_acq_rel);
}

template <class T>
inline T fetch_or(T& field, T value) {
  return std::atomic_ref<T>(field).fetch_or(value, std::memory_order_acq_rel);
}

}  // namespace zorvane
