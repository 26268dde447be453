// Native dataclasses: the class through `dataclass`, the three methods here.
#include "native/dataclass.hpp"

#include "native/api.hpp"

#include <type_traits>

namespace native {

namespace {

// A pointer to a standard-layout object is interchangeable with a pointer to its first member,
// which is what lets owner_of cast a FunctionDef back to the DataMethod around it. A virtual
// method added to either struct would end that guarantee, and the build then stops here.
static_assert(std::is_standard_layout_v<DataMethod>, "a DataMethod must start with its FunctionDef");

// Valid only for a function whose def lies inside a DataMethod, as the three bodies below have;
// for any other FunctionDef the cast would read past its end.
const DataclassDef& owner_of(const Call& c) {
    return *reinterpret_cast<const DataMethod*>(c.fn->def)->owner;
}

// The marker that a generated __init__ has as the default of a field with a
// default factory (inspect shows it as "<factory>"). dataclasses offers no
// public name for it; the same object keeps inspect.signature identical.
Ref factory_marker() {
    Ref name = interned("dataclasses");
    // The lookup yields null without an error when the module is simply not loaded yet, so a
    // pending error is told apart from absence before the import is tried.
    Ref module = Ref::steal(PyImport_GetModule(name.get()));
    if (!module) {
        if (PyErr_Occurred()) raise_pending();
        module = own(PyImport_Import(name.get()));
    }
    return getattr(module.get(), interned("_HAS_DEFAULT_FACTORY").get());
}

// Argument 0 is self, so field i is argument i + 1. Binding has already filled in the defaults; a
// setattr that throws leaves the earlier fields set.
Ref init_body(const Call& c) {
    const DataclassDef& d = owner_of(c);
    PyObject* self = c[0];
    Ref marker;  // looked up only for a class with factory fields
    for (std::uint8_t i = 0; i < d.nfields; ++i) {
        Ref value = Ref::borrow(c[i + 1]);
        if (d.fields[i].kind == DataField::Default::new_dict) {
            if (!marker) marker = factory_marker();
            // Only the marker object itself stands for an omitted argument; a dict the caller
            // passes is stored as it is, shared with the caller. Each omission gets its own new
            // dict.
            if (value.get() == marker.get()) value = new_dict();
        }
        // The function's interned parameter names double as the attribute names, shifted by one
        // for self.
        setattr(self, PyTuple_GET_ITEM(c.fn->varnames, i + 1), value.get());
    }
    return none();
}

// Leaves the repr of one object, also when the repr fails.
class ReprGuard {
public:
    // To be built only after Py_ReprEnter has returned 0, since the destructor removes the entry
    // that call made.
    explicit ReprGuard(PyObject* o) noexcept : o_(o) {}
    ~ReprGuard() { Py_ReprLeave(o_); }
    ReprGuard(const ReprGuard&) = delete;
    ReprGuard& operator=(const ReprGuard&) = delete;

private:
    PyObject* o_;
};

Ref repr_body(const Call& c) {
    const DataclassDef& d = owner_of(c);
    PyObject* self = c[0];
    // A positive result means that an outer repr of the same object is still running. Returning
    // before the guard exists leaves the entry to that outer call.
    if (check(Py_ReprEnter(self)) > 0) return text("...");
    ReprGuard guard(self);
    Ref cls = getattr(self, interned("__class__").get());
    Ref qualname = getattr(cls.get(), interned("__qualname__").get());
    qualname = format_text(qualname.get());
    Ref items = new_list(d.nfields);
    for (std::uint8_t i = 0; i < d.nfields; ++i) {
        Ref value = getattr(self, interned(d.fields[i].name).get());
        Ref r = own(PyObject_Repr(value.get()));
        // The list slot takes over the reference. A field x holding 1 becomes "x=1".
        PyList_SET_ITEM(items.get(), i, own(PyUnicode_FromFormat("%s=%U", d.fields[i].name, r.get())).release());
    }
    Ref joined = own(PyUnicode_Join(text(", ").get(), items.get()));
    // Items "x=1" and "y=2" of a class P give "P(x=1, y=2)"; without fields the result is "P()".
    return own(PyUnicode_FromFormat("%U(%U)", qualname.get(), joined.get()));
}

Ref eq_body(const Call& c) {
    const DataclassDef& d = owner_of(c);
    PyObject* self = c[0];
    PyObject* other = c[1];
#if PY_VERSION_HEX >= 0x030D0000
    // An object equals itself here even if one of its fields, such as a NaN, does not equal
    // itself.
    if (self == other) return boolean(true);
#endif
    Ref s_class = interned("__class__");
    Ref other_class = getattr(other, s_class.get());
    Ref self_class = getattr(self, s_class.get());
    if (other_class.get() != self_class.get()) return Ref::borrow(Py_NotImplemented);
#if PY_VERSION_HEX >= 0x030D0000
    // self.a == other.a and self.b == other.b ...
    Ref result = boolean(true);
    for (std::uint8_t i = 0; i < d.nfields; ++i) {
        Ref name = interned(d.fields[i].name);
        Ref a = getattr(self, name.get());
        Ref b = getattr(other, name.get());
        // The comparison's own result is kept, whatever its type, as a chain of `and` would. With
        // two fields the first result is tested and, if false, returned; the second is returned
        // untested. Without fields the answer stays True.
        result = own(PyObject_RichCompare(a.get(), b.get(), Py_EQ));
        if (i + 1 < d.nfields && !truthy(result.get())) break;
    }
    return result;
#else
    // (self.a, self.b, ...) == (other.a, other.b, ...)
    Ref mine = new_tuple(d.nfields);
    for (std::uint8_t i = 0; i < d.nfields; ++i)
        PyTuple_SET_ITEM(mine.get(), i, getattr(self, interned(d.fields[i].name).get()).release());
    Ref theirs = new_tuple(d.nfields);
    for (std::uint8_t i = 0; i < d.nfields; ++i)
        PyTuple_SET_ITEM(theirs.get(), i, getattr(other, interned(d.fields[i].name).get()).release());
    // Tuple comparison takes identical items as equal without asking ==, so two instances that
    // share one NaN object compare equal here, while the field-by-field chain says they differ.
    return own(PyObject_RichCompare(mine.get(), theirs.get(), Py_EQ));
#endif
}

// One copy serves every dataclass, because these signatures do not depend on the fields; the
// FunctionDefs keep pointers to them.
const Param self_param[] = {{"self"}};
const Param eq_params[] = {{"self"}, {"other"}};

// A generated method's function, named as dataclass names its own.
Ref method(PyObject* module, const DataclassDef& d, const DataMethod& m, PyObject* defaults = nullptr) {
    // The def carries only the bare method name, so the class's name is put in front afterwards:
    // "P" and "__init__" give "P.__init__".
    Ref fn = make_function(module, m.def, defaults);
    Ref qualname = own(PyUnicode_FromFormat("%s.%s", d.name, m.def.name));
    setattr(fn.get(), interned("__qualname__").get(), qualname.get());
    return fn;
}

}  // namespace

DataclassDef::DataclassDef(const char* name_, const DataField* fields_, std::uint8_t nfields_)
    : name(name_),
      fields(fields_),
      nfields(nfields_),
      init{{.name = "__init__", .qualname = "__init__", .doc = nullptr, .params = init_params,
            .nparams = std::uint8_t(nfields_ + 1), .plain = init_body},
           this},
      repr{{.name = "__repr__", .qualname = "__repr__", .doc = nullptr, .params = self_param, .nparams = 1,
            .plain = repr_body},
           this},
      eq{{.name = "__eq__", .qualname = "__eq__", .doc = nullptr, .params = eq_params, .nparams = 2,
          .plain = eq_body},
         this} {
    init_params[0] = {"self"};
    // The second bound keeps the writes inside init_params: with max_params at 8, self and seven
    // fields fit. A larger count is reported by make_dataclass, where a Python error can be
    // raised.
    for (size_t i = 0; i < nfields_ && i + 1 < max_params; ++i)
        init_params[i + 1] = {fields_[i].name, fields_[i].annotation};
}

Ref make_dataclass(PyObject* module, const DataclassDef& d, PyObject* ns, PyObject* dataclass, PyObject* field) {
    if (size_t(d.nfields) + 1 > max_params) raise(PyExc_SystemError, "too many fields for a native dataclass");
    // The class body: annotations and defaults, as `dataclass` reads them.
    Ref annotations = new_dict();
    // Every field has a default, so the tuple covers all parameters but self.
    Ref defaults = new_tuple(d.nfields);  // of the generated __init__
    Ref marker;
    for (std::uint8_t i = 0; i < d.nfields; ++i) {
        const DataField& f = d.fields[i];
        Ref name = interned(f.name);
        set_item(annotations.get(), name.get(), text(f.annotation).get());
        Ref attr, dflt;
        switch (f.kind) {
            case DataField::Default::none:
                // `attr` goes into the class body and `dflt` into the signature of __init__; they
                // differ only for a factory field.
                attr = dflt = none();
                break;
            case DataField::Default::text:
                attr = dflt = text(f.text);
                break;
            case DataField::Default::new_dict: {
                Ref kwnames = own(Py_BuildValue("(s)", "default_factory"));
                PyObject* args[] = {reinterpret_cast<PyObject*>(&PyDict_Type)};
                // No positional argument: the one value in `args` belongs to the keyword in
                // `kwnames`, making the call field(default_factory=dict).
                attr = vcall(field, args, 0, kwnames.get());
                if (!marker) marker = factory_marker();
                dflt = marker;
                break;
            }
        }
        set_item(ns, name.get(), attr.get());
        PyTuple_SET_ITEM(defaults.get(), i, dflt.release());
    }
    check(PyDict_SetItemString(ns, "__annotations__", annotations.get()));

    // The generated methods, in the namespace before the class exists: then
    // the class's __hash__ is None, as for any class that defines __eq__.
    Ref init = method(module, d, d.init, defaults.get());
    Ref init_annotations = getattr(init.get(), interned("__annotations__").get());
    // This edits the function's own annotations dict, so nothing has to be set back.
    check(PyDict_SetItemString(init_annotations.get(), "return", Py_None));
    check(PyDict_SetItemString(ns, "__init__", init.get()));
    check(PyDict_SetItemString(ns, "__repr__", method(module, d, d.repr).get()));
    check(PyDict_SetItemString(ns, "__eq__", method(module, d, d.eq).get()));

    Ref bases = own(PyTuple_Pack(1, reinterpret_cast<PyObject*>(&PyBaseObject_Type)));
    Ref cls = call(reinterpret_cast<PyObject*>(&PyType_Type), text(d.name).get(), bases.get(), ns);
    Ref kwnames = own(Py_BuildValue("(sss)", "init", "repr", "eq"));
    // The class is the one positional argument; the three False values pair up with `kwnames` in
    // order.
    PyObject* args[] = {cls.get(), Py_False, Py_False, Py_False};
    cls = vcall(dataclass, args, 1, kwnames.get());
    // The methods are there, so the flags say what a plain @dataclass says.
    Ref params = getattr(cls.get(), interned("__dataclass_params__").get());
    for (const char* flag : {"init", "repr", "eq"}) setattr(params.get(), interned(flag).get(), Py_True);
    return cls;
}

}  // namespace native
