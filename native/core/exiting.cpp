#include "native/core/exiting.hpp"

#include "native/core/ref.hpp"

namespace native::exiting {

bool holds_state() noexcept {
#if PY_VERSION_HEX >= 0x030D0000
    return PyThreadState_GetUnchecked() != nullptr;
#else
    // The state attached against the thread's own: an ended thread's was
    // detached when it let go of the GIL. (Once a sub-interpreter has been
    // made, these versions skip the comparison and answer 1.)
    return PyGILState_Check() != 0;
#endif
}

namespace {
PyObject* on_exit(PyObject*, PyObject*) {
    begun.store(true, std::memory_order_relaxed);
    Py_RETURN_NONE;
}
PyMethodDef on_exit_def = {"interpreter_exiting", on_exit, METH_NOARGS, nullptr};
}  // namespace

int watch() noexcept {
    // Through the import system itself: a replaced __import__ sees no import the module did not write.
    Ref atexit = Ref::steal(PyImport_ImportModuleLevel("atexit", nullptr, nullptr, nullptr, 0));
    Ref callback = Ref::steal(atexit ? PyCFunction_New(&on_exit_def, nullptr) : nullptr);
    Ref done = Ref::steal(callback ? PyObject_CallMethod(atexit.get(), "register", "O", callback.get()) : nullptr);
    return done ? 0 : -1;
}

}  // namespace native::exiting
