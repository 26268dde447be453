#include "native/stopiteration.hpp"

#include "native/generator.hpp"

namespace native {

#if PY_VERSION_HEX >= 0x030C0000
namespace {

// The spare, made ready to carry `value` (borrowed); null when it is in use
// elsewhere (or has anything of its own left: attributes, notes).
PyObject* reusable_stop(Runtime& rt, PyObject* value) noexcept {
    PyObject* spare = rt.spare_stop;
    if (!spare || Py_REFCNT(spare) != 1) return nullptr;
    auto* e = reinterpret_cast<PyStopIterationObject*>(spare);
    if (e->dict || e->notes) return nullptr;
    if (e->args && Py_REFCNT(e->args) == 1 && PyTuple_GET_SIZE(e->args) == 1) {
        Py_SETREF(PyTuple_GET_ITEM(e->args, 0), Py_NewRef(value));
        // The collector may have stopped tracking it for its last item.
        if (!PyObject_GC_IsTracked(e->args)) PyObject_GC_Track(e->args);
    } else {
        PyObject* args = PyTuple_Pack(1, value);
        if (!args) {
            PyErr_Clear();
            return nullptr;
        }
        Py_XSETREF(e->args, args);
    }
    Py_SETREF(e->value, Py_NewRef(value));
    Py_CLEAR(e->traceback);
    Py_CLEAR(e->context);
    Py_CLEAR(e->cause);
    e->suppress_context = 0;
    return spare;
}

}  // namespace
#endif

PyObject* stop_with_value(Runtime& rt, PyObject* value) noexcept {
#if PY_VERSION_HEX >= 0x030C0000
    PyObject* stop = reusable_stop(rt, value);
    if (!stop) {
        stop = PyObject_CallOneArg(PyExc_StopIteration, value);
        if (!stop) {
            Py_DECREF(value);
            return nullptr;
        }
        Py_XSETREF(rt.spare_stop, Py_NewRef(stop));
    } else {
        Py_INCREF(stop);
    }
    Py_DECREF(value);
    // As raising it would: the exception being handled becomes its context.
    PyObject* handled = PyErr_GetHandledException();
    if (handled && handled != Py_None)
        PyException_SetContext(stop, handled);
    else
        Py_XDECREF(handled);
    PyErr_SetRaisedException(stop);
    return nullptr;
#else
    (void)rt;
    return finish_with_value(value);
#endif
}

}  // namespace native
