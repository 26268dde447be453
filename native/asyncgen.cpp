// The async generator face over the shared object and over stream bodies
// (native/stream.hpp): __aiter__/__anext__,
// asend/athrow/aclose and their step awaitables, and asyncio's
// first-iteration and finaliser hooks.
#include "native/asyncgen.hpp"

#include "native/api.hpp"
#include "native/function.hpp"
#include "native/generator.hpp"
#include "native/stopiteration.hpp"
#include "native/stream.hpp"

namespace native {

namespace {

// What the face reads and drives of the two objects behind it: the shared
// object with the generic engine, and stream bodies (native/stream.hpp).
struct GenFace {
    static GenObject* of(PyObject* o) noexcept { return as_gen(o); }
    static Engine& engine(PyObject* o) noexcept { return as_gen(o)->engine; }
    static PyObject*& finalizer(PyObject* o) noexcept { return finalizer_of(as_gen(o)); }
    static PyObject* qualname(PyObject* o) noexcept { return as_gen(o)->fn->qualname; }
    static PyTypeObject* step_type(Runtime& rt) noexcept { return rt.async_generator_step_type; }
};
struct StreamFace {
    static StreamObject* of(PyObject* o) noexcept { return reinterpret_cast<StreamObject*>(o); }
    static StreamEngine& engine(PyObject* o) noexcept { return of(o)->engine; }
    static PyObject*& finalizer(PyObject* o) noexcept { return of(o)->finalizer; }
    static PyObject* qualname(PyObject* o) noexcept { return of(o)->engine.function()->qualname; }
    static PyTypeObject* step_type(Runtime& rt) noexcept { return rt.stream_step_type; }
};

// Calls asyncio's first-iteration hook and remembers its finaliser.
template <class G>
int run_hooks(PyObject* self) {
    auto* g = G::of(self);
    g->hooks_inited = true;
    PyObject* get_hooks = PySys_GetObject("get_asyncgen_hooks");  // borrowed
    if (!get_hooks) return 0;
    PyObject* hooks = PyObject_CallNoArgs(get_hooks);
    if (!hooks) return -1;
    bool pair = PyTuple_Check(hooks) && PyTuple_GET_SIZE(hooks) == 2;
    PyObject* firstiter = pair ? PyTuple_GET_ITEM(hooks, 0) : Py_None;
    PyObject* finalizer = pair ? PyTuple_GET_ITEM(hooks, 1) : Py_None;
    if (finalizer != Py_None) G::finalizer(self) = Py_NewRef(finalizer);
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
template <class G>
inline int init_hooks(PyObject* self) {
    return G::of(self)->hooks_inited ? 0 : run_hooks<G>(self);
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

template <class G>
PyObject* make_step(PyObject* gen, Mode mode, PyObject* value) {
    Runtime& rt = G::engine(gen).runtime();
    auto* s = recycled_new<StepObject, &Runtime::step_free>(rt, G::step_type(rt));
    if (!s) return nullptr;
    s->gen = Py_NewRef(gen);
    s->value = Py_XNewRef(value);
    s->mode = mode;
    s->state = StepState::init;
    PyObject_GC_Track(reinterpret_cast<PyObject*>(s));
    return reinterpret_cast<PyObject*>(s);
}

// The step is over: the generator is free for the next one.
template <class G>
void end_step(StepObject* s) noexcept {
    if (s->state == StepState::iter && s->gen) G::of(s->gen)->running_async = false;
    s->state = StepState::closed;
}

// Maps one engine step to what the awaitable reports to its driver: NEXT
// passes an awaited object's value up to the event loop, RETURN ends the
// await with a value (no StopIteration is made on this path).
template <class G>
PySendResult finish_step(StepObject* s, Step step, PyObject* out, PyObject** result) {
    auto* g = G::of(s->gen);
    *result = nullptr;
    if (step == Step::yielded) {
        *result = out;
        return PYGEN_NEXT;
    }
    end_step<G>(s);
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
    if (g->engine.state() == Engine::State::finished) g->closed = true;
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
template <class G>
PySendResult step_advance(PyObject* self, PyObject* arg, PyObject* exc, PyObject** result) {
    StepObject* s = as_step(self);
    *result = nullptr;
    if (s->state == StepState::closed) {
        PyErr_SetString(PyExc_RuntimeError, text_of(s->mode).reuse);
        return PYGEN_ERROR;
    }
    auto* g = G::of(s->gen);
    bool throwing = s->mode != Mode::send;  // athrow() or aclose()
    if (throwing && !exc && g->engine.state() == Engine::State::finished) {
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
    return finish_step<G>(s, step, out, result);
}

// Before 3.13 close() only marks the step done. From 3.13 it closes the
// generator as close() closes a coroutine: GeneratorExit thrown in, and the
// end (or that exception) taken as success.
template <class G>
PyObject* step_close(PyObject* self, PyObject*) {
    StepObject* s = as_step(self);
    if (!strict_steps || s->state == StepState::closed) {
        s->state = StepState::closed;
        Py_RETURN_NONE;
    }
    Ref exit = Ref::steal(PyObject_CallNoArgs(PyExc_GeneratorExit));
    if (!exit) return nullptr;
    PyObject* out = nullptr;
    PySendResult r = step_advance<G>(self, Py_None, exit.get(), &out);
    end_step<G>(s);
    if (r == PYGEN_NEXT) {
        Py_DECREF(out);
        PyErr_SetString(PyExc_RuntimeError, text_of(GenKind::coroutine).ignored_exit);
        return nullptr;
    }
    if (r == PYGEN_RETURN) {
        Py_DECREF(out);
        Py_RETURN_NONE;
    }
    if (PyErr_ExceptionMatches(PyExc_StopIteration) || PyErr_ExceptionMatches(PyExc_StopAsyncIteration) ||
        PyErr_ExceptionMatches(PyExc_GeneratorExit)) {
        PyErr_Clear();
        Py_RETURN_NONE;
    }
    return nullptr;
}

int step_traverse(PyObject* self, visitproc visit, void* arg) {
    StepObject* s = as_step(self);
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(s->gen);
    Py_VISIT(s->value);
    return 0;
}

template <class G>
Runtime& step_runtime(PyObject* self) {
    PyObject* gen = as_step(self)->gen;
    return gen ? G::engine(gen).runtime() : runtime_of_type(Py_TYPE(self));
}

// Also what dealloc does first: an abandoned step leaves the generator free
// for the next one.
template <class G>
int step_clear(PyObject* self) {
    StepObject* s = as_step(self);
    end_step<G>(s);
    Py_CLEAR(s->gen);
    Py_CLEAR(s->value);
    return 0;
}

// ---- the generator object -----------------------------------------------------

template <class G>
PyObject* gen_anext(PyObject* self) {
    if (init_hooks<G>(self) < 0) return nullptr;
    return make_step<G>(self, Mode::send, nullptr);
}

template <class G>
PyObject* gen_asend(PyObject* self, PyObject* value) {
    if (init_hooks<G>(self) < 0) return nullptr;
    return make_step<G>(self, Mode::send, value);
}

template <class G>
PyObject* gen_athrow(PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return translate<PyObject*>(nullptr, [&] {
        Ref exc = exception_from_throw_args(args, nargs);
        if (init_hooks<G>(self) < 0) raise_pending();
        return make_step<G>(self, Mode::throw_, exc.get());
    });
}

template <class G>
PyObject* gen_aclose(PyObject* self, PyObject*) {
    if (init_hooks<G>(self) < 0) return nullptr;
    PyObject* exc = PyObject_CallNoArgs(PyExc_GeneratorExit);
    if (!exc) return nullptr;
    PyObject* step = make_step<G>(self, Mode::close, exc);
    Py_DECREF(exc);
    return step;
}

template <class G>
void gen_finalize(PyObject* self) {
    auto* g = G::of(self);
    if (g->engine.state() == Engine::State::finished) return;
    SavedError saved;
    if (G::finalizer(self) && !g->closed) {
        // asyncio schedules aclose() on the loop that iterated us.
        PyObject* r = PyObject_CallOneArg(G::finalizer(self), self);
        if (!r)
            PyErr_WriteUnraisable(self);
        else
            Py_DECREF(r);
        return;
    }
    if (g->engine.close() < 0) PyErr_WriteUnraisable(self);
}

template <class G>
PyObject* gen_repr(PyObject* self) {
    return PyUnicode_FromFormat("<async_generator object %U at %p>", G::qualname(self), self);
}

template <class G, PyCFunction size>
PyMethodDef gen_methods[] = {
    {"asend", gen_asend<G>, METH_O, "asend(v) -> send 'v' in generator."},
    {"athrow", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(gen_athrow<G>)), METH_FASTCALL,
     "athrow(value)\nathrow(type[,value[,tb]])\n\nraise exception in generator."},
    {"aclose", gen_aclose<G>, METH_NOARGS, "aclose() -> raise GeneratorExit inside generator."},
    {"__sizeof__", size, METH_NOARGS, nullptr},
    {nullptr, nullptr, 0, nullptr},
};

template <class G>
PyTypeObject* make_step_type(PyObject* module, const char* name) {
    return make_iterator_type(module, name, int(sizeof(StepObject)), iteration_methods<step_advance<G>, step_close<G>>,
                              recycling_dealloc<step_clear<G>, &Runtime::step_free, step_runtime<G>>, step_traverse,
                              step_clear<G>, next_slot<step_advance<G>, step_runtime<G>>, am_send_slot<step_advance<G>>,
                              true);
}

}  // namespace

Ref make_async_generator(Function* fn, PyObject* const* args, size_t nargs) {
    Runtime& rt = runtime_of(fn->module);
    return make_gen(rt, rt.async_generator_type, GenKind::async_generator, fn, args, nargs, Ref());
}

PyTypeObject* make_async_generator_type(PyObject* module, const char* name) {
    return make_gen_type(module, name, GenKind::async_generator, gen_finalize<GenFace>, gen_repr<GenFace>,
                         gen_methods<GenFace, gen_sizeof>,
                         {{Py_am_aiter, reinterpret_cast<void*>(PyObject_SelfIter)},
                          {Py_am_anext, reinterpret_cast<void*>(gen_anext<GenFace>)}});
}

PyTypeObject* make_async_generator_step_type(PyObject* module, const char* name) {
    return make_step_type<GenFace>(module, name);
}

PyTypeObject* make_stream_type(PyObject* module, const char* name) {
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(stream_dealloc)},
        {Py_tp_finalize, reinterpret_cast<void*>(gen_finalize<StreamFace>)},
        {Py_tp_traverse, reinterpret_cast<void*>(stream_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(stream_clear)},
        {Py_tp_repr, reinterpret_cast<void*>(gen_repr<StreamFace>)},
        {Py_tp_methods, gen_methods<StreamFace, stream_sizeof>},
        {Py_tp_getset, stream_getset},
        {Py_tp_members, stream_members},
        {Py_am_aiter, reinterpret_cast<void*>(PyObject_SelfIter)},
        {Py_am_anext, reinterpret_cast<void*>(gen_anext<StreamFace>)},
        {0, nullptr},
    };
    PyType_Spec shape = {
        name, int(sizeof(StreamObject)), 0,
        Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE | Py_TPFLAGS_DISALLOW_INSTANTIATION, slots};
    return reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &shape, nullptr));
}

PyTypeObject* make_stream_step_type(PyObject* module, const char* name) {
    return make_step_type<StreamFace>(module, name);
}

}  // namespace native
