/*
 * Builds classes at import as a class statement would: a namespace dict is filled first, then
 * handed to `type`, and optionally the result to a decorator.
 */
#include "native/module.hpp"

namespace native {

Ref class_namespace(PyObject* module, const char* qualname, const char* doc) {
    Ref ns = new_dict();
    // Read from the module's state, so init_runtime must have run, as Module::exec ensures before
    // the body.
    check(PyDict_SetItemString(ns.get(), "__module__", state_of(module).module_name));
    Ref q = text(qualname);
    check(PyDict_SetItemString(ns.get(), "__qualname__", q.get()));
    if (doc) {
        Ref d = text(doc);
        check(PyDict_SetItemString(ns.get(), "__doc__", d.get()));
    }
    return ns;
}

void add_fields(PyObject* module, PyObject* ns, std::span<const FieldDef> fields) {
    Ref annotations = new_dict();
    for (const FieldDef& f : fields) {
        Ref a = text(f.annotation);
        check(PyDict_SetItemString(annotations.get(), f.name, a.get()));
    }
    check(PyDict_SetItemString(ns, "__annotations__", annotations.get()));
    for (const FieldDef& f : fields) {
        // A required field stays out of ns: with `a` required and `b` defaulting to 3, both are
        // annotated but only `b` becomes a class attribute.
        if (!f.default_.given()) continue;
        Ref value = make_default(module, f.default_);
        check(PyDict_SetItemString(ns, f.name, value.get()));
    }
}

void add_methods(PyObject* module, PyObject* ns, std::span<const FunctionDef* const> methods) {
    for (const FunctionDef* def : methods) {
        Ref method = make_method(module, *def);
        // A repeated name replaces the earlier entry but keeps its position.
        check(PyDict_SetItemString(ns, def->name, method.get()));
    }
}

Ref make_class(const char* name, PyObject* base, PyObject* ns, PyObject* decorator) {
    Ref n = text(name);
    Ref bases = own(PyTuple_Pack(1, base));
    // `type` copies ns, so later changes to the dict don't reach the class.
    Ref cls = call(reinterpret_cast<PyObject*>(&PyType_Type), n.get(), bases.get(), ns);
    return decorator ? call(decorator, cls.get()) : cls;
}

}  // namespace native
