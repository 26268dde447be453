/* The C floor of the benchmark suite: for each call-through path of the
 * runtime, only the work that the behaviour needs, written with the fastest
 * public C API. Built by scripts/bench.sh into build/bench/<config>/cfloor;
 * never installed, never part of the wheel.
 *
 *   fill(fields, data, inplace=False, generate=True, hook=None)
 *       the card path of AsyncPage.fill
 *   parse(fields, data, strict=True)
 *       AsyncPage.parse (both paths; the legacy walk is the one measured)
 *   get_content_of(page) -> page.get_content as a bound method; calling it
 *       returns the awaitable of AsyncPage.get_content
 *   stream(source) -> async iterator of event.to_json() + "\n"
 *   emit(page, events, to=None) -> awaitable of AsyncPage.emit
 *
 * The coroutines' __await__ returns an iterator of their own (a coroutine is
 * no iterator); the stream's steps are their own iterators, as an async
 * generator's are. The iterators implement am_send (what `await` calls on
 * 3.10 and 3.11) and tp_iternext (what it calls from 3.12 on). Like every
 * object here that can hold Python objects, they are visible to the cycle
 * collector: the runtime's must be too, so the floor does the same work.
 *
 * The callgrind_* functions are valgrind client requests (no-ops outside
 * valgrind), used by bench/instructions.py to count instructions around a
 * timed loop.
 */
#define PY_SSIZE_T_CLEAN
#include <Python.h>
#include <stddef.h>
#include <string.h>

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
    *s_newline, *s_io, *s_name, *s_emit, *s_gather, *s_to, *kw_inplace_generate, *kw_to, *asyncio, *s_strict,
    *s_parse, *s_parse_all, *s_children, *s_InputField, *s_InputCard;

/* The module's own dict (borrowed: the module is never unloaded), read as
 * the runtime reads its globals, without PyModule_GetDict at every call. */
static PyObject *globals;

/* isinstance(o, cls) as the interpreter answers it. For a plain class (its
 * type exactly `type`) that the object's type derives from, the answer is
 * yes without running code; PyObject_IsInstance makes the same subtype test
 * but only after a call and the __instancecheck__ lookup. Anything else
 * (a metaclass, a __class__ that lies) goes the full way. */
static int is_instance(PyObject *o, PyObject *cls) {
    if (PyType_CheckExact(cls) && (Py_IS_TYPE(o, (PyTypeObject *)cls) || PyType_IsSubtype(Py_TYPE(o), (PyTypeObject *)cls)))
        return 1;
    Py_INCREF(cls); /* the full test can run Python code */
    int r = PyObject_IsInstance(o, cls);
    Py_DECREF(cls);
    return r;
}

/* A name of the module's globals, borrowed from them: valid until Python
 * code runs. */
static PyObject *global(PyObject *name) {
    PyObject *found = PyDict_GetItemWithError(globals, name);
    if (!found && !PyErr_Occurred()) PyErr_Format(PyExc_NameError, "name '%U' is not defined", name);
    return found;
}

/* A truth value as True or False: the two singletons by identity, anything
 * else through its __bool__. */
static PyObject *as_bool(PyObject *v) {
    if (v == Py_True || v == Py_False) return v;
    int t = PyObject_IsTrue(v);
    return t < 0 ? NULL : t ? Py_True : Py_False;
}

static int set_stop_iteration(PyObject *value) {
    /* One StopIteration per result, as the runtime makes: a kept one, filled
     * again, would keep the traceback and context it gathered on its way
     * (frames among them) until the next result. From 3.12 on, `await` on an
     * object that is not a Python generator calls tp_iternext, so every
     * result travels in one.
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

/* ---- the functions' type ---------------------------------------------------
 *
 * The runtime's functions are function-like objects, as their Python
 * counterparts are (__defaults__, __annotations__, a signature: a builtin has
 * none of these), so the interpreter calls them as any callable object with
 * vectorcall: not through the call specialisations that 3.11 and later keep
 * for builtins. The floor's functions are such objects too, the least of one:
 * a vectorcall pointer, bound to an instance like a function (and loaded as a
 * method without binding: Py_TPFLAGS_METHOD_DESCRIPTOR). */

typedef struct {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const char *name;
} FloorFunction;

static PyTypeObject FloorFunction_Type;

static PyObject *floor_function_get(PyObject *self, PyObject *obj, PyObject *type) {
    (void)type;
    if (!obj || obj == Py_None) return Py_NewRef(self);
    return PyMethod_New(self, obj);
}

static PyObject *floor_function_repr(PyObject *self) {
    return PyUnicode_FromFormat("<cfloor function %s>", ((FloorFunction *)self)->name);
}

static int add_function(PyObject *module, const char *name, vectorcallfunc call) {
    FloorFunction *f = PyObject_New(FloorFunction, &FloorFunction_Type);
    if (!f) return -1;
    f->vectorcall = call;
    f->name = name;
    int rc = PyModule_AddObjectRef(module, name, (PyObject *)f);
    Py_DECREF(f);
    return rc;
}

/* ---- fill: the card path ------------------------------------------------
 *
 * Shared with AsyncPage.fill on a card: binding five arguments by position
 * or keyword, the dict check of `data`, the truth values of `inplace` and
 * `generate` as True/False, reading `Card` from the module's globals at
 * every call (replacing it there changes what is a card), the isinstance
 * test, the recursion count (the card's `fill` may be C code that comes
 * back here: without it a hostile card overflows the C stack), and the call
 * of the card's `fill` with interned keyword names. Cheaper public API: the
 * keyword binding compares interned pointers first; the module dict is
 * cached; the isinstance test of a plain class is the subtype test itself
 * (is_instance); True/False are compared by identity; the method call is
 * PyObject_VectorcallMethod, which neither makes a bound method nor packs
 * arguments. */

static PyObject *fill(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    (void)callable;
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
    PyObject *inplace = as_bool(a[2]), *generate = inplace ? as_bool(a[3]) : NULL;
    if (!generate) return NULL;
    if (Py_EnterRecursiveCall(" in fill")) return NULL;
    PyObject *result = NULL, *card = global(s_Card);
    int is_card = card ? is_instance(a[0], card) : -1;
    if (is_card > 0) {
        PyObject *call[5] = {NULL, a[0], a[1], inplace, generate};
        result = PyObject_VectorcallMethod(s_fill, call + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, kw_inplace_generate);
    } else if (is_card == 0) {
        PyErr_SetString(PyExc_NotImplementedError, "the C floor has only the card path");
    }
    Py_LeaveRecursiveCall();
    return result;
}

/* ---- parse: the legacy walk ---------------------------------------------
 *
 * Shared with AsyncPage.parse on a legacy container, call for call: the
 * argument binding and the dict check of `data`, the truth value of
 * `strict`, the recursion count, `Card` from the globals and the isinstance
 * test that sends a card to parse_all, the container's children(), for each
 * child the InputField test (InputCard only for a child that is not an input
 * field) and its `name` read through the generic attribute path (a property
 * or __getattr__ may stand behind it), the later of two equal names winning;
 * then a snapshot of the keys (every parse() is Python code that may change
 * the dict), and per key: a key no field claims is deleted (KeyError if it
 * went meanwhile), any other value is read at that moment, handed to its
 * field's parse() and stored back, a failure giving None when not strict
 * unless it is no Exception. Cheaper than the public API offers: the name
 * map is a small table of its own (NameMap) where a dict would cost a
 * generic lookup per insert and find; the snapshot is PyDict_Next into a
 * local array instead of a list; the methods go through
 * PyObject_VectorcallMethod; a list of children is indexed directly. */

static int parse_key(PyObject *data, PyObject *key, PyObject *field, int strict) {
    PyObject *raw = PyDict_GetItemWithError(data, key);
    if (!raw) {
        if (!PyErr_Occurred()) {
            PyObject *args = PyTuple_Pack(1, key); /* a tuple key is one argument */
            if (args) {
                PyErr_SetObject(PyExc_KeyError, args);
                Py_DECREF(args);
            }
        }
        return -1;
    }
    PyObject *call[3] = {NULL, field, raw};
    Py_INCREF(raw); /* parse() may drop it from the dict */
    PyObject *parsed = PyObject_VectorcallMethod(s_parse, call + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, NULL);
    Py_DECREF(raw);
    if (!parsed) {
        if (strict || !PyErr_ExceptionMatches(PyExc_Exception)) return -1;
        PyErr_Clear();
        parsed = Py_NewRef(Py_None);
    }
    int rc = PyDict_SetItem(data, key, parsed);
    Py_DECREF(parsed);
    return rc;
}

/* The name map: up to 32 exact-str names in a small open-addressed table
 * (hashing and comparing exact strs runs no code, so it answers as a dict
 * would, without a dict's allocation, resizes and generic lookups); any
 * other name, more names, or a key that is not an exact str move it into a
 * dict, in order. */
#define MAP_SMALL 32
#define MAP_MASK (2 * MAP_SMALL - 1)

typedef struct {
    int count;
    signed char slots[2 * MAP_SMALL];
    Py_hash_t hashes[MAP_SMALL];
    PyObject *names[MAP_SMALL], *fields[MAP_SMALL]; /* owned */
    PyObject *dict;
} NameMap;

static Py_hash_t str_hash(PyObject *s) {
    Py_hash_t h = ((PyASCIIObject *)s)->hash;
    return h != -1 ? h : PyObject_Hash(s);
}

static inline int same_text(PyObject *a, PyObject *b) {
    if (a == b) return 1;
    Py_ssize_t n = PyUnicode_GET_LENGTH(a);
    int kind = PyUnicode_KIND(a);
    return n == PyUnicode_GET_LENGTH(b) && kind == (int)PyUnicode_KIND(b) &&
           memcmp(PyUnicode_DATA(a), PyUnicode_DATA(b), (size_t)n * (size_t)kind) == 0;
}

static inline __attribute__((always_inline)) signed char *map_slot(NameMap *m, PyObject *name, Py_hash_t hash) {
    for (unsigned i = (unsigned)hash & MAP_MASK;; i = (i + 1) & MAP_MASK) {
        int e = m->slots[i];
        if (e < 0 || (m->hashes[e] == hash && same_text(m->names[e], name))) return &m->slots[i];
    }
}

static PyObject *map_dict(NameMap *m) {
    if (!m->dict && (m->dict = PyDict_New()))
        for (int i = 0; i < m->count; i++)
            if (PyDict_SetItem(m->dict, m->names[i], m->fields[i]) < 0) {
                Py_CLEAR(m->dict);
                break;
            }
    return m->dict;
}

static int map_add(NameMap *m, PyObject *name, PyObject *field) {
    if (!m->dict && PyUnicode_CheckExact(name)) {
        Py_hash_t hash = str_hash(name);
        signed char *slot = map_slot(m, name, hash);
        if (*slot >= 0) {
            Py_SETREF(m->fields[(int)*slot], Py_NewRef(field));
            return 0;
        }
        if (m->count < MAP_SMALL) {
            *slot = (signed char)m->count;
            m->hashes[m->count] = hash;
            m->names[m->count] = Py_NewRef(name);
            m->fields[m->count++] = Py_NewRef(field);
            return 0;
        }
    }
    PyObject *d = map_dict(m);
    return d ? PyDict_SetItem(d, name, field) : -1;
}

/* The field under `key` (borrowed from the map, which no code can reach), or
 * null, with an error set when the lookup failed. */
static PyObject *map_find(NameMap *m, PyObject *key) {
    if (!m->dict && PyUnicode_CheckExact(key)) {
        int e = *map_slot(m, key, str_hash(key));
        return e >= 0 ? m->fields[e] : NULL;
    }
    PyObject *d = map_dict(m);
    return d ? PyDict_GetItemWithError(d, key) : NULL;
}

static void map_free(NameMap *m) {
    for (int i = 0; i < m->count; i++) {
        Py_DECREF(m->names[i]);
        Py_DECREF(m->fields[i]);
    }
    Py_XDECREF(m->dict);
}

static int add_child(NameMap *map, PyObject *child, PyObject *input_field, PyObject **input_card) {
    int is_input = is_instance(child, input_field);
    if (is_input < 0) return -1;
    if (!is_input) {
        if (!*input_card) {
            PyObject *found = global(s_InputCard);
            if (!found) return -1;
            *input_card = Py_NewRef(found);
        }
        if ((is_input = is_instance(child, *input_card)) <= 0) return is_input;
    }
    PyObject *name = PyObject_GetAttr(child, s_name);
    if (!name) return -1;
    int rc = map_add(map, name, child);
    Py_DECREF(name);
    return rc;
}

static PyObject *walk(PyObject *fields, PyObject *data, int strict) {
    NameMap map;
    map.count = 0;
    map.dict = NULL;
    memset(map.slots, -1, sizeof map.slots);
    PyObject *input_card = NULL, *result = NULL, *local[16], **keys = local, *children = NULL;
    Py_ssize_t nkeys = 0;
    PyObject *input_field = global(s_InputField);
    if (!input_field) return NULL;
    Py_INCREF(input_field); /* held across children() and the tests */
    children = PyObject_VectorcallMethod(s_children, &fields, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, NULL);
    if (!children) goto done;
    if (PyList_CheckExact(children)) {
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(children); i++) {
            PyObject *child = Py_NewRef(PyList_GET_ITEM(children, i));
            int rc = add_child(&map, child, input_field, &input_card);
            Py_DECREF(child);
            if (rc < 0) goto done;
        }
    } else {
        PyObject *it = PyObject_GetIter(children), *child;
        if (!it) goto done;
        while ((child = PyIter_Next(it))) {
            int rc = add_child(&map, child, input_field, &input_card);
            Py_DECREF(child);
            if (rc < 0) break;
        }
        Py_DECREF(it);
        if (PyErr_Occurred()) goto done;
    }
    Py_ssize_t size = PyDict_GET_SIZE(data), pos = 0;
    PyObject *key, *value;
    if (size > 16 && !(keys = PyMem_Malloc(sizeof(PyObject *) * (size_t)size))) {
        keys = local;
        PyErr_NoMemory();
        goto done;
    }
    while (nkeys < size && PyDict_Next(data, &pos, &key, &value)) keys[nkeys++] = Py_NewRef(key);
    for (Py_ssize_t i = 0; i < nkeys; i++) {
        PyObject *field = map_find(&map, keys[i]);
        if (field ? parse_key(data, keys[i], field, strict) < 0 : PyErr_Occurred() || PyDict_DelItem(data, keys[i]) < 0)
            goto done;
    }
    result = Py_NewRef(data);
done:
    for (Py_ssize_t i = 0; i < nkeys; i++) Py_DECREF(keys[i]);
    if (keys != local) PyMem_Free(keys);
    map_free(&map);
    Py_XDECREF(input_card);
    Py_DECREF(input_field);
    Py_XDECREF(children);
    return result;
}

static PyObject *parse(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    (void)callable;
    static PyObject **const names[] = {&s_fields, &s_data, &s_strict};
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    PyObject *a[3] = {NULL, NULL, Py_True};
    if (nargs > 3) {
        PyErr_Format(PyExc_TypeError, "parse() takes from 2 to 3 positional arguments but %zd were given", nargs);
        return NULL;
    }
    for (Py_ssize_t i = 0; i < nargs; i++) a[i] = args[i];
    if (kwnames) {
        Py_ssize_t nkw = PyTuple_GET_SIZE(kwnames);
        for (Py_ssize_t k = 0; k < nkw; k++) {
            PyObject *key = PyTuple_GET_ITEM(kwnames, k);
            int i = 0;
            while (i < 3 && *names[i] != key) i++;
            if (i == 3 && PyUnicode_Check(key))
                for (i = 0; i < 3 && PyUnicode_Compare(key, *names[i]) != 0; i++) {
                }
            if (i >= 3 || i < nargs) {
                PyErr_Format(PyExc_TypeError, "parse() got an unexpected or repeated keyword argument '%S'", key);
                return NULL;
            }
            a[i] = args[nargs + k];
        }
    }
    if (!a[0] || !a[1]) {
        PyErr_SetString(PyExc_TypeError, "parse() missing a required argument");
        return NULL;
    }
    if (!PyDict_CheckExact(a[1])) {
        PyErr_Format(PyExc_TypeError, "parse() argument 'data' must be dict, not %.100s", Py_TYPE(a[1])->tp_name);
        return NULL;
    }
    PyObject *strict = as_bool(a[2]);
    if (!strict) return NULL;
    if (Py_EnterRecursiveCall(" in parse")) return NULL;
    PyObject *result = NULL, *card = global(s_Card);
    int is_card = card ? is_instance(a[0], card) : -1;
    if (is_card > 0) {
        PyObject *call[3] = {NULL, a[0], a[1]};
        result = PyObject_VectorcallMethod(s_parse_all, call + 1, 2 | PY_VECTORCALL_ARGUMENTS_OFFSET, NULL);
        if (result && result != Py_None && !PyDict_CheckExact(result)) {
            PyErr_Format(PyExc_TypeError, "Expected dict, got %.200s", Py_TYPE(result)->tp_name);
            Py_CLEAR(result);
        }
    } else if (is_card == 0) {
        result = walk(a[0], a[1], strict == Py_True);
    }
    Py_LeaveRecursiveCall();
    return result;
}

/* ---- the iterator that `await` drives ---------------------------------------
 *
 * A coroutine is no iterator (next() and iter() refuse it, as they refuse an
 * `async def` coroutine), so `await` needs one of its own: __await__ makes it
 * (from a small free list), and it drives the awaitable it belongs to. The
 * runtime's coroutines pay the same. */

typedef struct {
    PyObject_HEAD
    PyObject *aw;
} AwaitIter;

static PyTypeObject AwaitIter_Type, GetContent_Type, Emit_Type;

#define ITER_FREE 4
static AwaitIter *iter_free[ITER_FREE];
static int iter_free_count;

static PyObject *await_of(PyObject *aw) {
    AwaitIter *it;
    if (iter_free_count) {
        it = iter_free[--iter_free_count];
        PyObject_Init((PyObject *)it, &AwaitIter_Type);
    } else if (!(it = PyObject_GC_New(AwaitIter, &AwaitIter_Type))) {
        return NULL;
    }
    it->aw = Py_NewRef(aw);
    PyObject_GC_Track(it);
    return (PyObject *)it;
}

static PySendResult get_content_send(PyObject *self, PyObject *arg, PyObject **result);
static PySendResult emit_send(PyObject *self, PyObject *arg, PyObject **result);

static PySendResult iter_send(PyObject *self, PyObject *arg, PyObject **result) {
    PyObject *aw = ((AwaitIter *)self)->aw;
    return Py_IS_TYPE(aw, &GetContent_Type) ? get_content_send(aw, arg, result) : emit_send(aw, arg, result);
}

static PyObject *iter_next(PyObject *self) {
    PyObject *value;
    PySendResult r = iter_send(self, Py_None, &value);
    if (r == PYGEN_NEXT) return value;
    if (r == PYGEN_RETURN) {
        if (value == Py_None)
            PyErr_SetNone(PyExc_StopIteration);
        else
            set_stop_iteration(value);
        Py_DECREF(value);
    }
    return NULL;
}

static int iter_traverse(PyObject *self, visitproc visit, void *arg) {
    Py_VISIT(((AwaitIter *)self)->aw);
    return 0;
}

static int iter_clear(PyObject *self) {
    Py_CLEAR(((AwaitIter *)self)->aw);
    return 0;
}

static void iter_dealloc(PyObject *self) {
    PyObject_GC_UnTrack(self);
    iter_clear(self);
    if (iter_free_count < ITER_FREE)
        iter_free[iter_free_count++] = (AwaitIter *)self;
    else
        PyObject_GC_Del(self);
}

static PyAsyncMethods iter_async = {PyObject_SelfIter, 0, 0, iter_send};

/* ---- get_content ---------------------------------------------------------- */

typedef struct {
    PyObject_HEAD
    PyObject *page; /* NULL once run */
} GetContent;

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

static PyAsyncMethods get_content_async = {await_of, 0, 0, 0};

/* page.get_content as the floor sees it: a function bound to the page. */
static PyObject *get_content(PyObject *callable, PyObject *const *args, size_t nargsf, PyObject *kwnames) {
    (void)callable;
    (void)kwnames; /* any keyword is accepted and ignored */
    if (PyVectorcall_NARGS(nargsf) != 1) {
        PyErr_SetString(PyExc_TypeError, "get_content() takes 1 positional argument");
        return NULL;
    }
    GetContent *aw = PyObject_GC_New(GetContent, &GetContent_Type);
    if (!aw) return NULL;
    aw->page = Py_NewRef(args[0]);
    PyObject_GC_Track(aw);
    return (PyObject *)aw;
}

static PyObject *get_content_of(PyObject *module, PyObject *page) {
    PyObject *fn = PyObject_GetAttrString(module, "get_content");
    if (!fn) return NULL;
    PyObject *bound = PyMethod_New(fn, page);
    Py_DECREF(fn);
    return bound;
}

/* ---- the event stream ------------------------------------------------------
 *
 * Shared with the body iterator of create_ajax_event_streaming: an async
 * generator's face (asyncio's first-iteration and finaliser hooks, taken at
 * the first step; __anext__ handing out a new awaitable per item; that
 * awaitable refusing a second use and a step while another is running),
 * pulling the next event from the source (its am_anext, then PyIter_Send
 * into what that returns, which counts its own recursion when it is Python
 * code, as a source's async generator is), to_json() and the line feed.
 * Cheaper public API: the slots directly instead of the special methods by
 * name; the step awaitables come from a small free list (a new object per
 * item is what the async generator protocol demands, the memory need not
 * be); the line is one new str of the right kind and one copy, where an
 * exact str comes back (anything else goes through `+`, as in Python). */

typedef struct {
    PyObject_HEAD
    PyObject *source;
    PyObject *pending;   /* the iterator of the source's current __anext__ */
    PyObject *finalizer; /* asyncio's, from the hooks */
    PyObject *weakrefs;  /* asyncio keeps its async generators in a WeakSet */
    char running, hooks_done, finished;
} Stream;

typedef struct {
    PyObject_HEAD
    PyObject *stream;
    char state; /* 0 new, 1 started, 2 done */
} StreamStep;

static PyTypeObject Stream_Type, StreamStep_Type;

#define STEP_FREE 4
static StreamStep *step_free[STEP_FREE];
static int step_free_count;

/* One line: the event's JSON text and a line feed. */
static PyObject *event_line(PyObject *event) {
    PyObject *json = PyObject_VectorcallMethod(s_to_json, &event, 1 | PY_VECTORCALL_ARGUMENTS_OFFSET, NULL);
    if (!json) return NULL;
    PyObject *line;
    if (PyUnicode_CheckExact(json)) {
        Py_ssize_t n = PyUnicode_GET_LENGTH(json);
        int kind = PyUnicode_KIND(json);
        line = PyUnicode_New(n + 1, PyUnicode_MAX_CHAR_VALUE(json));
        if (line) {
            void *data = PyUnicode_DATA(line);
            memcpy(data, PyUnicode_DATA(json), (size_t)n * (size_t)kind);
            PyUnicode_WRITE(kind, data, n, '\n');
        }
    } else {
        line = PyNumber_Add(json, s_newline);
    }
    Py_DECREF(json);
    return line;
}

static int stream_hooks(Stream *self) {
    self->hooks_done = 1;
    PyObject *get_hooks = PySys_GetObject("get_asyncgen_hooks"); /* borrowed */
    if (!get_hooks) return 0;
    PyObject *hooks = PyObject_CallNoArgs(get_hooks);
    if (!hooks) return -1;
    int pair = PyTuple_Check(hooks) && PyTuple_GET_SIZE(hooks) == 2, rc = 0;
    PyObject *firstiter = pair ? PyTuple_GET_ITEM(hooks, 0) : Py_None;
    PyObject *finalizer = pair ? PyTuple_GET_ITEM(hooks, 1) : Py_None;
    if (finalizer != Py_None) self->finalizer = Py_NewRef(finalizer);
    if (firstiter != Py_None) {
        PyObject *r = PyObject_CallOneArg(firstiter, (PyObject *)self);
        if (!r) rc = -1;
        Py_XDECREF(r);
    }
    Py_DECREF(hooks);
    return rc;
}

static PySendResult stream_advance(Stream *self, PyObject *arg, PyObject **result) {
    *result = NULL;
    if (self->finished) {
        PyErr_SetNone(PyExc_StopAsyncIteration);
        return PYGEN_ERROR;
    }
    if (!self->pending) {
        PyAsyncMethods *am = Py_TYPE(self->source)->tp_as_async;
        if (!am || !am->am_anext) {
            PyErr_SetString(PyExc_TypeError, "the source is not an async iterator");
            return PYGEN_ERROR;
        }
        PyObject *next = am->am_anext(self->source);
        if (!next) return PYGEN_ERROR;
        self->pending = await_iter(next);
        Py_DECREF(next);
        if (!self->pending) return PYGEN_ERROR;
        arg = Py_None;
    }
    PyObject *event;
    PySendResult r = PyIter_Send(self->pending, arg, &event);
    if (r == PYGEN_NEXT) {
        *result = event;
        return r;
    }
    Py_CLEAR(self->pending);
    if (r == PYGEN_ERROR) {
        if (PyErr_ExceptionMatches(PyExc_StopAsyncIteration)) self->finished = 1;
        return r;
    }
    *result = event_line(event);
    Py_DECREF(event);
    return *result ? PYGEN_RETURN : PYGEN_ERROR;
}

static PySendResult step_send(PyObject *op, PyObject *arg, PyObject **result) {
    StreamStep *step = (StreamStep *)op;
    Stream *self = (Stream *)step->stream;
    *result = NULL;
    if (step->state == 2) {
        PyErr_SetString(PyExc_RuntimeError, "cannot reuse already awaited __anext__()/asend()");
        return PYGEN_ERROR;
    }
    if (step->state == 0) {
        if (self->running) {
            PyErr_SetString(PyExc_RuntimeError, "anext(): asynchronous generator is already running");
            return PYGEN_ERROR;
        }
        if (!self->hooks_done && stream_hooks(self) < 0) return PYGEN_ERROR;
        step->state = 1;
        self->running = 1;
    }
    PySendResult r = stream_advance(self, arg, result);
    if (r != PYGEN_NEXT) {
        step->state = 2;
        self->running = 0;
    }
    return r;
}

static PyObject *step_next(PyObject *self) {
    PyObject *value;
    PySendResult r = step_send(self, Py_None, &value);
    if (r == PYGEN_NEXT) return value;
    if (r == PYGEN_RETURN) {
        set_stop_iteration(value);
        Py_DECREF(value);
    }
    return NULL;
}

static int step_traverse(PyObject *op, visitproc visit, void *arg) {
    Py_VISIT(((StreamStep *)op)->stream);
    return 0;
}

static int step_clear(PyObject *op) {
    Py_CLEAR(((StreamStep *)op)->stream);
    return 0;
}

static void step_dealloc(PyObject *op) {
    StreamStep *step = (StreamStep *)op;
    PyObject_GC_UnTrack(op);
    if (step->state == 1 && step->stream) ((Stream *)step->stream)->running = 0;
    Py_CLEAR(step->stream);
    if (step_free_count < STEP_FREE)
        step_free[step_free_count++] = step;
    else
        PyObject_GC_Del(op);
}

static PyObject *stream_anext(PyObject *self) {
    StreamStep *step;
    if (step_free_count) {
        step = step_free[--step_free_count];
        PyObject_Init((PyObject *)step, &StreamStep_Type);
    } else if (!(step = PyObject_GC_New(StreamStep, &StreamStep_Type))) {
        return NULL;
    }
    step->stream = Py_NewRef(self);
    step->state = 0;
    PyObject_GC_Track(step);
    return (PyObject *)step;
}

static int stream_traverse(PyObject *op, visitproc visit, void *arg) {
    Stream *self = (Stream *)op;
    Py_VISIT(self->source);
    Py_VISIT(self->pending);
    Py_VISIT(self->finalizer);
    return 0;
}

static int stream_clear(PyObject *op) {
    Stream *self = (Stream *)op;
    Py_CLEAR(self->source);
    Py_CLEAR(self->pending);
    Py_CLEAR(self->finalizer);
    return 0;
}

static void stream_dealloc(PyObject *op) {
    PyObject_GC_UnTrack(op);
    if (((Stream *)op)->weakrefs) PyObject_ClearWeakRefs(op);
    stream_clear(op);
    PyObject_GC_Del(op);
}

static PyAsyncMethods stream_async = {0, PyObject_SelfIter, stream_anext, 0};
static PyAsyncMethods step_async = {PyObject_SelfIter, 0, 0, step_send};

static PyObject *stream(PyObject *module, PyObject *source) {
    (void)module;
    Stream *s = PyObject_GC_New(Stream, &Stream_Type);
    if (!s) return NULL;
    s->source = Py_NewRef(source);
    s->pending = s->finalizer = s->weakrefs = NULL;
    s->running = s->hooks_done = s->finished = 0;
    PyObject_GC_Track(s);
    return (PyObject *)s;
}

/* ---- emit ------------------------------------------------------------------ */

typedef struct {
    PyObject_HEAD
    PyObject *page, *events, *to; /* NULL once started */
    PyObject *pending;            /* the iterator of the gather future */
} Emit;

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

static PyAsyncMethods emit_async = {await_of, 0, 0, 0};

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

static struct PyModuleDef module_def = {PyModuleDef_HEAD_INIT, "cfloor", NULL, -1, NULL};

/* An awaitable type that is its own iterator (unless `next` is null),
 * visible to the collector. */
static int ready(PyTypeObject *t, const char *name, Py_ssize_t size, PyAsyncMethods *am, iternextfunc next,
                 traverseproc traverse, inquiry clear, destructor dealloc, Py_ssize_t weaklist) {
    *t = (PyTypeObject){PyVarObject_HEAD_INIT(NULL, 0)};
    t->tp_name = name;
    t->tp_basicsize = size;
    t->tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC;
    t->tp_as_async = am;
    if (next) t->tp_iter = PyObject_SelfIter;
    t->tp_iternext = next;
    t->tp_traverse = traverse;
    t->tp_clear = clear;
    t->tp_dealloc = dealloc;
    t->tp_weaklistoffset = weaklist;
    return PyType_Ready(t);
}

static int intern(PyObject **slot, const char *s) { return (*slot = PyUnicode_InternFromString(s)) ? 0 : -1; }

PyMODINIT_FUNC PyInit_cfloor(void) {
    if (intern(&s_fields, "fields") || intern(&s_data, "data") || intern(&s_inplace, "inplace") ||
        intern(&s_generate, "generate") || intern(&s_hook, "hook") || intern(&s_fill, "fill") ||
        intern(&s_Card, "Card") || intern(&s_to_json, "to_json") || intern(&s_newline, "\n") ||
        intern(&s_io, "io") || intern(&s_name, "name") || intern(&s_emit, "emit") || intern(&s_gather, "gather") ||
        intern(&s_to, "to") || intern(&s_strict, "strict") || intern(&s_parse, "parse") ||
        intern(&s_parse_all, "parse_all") || intern(&s_children, "children") || intern(&s_InputField, "InputField") ||
        intern(&s_InputCard, "InputCard"))
        return NULL;
    if (!(kw_inplace_generate = PyTuple_Pack(2, s_inplace, s_generate)) || !(kw_to = PyTuple_Pack(1, s_to)))
        return NULL;
    if (!(asyncio = PyImport_ImportModule("asyncio"))) return NULL;

    FloorFunction_Type = (PyTypeObject){PyVarObject_HEAD_INIT(NULL, 0)};
    FloorFunction_Type.tp_name = "cfloor.function";
    FloorFunction_Type.tp_basicsize = sizeof(FloorFunction);
    FloorFunction_Type.tp_flags = Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_VECTORCALL | Py_TPFLAGS_METHOD_DESCRIPTOR;
    FloorFunction_Type.tp_vectorcall_offset = offsetof(FloorFunction, vectorcall);
    FloorFunction_Type.tp_call = PyVectorcall_Call;
    FloorFunction_Type.tp_descr_get = floor_function_get;
    FloorFunction_Type.tp_repr = floor_function_repr;
    if (PyType_Ready(&FloorFunction_Type)) return NULL;
    if (ready(&AwaitIter_Type, "cfloor.await_iterator", sizeof(AwaitIter), &iter_async, iter_next, iter_traverse,
              iter_clear, iter_dealloc, 0) ||
        ready(&GetContent_Type, "cfloor.get_content_awaitable", sizeof(GetContent), &get_content_async, NULL, get_content_traverse, get_content_clear, get_content_dealloc, 0) ||
        ready(&Stream_Type, "cfloor.stream", sizeof(Stream), &stream_async, NULL, stream_traverse, stream_clear,
              stream_dealloc, offsetof(Stream, weakrefs)) ||
        ready(&StreamStep_Type, "cfloor.stream_step", sizeof(StreamStep), &step_async, step_next, step_traverse,
              step_clear, step_dealloc, 0) ||
        ready(&Emit_Type, "cfloor.emit_awaitable", sizeof(Emit), &emit_async, NULL, emit_traverse,
              emit_clear, emit_dealloc, 0))
        return NULL;
    PyObject *module = PyModule_Create(&module_def);
    if (!module) return NULL;
    /* The classes the floor reads from its globals go in first, before the
     * functions: a key inserted early sits where its hash points, as in the
     * runtime's globals, where the classes are imported early too. Inserted
     * last (by the bench, after the functions), "Card" collides on 3.10
     * under PYTHONHASHSEED=0 and probes three times longer than the
     * runtime's lookup: work that the runtime does not do. */
    globals = PyModule_GetDict(module);
    if (PyDict_SetItem(globals, s_Card, Py_None) || PyDict_SetItem(globals, s_InputField, Py_None) ||
        PyDict_SetItem(globals, s_InputCard, Py_None) || PyModule_AddFunctions(module, methods) ||
        add_function(module, "fill", fill) || add_function(module, "parse", parse) ||
        add_function(module, "get_content", get_content)) {
        Py_DECREF(module);
        return NULL;
    }
    return module;
}
