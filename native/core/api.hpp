// Small throwing wrappers over the C API: attribute access, calls, tests.
//
// Each returns an owning Ref or a plain value and throws PyError on failure.
// Arguments are borrowed.
#pragma once

#include "native/core/error.hpp"

#include <initializer_list>

namespace native {

inline Ref getattr(PyObject* o, PyObject* name) { return own(PyObject_GetAttr(o, name)); }

// Like getattr, but a missing attribute (AttributeError only) gives a null Ref.
Ref getattr_opt(PyObject* o, PyObject* name);
inline bool hasattr(PyObject* o, PyObject* name) { return bool(getattr_opt(o, name)); }

inline void setattr(PyObject* o, PyObject* name, PyObject* v) { check(PyObject_SetAttr(o, name, v)); }

inline bool truthy(PyObject* o) { return check(PyObject_IsTrue(o)) != 0; }
inline bool isinstance(PyObject* o, PyObject* cls) {
    // A plain class that the object's type derives from: the interpreter's
    // answer too, without the call.
    if (PyType_CheckExact(cls) && PyType_IsSubtype(Py_TYPE(o), reinterpret_cast<PyTypeObject*>(cls))) return true;
    return check(PyObject_IsInstance(o, cls)) != 0;
}
inline bool equals(PyObject* a, PyObject* b) { return check(PyObject_RichCompareBool(a, b, Py_EQ)) != 0; }

inline Ref new_dict() { return own(PyDict_New()); }
inline Ref new_list(Py_ssize_t n = 0) { return own(PyList_New(n)); }
inline Ref new_tuple(Py_ssize_t n) { return own(PyTuple_New(n)); }
inline void append(PyObject* list, PyObject* item) { check(PyList_Append(list, item)); }
inline void set_item(PyObject* dict, PyObject* key, PyObject* v) { check(PyDict_SetItem(dict, key, v)); }
inline Ref text(const char* s) { return own(PyUnicode_FromString(s)); }
// While a module is made, the module kit interns through a cache of its own
// (native/module/module.hpp), so that a text used by many functions and
// units is made once: this thread's hook, empty otherwise.
struct InternHook {
    PyObject* (*intern)(void* cache, const char* text) noexcept;  // new reference, or null with an error set
    void* cache;
};
InternHook& intern_hook() noexcept;
inline Ref interned(const char* s) {
    const InternHook& h = intern_hook();
    return own(h.intern ? h.intern(h.cache, s) : PyUnicode_InternFromString(s));
}
// format(value, ""): the text of a value in messages.
inline Ref format_text(PyObject* v) { return own(PyObject_Format(v, nullptr)); }

// Dict lookup without a KeyError: null when absent. The result is borrowed
// and lives only until the next call into Python code; `lookup` is the
// owned form for anything held longer.
inline PyObject* dict_get(PyObject* dict, PyObject* key) {  // borrowed result
    PyObject* v = PyDict_GetItemWithError(dict, key);
    if (!v && PyErr_Occurred()) raise_pending();
    return v;
}
inline Ref lookup(PyObject* dict, PyObject* key) { return Ref::borrow(dict_get(dict, key)); }

inline Ref vcall(PyObject* f, PyObject* const* args, size_t nargsf, PyObject* kwnames = nullptr) {
    return own(PyObject_Vectorcall(f, args, nargsf, kwnames));
}

// f(a...) with borrowed positional arguments.
template <class... A>
Ref call(PyObject* f, A... a) {
    PyObject* args[] = {nullptr, a...};
    return vcall(f, args + 1, sizeof...(A) | PY_VECTORCALL_ARGUMENTS_OFFSET);
}

// self.name(a...) through ordinary method lookup.
template <class... A>
Ref call_method(PyObject* self, PyObject* name, A... a) {
    PyObject* args[] = {self, a...};
    return own(PyObject_VectorcallMethod(name, args, (1 + sizeof...(A)) | PY_VECTORCALL_ARGUMENTS_OFFSET, nullptr));
}

// self.name(*args, **dict(zip(kwnames, tail))): the last len(kwnames) of the
// arguments are keyword values.
template <class... A>
Ref call_method_kw(PyObject* self, PyObject* name, PyObject* kwnames, A... a) {
    PyObject* args[] = {self, a...};
    size_t npos = 1 + sizeof...(A) - size_t(PyTuple_GET_SIZE(kwnames));
    return own(PyObject_VectorcallMethod(name, args, npos | PY_VECTORCALL_ARGUMENTS_OFFSET, kwnames));
}

// Loops as Python writes them. Each callee may run any code: the items are
// held while it runs, and a dict changed under the walk stops it with the
// error of Python's own iteration.

// for key, value in dict.items(): ...
template <class F>
void for_each_item(PyObject* dict, F&& f) {
    Py_ssize_t pos = 0, size = PyDict_GET_SIZE(dict), left = size;
    PyObject *k, *v;
    while (true) {
        if (PyDict_GET_SIZE(dict) != size) raise(PyExc_RuntimeError, "dictionary changed size during iteration");
        if (!PyDict_Next(dict, &pos, &k, &v)) return;
        // Same size, but more entries than it had: keys were swapped.
        if (left-- == 0) raise(PyExc_RuntimeError, "dictionary keys changed during iteration");
        Ref key = Ref::borrow(k), value = Ref::borrow(v);
        f(key.get(), value.get());
    }
}

// for element in iterable: ...
template <class F>
void for_each_element(PyObject* iterable, F&& f) {
    if (PyList_CheckExact(iterable)) {
        // As the list's own iterator walks it: by index, against the size of
        // the moment, so that changes made by the callee count.
        for (Py_ssize_t i = 0; i < PyList_GET_SIZE(iterable); ++i) {
            Ref item = Ref::borrow(PyList_GET_ITEM(iterable, i));
            f(item.get());
        }
        return;
    }
    Ref it = own(PyObject_GetIter(iterable));
    while (Ref item = Ref::steal(PyIter_Next(it.get()))) f(item.get());
    if (PyErr_Occurred()) raise_pending();
}

// a, b = item: the two values, with the interpreter's messages for anything
// that is not a pair (an iterable is read no further than its third value).
void unpack_pair(PyObject* item, Ref& a, Ref& b);

// for a, b in iterable: ...
template <class F>
void for_each_pair(PyObject* iterable, F&& f) {
    for_each_element(iterable, [&](PyObject* item) {
        Ref a, b;
        unpack_pair(item, a, b);
        f(a.get(), b.get());
    });
}

// for key, value in mapping.items(): an exact dict is walked directly,
// anything else through its items() (`items`: that name, interned).
template <class F>
void for_each_mapping_item(PyObject* mapping, PyObject* items, F&& f) {
    if (PyDict_CheckExact(mapping)) return for_each_item(mapping, f);
    Ref pairs = own(PyObject_CallMethodNoArgs(mapping, items));
    for_each_pair(pairs.get(), f);
}

// A heap type of `module` for the layer's objects: collected, immutable,
// and neither instantiable nor subclassable from Python code; `flags` adds
// to those. Null with the error set on failure.
PyTypeObject* make_type(PyObject* module, const char* name, int basicsize, int itemsize, PyType_Slot* slots,
                        unsigned long flags = 0) noexcept;

// "__builtins__", where a module keeps them (null on failure).
Ref builtins_name() noexcept;
// The builtins a body of the module whose namespace is `globals` sees, as a
// Python frame has them: its `__builtins__` (a module's dict), or, while the
// module body runs and before it has any, those of the frame importing it.
Ref builtins_of(PyObject* globals);

// The import statement as the interpreter runs it: `__import__` of the
// builtins called with (name, globals, locals, fromlist, level), except when
// it is the import system's own, which is called directly. `fromlist` null
// for `import <name>`; `locals` the module's namespace in a module body,
// None in a function's; `level` > 0 makes `name` relative to the package of
// `globals`.
Ref import_module(PyObject* name, PyObject* globals, PyObject* fromlist, int level, PyObject* locals = Py_None);
// Whether `__import__` of these builtins is the import system's own: the
// statement then gives what the import system holds, with no call needed
// where the module and its names are loaded already.
bool default_import(PyObject* globals);
// A module the runtime uses for itself (not a statement of a body):
// sys.modules[name], or else its import by the import system, which a
// replaced __import__ does not see, as it sees nothing of what a Python
// module's own machinery (its `async def`, its dataclasses) reads.
Ref imported(const char* name);
// The value `from <module> import <attr>` binds, with the interpreter's
// ImportError (message, name, path) when there is none.
Ref import_from(PyObject* module, PyObject* attr);
// `from <module> import <names>` in a module body: binds each name in the
// namespace dict `ns`.
void import_names(PyObject* ns, const char* module, std::initializer_list<const char*> names, int level);

}  // namespace native
