// The async generator face over the shared object: __aiter__/__anext__,
// asend/athrow/aclose and their step awaitables, and asyncio's
// first-iteration and finaliser hooks.
#include "native/asyncgen.hpp"

#include "native/api.hpp"
#include "native/function.hpp"
#include "native/generator.hpp"

namespace native {

namespace {

// Calls asyncio's first-iteration hook once and remembers its finaliser.
int init_hooks(PyObject* self) {
    GenObject* g = as_gen(self);
    if (g->hooks_inited) return 0;
    g->hooks_inited = true;
    PyObject* get_hooks = PySys_GetObject("get_asyncgen_hooks");  // borrowed
    if (!get_hooks) return 0;
    PyObject* hooks = PyObject_CallNoArgs(get_hooks);
    if (!hooks) return -1;
    bool pair = PyTuple_Check(hooks) && PyTuple_GET_SIZE(hooks) == 2;
    PyObject* firstiter = pair ? PyTuple_GET_ITEM(hooks, 0) : Py_None;
    PyObject* finalizer = pair ? PyTuple_GET_ITEM(hooks, 1) : Py_None;
    if (finalizer != Py_None) g->finalizer = Py_NewRef(finalizer);
    int rc = 0;
    if (firstiter != Py_None) {
        PyObject* r = PyObject_CallOneArg(firstiter, self);
        if (!r) rc = -1;
        Py_XDECREF(r);
    }
    Py_DECREF(hooks);
    return rc;
}

// ---- the awaitable of one step: asend(), athrow() and aclose() --------------

enum class Mode : unsigned char { send, throw_, close };
enum class StepState : unsigned char { init, iter, closed };

// The interpreter's messages for the steps of one mode.
struct ModeText {
    const char* reuse;    // the step awaited again
    const char* running;  // another step is in progress
};

const ModeText& text_of(Mode mode) noexcept {
    static constexpr ModeText send = {"cannot reuse already awaited __anext__()/asend()",
                                      "anext(): asynchronous generator is already running"};
    static constexpr ModeText throw_ = {"cannot reuse already awaited aclose()/athrow()",
                                        "athrow(): asynchronous generator is already running"};
    static constexpr ModeText close = {"cannot reuse already awaited aclose()/athrow()",
                                       "aclose(): asynchronous generator is already running"};
    switch (mode) {
    case Mode::send:
        return send;
    case Mode::throw_:
        return throw_;
    case Mode::close:
        break;
    }
    return close;
}

struct StepObject {
    PyObject_HEAD
    PyObject* gen;
    PyObject* value;  // what asend sends first, or the exception athrow throws
    Mode mode;
    StepState state;
};

StepObject* as_step(PyObject* o) { return reinterpret_cast<StepObject*>(o); }

PyObject* make_step(PyObject* gen, Mode mode, PyObject* value) {
    Runtime& rt = runtime_of_type(Py_TYPE(gen));
    auto* s = static_cast<StepObject*>(rt.step_free.take());
    if (s) {
        PyObject_Init(reinterpret_cast<PyObject*>(s), rt.async_generator_step_type);
    } else {
        s = PyObject_GC_New(StepObject, rt.async_generator_step_type);
        if (!s) return nullptr;
    }
    s->gen = Py_NewRef(gen);
    s->value = Py_XNewRef(value);
    s->mode = mode;
    s->state = StepState::init;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(s));
    return reinterpret_cast<PyObject*>(s);
}

// The step is over: the generator is free for the next one.
void end_step(StepObject* s) noexcept {
    if (s->state == StepState::iter && s->gen) as_gen(s->gen)->running_async = false;
    s->state = StepState::closed;
}

// Maps one engine step to what the awaitable reports to its driver: NEXT
// passes an awaited object's value up to the event loop, RETURN ends the
// await with a value (no StopIteration is made on this path).
PySendResult finish_step(StepObject* s, Step step, PyObject* out, PyObject** result) {
    GenObject* g = as_gen(s->gen);
    *result = nullptr;
    if (step == Step::yielded) {
        *result = out;
        return PYGEN_NEXT;
    }
    end_step(s);
    switch (step) {
    case Step::yielded:
        break;
    case Step::body_yielded:
        if (s->mode == Mode::close) {
            Py_DECREF(out);
            PyErr_SetString(PyExc_RuntimeError, text_of(Kind::async_generator).ignored_exit);
            return PYGEN_ERROR;
        }
        *result = out;
        return PYGEN_RETURN;
    case Step::returned:
        Py_DECREF(out);
        g->closed = true;
        if (s->mode == Mode::close) {
            *result = Py_NewRef(Py_None);
            return PYGEN_RETURN;
        }
        PyErr_SetNone(PyExc_StopAsyncIteration);
        return PYGEN_ERROR;
    case Step::failed:
        break;
    }
    if (g->engine.state() == Engine::State::finished) g->closed = true;
    if (s->mode == Mode::close &&
        (PyErr_ExceptionMatches(PyExc_StopAsyncIteration) || PyErr_ExceptionMatches(PyExc_GeneratorExit))) {
        PyErr_Clear();
        *result = Py_NewRef(Py_None);
        return PYGEN_RETURN;
    }
    return PYGEN_ERROR;
}

// Runs the step one step further. `exc` is the exception of a throw() into
// the step, or null for a send() (of `arg`).
PySendResult step_advance(PyObject* self, PyObject* arg, PyObject* exc, PyObject** result) {
    StepObject* s = as_step(self);
    GenObject* g = as_gen(s->gen);
    *result = nullptr;
    if (s->state == StepState::closed) {
        PyErr_SetString(PyExc_RuntimeError, text_of(s->mode).reuse);
        return PYGEN_ERROR;
    }
    PyObject* out = nullptr;
    if (s->state == StepState::iter) {
        Step step = exc ? g->engine.throw_in(exc, &out) : g->engine.send(arg, &out);
        return finish_step(s, step, out, result);
    }
    // The first step: the generator must be free and not over.
    if (g->running_async) {
        s->state = StepState::closed;
        PyErr_SetString(PyExc_RuntimeError, text_of(s->mode).running);
        return PYGEN_ERROR;
    }
    if (g->closed || g->engine.state() == Engine::State::finished) {
        s->state = StepState::closed;
        if (s->mode == Mode::close) {
            *result = Py_NewRef(Py_None);
            return PYGEN_RETURN;
        }
        PyErr_SetNone(PyExc_StopAsyncIteration);
        return PYGEN_ERROR;
    }
    s->state = StepState::iter;
    g->running_async = true;
    Step step;
    if (exc) {
        step = g->engine.throw_in(exc, &out);
    } else if (s->mode == Mode::send) {
        step = g->engine.send(arg == Py_None && s->value ? s->value : arg, &out);
    } else {
        if (s->mode == Mode::close) g->closed = true;
        step = g->engine.throw_in(s->value, &out);
    }
    return finish_step(s, step, out, result);
}

PySendResult step_am_send(PyObject* self, PyObject* arg, PyObject** result) {
    return step_advance(self, arg, nullptr, result);
}

// send()/__next__/throw() as Python sees them: the end of the await is a
// StopIteration.
PyObject* iteration_result(PySendResult r, PyObject* value) {
    if (r == PYGEN_NEXT) return value;
    if (r == PYGEN_RETURN) return finish_with_value(value);
    return nullptr;
}

PyObject* step_send(PyObject* self, PyObject* arg) {
    PyObject* value;
    PySendResult r = step_advance(self, arg, nullptr, &value);
    return iteration_result(r, value);
}

PyObject* step_next(PyObject* self) { return step_send(self, Py_None); }

PyObject* step_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    StepObject* s = as_step(self);
    if (s->state == StepState::closed) {
        PyErr_SetString(PyExc_RuntimeError, text_of(s->mode).reuse);
        return nullptr;
    }
    return translate<PyObject*>(nullptr, [&]() -> PyObject* {
        Ref exc = exception_from_throw_args(args, nargs);
        PyObject* value;
        PySendResult r = step_advance(self, Py_None, exc.get(), &value);
        return iteration_result(r, value);
    });
}

PyObject* step_close(PyObject* self, PyObject*) {
    end_step(as_step(self));
    Py_RETURN_NONE;
}

int step_traverse(PyObject* self, visitproc visit, void* arg) {
    StepObject* s = as_step(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(s->gen);
    Py_VISIT(s->value);
    return 0;
}

int step_clear(PyObject* self) {
    StepObject* s = as_step(self);
    end_step(s);
    Py_CLEAR(s->gen);
    Py_CLEAR(s->value);
    return 0;
}

void step_dealloc(PyObject* self) {
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    // An abandoned step leaves the generator free for the next one.
    step_clear(self);
    if (!runtime_of_type(type).step_free.give(self)) type->tp_free(self);
    Py_DECREF(type);
}

PyMethodDef step_methods[] = {
    {"send", step_send, METH_O, nullptr},
    {"throw", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(step_throw)), METH_FASTCALL, nullptr},
    {"close", step_close, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

// ---- the generator object -----------------------------------------------------

PyObject* gen_anext(PyObject* self) {
    if (init_hooks(self) < 0) return nullptr;
    return make_step(self, Mode::send, nullptr);
}

PyObject* gen_asend(PyObject* self, PyObject* value) {
    if (init_hooks(self) < 0) return nullptr;
    return make_step(self, Mode::send, value);
}

PyObject* gen_athrow(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return translate<PyObject*>(nullptr, [&] {
        Ref exc = exception_from_throw_args(args, nargs);
        if (init_hooks(self) < 0) raise_pending();
        return make_step(self, Mode::throw_, exc.get());
    });
}

PyObject* gen_aclose(PyObject* self, PyObject*) {
    if (init_hooks(self) < 0) return nullptr;
    PyObject* exc = PyObject_CallNoArgs(PyExc_GeneratorExit);
    if (!exc) return nullptr;
    PyObject* step = make_step(self, Mode::close, exc);
    Py_DECREF(exc);
    return step;
}

void gen_finalize(PyObject* self) {
    GenObject* g = as_gen(self);
    if (g->engine.state() == Engine::State::finished) return;
    SavedError saved;
    if (g->finalizer && !g->closed) {
        // asyncio schedules aclose() on the loop that iterated us.
        PyObject* r = PyObject_CallOneArg(g->finalizer, self);
        if (!r)
            PyErr_WriteUnraisable(self);
        else
            Py_DECREF(r);
        return;
    }
    if (g->engine.close() < 0) PyErr_WriteUnraisable(self);
}

PyObject* gen_repr(PyObject* self) {
    return PyUnicode_FromFormat("<async_generator object %U at %p>", as_gen(self)->fn->qualname, self);
}

PyObject* get_running(PyObject* self, void*) { return PyBool_FromLong(as_gen(self)->running_async); }

PyGetSetDef gen_getset[] = {
    {"__name__", gen_get_name, nullptr, nullptr, nullptr},
    {"__qualname__", gen_get_qualname, nullptr, nullptr, nullptr},
    {"ag_running", get_running, nullptr, nullptr, nullptr},
    {"ag_await", gen_get_await, nullptr, nullptr, nullptr},
    {"ag_frame", gen_get_none, nullptr, nullptr, nullptr},
    {"ag_code", gen_get_code, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef gen_methods[] = {
    {"asend", gen_asend, METH_O, "asend(v) -> send 'v' in generator."},
    {"athrow", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(gen_athrow)), METH_FASTCALL,
     "athrow(value)\nathrow(type[,value[,tb]])\n\nraise exception in generator."},
    {"aclose", gen_aclose, METH_NOARGS, "aclose() -> raise GeneratorExit inside generator."},
    {"__sizeof__", gen_sizeof, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

Ref make_async_generator(Function* fn, PyObject* const* args, size_t nargs) {
    Runtime& rt = runtime_of(fn->module);
    return make_gen(rt.async_generator_type, Kind::async_generator, fn, args, nargs, Ref());
}

PyTypeObject* make_async_generator_type(PyObject* module, const char* name) {
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(gen_dealloc)},
        {Py_tp_finalize, reinterpret_cast<void*>(gen_finalize)},
        {Py_tp_traverse, reinterpret_cast<void*>(gen_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(gen_clear)},
        {Py_tp_repr, reinterpret_cast<void*>(gen_repr)},
        {Py_am_aiter, reinterpret_cast<void*>(PyObject_SelfIter)},
        {Py_am_anext, reinterpret_cast<void*>(gen_anext)},
        {Py_tp_methods, gen_methods},
        {Py_tp_getset, gen_getset},
        {Py_tp_members, gen_members},
        {0, nullptr},
    };
    return make_gen_type(module, name, slots);
}

PyTypeObject* make_async_generator_step_type(PyObject* module, const char* name) {
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(step_dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(step_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(step_clear)},
        {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
        {Py_tp_iternext, reinterpret_cast<void*>(step_next)},
        {Py_am_await, reinterpret_cast<void*>(PyObject_SelfIter)},
        {Py_am_send, reinterpret_cast<void*>(step_am_send)},
        {Py_tp_methods, step_methods},
        {0, nullptr},
    };
    PyType_Spec type_spec = {
        name,
        int(sizeof(StepObject)),
        0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        slots,
    };
    return reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &type_spec, nullptr));
}

}  // namespace native
