#include "native/core/api.hpp"

#include <cstring>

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

Ref builtins_name() noexcept { return Ref::steal(PyUnicode_InternFromString("__builtins__")); }

Ref builtins_of(PyObject* globals) {
    Ref key = interned("__builtins__");
    Ref builtins = lookup(globals, key.get());
    if (!builtins) return Ref::borrow(PyEval_GetBuiltins());
    if (PyModule_Check(builtins.get())) return Ref::borrow(PyModule_GetDict(builtins.get()));
    return builtins;
}

namespace {

Ref builtin_import(PyObject* globals) {
    Ref builtins = builtins_of(globals);
    Ref key = interned("__import__");
    Ref f;
    if (PyDict_Check(builtins.get())) {
        f = lookup(builtins.get(), key.get());
    } else if (!(f = Ref::steal(PyObject_GetItem(builtins.get(), key.get())))) {
        if (!PyErr_ExceptionMatches(PyExc_KeyError)) raise_pending();
        PyErr_Clear();
    }
    if (!f) raise(PyExc_ImportError, "__import__ not found");
    return f;
}

// builtins.__import__ as the interpreter made it: its C function, found in
// the builtins module's own method table (what a replacement cannot be).
PyCFunction original_import() {
    static PyCFunction found = nullptr;
    if (found) return found;
    Ref name = interned("builtins");
    Ref builtins = Ref::steal(PyImport_GetModule(name.get()));
    if (!builtins && PyErr_Occurred()) raise_pending();
    PyModuleDef* def = builtins ? PyModule_GetDef(builtins.get()) : nullptr;
    for (PyMethodDef* m = def ? def->m_methods : nullptr; m && m->ml_name; ++m)
        if (std::strcmp(m->ml_name, "__import__") == 0) return found = m->ml_meth;
    return nullptr;
}

bool is_original_import(PyObject* f) {
    if (!PyCFunction_Check(f)) return false;
    PyCFunction original = original_import();
    return original && PyCFunction_GetFunction(f) == original;
}

// Whether a module's import is still running: its ModuleSpec's `_initializing`.
bool initializing(PyObject* module_spec) {
    if (!module_spec) return false;
    Ref flag = Ref::steal(PyObject_GetAttrString(module_spec, "_initializing"));
    int on = flag ? PyObject_IsTrue(flag.get()) : -1;
    if (on < 0) PyErr_Clear();
    return on > 0;
}

[[noreturn, gnu::cold]] void cannot_import(PyObject* module, PyObject* attr, PyObject* modname) {
    Ref path = Ref::steal(PyModule_Check(module) ? PyModule_GetFilenameObject(module) : nullptr);
    Ref shown = modname ? Ref::borrow(modname) : text("<unknown module name>");
    Ref message;
    if (!path || !PyUnicode_Check(path.get())) {
        PyErr_Clear();
        path = nullptr;
        message = own(PyUnicode_FromFormat("cannot import name %R from %R (unknown location)", attr, shown.get()));
    } else {
        PyErr_Clear();
        Ref module_spec = Ref::steal(PyObject_GetAttrString(module, "__spec__"));
        if (!module_spec) PyErr_Clear();
        message = own(PyUnicode_FromFormat(initializing(module_spec.get())
                                               ? "cannot import name %R from partially initialized module %R "
                                                 "(most likely due to a circular import) (%S)"
                                               : "cannot import name %R from %R (%S)",
                                           attr, shown.get(), path.get()));
    }
    PyErr_SetImportError(message.get(), modname, path.get());
#if PY_VERSION_HEX >= 0x030C0000
    // The name asked for, from 3.12 on.
    PyError e = PyError::fetch();
    check(PyObject_SetAttrString(e.value(), "name_from", attr));
    e.restore();
#endif
    raise_pending();
}

}  // namespace

Ref imported(const char* name) {
    Ref key = interned(name);
    if (PyObject* m = PyImport_GetModule(key.get())) {
        if (m != Py_None) return Ref::steal(m);
        Py_DECREF(m);
    } else if (PyErr_Occurred()) {
        raise_pending();
    }
    return own(PyImport_ImportModuleLevelObject(key.get(), nullptr, nullptr, nullptr, 0));
}

bool default_import(PyObject* globals) { return is_original_import(builtin_import(globals).get()); }

Ref import_module(PyObject* name, PyObject* globals, PyObject* fromlist, int level, PyObject* locals) {
    Ref f = builtin_import(globals);
    if (is_original_import(f.get()))
        return own(PyImport_ImportModuleLevelObject(name, globals, locals, fromlist, level));
    Ref level_obj = own(PyLong_FromLong(level));
    PyObject* args[] = {name, globals, locals, fromlist ? fromlist : Py_None, level_obj.get()};
    return vcall(f.get(), args, 5);
}

Ref import_from(PyObject* module, PyObject* attr) {
    if (Ref v = getattr_opt(module, attr)) return v;
    // A submodule whose import is under way (a circular import) is found in
    // sys.modules before it is bound in its package.
    Ref modname = Ref::steal(PyObject_GetAttrString(module, "__name__"));
    if (modname && PyUnicode_Check(modname.get())) {
        Ref full = own(PyUnicode_FromFormat("%U.%U", modname.get(), attr));
        if (Ref v = Ref::steal(PyImport_GetModule(full.get()))) return v;
        if (PyErr_Occurred()) raise_pending();
    } else {
        modname = nullptr;
    }
    cannot_import(module, attr, modname.get());
}

void import_names(PyObject* ns, const char* module, std::initializer_list<const char*> names, int level) {
    Ref modname = interned(module);
    Ref fromlist = new_tuple(Py_ssize_t(names.size()));
    Py_ssize_t i = 0;
    for (const char* n : names) PyTuple_SET_ITEM(fromlist.get(), i++, interned(n).release());
    Ref mod = import_module(modname.get(), ns, fromlist.get(), level, ns);
    for (i = 0; i < PyTuple_GET_SIZE(fromlist.get()); ++i) {
        PyObject* n = PyTuple_GET_ITEM(fromlist.get(), i);
        Ref v = import_from(mod.get(), n);
        set_item(ns, n, v.get());
    }
}

}  // namespace native
