#include "native/asyncgen.hpp"

#include "native/api.hpp"
#include "native/function.hpp"

#include <structmember.h>

namespace native {

namespace {

struct GenObject {
    PyObject_VAR_HEAD  // ob_size: the number of owned arguments after the struct
    Function* fn;
    PyObject* weakrefs;
    PyObject* finalizer;  // from sys.get_asyncgen_hooks() at the first step
    bool hooks_inited;
    bool closed;
    bool running_async;  // a step awaitable is in progress
    Frame frame;
    Engine engine;
};

constexpr Py_ssize_t gen_basicsize =
    (sizeof(GenObject) + alignof(PyObject*) - 1) / alignof(PyObject*) * alignof(PyObject*);

GenObject* as_gen(PyObject* o) { return reinterpret_cast<GenObject*>(o); }
PyObject** gen_args(PyObject* o) {
    return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(o) + gen_basicsize);
}

// Calls asyncio's first-iteration hook once and remembers its finaliser.
int init_hooks(PyObject* self) {
    GenObject* g = as_gen(self);
    if (g->hooks_inited) return 0;
    g->hooks_inited = true;
    PyObject* get_hooks = PySys_GetObject("get_asyncgen_hooks");  // borrowed
    if (!get_hooks) return 0;
    PyObject* hooks = PyObject_CallNoArgs(get_hooks);
    if (!hooks) return -1;
    PyObject* firstiter = PyTuple_Check(hooks) && PyTuple_GET_SIZE(hooks) == 2 ? PyTuple_GET_ITEM(hooks, 0) : Py_None;
    PyObject* finalizer = PyTuple_Check(hooks) && PyTuple_GET_SIZE(hooks) == 2 ? PyTuple_GET_ITEM(hooks, 1) : Py_None;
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
    // Made for every event: kept out of the collector (it can hold no cycle
    // of its own: the generator does not refer to it).
    StepObject* s;
    if (rt.step_free_count > 0) {
        s = reinterpret_cast<StepObject*>(rt.step_free[--rt.step_free_count]);
        PyObject_Init(reinterpret_cast<PyObject*>(s), rt.async_generator_step_type);
    } else {
        s = PyObject_New(StepObject, rt.async_generator_step_type);
        if (!s) return nullptr;
    }
    s->gen = Py_NewRef(gen);
    s->value = Py_XNewRef(value);
    s->mode = mode;
    s->state = StepState::init;
    return reinterpret_cast<PyObject*>(s);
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
    s->state = StepState::closed;
    g->running_async = false;
    switch (step) {
    case Step::yielded:
        break;
    case Step::body_yielded:
        if (s->mode == Mode::close) {
            Py_DECREF(out);
            PyErr_SetString(PyExc_RuntimeError, "async generator ignored GeneratorExit");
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

PySendResult step_advance(PyObject* self, PyObject* arg, PyObject** result) {
    StepObject* s = as_step(self);
    GenObject* g = as_gen(s->gen);
    *result = nullptr;
    if (s->state == StepState::closed) {
        PyErr_SetString(PyExc_RuntimeError, s->mode == Mode::send ? "cannot reuse already awaited __anext__()/asend()"
                                                                   : "cannot reuse already awaited aclose()/athrow()");
        return PYGEN_ERROR;
    }
    PyObject* out = nullptr;
    if (s->state == StepState::init) {
        if (g->running_async) {
            s->state = StepState::closed;
            PyErr_SetString(PyExc_RuntimeError, s->mode == Mode::send
                                                    ? "anext(): asynchronous generator is already running"
                                                    : "athrow(): asynchronous generator is already running");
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
        if (s->mode == Mode::send) {
            step = g->engine.send(arg == Py_None && s->value ? s->value : arg, &out);
        } else {
            if (s->mode == Mode::close) g->closed = true;
            step = g->engine.throw_in(s->value, &out);
        }
        return finish_step(s, step, out, result);
    }
    Step step = g->engine.send(arg, &out);
    return finish_step(s, step, out, result);
}

// send()/__next__ as Python sees them: the end of the await is a StopIteration.
PyObject* as_iteration_result(PySendResult r, PyObject* value) {
    if (r == PYGEN_NEXT) return value;
    if (r == PYGEN_RETURN) {
        if (value == Py_None) {
            PyErr_SetNone(PyExc_StopIteration);
        } else {
            PyObject* stop = PyObject_CallOneArg(PyExc_StopIteration, value);
            if (stop) {
                PyErr_SetObject(PyExc_StopIteration, stop);
                Py_DECREF(stop);
            }
        }
        Py_DECREF(value);
    }
    return nullptr;
}

PyObject* step_send(PyObject* self, PyObject* arg) {
    PyObject* value;
    PySendResult r = step_advance(self, arg, &value);
    return as_iteration_result(r, value);
}

PyObject* step_throw(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    StepObject* s = as_step(self);
    if (s->state == StepState::closed) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited __anext__()/asend()");
        return nullptr;
    }
    return translate<PyObject*>(nullptr, [&]() -> PyObject* {
        Ref exc = exception_from_throw_args(args, nargs);
        GenObject* g = as_gen(s->gen);
        if (s->state == StepState::init) {
            s->state = StepState::iter;
            g->running_async = true;
        }
        PyObject* out = nullptr;
        Step step = g->engine.throw_in(exc.get(), &out);
        PyObject* value;
        PySendResult r = finish_step(s, step, out, &value);
        return as_iteration_result(r, value);
    });
}

PyObject* step_close(PyObject* self, PyObject*) {
    as_step(self)->state = StepState::closed;
    Py_RETURN_NONE;
}

PyObject* step_next(PyObject* self) { return step_send(self, Py_None); }

PySendResult step_am_send(PyObject* self, PyObject* arg, PyObject** result) {
    return step_advance(self, arg, result);
}

void step_dealloc(PyObject* self) {
    StepObject* s = as_step(self);
    PyTypeObject* type = Py_TYPE(self);
    // An abandoned step leaves the generator free for the next one.
    if (s->state == StepState::iter) as_gen(s->gen)->running_async = false;
    Py_CLEAR(s->gen);
    Py_CLEAR(s->value);
    Runtime& rt = runtime_of_type(type);
    if (rt.step_free_count < Runtime::step_free_max)
        rt.step_free[rt.step_free_count++] = self;
    else
        type->tp_free(self);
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

int gen_traverse(PyObject* self, visitproc visit, void* arg) {
    GenObject* g = as_gen(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<PyObject*>(g->fn));
    Py_VISIT(g->finalizer);
    if (int r = g->frame.traverse(visit, arg, size_t(Py_SIZE(g)))) return r;
    return g->engine.traverse(visit, arg);
}

int gen_clear(PyObject* self) {
    GenObject* g = as_gen(self);
    g->engine.clear();
    g->frame.clear(size_t(Py_SIZE(g)));
    Py_CLEAR(g->finalizer);
    return 0;
}

void gen_dealloc(PyObject* self) {
    if (PyObject_CallFinalizerFromDealloc(self) < 0) return;  // resurrected
    GenObject* g = as_gen(self);
    PyTypeObject* type = Py_TYPE(self);
    PyObject_GC_UnTrack(self);
    if (g->weakrefs) PyObject_ClearWeakRefs(self);
    g->engine.~Engine();
    g->frame.clear(size_t(Py_SIZE(g)));
    g->frame.~Frame();
    Py_CLEAR(g->finalizer);
    Py_CLEAR(g->fn);
    type->tp_free(self);
    Py_DECREF(type);
}

PyObject* gen_repr(PyObject* self) {
    return PyUnicode_FromFormat("<async_generator object %U at %p>", as_gen(self)->fn->qualname, self);
}

PyObject* get_name(PyObject* self, void*) { return Py_NewRef(as_gen(self)->fn->name); }
PyObject* get_qualname(PyObject* self, void*) { return Py_NewRef(as_gen(self)->fn->qualname); }
PyObject* get_running(PyObject* self, void*) { return PyBool_FromLong(as_gen(self)->running_async); }
PyObject* get_await(PyObject* self, void*) {
    PyObject* d = as_gen(self)->engine.delegate();
    return Py_NewRef(d ? d : Py_None);
}
PyObject* get_none(PyObject*, void*) { Py_RETURN_NONE; }
PyObject* get_code(PyObject* self, void*) {
    PyObject* code = code_of(as_gen(self)->fn);
    return code ? Py_NewRef(code) : nullptr;
}

PyGetSetDef gen_getset[] = {
    {"__name__", get_name, nullptr, nullptr, nullptr},
    {"__qualname__", get_qualname, nullptr, nullptr, nullptr},
    {"ag_running", get_running, nullptr, nullptr, nullptr},
    {"ag_await", get_await, nullptr, nullptr, nullptr},
    {"ag_frame", get_none, nullptr, nullptr, nullptr},
    {"ag_code", get_code, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMethodDef gen_methods[] = {
    {"asend", gen_asend, METH_O, "asend(v) -> send 'v' in generator."},
    {"athrow", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(gen_athrow)), METH_FASTCALL,
     "athrow(value)\nathrow(type[,value[,tb]])\n\nraise exception in generator."},
    {"aclose", gen_aclose, METH_NOARGS, "aclose() -> raise GeneratorExit inside generator."},
    {nullptr, nullptr, 0, nullptr},
};

PyMemberDef gen_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(GenObject, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

}  // namespace

Ref make_async_generator(Function* fn, PyObject* const* args, size_t nargs) {
    Runtime& rt = runtime_of(fn->module);
    GenObject* g = PyObject_GC_NewVar(GenObject, rt.async_generator_type, Py_ssize_t(nargs));
    if (!g) raise_pending();
    PyObject* self = reinterpret_cast<PyObject*>(g);
    g->fn = reinterpret_cast<Function*>(Py_NewRef(reinterpret_cast<PyObject*>(fn)));
    g->weakrefs = nullptr;
    g->finalizer = nullptr;
    g->hooks_inited = false;
    g->closed = false;
    g->running_async = false;
    PyObject** owned = gen_args(self);
    for (size_t i = 0; i < nargs; ++i) owned[i] = Py_NewRef(args[i]);
    new (&g->frame) Frame(fn, owned, Ref());
    new (&g->engine) Engine(rt, g->frame, "async generator");
    Ref result = Ref::steal(self);
    g->engine.start(fn->def->coroutine(g->frame));
    PyObject_GC_Track(self);
    return result;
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
    PyType_Spec type_spec = {
        name,
        int(gen_basicsize),
        int(sizeof(PyObject*)),
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        slots,
    };
    return reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &type_spec, nullptr));
}

PyTypeObject* make_async_generator_step_type(PyObject* module, const char* name) {
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(step_dealloc)},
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
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION,
        slots,
    };
    return reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &type_spec, nullptr));
}

}  // namespace native
