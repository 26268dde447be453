// The async generator face over stream bodies (native/stream.hpp):
// __aiter__/__anext__, asend/athrow/aclose and their step awaitables, and
// asyncio's first-iteration and finaliser hooks.
#include "native/api.hpp"
#include "native/function.hpp"
#include "native/generator.hpp"
#include "native/stream.hpp"

namespace native {

namespace {

// Calls asyncio's first-iteration hook and remembers its finaliser.
int run_hooks(PyObject* self) {
    auto* g = as_stream(self);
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
// ... once, at the first step.
inline int init_hooks(PyObject* self) { return as_stream(self)->hooks_inited ? 0 : run_hooks(self); }

// ---- the awaitable of one step: asend(), athrow() and aclose() --------------

enum class Mode : unsigned char { send, throw_, close };
enum class StepState : unsigned char { init, iter, closed };

// The interpreter's messages for the steps of one mode.
struct ModeText {
    const char* reuse;    // the step awaited again
    const char* running;  // another step is in progress
};

const ModeText& text_of(Mode mode) noexcept {
    static constexpr ModeText texts[] = {
        // send: __anext__() and asend()
        {"cannot reuse already awaited __anext__()/asend()", "anext(): asynchronous generator is already running"},
        // throw_: athrow()
        {"cannot reuse already awaited aclose()/athrow()", "athrow(): asynchronous generator is already running"},
        // close: aclose()
        {"cannot reuse already awaited aclose()/athrow()", "aclose(): asynchronous generator is already running"},
    };
    return texts[static_cast<int>(mode)];
}

struct StepObject {
    PyObject_HEAD PyObject* gen;
    PyObject* value;  // what asend sends first, or the exception athrow throws
    Mode mode;
    StepState state;
};

StepObject* as_step(PyObject* o) { return reinterpret_cast<StepObject*>(o); }

PyObject* make_step(PyObject* gen, Mode mode, PyObject* value) {
    Runtime& rt = as_stream(gen)->engine.runtime();
    auto* s = recycled_new<StepObject, &Runtime::step_free>(rt, rt.stream_step_type);
    if (!s) return nullptr;
    s->gen = Py_NewRef(gen);
    s->value = Py_XNewRef(value);
    s->mode = mode;
    s->state = StepState::init;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(s));
    return reinterpret_cast<PyObject*>(s);
}

// The step is over: the generator is free for the next one.
void end_step(StepObject* s) noexcept {
    if (s->state == StepState::iter && s->gen) as_stream(s->gen)->running_async = false;
    s->state = StepState::closed;
}

// Maps one engine step to what the awaitable reports to its driver: NEXT
// passes an awaited object's value up to the event loop, RETURN ends the
// await with a value (no StopIteration is made on this path).
PySendResult finish_step(StepObject* s, Step step, PyObject* out, PyObject** result) {
    auto* g = as_stream(s->gen);
    *result = nullptr;
    if (step == Step::yielded) {
        *result = out;
        return PYGEN_NEXT;
    }
    end_step(s);
    switch (step) {
        case Step::yielded: break;
        case Step::body_yielded:
            if (s->mode == Mode::close) {
                Py_DECREF(out);
                PyErr_SetString(PyExc_RuntimeError, text_of(GenKind::async_generator).ignored_exit);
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
        case Step::failed: break;
    }
    if (g->engine.state() == StreamEngine::State::finished) g->closed = true;
    if (s->mode == Mode::close &&
        (PyErr_ExceptionMatches(PyExc_StopAsyncIteration) || PyErr_ExceptionMatches(PyExc_GeneratorExit))) {
        PyErr_Clear();
        *result = Py_NewRef(Py_None);
        return PYGEN_RETURN;
    }
    return PYGEN_ERROR;
}

// From 3.13 a step that is refused or closed is over, and a throw() into a
// step that has not begun makes the same checks as its first send().
constexpr bool strict_steps = PY_VERSION_HEX >= 0x030D0000;

// Runs the step one step further. `exc` is the exception of a throw() into
// the step, or null for a send() (of `arg`).
PySendResult step_advance(PyObject* self, PyObject* arg, PyObject* exc, PyObject** result) {
    StepObject* s = as_step(self);
    *result = nullptr;
    if (s->state == StepState::closed) {
        PyErr_SetString(PyExc_RuntimeError, text_of(s->mode).reuse);
        return PYGEN_ERROR;
    }
    auto* g = as_stream(s->gen);
    bool throwing = s->mode != Mode::send;  // athrow() or aclose()
    if (throwing && !exc && g->engine.state() == StreamEngine::State::finished) {
        // Nothing left to throw into: the await is over at once.
        s->state = StepState::closed;
        *result = Py_NewRef(Py_None);
        return PYGEN_RETURN;
    }
    if (s->state == StepState::init && (!exc || strict_steps)) {
        if (g->running_async) {
            if (throwing || strict_steps) s->state = StepState::closed;
            PyErr_SetString(PyExc_RuntimeError, text_of(s->mode).running);
            return PYGEN_ERROR;
        }
        if (throwing && g->closed) {
            s->state = StepState::closed;
            PyErr_SetNone(PyExc_StopAsyncIteration);
            return PYGEN_ERROR;
        }
        if (!exc && throwing) {
            // The first send of athrow()/aclose() throws its exception.
            if (s->mode == Mode::close) g->closed = true;
            exc = s->value;
        } else if (!exc && arg == Py_None && s->value) {
            arg = s->value;  // asend(value)
        }
    }
    s->state = StepState::iter;
    g->running_async = true;
    PyObject* out = nullptr;
    Step step = exc ? g->engine.throw_in(exc, &out) : g->engine.send(arg, &out);
    return finish_step(s, step, out, result);
}

// Before 3.13 close() only marks the step done. From 3.13 it closes the
// generator as close() closes a coroutine: GeneratorExit thrown in, and the
// end (or that exception) taken as success.
PyObject* step_close(PyObject* self, PyObject*) {
    StepObject* s = as_step(self);
    if (!strict_steps || s->state == StepState::closed) {
        s->state = StepState::closed;
        Py_RETURN_NONE;
    }
    Ref exit = Ref::steal(PyObject_CallNoArgs(PyExc_GeneratorExit));
    if (!exit) return nullptr;
    PyObject* out = nullptr;
    PySendResult r = step_advance(self, Py_None, exit.get(), &out);
    end_step(s);
    // The step's own end is success too; the rest is a coroutine's close().
    if (r == PYGEN_ERROR && PyErr_ExceptionMatches(PyExc_StopAsyncIteration)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    Step step = r == PYGEN_NEXT ? Step::yielded : r == PYGEN_RETURN ? Step::returned : Step::failed;
    if (close_outcome(GenKind::coroutine, step, out) < 0) return nullptr;
    Py_RETURN_NONE;
}

int step_traverse(PyObject* self, visitproc visit, void* arg) {
    StepObject* s = as_step(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(s->gen);
    Py_VISIT(s->value);
    return 0;
}

Runtime& step_runtime(PyObject* self) {
    PyObject* gen = as_step(self)->gen;
    return gen ? as_stream(gen)->engine.runtime() : runtime_of_type(Py_TYPE(self));
}

// Also what dealloc does first: an abandoned step leaves the generator free
// for the next one.
int step_clear(PyObject* self) {
    StepObject* s = as_step(self);
    end_step(s);
    Py_CLEAR(s->gen);
    Py_CLEAR(s->value);
    return 0;
}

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
    auto* g = as_stream(self);
    if (g->engine.state() == StreamEngine::State::finished) return;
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
    return PyUnicode_FromFormat("<async_generator object %U at %p>", as_stream(self)->engine.function()->qualname,
                                self);
}

PyMethodDef gen_methods[] = {
    {"asend", gen_asend, METH_O, "asend(v) -> send 'v' in generator."},
    {"athrow", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(gen_athrow)), METH_FASTCALL,
     "athrow(value)\nathrow(type[,value[,tb]])\n\nraise exception in generator."},
    {"aclose", gen_aclose, METH_NOARGS, "aclose() -> raise GeneratorExit inside generator."},
    {"__sizeof__", stream_sizeof, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

}  // namespace

PyTypeObject* make_stream_type(PyObject* module, const char* name) {
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(stream_dealloc)},
        {Py_tp_finalize, reinterpret_cast<void*>(gen_finalize)},
        {Py_tp_traverse, reinterpret_cast<void*>(stream_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(stream_clear)},
        {Py_tp_repr, reinterpret_cast<void*>(gen_repr)},
        {Py_tp_methods, gen_methods},
        {Py_tp_getset, stream_getset},
        {Py_tp_members, stream_members},
        {Py_am_aiter, reinterpret_cast<void*>(PyObject_SelfIter)},
        {Py_am_anext, reinterpret_cast<void*>(gen_anext)},
        {0, nullptr},
    };
    PyType_Spec shape = {
        name, int(sizeof(StreamObject)), 0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    return reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &shape, nullptr));
}

PyTypeObject* make_stream_step_type(PyObject* module, const char* name) {
    return make_iterator_type(module, name, int(sizeof(StepObject)), iteration_methods<step_advance, step_close>,
                              recycling_dealloc<step_clear, &Runtime::step_free, step_runtime>, step_traverse,
                              step_clear, next_slot<step_advance>, am_send_slot<step_advance>, true);
}

}  // namespace native
