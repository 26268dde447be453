/*
 * Builds, collects and frees the Python object in which a native coroutine body lives, and
 * supplies the stepping, throw() and type-making helpers used on top of it. One allocation holds
 * the head, the Frame, the Engine and then the owned arguments; the Frame points at those
 * arguments and the Engine at the Frame, so construction runs in that order and teardown in
 * reverse. Steps arrive through an Advance function, whose PySendResult is translated here into a
 * plain value, a StopIteration or a pending error. The cr_* getters derive their answers from the
 * engine's state and the function, and change neither.
 */
#include "native/coroutine/object.hpp"

#include "native/core/api.hpp"
#include "native/function/function.hpp"

#include <frameobject.h>
#include <structmember.h>

namespace native {

namespace {
// Where finished coroutines of this size wait for reuse.
FreeList<16, PyObject_GC_Del>* free_list(Runtime& rt, size_t nargs) noexcept {
    constexpr size_t sizes = sizeof(rt.coroutine_free) / sizeof(rt.coroutine_free[0]);
    // Lists are indexed by argument count because that count alone fixes an object's size. Beyond
    // the last list the answer is null, and callers fall back to the ordinary allocator and
    // tp_free.
    return nargs < sizes ? &rt.coroutine_free[nargs] : nullptr;
}

// The argument slots begin right after the fixed part; coroutine_basicsize is rounded up to
// pointer alignment so that this address is valid for them.
PyObject** coroutine_args(CoroutineObject* g) {
    return reinterpret_cast<PyObject**>(reinterpret_cast<char*>(g) + coroutine_basicsize);
}
}  // namespace

// Fills raw memory in stages: header, plain fields, arguments, then Frame and Engine by placement
// new. Nothing between the allocation and the Ref that takes over may throw, since
// coroutine_dealloc expects each of these parts to be constructed.
Ref make_coroutine_object(Runtime& rt, PyTypeObject* type, Function* fn, PyObject* const* args, size_t nargs,
                          Ref&& kwargs) {
    CoroutineObject* g = nullptr;
    if (FreeList<16, PyObject_GC_Del>* list = free_list(rt, nargs)) {
        // Recycled memory still needs a fresh header: InitVar sets the reference count, type and
        // ob_size again, and takes the reference to the heap type that dealloc gives back.
        if ((g = static_cast<CoroutineObject*>(list->take())))
            PyObject_InitVar(reinterpret_cast<PyVarObject*>(g), type, Py_ssize_t(nargs));
    }
    if (!g && !(g = PyObject_GC_NewVar(CoroutineObject, type, Py_ssize_t(nargs)))) raise_pending();
    PyObject* self = reinterpret_cast<PyObject*>(g);
    // The Frame keeps fn only as a borrowed pointer; this reference keeps it valid, and so dealloc
    // drops it after the Frame is gone.
    g->fn = reinterpret_cast<Function*>(Py_NewRef(reinterpret_cast<PyObject*>(fn)));
    g->weakrefs = nullptr;
    g->finalized = false;
    PyObject** owned = coroutine_args(g);
    for (size_t i = 0; i < nargs; ++i) owned[i] = Py_NewRef(args[i]);
    new (&g->frame) Frame(fn, owned, std::move(kwargs));
    new (&g->engine) Engine(rt, g->frame);
    Ref result = Ref::steal(self);  // from here on, dealloc cleans up
    // A body that awaits nothing is only recorded here and called at the first send. For the
    // others, creating the C++ frame may throw; the engine's state is then still its initial
    // `finished`, so dealloc skips the finaliser and just releases the parts.
    if (fn->def->awaits_nothing)
        g->engine.start_at_once(fn->def->plain);
    else
        g->engine.start(fn->def->coroutine(g->frame));
    // Tracking comes last, so that a collection triggered while the body is being created cannot
    // traverse a half-built object.
    PyObject_GC_Track(self);
    return result;
}

// Beside make_coroutine_object, which is folded into it: a coroutine is made on every call
// of a coroutine function. The state is the one the function keeps, not looked up again
// through its module.
NATIVE_FLATTEN Ref make_coroutine(Function* fn, PyObject* const* args, size_t nargs, Ref&& kwargs) {
    Runtime& rt = state_of(fn);
    return make_coroutine_object(rt, rt.coroutine_type, fn, args, nargs, std::move(kwargs));
}

// Adds the argument slots to the fixed size: with 8-byte pointers, two arguments add 16 bytes. The
// body's C++ frame is a separate allocation and counts only while it exists.
PyObject* coroutine_sizeof(PyObject* self, PyObject*) {
    CoroutineObject* g = as_coroutine(self);
    return PyLong_FromSize_t(size_t(coroutine_basicsize) + size_t(Py_SIZE(g)) * sizeof(PyObject*) +
                             g->engine.frame_bytes());
}

namespace {

int coroutine_traverse(PyObject* self, visitproc visit, void* arg) {
    CoroutineObject* g = as_coroutine(self);
    // Instances of heap types own a reference to their type, which the collector must see to be
    // able to free cycles that run through the type.
    Py_VISIT(Py_TYPE(self));
    Py_VISIT(reinterpret_cast<PyObject*>(g->fn));
    if (int r = g->frame.traverse(visit, arg, size_t(Py_SIZE(g)))) return r;
    return g->engine.traverse(visit, arg);
}

int coroutine_clear(PyObject* self) {
    CoroutineObject* g = as_coroutine(self);
    // The engine goes first: destroying the body's C++ frame runs destructors of locals that may
    // still use pointers borrowed from the Frame. `fn` is left in place, because the name and code
    // getters dereference it without a null check.
    g->engine.clear();
    g->frame.clear(size_t(Py_SIZE(g)));
    return 0;
}

void coroutine_dealloc(PyObject* self) {
    CoroutineObject* g = as_coroutine(self);
    // A finished body needs no finaliser: nothing is left to close or warn about.
    if (g->engine.state() != Engine::State::finished && PyObject_CallFinalizerFromDealloc(self) < 0)
        return;  // resurrected
    PyTypeObject* type = Py_TYPE(self);
    // Untracked before anything is torn down, so that code run by the releases below cannot start
    // a collection that visits a partly destroyed object. Untracking is harmless when creation
    // failed before the object was tracked.
    PyObject_GC_UnTrack(self);
    if (g->weakrefs) PyObject_ClearWeakRefs(self);
    // Must be read before the engine is destroyed, since the pointer to the runtime is stored
    // there; the free list is looked up through it afterwards.
    Runtime& rt = g->engine.runtime();
    g->engine.~Engine();
    g->frame.clear(size_t(Py_SIZE(g)));
    g->frame.~Frame();
    Py_CLEAR(g->fn);
    // An object that went through its finaliser is not reused (see `finalized`).
    FreeList<16, PyObject_GC_Del>* list = g->finalized ? nullptr : free_list(rt, size_t(Py_SIZE(g)));
    // Once the memory is given away or freed, `self` must not be touched, which is why `type` was
    // read earlier.
    if (!list || !list->give(self)) type->tp_free(self);
    Py_DECREF(type);  // the reference every instance of a heap type holds, in its header
}

// ---- the attributes ---------------------------------------------------------

Function* function_of(PyObject* self) { return as_coroutine(self)->fn; }
PyObject* awaited(PyObject* self) { return as_coroutine(self)->engine.delegate(); }
using Getters = BodyGetters<function_of, awaited>;

PyObject* get_running(PyObject* self, void*) {
    return PyBool_FromLong(as_coroutine(self)->engine.state() == Engine::State::running);
}
// True only between steps of a started body: a coroutine not yet started, one running and one
// finished all give False.
PyObject* get_suspended(PyObject* self, void*) {
    return PyBool_FromLong(as_coroutine(self)->engine.state() == Engine::State::suspended);
}
#if PY_VERSION_HEX < 0x030B0000
// A frame of a started coroutine as 3.10's inspect tells it from a fresh
// one's: its f_lasti is past -1.
Ref started_frame(Function* fn) {
#if NATIVE_FRAME_LASTI
    Ref frame = frame_of(fn);
    internals::mark_started(frame.get());
    return frame;
#else
    // With the public API only: a frame, named as the function's, that has
    // run `return None`. Not while a trace or profile function would see it
    // run: the frame then stays as made, and shows a fresh coroutine.
    for (const char* hook : {"gettrace", "getprofile"}) {
        Ref get = Ref::borrow(PySys_GetObject(hook));
        if (!get || call(get.get()).get() != Py_None) return frame_of(fn);
    }
    // Compiling this expression yields bytecode that just returns None; its code, constants and
    // stack size are grafted onto the function's own code object, which keeps the function's name
    // and file.
    Ref none = own(Py_CompileString("None", "<none>", Py_eval_input));
    Ref code = Ref::borrow(code_of(fn));
    if (!code) raise_pending();
    Ref replace = getattr(code.get(), interned("replace").get());
    Ref bytes = getattr(none.get(), interned("co_code").get());
    Ref consts = getattr(none.get(), interned("co_consts").get());
    Ref stacksize = getattr(none.get(), interned("co_stacksize").get());
    // Replacing co_flags as well drops any coroutine flag the function's code carries, so the
    // frame runs as that of a plain function.
    Ref flags = own(PyLong_FromLong(CO_OPTIMIZED | CO_NEWLOCALS));
    Ref kwnames = own(Py_BuildValue("(ssss)", "co_code", "co_consts", "co_stacksize", "co_flags"));
    // Passed purely as keywords: the values must stay in the order of the names in `kwnames`.
    PyObject* args[] = {bytes.get(), consts.get(), stacksize.get(), flags.get()};
    Ref runnable = vcall(replace.get(), args, 0, kwnames.get());
    Ref frame = own(reinterpret_cast<PyObject*>(PyFrame_New(
        PyThreadState_Get(), reinterpret_cast<PyCodeObject*>(runnable.get()), PyModule_GetDict(fn->module), nullptr)));
    // Running the frame to its end is what moves its f_lasti past -1.
    Ref result = own(PyEval_EvalFrame(reinterpret_cast<PyFrameObject*>(frame.get())));
    return frame;
#endif
}
#endif

// The frame while the body can still run (inspect reads the state from it).
PyObject* get_frame(PyObject* self, void*) {
    CoroutineObject* g = as_coroutine(self);
    if (g->engine.state() == Engine::State::finished) Py_RETURN_NONE;
    return translate<PyObject*>(nullptr, [&] {
#if PY_VERSION_HEX < 0x030B0000
        // Suspended and running bodies both count as started; only `created` gets the untouched
        // frame below.
        if (g->engine.state() != Engine::State::created) return started_frame(g->fn).release();
#endif
        return frame_of(g->fn).release();
    });
}

PyGetSetDef coroutine_getset[] = {
    {"__name__", Getters::name, nullptr, nullptr, nullptr},
    {"__qualname__", Getters::qualname, nullptr, nullptr, nullptr},
    {"cr_running", get_running, nullptr, nullptr, nullptr},
    {"cr_suspended", get_suspended, nullptr, nullptr, nullptr},
    {"cr_await", Getters::await, nullptr, nullptr, nullptr},
    {"cr_frame", get_frame, nullptr, nullptr, nullptr},
    {"cr_code", Getters::code, nullptr, nullptr, nullptr},
    {"cr_origin", Getters::none, nullptr, nullptr, nullptr},
    {nullptr, nullptr, nullptr, nullptr, nullptr},
};

PyMemberDef coroutine_members[] = {
    {"__weaklistoffset__", T_PYSSIZET, offsetof(CoroutineHead, weakrefs), READONLY, nullptr},
    {nullptr, 0, 0, 0, nullptr},
};

}  // namespace

// `value` is read only for NEXT and RETURN; on an error the exception is already pending and null
// passes it on.
PyObject* send_with(Advance advance, PyObject* self, PyObject* arg) {
    PyObject* value;
    PySendResult r = advance(self, arg, nullptr, &value);
    if (r == PYGEN_NEXT) return value;
    if (r == PYGEN_RETURN) return raise_stop_iteration(value);
    return nullptr;
}

// Passes on both the normalised instance and the caller's original arguments. `thrown` only
// borrows them, and `exc` is released when the lambda ends, so an Advance must take its own
// reference to anything it keeps.
PyObject* throw_with(Advance advance, PyObject* self, PyObject* const* args, Py_ssize_t nargs) {
    return translate<PyObject*>(nullptr, [&]() -> PyObject* {
        Ref exc = exception_from_throw_args(args, nargs);
        PyObject* value;
        Thrown thrown{exc.get(), args, nargs};
        PySendResult r = advance(self, Py_None, &thrown, &value);
        if (r == PYGEN_NEXT) return value;
        if (r == PYGEN_RETURN) return raise_stop_iteration(value);
        return nullptr;
    });
}

PyTypeObject* make_coroutine_object_type(PyObject* module, const char* name, destructor finalize, reprfunc repr,
                                         PyMethodDef* methods, std::initializer_list<PyType_Slot> protocol) {
    // Eight fixed entries and the terminator leave room for at most seven protocol slots.
    PyType_Slot slots[16] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(coroutine_dealloc)},
        {Py_tp_finalize, reinterpret_cast<void*>(finalize)},
        {Py_tp_traverse, reinterpret_cast<void*>(coroutine_traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(coroutine_clear)},
        {Py_tp_repr, reinterpret_cast<void*>(repr)},
        {Py_tp_methods, methods},
        {Py_tp_getset, coroutine_getset},
        {Py_tp_members, coroutine_members},
    };
    // Must equal the number of fixed entries above. With three protocol slots, these land at 8 to
    // 10 and the terminator at 11.
    size_t n = 8;
    for (const PyType_Slot& s : protocol) slots[n++] = s;
    slots[n] = {0, nullptr};
    // The item size is one pointer, so ob_size counts arguments and the allocator reserves a slot
    // for each.
    return make_type(module, name, int(coroutine_basicsize), int(sizeof(PyObject*)), slots);
}

PyTypeObject* make_iterator_type(PyObject* module, const char* name, int basicsize, PyMethodDef* methods,
                                 destructor dealloc, traverseproc traverse, inquiry clear, iternextfunc next,
                                 sendfunc am_send, bool awaitable) {
    PyType_Slot slots[] = {
        {Py_tp_dealloc, reinterpret_cast<void*>(dealloc)},
        {Py_tp_traverse, reinterpret_cast<void*>(traverse)},
        {Py_tp_clear, reinterpret_cast<void*>(clear)},
        {Py_tp_iter, reinterpret_cast<void*>(PyObject_SelfIter)},
        {Py_tp_iternext, reinterpret_cast<void*>(next)},
        {Py_am_send, reinterpret_cast<void*>(am_send)},
        {Py_tp_methods, methods},
        {awaitable ? Py_am_await : 0, reinterpret_cast<void*>(PyObject_SelfIter)},  // else the end
        {0, nullptr},
    };
    // Item size 0: these objects have a fixed size, unlike coroutines with their trailing
    // arguments.
    return make_type(module, name, basicsize, 0, slots);
}

// ---- throw() arguments, as generators take them ----------------------------

// Turns throw(type[, value[, traceback]]) into one exception instance.
Ref exception_from_throw_args(PyObject* const* args, Py_ssize_t nargs) {
    if (nargs < 1 || nargs > 3) {
        PyErr_Format(PyExc_TypeError, "throw expected at least 1 argument, got %zd", nargs);
        // The first message suits a count of 0; for 4 or more it is replaced by the one about the
        // upper limit.
        if (nargs > 3) {
            PyErr_Clear();
            PyErr_Format(PyExc_TypeError, "throw expected at most 3 arguments, got %zd", nargs);
        }
        raise_pending();
    }
#if PY_VERSION_HEX >= 0x030C0000
    // When warnings are turned into errors this call fails, and the throw() then raises the
    // warning instead of reaching the body.
    if (nargs > 1 &&
        PyErr_WarnEx(PyExc_DeprecationWarning,
                     "the (type, exc, tb) signature of throw() is deprecated, use the single-arg signature instead.",
                     1) < 0)
        raise_pending();
#endif
    PyObject* type = args[0];
    PyObject* value = nargs > 1 ? args[1] : Py_None;
    PyObject* tb = nargs > 2 ? args[2] : Py_None;
    // Checked before the exception class is called, so a bad traceback is refused without running
    // the constructor. None counts as not given.
    if (tb != Py_None && !PyTraceBack_Check(tb))
        raise(PyExc_TypeError, "throw() third argument must be a traceback object");
    Ref exc;
    if (PyExceptionClass_Check(type)) {
        if (value != Py_None && PyObject_TypeCheck(value, reinterpret_cast<PyTypeObject*>(type))) {
            // An instance of the class is used as it is: throw(ValueError, e) with e a ValueError
            // raises e itself, not a copy.
            exc = Ref::borrow(value);
        } else if (value == Py_None) {
            exc = own(PyObject_CallNoArgs(type));
        } else if (PyTuple_Check(value)) {
            // A tuple is spread into the constructor's arguments: throw(KeyError, (1, 2)) calls
            // KeyError(1, 2).
            exc = own(PyObject_Call(type, value, nullptr));
        } else {
            // Other values become the single argument: throw(KeyError, 5) calls KeyError(5).
            exc = own(PyObject_CallOneArg(type, value));
        }
        // A class may define a __new__ that returns something else, so the result of the call has
        // to be checked.
        if (!PyExceptionInstance_Check(exc.get()))
            raise_format(PyExc_TypeError, "calling %R should have returned an instance of BaseException, not %s", type,
                         Py_TYPE(exc.get())->tp_name);
    } else if (PyExceptionInstance_Check(type)) {
        if (value != Py_None) raise(PyExc_TypeError, "instance exception may not have a separate value");
        exc = Ref::borrow(type);
    } else {
        raise_format(PyExc_TypeError, "exceptions must be classes or instances deriving from BaseException, not %s",
                     Py_TYPE(type)->tp_name);
    }
    // Overwrites the traceback the instance had; without the third argument an existing one is
    // kept.
    if (tb != Py_None) check(PyException_SetTraceback(exc.get(), tb));
    return exc;
}

}  // namespace native
