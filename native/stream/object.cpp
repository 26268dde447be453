// The stream object: its layout, allocation and collection, and its ag_*
// attributes (native/stream/face.cpp adds the async generator protocol).
#include "native/stream/object.hpp"

#include "native/coroutine/object.hpp"

#include <structmember.h>

namespace native {

namespace {

Function* function_of(PyObject* o) noexcept { return as_stream(o)->engine.function(); }
PyObject* awaited(PyObject* o) noexcept { return as_stream(o)->engine.delegate(); }
using Getters = BodyGetters<function_of, awaited>;

// Reads the flag and not the engine's state, so `ag_running` stays true while a step awaitable is
// in progress but suspended.
PyObject* get_running(PyObject* self, void*) { return PyBool_FromLong(as_stream(self)->running_async); }

}  // namespace

PyGetSetDef stream_getset[] = {
    {"__name__", Getters::name, nullptr, nullptr, nullptr},
    {"__qualname__", Getters::qualname, nullptr, nullptr, nullptr},
    {"ag_running", get_running, nullptr, nullptr, nullptr},
    {"ag_await", Getters::await, nullptr, nullptr, nullptr},
    {"ag_frame", Getters::none, nullptr, nullptr, nullptr},
    {"ag_code", Getters::code, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

// CPython takes the weak reference list's offset from this entry when it builds a type from a
// spec.
PyMemberDef stream_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(StreamObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

Ref make_stream(Function* fn, const StreamDef& def, PyObject* source) {
    Runtime& rt = state_of(fn->module);
    StreamObject* s = PyObject_GC_New(StreamObject, rt.stream_type);
    // Must not return, because the next line writes through `s`.
    if (!s) raise_pending();
    // `PyObject_GC_New` leaves everything after the object header uninitialised, so each field
    // needs a value before the collector can see it.
    s->weakrefs = nullptr;
    s->hooks_inited = false;
    s->closed = false;
    s->running_async = false;
    s->finalizer = nullptr;
    // The engine lives inside the object's raw memory, hence placement new here and an explicit
    // destructor call in `stream_dealloc`.
    new (&s->engine) StreamEngine(rt, fn, def, source);
    // Tracking comes last: from here a collection may call `stream_traverse`, which reads
    // `finalizer` and the engine.
    PyObject_GC_Track(s);
    return Ref::steal(reinterpret_cast<PyObject*>(s));
}

int stream_traverse(PyObject* self, visitproc visit, void* arg) {
    StreamObject* s = as_stream(self);
    // Instances of a heap type own a reference to it, so the collector must be told or cycles
    // through the type would never be freed.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(s->finalizer);
    return s->engine.traverse(visit, arg);
}

// Breaks cycles but leaves the object alive; `stream_dealloc` later clears the same members again,
// so clearing must be repeatable.
int stream_clear(PyObject* self) {
    StreamObject* s = as_stream(self);
    s->engine.clear();
    Py_CLEAR(s->finalizer);
    return 0;
}

void stream_dealloc(PyObject* self) {
    StreamObject* s = as_stream(self);
    // A finished body needs no finaliser: nothing is left to close.
    if (s->engine.state() != Engine::State::finished && PyObject_CallFinalizerFromDealloc(self) < 0)
        return;  // resurrected
    // Saved now because `tp_free` releases the header that holds the type pointer.
    PyTypeObject* type = Py_TYPE(self);
    // Untracked before teardown, so a collection triggered below can't traverse a half-destroyed
    // object.
    PyObject_GC_UnTrack(self);
    if (s->weakrefs) PyObject_ClearWeakRefs(self);
    s->engine.clear();
    s->engine.~StreamEngine();
    Py_CLEAR(s->finalizer);
    type->tp_free(self);
    Py_DECREF(type);  // the reference every instance of a heap type holds, in its header
}

PyObject* stream_sizeof(PyObject* self, PyObject*) { return PyLong_FromSsize_t(Py_TYPE(self)->tp_basicsize); }

}  // namespace native
