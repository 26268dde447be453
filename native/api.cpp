/*
 * Attribute lookup and from-imports over the C API, with failures leaving as C++ exceptions.
 * import_names chains the other import helpers: it imports the module once, then fetches and binds
 * its names in order, so a failure midway leaves the earlier names bound.
 */
#include "native/api.hpp"

namespace native {

Ref getattr_opt(PyObject* o, PyObject* name) {
    PyObject* v = PyObject_GetAttr(o, name);
    if (!v) {
        // Only AttributeError counts as absence; an error of another kind from a property or
        // __getattr__ still propagates.
        if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_pending();
        PyErr_Clear();
    }
    return Ref::steal(v);
}

Ref import_module(PyObject* name, PyObject* globals, PyObject* fromlist, int level) {
    return own(PyImport_ImportModuleLevelObject(name, globals, nullptr, fromlist, level));
}

Ref import_from(PyObject* module, PyObject* attr) {
    PyObject* v = PyObject_GetAttr(module, attr);
    if (v) return Ref::steal(v);
    if (!PyErr_ExceptionMatches(PyExc_AttributeError)) raise_pending();
    PyErr_Clear();
    PyObject* modname = PyModule_Check(module) ? PyModule_GetNameObject(module) : nullptr;
    // A module without a usable name is reported as None, so that lookup's own error is dropped.
    if (!modname) PyErr_Clear();
    Ref owned = Ref::steal(modname);
    PyErr_Format(PyExc_ImportError, "cannot import name %R from %R", attr, owned ? owned.get() : Py_None);
    raise_pending();
}

void import_names(PyObject* ns, const char* module, std::initializer_list<const char*> names, int level) {
    Ref modname = interned(module);
    Ref fromlist = new_tuple(Py_ssize_t(names.size()));
    Py_ssize_t i = 0;
    // PyTuple_SET_ITEM steals the reference, hence release().
    for (const char* n : names) PyTuple_SET_ITEM(fromlist.get(), i++, interned(n).release());
    Ref mod = import_module(modname.get(), ns, fromlist.get(), level);
    for (i = 0; i < PyTuple_GET_SIZE(fromlist.get()); ++i) {
        PyObject* n = PyTuple_GET_ITEM(fromlist.get(), i);
        Ref v = import_from(mod.get(), n);
        set_item(ns, n, v.get());
    }
}

}  // namespace native
