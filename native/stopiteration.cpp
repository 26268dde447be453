#include "native/stopiteration.hpp"

#include <utility>

namespace native {

PyObject* raise_stop_iteration(PyObject* value) noexcept {
    if (value == Py_None) {
        PyErr_SetNone(PyExc_StopIteration);
    } else {
        // Wrapped, so that a tuple or an exception arrives as the value.
        PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, value);
        if (stop) {
            PyErr_SetObject(PyExc_StopIteration, stop);
            Py_DECREF(stop);
        }
    }
    Py_DECREF(value);
    return nullptr;
}

#if NATIVE_REUSED_STOP_ITERATION

namespace {
PyStopIterationObject* as_stop(PyObject* o) noexcept { return reinterpret_cast<PyStopIterationObject*>(o); }

// Whether the kept exception can be filled again: nobody else holds it, and
// nothing was added to it that a new one lacks.
bool reusable(PyObject* stop) noexcept {
    return stop && Py_REFCNT(stop) == 1 && !as_stop(stop)->dict && !as_stop(stop)->notes;
}

// Puts `stop` (owned) back into the runtime's slot, unless code run meanwhile
// filled the slot with another.
void keep(Runtime& rt, PyObject* stop) noexcept {
    if (rt.stop_iteration)
        Py_DECREF(stop);
    else
        rt.stop_iteration = stop;
}

// Drops what a raised exception gathers on its way (a traceback keeps frames
// and their locals alive), as a new one has none of it.
void scrub(PyStopIterationObject* e) noexcept {
    Py_CLEAR(e->traceback);
    Py_CLEAR(e->context);
    Py_CLEAR(e->cause);
    e->suppress_context = 0;
}

// Whether `args` is a 1-tuple that nobody else holds, whose item may change.
bool own_single(PyObject* args) noexcept {
    return args && PyTuple_CheckExact(args) && PyTuple_GET_SIZE(args) == 1 && Py_REFCNT(args) == 1;
}

// Sets the item of such a tuple (stolen), dropping the old one.
void replace_item(PyObject* tuple, PyObject* item) noexcept {
    PyObject* old = PyTuple_GET_ITEM(tuple, 0);
    PyTuple_SET_ITEM(tuple, 0, item);
    Py_XDECREF(old);
}

// `args` as StopIteration(value) has them, reusing the kept 1-tuple.
bool set_args(PyStopIterationObject* e, PyObject* value) noexcept {
    if (value == Py_None) {
        PyObject* empty = PyTuple_New(0);
        if (!empty) return false;
        Py_XSETREF(e->args, empty);
        return true;
    }
    PyObject* args = e->args;
    if (own_single(args)) {
        replace_item(args, Py_NewRef(value));
        // The collector may have stopped tracking a tuple of atoms.
        if (!PyObject_GC_IsTracked(args)) PyObject_GC_Track(args);
        return true;
    }
    PyObject* fresh = PyTuple_Pack(1, value);
    if (!fresh) return false;
    Py_XSETREF(e->args, fresh);
    return true;
}
}  // namespace

PyObject* raise_stop_iteration(Runtime& rt, PyObject* value) noexcept {
    // Out of the slot while it is refilled: dropping what it held can run
    // code, which may raise a StopIteration of its own meanwhile.
    PyObject* stop = std::exchange(rt.stop_iteration, nullptr);
    if (!reusable(stop)) {
        Py_XDECREF(stop);
        if (!(stop = PyObject_CallOneArg(PyExc_StopIteration, Py_None))) {
            Py_DECREF(value);
            return nullptr;
        }
    }
    PyStopIterationObject* e = as_stop(stop);
    scrub(e);
    if (!set_args(e, value)) {
        Py_DECREF(value);
        keep(rt, stop);
        return nullptr;
    }
    Py_SETREF(e->value, value);
    // Raised as any exception instance is: the one being handled, if any,
    // becomes its context (which PyErr_SetObject sees to).
    PyObject* handled = PyErr_GetHandledException();
    bool chained = handled && handled != Py_None;
    Py_XDECREF(handled);
    if (chained) {
        PyErr_SetObject(PyExc_StopIteration, stop);
    } else {
        PyErr_SetRaisedException(Py_NewRef(stop));
    }
    keep(rt, stop);
    return nullptr;
}

void release_stop_value(Runtime& rt) noexcept {
    PyObject* stop = rt.stop_iteration;
    if (!stop) return;
    if (Py_REFCNT(stop) != 1) {
        // Still raised, or caught and kept (next() from Python code): it is
        // the holder's alone now, and lives and dies as a new one would.
        rt.stop_iteration = nullptr;
        Py_DECREF(stop);
        return;
    }
    PyStopIterationObject* e = as_stop(stop);
    if (e->value == Py_None && !e->traceback && !e->context && !e->cause) return;
    rt.stop_iteration = nullptr;
    if (own_single(e->args)) replace_item(e->args, Py_NewRef(Py_None));
    Py_SETREF(e->value, Py_NewRef(Py_None));
    scrub(e);
    keep(rt, stop);
}

#endif

}  // namespace native
