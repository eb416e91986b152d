// Turns the engine's FileError into Python's OSError(errno, strerror, path),
// or the subclass OSError picks for that errno, the way a failed write
// reaches Python. Registered by every extension built on the engine.
#pragma once

#include <nanobind/nanobind.h>

#include <cstring>
#include <exception>

#include "storage/file_error.h"

namespace zorvane::python {

inline void register_file_error_translator() {
  nanobind::register_exception_translator([](const std::exception_ptr& error, void*) {
    try {
      std::rethrow_exception(error);
    } catch (const FileError& e) {
      nanobind::object args = nanobind::make_tuple(e.error(), std::strerror(e.error()), e.path());
      PyErr_SetObject(PyExc_OSError, args.ptr());
    }
  });
}

}  // namespace zorvane::python
