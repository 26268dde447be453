/*
 * The out-of-line part of the throwing C API wrappers: optional attributes, pair unpacking, heap
 * type creation and from-imports. Failures leave as C++ exceptions with the Python error set,
 * except in make_type, which is noexcept and returns null. The intern hook is per-thread state
 * that interned() consults, so import_names goes through it for its module and attribute names.
 */
#include "native/core/api.hpp"

namespace native {

InternHook& intern_hook() noexcept {
    static constinit thread_local InternHook hook = {nullptr, nullptr};
    return hook;
}

Ref getattr_opt(PyObject* o, PyObject* name) {
    PyObject* v = PyObject_GetAttr(o, name);
    if (!v) {
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_pending();
        PyErr_Clear();
    }
    return Ref::steal(v);
}

void unpack_pair(PyObject* item, Ref& a, Ref& b) {
    // Exact tuples and lists of two skip the iterator. Subclasses may override __iter__, and wrong
    // lengths need the messages below, so both take the slow path.
    if ((PyTuple_CheckExact(item) || PyList_CheckExact(item)) && Py_SIZE(item) == 2) {
        PyObject** items = PySequence_Fast_ITEMS(item);
        a = Ref::borrow(items[0]);
        b = Ref::borrow(items[1]);
        return;
    }
    PyObject* it = PyObject_GetIter(item);
    if (!it) {
        PyTypeObject* t = Py_TYPE(item);
        // The message is replaced only when the type offers no iteration at all; a TypeError
        // raised inside an existing __iter__ passes through unchanged.
        if (PyErr_ExceptionMatches(PyExc_TypeError) && !t->tp_iter && !PySequence_Check(item)) {
            PyErr_Clear();
            raise_format(PyExc_TypeError, "cannot unpack non-iterable %.200s object", t->tp_name);
        }
        raise_pending();
    }
    Ref iter = Ref::steal(it);
    Ref* out[] = {&a, &b};
    for (int i = 0; i < 2; ++i) {
        *out[i] = Ref::steal(PyIter_Next(it));
        // PyIter_Next returns null both at the end and on error, so the error indicator decides.
        // Here i equals the number of values already read: unpacking [7] fails at i = 1 and
        // reports "got 1".
        if (!*out[i]) {
            if (PyErr_Occurred()) raise_pending();
            raise_format(PyExc_ValueError, "not enough values to unpack (expected 2, got %d)", i);
        }
    }
    if (Ref extra = Ref::steal(PyIter_Next(it))) raise(PyExc_ValueError, "too many values to unpack (expected 2)");
    // A null third value is success only if the iterator ended without an error.
    if (PyErr_Occurred()) raise_pending();
}

PyTypeObject* make_type(PyObject* module, const char* name, int basicsize, int itemsize, PyType_Slot* slots,
                        unsigned long flags) noexcept {
    PyType_Spec shape = {name, basicsize, itemsize,
                         static_cast<unsigned int>(Py_TPFLAGS_DEFAULT | Py_TPFLAGS_HAVE_GC | Py_TPFLAGS_IMMUTABLETYPE |
                                                   Py_TPFLAGS_DISALLOW_INSTANTIATION | flags),
                         slots};
    return reinterpret_cast<PyTypeObject*>(PyType_FromModuleAndSpec(module, &shape, nullptr));
}

Ref import_module(PyObject* name, PyObject* globals, PyObject* fromlist, int level) {
    return own(PyImport_ImportModuleLevelObject(name, globals, nullptr, fromlist, level));
}

Ref import_from(PyObject* module, PyObject* attr) {
    PyObject* v = PyObject_GetAttr(module, attr);
    if (v) return Ref::steal(v);
    // Only a missing attribute becomes ImportError; other errors propagate as they are.
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_pending();
    PyErr_Clear();
    PyObject* modname = PyModule_Check(module) ? PyModule_GetNameObject(module) : nullptr;
    if (!modname) PyErr_Clear();
    Ref owned = Ref::steal(modname);
    PyErr_Format(PyExc_ImportError, "cannot import name %R from %R", attr, owned ? owned.get() : Py_None);
    raise_pending();
}

void import_names(PyObject* ns, const char* module, std::initializer_list<const char*> names, int level) {
    Ref modname = interned(module);
    Ref fromlist = new_tuple(Py_ssize_t(names.size()));
    Py_ssize_t i = 0;
    for (const char* n : names) PyTuple_SET_ITEM(fromlist.get(), i++, interned(n).release());
    // With a non-empty fromlist the import returns the named module itself: "a.b" gives a.b, not
    // the top package a.
    Ref mod = import_module(modname.get(), ns, fromlist.get(), level);
    for (i = 0; i < PyTuple_GET_SIZE(fromlist.get()); ++i) {
        PyObject* n = PyTuple_GET_ITEM(fromlist.get(), i);
        Ref v = import_from(mod.get(), n);
        set_item(ns, n, v.get());
    }
}

}  // namespace native
