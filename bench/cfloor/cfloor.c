/* The C floor of the benchmark suite: for each call-through path of the
 * runtime, only the work that the behaviour needs, written with the fastest
 * public C API. Built by scripts/bench.sh into build/bench/<config>/cfloor;
 * never installed, never part of the wheel.
 *
 *   fill(fields, data, inplace=False, generate=True, hook=None)
 *       the card path of AsyncPage.fill
 *   get_content_of(page) -> callable; calling it returns the awaitable of
 *       AsyncPage.get_content
 *   stream(source) -> async iterator of event.to_json() + "\n"
 *   emit(page, events, to=None) -> awaitable of AsyncPage.emit
 *
 * The awaitables are their own iterators (am_send for 3.10 and 3.11, whose
 * `await` calls it; tp_iternext for 3.12 and later, whose `await` calls that
 * instead). Like every object here that can hold Python objects, they are
 * visible to the cycle collector: the runtime must be too, so the floor does
 * the same work.
 *
 * The callgrind_* functions are valgrind client requests (no-ops outside
 * valgrind), used by bench/instructions.py to count instructions around a
 * timed loop.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>

#ifdef CFLOOR_NO_VALGRIND
#define CALLGRIND_START_INSTRUMENTATION
#define CALLGRIND_STOP_INSTRUMENTATION
#define CALLGRIND_ZERO_STATS
#define CALLGRIND_TOGGLE_COLLECT
#define CALLGRIND_DUMP_STATS_AT(s) ((void)(s))
#define RUNNING_ON_VALGRIND 0
#else
#include <valgrind/callgrind.h>
#endif

static PyObject *s_fields, *s_data, *s_inplace, *s_generate, *s_hook, *s_fill, *s_Card, *s_to_json,
    *s_newline, *s_io, *s_name, *s_emit, *s_gather, *s_to, *kw_inplace_generate, *kw_to, *asyncio;

static int set_stop_iteration(PyObject *value) {
    /* One StopIteration per result: a kept one, filled again, would keep the
     * traceback and context it gathered on its way until the next result
     * (from 3.12 on, `await` on an object that is not a Python generator
     * calls tp_iternext, so every result travels in one).
     * A tuple or an exception as the value of StopIteration must be wrapped,
     * or it would be taken as the exception's arguments. */
    if (PyTuple_Check(value) || PyExceptionInstance_Check(value)) {
        PyObject *e = PyObject_CallOneArg(PyExc_StopIteration, value);
        if (!e) return -1;
        PyErr_SetObject(PyExc_StopIteration, e);
        Py_DECREF(e);
    } else {
        PyErr_SetObject(PyExc_StopIteration, value);
    }
    return -1;
}

/* The iterator behind an awaitable, as `await` gets it. */
static PyObject *await_iter(PyObject *awaitable) {
    PyAsyncMethods *am = Py_TYPE(awaitable)->tp_as_async;
    if (!am || !am->am_await) {
        PyErr_Format(PyExc_TypeError, "object %.100s can't be used in 'await' expression",
                     Py_TYPE(awaitable)->tp_name);
        return NULL;
    }
    return am->am_await(awaitable);
}

/* ---- fill: the card path ------------------------------------------------ */

static PyObject *fill(PyObject *module, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    static PyObject **const names[] = {&s_fields, &s_data, &s_inplace, &s_generate, &s_hook};
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject *a[5] = {NULL, NULL, Py_False, Py_True, Py_None};
    if (nargs > 5) {
        PyErr_Format(PyExc_TypeError, "fill() takes from 2 to 5 positional arguments but %zd were given", nargs);
        return NULL;
    }
    for (Py_ssize_t i = 0; i < nargs; i++) a[i] = args[i];
    if (kwnames) {
        unsigned seen = 0;
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; k++) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, k);
            int i = 0;
            while (i < 5 && *names[i] != key) i++;
            if (i == 5 && PyUnicode_Check(key)) /* an equal name that is not the interned one */
                for (i = 0; i < 5 && PyUnicode_Compare(key, *names[i]) != 0; i++) {
                }
            if (i >= 5) {
                PyErr_Format(PyExc_TypeError, "fill() got an unexpected keyword argument '%S'", key);
                return NULL;
            }
            if (i < nargs || (seen >> i) & 1) {
                PyErr_Format(PyExc_TypeError, "fill() got multiple values for argument '%S'", key);
                return NULL;
            }
            seen |= 1u << i;
            a[i] = args[nargs + k];
        }
    }
    if (!a[0] || !a[1]) {
        PyErr_SetString(PyExc_TypeError, "fill() missing a required argument");
        return NULL;
    }
    if (!PyDict_CheckExact(a[1])) {
        PyErr_Format(PyExc_TypeError, "fill() argument 'data' must be dict, not %.100s", Py_TYPE(a[1])->tp_name);
        return NULL;
    }
    PyObject *card = PyDict_GetItemWithError(PyModule_GetDict(module), s_Card);
    if (!card) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_NameError, "name 'Card' is not defined");
        return NULL;
    }
    Py_INCREF(card);  /* the isinstance test can run Python code */
    int is_card = PyObject_IsInstance(a[0], card);
    Py_DECREF(card);
    if (is_card <= 0) {
        if (is_card == 0) PyErr_SetString(PyExc_NotImplementedError, "the C floor has only the card path");
        return NULL;
    }
    int inplace = PyObject_IsTrue(a[2]);
    if (inplace < 0) return NULL;
    int generate = PyObject_IsTrue(a[3]);
    if (generate < 0) return NULL;
    PyObject *call[5] = {NULL, a[0], a[1], inplace ? Py_True : Py_False, generate ? Py_True : Py_False};
    return PyObject_VectorcallMethod(s_fill, call + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, kw_inplace_generate);
}

/* ---- get_content ---------------------------------------------------------- */

typedef struct {
    PyObject_HEAD
    PyObject *page; /* NULL once run */
} GetContent;

static PyTypeObject GetContent_Type;

static PyObject *get_content_run(GetContent *self) {
    PyObject *page = self->page;
    if (!page) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
        return NULL;
    }
    self->page = NULL;
    PyObject *result = NULL, *fields = PyObject_GetAttr(page, s_fields);
    if (!fields) {
        if (PyErr_ExceptionMatches(PyExc_AttributeError)) {
            PyErr_Clear();
            PyErr_SetNone(PyExc_NotImplementedError);
        }
        goto done;
    }
    Py_DECREF(fields);
    fields = PyObject_GetAttr(page, s_fields);
    if (!fields) goto done;
    PyObject *data = PyDict_New();
    if (data) {
        PyObject *call[4] = {NULL, page, fields, data};
        result = PyObject_VectorcallMethod(s_fill, call + 1, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, NULL);
        Py_DECREF(data);
    }
    Py_DECREF(fields);
done:
    Py_DECREF(page);
    return result;
}

static PySendResult get_content_send(PyObject *self, PyObject *arg, PyObject **result) {
    (void)arg;
    *result = get_content_run((GetContent *)self);
    return *result ? PYGEN_RETURN : PYGEN_ERROR;
}

static PyObject *get_content_next(PyObject *self) {
    PyObject *value = get_content_run((GetContent *)self);
    if (!value) return NULL;
    set_stop_iteration(value);
    Py_DECREF(value);
    return NULL;
}

static int get_content_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(((GetContent *)self)->page);
    return 0;
}

static int get_content_clear(PyObject *self) {
    Py_CLEAR(((GetContent *)self)->page);
    return 0;
}

static void get_content_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    Py_XDECREF(((GetContent *)self)->page);
    PyObject_GC_Del(self);
}

static PyAsyncMethods get_content_async = {PyObject_SelfIter, 0, 0, get_content_send};

/* page.get_content as the floor sees it: a builtin bound to the page. */
static PyObject *get_content(PyObject *page, PyObject *const *args, Py_ssize_t nargsf, PyObject *kwnames) {
    (void)args;
    if (PyVectorcall_NARGS(nargsf)) {
        PyErr_SetString(PyExc_TypeError, "get_content() takes 1 positional argument");
        return NULL;
    }
    (void)kwnames; /* accepted and ignored */
    GetContent *aw = PyObject_GC_New(GetContent, &GetContent_Type);
    if (!aw) return NULL;
    Py_INCREF(page);
    aw->page = page;
    PyObject_GC_Track(aw);
    return (PyObject *)aw;
}

static PyMethodDef get_content_def = {"get_content", (PyCFunction)(void (*)(void))get_content,
                                      METH_FASTCALL | METH_KEYWORDS, NULL};

static PyObject *get_content_of(PyObject *module, PyObject *page) {
    (void)module;
    return PyCFunction_NewEx(&get_content_def, page, NULL);
}

/* ---- the event stream ------------------------------------------------------ */

typedef struct {
    PyObject_HEAD
    PyObject *source;
    PyObject *pending; /* the iterator of the source's current __anext__ */
} Stream;

static PyTypeObject Stream_Type;

static PySendResult stream_send(PyObject *op, PyObject *arg, PyObject **result) {
    Stream *self = (Stream *)op;
    if (!self->pending) {
        PyAsyncMethods *am = Py_TYPE(self->source)->tp_as_async;
        if (!am || !am->am_anext) {
            PyErr_SetString(PyExc_TypeError, "the source is not an async iterator");
            *result = NULL;
            return PYGEN_ERROR;
        }
        PyObject *next = am->am_anext(self->source);
        if (!next) {
            *result = NULL;
            return PYGEN_ERROR;
        }
        self->pending = await_iter(next);
        Py_DECREF(next);
        if (!self->pending) {
            *result = NULL;
            return PYGEN_ERROR;
        }
    }
    PyObject *event;
    PySendResult r = PyIter_Send(self->pending, arg, &event);
    if (r == PYGEN_NEXT) {
        *result = event;
        return r;
    }
    Py_CLEAR(self->pending);
    if (r == PYGEN_ERROR) {
        *result = NULL;
        return r;
    }
    PyObject *json = PyObject_VectorcallMethod(s_to_json, &event, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, NULL);
    Py_DECREF(event);
    if (!json) {
        *result = NULL;
        return PYGEN_ERROR;
    }
    *result = PyUnicode_Concat(json, s_newline);
    Py_DECREF(json);
    return *result ? PYGEN_RETURN : PYGEN_ERROR;
}

static PyObject *stream_next(PyObject *self) {
    PyObject *value;
    PySendResult r = stream_send(self, Py_None, &value);
    if (r == PYGEN_NEXT) return value;
    if (r == PYGEN_RETURN) {
        set_stop_iteration(value);
        Py_DECREF(value);
    }
    return NULL;
}

static PyObject *stream_anext(PyObject *self) {
    Py_INCREF(self);
    return self;
}

static int stream_traverse(PyObject *op, visitproc visit, void *arg) {
    Stream *self = (Stream *)op;
    Py_VISIT(self->source);
    Py_VISIT(self->pending);
    return 0;
}

static int stream_clear(PyObject *op) {
    Stream *self = (Stream *)op;
    Py_CLEAR(self->source);
    Py_CLEAR(self->pending);
    return 0;
}

static void stream_dealloc(PyObject *op) {
    PyObject_GC_UnTrack(op);
    stream_clear(op);
    PyObject_GC_Del(op);
}

static PyAsyncMethods stream_async = {PyObject_SelfIter, PyObject_SelfIter, stream_anext, stream_send};

static PyObject *stream(PyObject *module, PyObject *source) {
    (void)module;
    Stream *s = PyObject_GC_New(Stream, &Stream_Type);
    if (!s) return NULL;
    Py_INCREF(source);
    s->source = source;
    s->pending = NULL;
    PyObject_GC_Track(s);
    return (PyObject *)s;
}

/* ---- emit ------------------------------------------------------------------ */

typedef struct {
    PyObject_HEAD
    PyObject *page, *events, *to; /* NULL once started */
    PyObject *pending;            /* the iterator of the gather future */
} Emit;

static PyTypeObject Emit_Type;

static PyObject *emit_start(Emit *self) {
    PyObject *page = self->page, *events = self->events, *to = self->to, *gathered = NULL, *list = NULL;
    PyObject *gather = NULL, *sends = NULL;
    self->page = self->events = self->to = NULL;
    PyObject *io = PyObject_GetAttr(page, s_io);
    if (!io) goto done;
    Py_DECREF(io);
    if (io == Py_None) {
        PyErr_SetString(PyExc_RuntimeError, "SocketIO not supported!");
        goto done;
    }
    if (PyList_Check(events)) {
        Py_INCREF(events);
        list = events;
    } else if (!(list = PyList_New(1))) {
        goto done;
    } else {
        Py_INCREF(events);
        PyList_SET_ITEM(list, 0, events);
    }
    if (!(gather = PyObject_GetAttr(asyncio, s_gather))) goto done;
    Py_ssize_t n = PyList_GET_SIZE(list);
    if (!(sends = PyTuple_New(n))) goto done;
    for (Py_ssize_t i = 0; i < n && i < PyList_GET_SIZE(list); i++) {
        PyObject *event = PyList_GET_ITEM(list, i);
        Py_INCREF(event);
        PyObject *manager = PyObject_GetAttr(page, s_io), *name = NULL, *data = NULL, *sent = NULL;
        if (manager && (name = PyObject_GetAttr(event, s_name)) && (data = PyObject_GetAttr(event, s_data))) {
            PyObject *call[5] = {NULL, manager, name, data, to};
            sent = PyObject_VectorcallMethod(s_emit, call + 1, 3 | PY_VECTORCALL_ARGUMENTS_OFFSET, kw_to);
        }
        Py_DECREF(event);
        Py_XDECREF(manager);
        Py_XDECREF(name);
        Py_XDECREF(data);
        if (!sent) goto done;
        PyTuple_SET_ITEM(sends, i, sent);
    }
    gathered = PyObject_Call(gather, sends, NULL);
done:
    Py_XDECREF(sends);
    Py_XDECREF(gather);
    Py_XDECREF(list);
    Py_DECREF(page);
    Py_DECREF(events);
    Py_DECREF(to);
    return gathered;
}

static PySendResult emit_send(PyObject *op, PyObject *arg, PyObject **result) {
    Emit *self = (Emit *)op;
    if (!self->pending) {
        if (!self->page) {
            PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited coroutine");
            *result = NULL;
            return PYGEN_ERROR;
        }
        PyObject *gathered = emit_start(self);
        if (!gathered) {
            *result = NULL;
            return PYGEN_ERROR;
        }
        self->pending = await_iter(gathered);
        Py_DECREF(gathered);
        if (!self->pending) {
            *result = NULL;
            return PYGEN_ERROR;
        }
        arg = Py_None;
    }
    PyObject *value;
    PySendResult r = PyIter_Send(self->pending, arg, &value);
    if (r == PYGEN_NEXT) {
        *result = value;
        return r;
    }
    Py_CLEAR(self->pending);
    if (r == PYGEN_RETURN) {
        Py_DECREF(value);
        Py_INCREF(Py_None);
        *result = Py_None;
    } else {
        *result = NULL;
    }
    return r;
}

static PyObject *emit_next(PyObject *self) {
    PyObject *value;
    PySendResult r = emit_send(self, Py_None, &value);
    if (r == PYGEN_NEXT) return value;
    if (r == PYGEN_RETURN) {
        Py_DECREF(value);
        PyErr_SetNone(PyExc_StopIteration);
    }
    return NULL;
}

static int emit_traverse(PyObject *op, visitproc visit, void *arg) {
    Emit *self = (Emit *)op;
    Py_VISIT(self->page);
    Py_VISIT(self->events);
    Py_VISIT(self->to);
    Py_VISIT(self->pending);
    return 0;
}

static int emit_clear(PyObject *op) {
    Emit *self = (Emit *)op;
    Py_CLEAR(self->page);
    Py_CLEAR(self->events);
    Py_CLEAR(self->to);
    Py_CLEAR(self->pending);
    return 0;
}

static void emit_dealloc(PyObject *op) {
    PyObject_GC_UnTrack(op);
    emit_clear(op);
    PyObject_GC_Del(op);
}

static PyAsyncMethods emit_async = {PyObject_SelfIter, 0, 0, emit_send};

static PyObject *emit(PyObject *module, PyObject *const *args, Py_ssize_t nargs) {
    (void)module;
    if (nargs < 2 || nargs > 3) {
        PyErr_SetString(PyExc_TypeError, "emit(page, events, to=None)");
        return NULL;
    }
    PyObject *to = nargs > 2 ? args[2] : Py_None;
    if (to != Py_None && !PyUnicode_CheckExact(to)) {
        PyErr_SetString(PyExc_TypeError, "to must be str or None");
        return NULL;
    }
    Emit *e = PyObject_GC_New(Emit, &Emit_Type);
    if (!e) return NULL;
    Py_INCREF(args[0]);
    Py_INCREF(args[1]);
    Py_INCREF(to);
    e->page = args[0];
    e->events = args[1];
    e->to = to;
    e->pending = NULL;
    PyObject_GC_Track(e);
    return (PyObject *)e;
}

/* ---- callgrind client requests ---------------------------------------------- */

static PyObject *callgrind_start(PyObject *m, PyObject *unused) {
    (void)m, (void)unused;
    CALLGRIND_START_INSTRUMENTATION;
    Py_RETURN_NONE;
}

static PyObject *callgrind_stop(PyObject *m, PyObject *unused) {
    (void)m, (void)unused;
    CALLGRIND_STOP_INSTRUMENTATION;
    Py_RETURN_NONE;
}

static PyObject *callgrind_zero(PyObject *m, PyObject *unused) {
    (void)m, (void)unused;
    CALLGRIND_ZERO_STATS;
    Py_RETURN_NONE;
}

/* Stands in for time.perf_counter in the timed loops: each timed region is
 * bracketed by two calls, so collection is on exactly inside it. */
static PyObject *callgrind_toggle(PyObject *m, PyObject *unused) {
    (void)m, (void)unused;
    CALLGRIND_TOGGLE_COLLECT;
    return PyFloat_FromDouble(0.0);
}

static PyObject *callgrind_dump(PyObject *m, PyObject *label) {
    (void)m;
    const char *s = PyUnicode_AsUTF8(label);
    if (!s) return NULL;
    CALLGRIND_DUMP_STATS_AT(s);
    Py_RETURN_NONE;
}

static PyObject *on_valgrind(PyObject *m, PyObject *unused) {
    (void)m, (void)unused;
    return PyBool_FromLong(RUNNING_ON_VALGRIND);
}

/* ---- the module ------------------------------------------------------------ */

static PyMethodDef methods[] = {
    {"fill", (PyCFunction)(void (*)(void))fill, METH_FASTCALL | METH_KEYWORDS, NULL},
    {"get_content_of", get_content_of, METH_O, NULL},
    {"stream", stream, METH_O, NULL},
    {"emit", (PyCFunction)(void (*)(void))emit, METH_FASTCALL, NULL},
    {"callgrind_start", callgrind_start, METH_NOARGS, NULL},
    {"callgrind_stop", callgrind_stop, METH_NOARGS, NULL},
    {"callgrind_zero", callgrind_zero, METH_NOARGS, NULL},
    {"callgrind_dump", callgrind_dump, METH_O, NULL},
    {"callgrind_toggle", callgrind_toggle, METH_NOARGS, NULL},
    {"on_valgrind", on_valgrind, METH_NOARGS, NULL},
    {NULL, NULL, 0, NULL},
};

static struct PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "cfloor", NULL, -1, methods};

/* An awaitable type that is its own iterator, visible to the collector. */
static int ready(PyTypeObject *t, const char *name, Py_ssize_t size, PyAsyncMethods *am, iternextfunc next,
                 traverseproc traverse, inquiry clear, destructor dealloc) {
    *t = (PyTypeObject){PyVarObject_HEAD_INIT(NULL, 0)};
    t->tp_name = name;
    t->tp_basicsize = size;
    t->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    t->tp_as_async = am;
    t->tp_iter = PyObject_SelfIter;
    t->tp_iternext = next;
    t->tp_traverse = traverse;
    t->tp_clear = clear;
    t->tp_dealloc = dealloc;
    return PyType_Ready(t);
}

static int intern(PyObject **slot, const char *s) { return (*slot = PyUnicode_InternFromString(s)) ? 0 : -1; }

PyMODINIT_FUNC PyInit_cfloor(void) {
    if (intern(&s_fields, "fields") || intern(&s_data, "data") || intern(&s_inplace, "inplace") ||
        intern(&s_generate, "generate") || intern(&s_hook, "hook") || intern(&s_fill, "fill") ||
        intern(&s_Card, "Card") || intern(&s_to_json, "to_json") || intern(&s_newline, "\n") ||
        intern(&s_io, "io") || intern(&s_name, "name") || intern(&s_emit, "emit") || intern(&s_gather, "gather") ||
        intern(&s_to, "to"))
        return NULL;
    if (!(kw_inplace_generate = PyTuple_Pack(2, s_inplace, s_generate)) || !(kw_to = PyTuple_Pack(1, s_to)))
        return NULL;
    if (!(asyncio = PyImport_ImportModule("asyncio"))) return NULL;

    if (ready(&GetContent_Type, "cfloor.get_content_awaitable", sizeof(GetContent), &get_content_async,
              get_content_next, get_content_traverse, get_content_clear, get_content_dealloc) ||
        ready(&Stream_Type, "cfloor.stream", sizeof(Stream), &stream_async, stream_next, stream_traverse,
              stream_clear, stream_dealloc) ||
        ready(&Emit_Type, "cfloor.emit_awaitable", sizeof(Emit), &emit_async, emit_next, emit_traverse,
              emit_clear, emit_dealloc))
        return NULL;
    return PyModule_Create(&module_def);
}
