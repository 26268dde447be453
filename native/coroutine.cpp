// The coroutine face over the shared object: send/throw/close, __await__ and
// its iterator, and the "never awaited" warning.
#include "native/generator.hpp"

#include "native/api.hpp"
#include "native/function.hpp"

#include <frameobject.h>

namespace native {

Engine* engine_of(PyObject* coroutine) { return &as_gen(coroutine)->engine; }

namespace {

// The outcome of one engine step as send() and throw() report it.
PyObject* step_result(Step s, PyObject* out) {
    switch (s) {
    case Step::yielded:
    case Step::body_yielded:
        return out;
    case Step::returned:
        return finish_with_value(out);
    case Step::failed:
        break;
    }
    return nullptr;
}

PySendResult coroutine_am_send(PyObject* self, PyObject* arg, PyObject** result) {
    switch (as_gen(self)->engine.send(arg, result)) {
    case Step::yielded:
    case Step::body_yielded:
        return PYGEN_NEXT;
    case Step::returned:
        return PYGEN_RETURN;
    case Step::failed:
        break;
    }
    *result = nullptr;
    return PYGEN_ERROR;
}

PyObject* coroutine_send(PyObject* self, PyObject* arg) {
    PyObject* out = nullptr;
    Step s = as_gen(self)->engine.send(arg, &out);
    return step_result(s, out);
}

PyObject* coroutine_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return translate<PyObject*>(nullptr, [&] {
        Ref exc = exception_from_throw_args(args, nargs);
        PyObject* out = nullptr;
        Step s = as_gen(self)->engine.throw_in(exc.get(), &out);
        return step_result(s, out);
    });
}

PyObject* coroutine_close(PyObject* self, PyObject*) {
    if (as_gen(self)->engine.close() < 0) return nullptr;
    Py_RETURN_NONE;
}

void coroutine_finalize(PyObject* self) {
    GenObject* co = as_gen(self);
    SavedError saved;
    switch (co->engine.state()) {
    case Engine::State::created:
        if (PyErr_WarnFormat(PyExc_RuntimeWarning, 1, "coroutine '%U' was never awaited", co->fn->qualname) < 0)
            PyErr_WriteUnraisable(self);
        co->engine.close();
        break;
    case Engine::State::suspended:
        if (co->engine.close() < 0) PyErr_WriteUnraisable(self);
        break;
    default:
        break;
    }
}

PyObject* coroutine_repr(PyObject* self) {
    return PyUnicode_FromFormat("<coroutine object %U at %p>", as_gen(self)->fn->qualname, self);
}

PyObject* get_running(PyObject* self, void*) {
    return PyBool_FromLong(as_gen(self)->engine.state() == Engine::State::running);
}
PyObject* get_suspended(PyObject* self, void*) {
    return PyBool_FromLong(as_gen(self)->engine.state() == Engine::State::suspended);
}
// A frame while the body can still run (inspect reads the state from it).
PyObject* get_frame(PyObject* self, void*) {
    GenObject* co = as_gen(self);
    if (co->engine.state() == Engine::State::finished) Py_RETURN_NONE;
    return translate<PyObject*>(nullptr, [&] {
        Ref frame = frame_of(co->fn);
#if PY_VERSION_HEX < 0x030B0000
        // 3.10's inspect tells a suspended coroutine from a fresh one by this.
        if (co->engine.state() != Engine::State::created)
            reinterpret_cast<PyFrameObject*>(frame.get())->f_lasti = 0;
#endif
        return frame.release();
    });
}

PyGetSetDef coroutine_getset[] = {
    {"__name__", gen_get_name, nullptr, nullptr, nullptr},
    {"__qualname__", gen_get_qualname, nullptr, nullptr, nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_suspended", get_suspended, nullptr, nullptr, nullptr},
    {"cr_await", gen_get_await, nullptr, nullptr, nullptr},
    {"cr_frame", get_frame, nullptr, nullptr, nullptr},
    {"cr_code", gen_get_code, nullptr, nullptr, nullptr},
    {"cr_origin", gen_get_none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef coroutine_methods[] = {
    {"send", coroutine_send, METH_O, "send(arg) -> send 'arg' into coroutine,\nreturn next iterated value or raise StopIteration."},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(coroutine_throw)), METH_FASTCALL,
     "throw(value)\nthrow(type[,value[,traceback]])\n\nRaise exception in coroutine, return next iterated value or raise\nStopIteration."},
    {"close", coroutine_close, METH_NOARGS, "close() -> raise GeneratorExit inside coroutine."},
    {"__sizeof__", gen_sizeof, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---- the iterator that __await__ returns ------------------------------------

struct WrapperObject {
    PyObject_HEAD
    PyObject* coroutine;
};

PyObject* wrapped(PyObject* self) { return reinterpret_cast<WrapperObject*>(self)->coroutine; }

PyObject* coroutine_await(PyObject* self) {
    if (as_gen(self)->engine.delegate()) {
        PyErr_SetString(PyExc_RuntimeError, "coroutine is being awaited already");
        return nullptr;
    }
    Runtime& rt = runtime_of_type(Py_TYPE(self));
    auto* w = reinterpret_cast<WrapperObject*>(rt.wrapper_free.take());
    if (w) {
        PyObject_Init(reinterpret_cast<PyObject*>(w), rt.coroutine_wrapper_type);
    } else {
        w = PyObject_GC_New(WrapperObject, rt.coroutine_wrapper_type);
        if (!w) return nullptr;
    }
    w->coroutine = Py_NewRef(self);
    PyObject_GC_Track(reinterpret_cast<PyObject*>(w));
    return reinterpret_cast<PyObject*>(w);
}

PySendResult wrapper_am_send(PyObject* self, PyObject* arg, PyObject** result) {
    return coroutine_am_send(wrapped(self), arg, result);
}
PyObject* wrapper_next(PyObject* self) { return coroutine_send(wrapped(self), Py_None); }
PyObject* wrapper_send(PyObject* self, PyObject* arg) { return coroutine_send(wrapped(self), arg); }
PyObject* wrapper_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return coroutine_throw(wrapped(self), args, nargs);
}
PyObject* wrapper_close(PyObject* self, PyObject* arg) { return coroutine_close(wrapped(self), arg); }

int wrapper_traverse(PyObject* self, visitproc visit, void* arg) {
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(wrapped(self));
    return 0;
}
int wrapper_clear(PyObject* self) {
    Py_CLEAR(reinterpret_cast<WrapperObject*>(self)->coroutine);
    return 0;
}
void wrapper_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    wrapper_clear(self);
    if (!runtime_of_type(type).wrapper_free.give(self)) type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef wrapper_methods[] = {
    {"send", wrapper_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(wrapper_throw)), METH_FASTCALL, nullptr},
    {"close", wrapper_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

Ref make_coroutine(Function* fn, PyObject* const* args, size_t nargs, Ref kwargs) {
    Runtime& rt = runtime_of(fn->module);
    return make_gen(rt.coroutine_type, Kind::coroutine, fn, args, nargs, std::move(kwargs));
}

PyTypeObject* make_coroutine_type(PyObject* module, const char* name) {
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(gen_dealloc)},
        {Py_tp_finalize, reinterpret_cast<void*>(coroutine_finalize)},
        {Py_tp_traverse, reinterpret_cast<void*>(gen_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(gen_clear)},
        {Py_tp_repr, reinterpret_cast<void*>(coroutine_repr)},
        {Py_am_await, reinterpret_cast<void*>(coroutine_await)},
        {Py_am_send, reinterpret_cast<void*>(coroutine_am_send)},
        {Py_tp_methods, coroutine_methods},
        {Py_tp_getset, coroutine_getset},
        {Py_tp_members, gen_members},
        {0, nullptr},
    };
    return make_gen_type(module, name, slots);
}

PyTypeObject* make_coroutine_wrapper_type(PyObject* module, const char* name) {
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(wrapper_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(wrapper_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(wrapper_clear)},
        {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
        {Py_tp_iternext, reinterpret_cast<void*>(wrapper_next)},
        {Py_am_send, reinterpret_cast<void*>(wrapper_am_send)},
        {Py_tp_methods, wrapper_methods},
        {0, nullptr},
    };
    PyType_Spec type_spec = {
        name,
        int(sizeof(WrapperObject)),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        slots,
    };
    return reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &type_spec, nullptr));
}

}  // namespace native
