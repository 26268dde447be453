#include "native/core/stopiteration.hpp"

#include "native/core/ref.hpp"

namespace native {

PyObject* raise_stop_iteration(PyObject* value) noexcept {
    Ref owned = Ref::steal(value);
    if (value == Py_None) {
        PyErr_SetNone(PyExc_StopIteration);
    } else {
        // Wrapped, so that a tuple or an exception arrives as the value.
        if (Ref stop = Ref::steal(PyObject_CallOneArg(PyExc_StopIteration, value)))
            PyErr_SetObject(PyExc_StopIteration, stop.get());
    }
    return nullptr;
}

}  // namespace native
