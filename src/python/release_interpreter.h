// Releases the interpreter lock around engine work and takes it back after.
//
// Taking it back while the interpreter is finalising (a daemon thread still
// inside a search when the program ends) makes the interpreter end the thread
// with a forced unwind. That unwind must not cross this destructor, which
// cannot throw, nor the binding's frames, which would swallow it; either
// aborts the process. It is caught here instead and the thread waits, holding
// no lock of the engine's, until the process exits. The file is then closed
// cleanly if its engine is still released, and is otherwise recovered by the
// next open.
#pragma once

#include <Python.h>
#include <unistd.h>

namespace zorvane::python {

class ReleaseInterpreter {
 public:
  ReleaseInterpreter() : state_(PyEval_SaveThread()) {}
  ReleaseInterpreter(const ReleaseInterpreter&) = delete;
  ReleaseInterpreter& operator=(const ReleaseInterpreter&) = delete;
  ~ReleaseInterpreter() {
    try {
      PyEval_RestoreThread(state_);
    } catch (...) {
      // Only the forced unwind can arrive here. It is caught without binding
      // to its object and never rethrown: the block is never left.
      for (;;) ::pause();
    }
  }

 private:
  PyThreadState* state_;
};

}  // namespace zorvane::python
