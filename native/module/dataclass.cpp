// Native dataclasses: the class through `dataclass`, the three methods here.
//
// Each method's function carries what its body needs in its data, made once
// with the class: __init__ the factory marker of each field (None for a field
// without a factory), __repr__ and __eq__ the interned field names.
#include "native/module/dataclass.hpp"

#include "native/core/api.hpp"

namespace native {

namespace {

PyObject* data(const Call& c) { return c.fn->data; }

// Leaves the repr of one object, also when the repr fails.
class ReprGuard {
public:
    explicit ReprGuard(PyObject* o) noexcept : o_(o) {}
    ~ReprGuard() { Py_ReprLeave(o_); }
    ReprGuard(const ReprGuard&) = delete;
    ReprGuard& operator=(const ReprGuard&) = delete;

private:
    PyObject* o_;
};

Ref repr_body(const Call& c) {
    PyObject* self = c[0];
    PyObject* names = data(c);
    if (check(Py_ReprEnter(self)) > 0) return text("...");
    ReprGuard guard(self);
    Runtime& rt = state_of(c);
    Ref cls = getattr(self, rt.s_class);
    Ref qualname = getattr(cls.get(), rt.s_qualname);
    qualname = format_text(qualname.get());
    Py_ssize_t n = PyTuple_GET_SIZE(names);
    Ref items = new_list(n);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* name = PyTuple_GET_ITEM(names, i);
        Ref value = getattr(self, name);
        Ref r = own(PyObject_Repr(value.get()));
        PyList_SET_ITEM(items.get(), i, own(PyUnicode_FromFormat("%U=%U", name, r.get())).release());
    }
    Ref sep = text(", ");
    Ref joined = own(PyUnicode_Join(sep.get(), items.get()));
    return own(PyUnicode_FromFormat("%U(%U)", qualname.get(), joined.get()));
}

#if PY_VERSION_HEX < 0x030D0000
// (self.a, self.b, ...)
Ref field_values(PyObject* o, PyObject* names) {
    Py_ssize_t n = PyTuple_GET_SIZE(names);
    Ref values = new_tuple(n);
    for (Py_ssize_t i = 0; i < n; ++i)
        PyTuple_SET_ITEM(values.get(), i, getattr(o, PyTuple_GET_ITEM(names, i)).release());
    return values;
}
#endif

Ref eq_body(const Call& c) {
    PyObject* self = c[0];
    PyObject* other = c[1];
    PyObject* names = data(c);
#if PY_VERSION_HEX >= 0x030D0000
    if (self == other) return boolean(true);
#endif
    Runtime& rt = state_of(c);
    Ref other_class = getattr(other, rt.s_class);
    Ref self_class = getattr(self, rt.s_class);
    if (other_class.get() != self_class.get()) return Ref::borrow(Py_NotImplemented);
#if PY_VERSION_HEX >= 0x030D0000
    // self.a == other.a and self.b == other.b ...
    Ref result = boolean(true);
    Py_ssize_t n = PyTuple_GET_SIZE(names);
    for (Py_ssize_t i = 0; i < n; ++i) {
        PyObject* name = PyTuple_GET_ITEM(names, i);
        Ref a = getattr(self, name);
        Ref b = getattr(other, name);
        result = own(PyObject_RichCompare(a.get(), b.get(), Py_EQ));
        if (i + 1 < n && !truthy(result.get())) break;
    }
    return result;
#else
    // (self.a, self.b, ...) == (other.a, other.b, ...)
    Ref mine = field_values(self, names);
    Ref theirs = field_values(other, names);
    return own(PyObject_RichCompare(mine.get(), theirs.get(), Py_EQ));
#endif
}

const Param self_param[] = {{.name = "self"}};
const Param eq_params[] = {{.name = "self"}, {.name = "other"}};
const FunctionDef repr_def = {.name = "__repr__", .qualname = "__repr__", .params = self_param, .plain = repr_body};
const FunctionDef eq_def = {.name = "__eq__", .qualname = "__eq__", .params = eq_params, .plain = eq_body};

// The marker a generated __init__ has as the default of a field with a
// default factory (inspect shows it as "<factory>"). dataclasses offers no
// public name for it, and only the same object keeps inspect.signature of
// the class equal to a plain @dataclass's.
Ref factory_marker() {
    Ref dataclasses = imported("dataclasses");
    return getattr(dataclasses.get(), interned("_HAS_DEFAULT_FACTORY").get());
}

// A generated method, named as dataclass names its own, with its data.
Ref method(PyObject* module, const char* cls, const FunctionDef& def, Ref data) {
    Ref fn = make_function(module, def);
    Ref qualname = own(PyUnicode_FromFormat("%s.%s", cls, def.name));
    setattr(fn.get(), state_of(module).s_qualname, qualname.get());
    reinterpret_cast<Function*>(fn.get())->data = data.release();
    return fn;
}

// __init__ with the defaults of the fields (a factory field's is the
// marker) and the return annotation None, as dataclass writes it. A field
// without a default after one with a default is left to dataclass to report.
Ref init_method(PyObject* module, const char* cls, const DataclassDef& d) {
    size_t n = d.fields.size(), first = n;
    while (first > 0 && d.fields[first - 1].default_.given()) --first;
    Ref markers = new_tuple(Py_ssize_t(n));
    Ref defaults = first < n ? new_tuple(Py_ssize_t(n - first)) : Ref();
    Ref marker;
    for (size_t i = 0; i < n; ++i) {
        const Default& dflt = d.fields[i].default_;
        bool factory = dflt.kind == Default::Kind::dict_factory;
        if (factory && !marker) marker = factory_marker();
        PyTuple_SET_ITEM(markers.get(), Py_ssize_t(i), Py_NewRef(factory ? marker.get() : Py_None));
        if (i < first) continue;
        Ref value = factory ? marker : make_default(module, dflt);
        PyTuple_SET_ITEM(defaults.get(), Py_ssize_t(i - first), value.release());
    }
    Ref init = method(module, cls, *d.init, std::move(markers));
    Function* f = reinterpret_cast<Function*>(init.get());
    Py_XSETREF(f->defaults, defaults.release());
    check(PyDict_SetItemString(f->annotations, "return", Py_None));
    return init;
}

// What the stdlib decorator does to a class whose fields are given by its
// table, done here on the interpreters whose dataclasses module this follows
// (3.10 to 3.13): the Field objects, __dataclass_params__,
// __dataclass_fields__, __match_args__ (and __replace__ from 3.13), put into
// the namespace before the class is made. Running the decorator's Python
// code is most of what making the class costs; its result is the same.
// Anything the decorator would treat specially (a base class, no
// docstring, a default other than a constant, an annotation that could name
// ClassVar, InitVar or KW_ONLY) is left to the decorator: null then.
#if PY_VERSION_HEX >= 0x030A0000 && PY_VERSION_HEX < 0x030E0000
constexpr bool follows_dataclasses = true;
#else
constexpr bool follows_dataclasses = false;
#endif

struct DataclassesModule {
    Ref field, field_kind, missing, params, replace, initvar, kw_only, classvar, generic_alias;
};

DataclassesModule dataclasses_module() {
    Ref dc = imported("dataclasses");
    Ref typing = imported("typing");
    auto get = [](PyObject* m, const char* n) { return getattr(m, interned(n).get()); };
    DataclassesModule m;
    m.field = get(dc.get(), "field");
    m.field_kind = get(dc.get(), "_FIELD");
    m.missing = get(dc.get(), "MISSING");
    m.params = get(dc.get(), "_DataclassParams");
#if PY_VERSION_HEX >= 0x030D0000
    m.replace = get(dc.get(), "_replace");
#endif
    m.initvar = get(dc.get(), "InitVar");
    m.kw_only = get(dc.get(), "KW_ONLY");
    m.classvar = get(typing.get(), "ClassVar");
    m.generic_alias = get(typing.get(), "_GenericAlias");
    return m;
}

bool is_space(char ch) { return ch == ' ' || (ch >= '\t' && ch <= '\r'); }
bool is_word(char ch) {
    return (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z') || (ch >= '0' && ch <= '9') || ch == '_';
}

// False when the decorator could take the string annotation for ClassVar,
// InitVar or KW_ONLY: it looks its leading name up in the module's
// namespace (a dotted or non-ASCII head is left to the decorator).
bool ordinary_annotation(PyObject* globals, const char* a, const DataclassesModule& m) {
    for (const char* q = a; *q; ++q)
        if (static_cast<unsigned char>(*q) >= 0x80) return false;
    const char* p = a;
    while (is_space(*p)) ++p;
    const char* start = p;
    while (is_word(*p)) ++p;
    if (p == start) return true;
    const char* end = p;
    while (is_space(*p)) ++p;
    if (*p == '.') return false;
    Ref key = own(PyUnicode_FromStringAndSize(start, end - start));
    PyObject* v = dict_get(globals, key.get());
    if (!v) return true;
    if (v == m.classvar.get() || v == m.initvar.get() || v == m.kw_only.get() ||
        Py_TYPE(v) == reinterpret_cast<PyTypeObject*>(m.initvar.get()))
        return false;
    // ClassVar[...] is a typing._GenericAlias of ClassVar.
    if (Py_TYPE(v) != reinterpret_cast<PyTypeObject*>(m.generic_alias.get())) return true;
    Ref held = Ref::borrow(v);
    Ref origin = getattr_opt(held.get(), interned("__origin__").get());
    return !origin || origin.get() != m.classvar.get();
}

bool constant_default(const Default& d) {
    switch (d.kind) {
        case Default::Kind::required:
        case Default::Kind::none:
        case Default::Kind::false_:
        case Default::Kind::true_:
        case Default::Kind::integer:
        case Default::Kind::text:
        case Default::Kind::dict_factory: return true;
        default: return false;
    }
}

// The dataclass fields into `ns`, or false (nothing changed) where the
// decorator has to run.
bool add_dataclass_attributes(PyObject* module, PyObject* base, PyObject* ns, const DataclassDef& d) {
    if (!follows_dataclasses || base != reinterpret_cast<PyObject*>(&PyBaseObject_Type)) return false;
    Ref doc = lookup(ns, interned("__doc__").get());
    if (!doc || !truthy(doc.get())) return false;
    // The decorator reads the module's namespace through sys.modules.
    Ref modname = lookup(ns, interned("__module__").get());
    if (!modname || !PyUnicode_Check(modname.get())) return false;
    Ref registered = Ref::steal(PyImport_GetModule(modname.get()));
    if (!registered) {
        if (PyErr_Occurred()) raise_pending();
        return false;
    }
    if (registered.get() != module) return false;
    DataclassesModule m = dataclasses_module();
    PyObject* globals = PyModule_GetDict(module);
    for (const FieldDef& f : d.fields)
        if (!constant_default(f.default_) || !ordinary_annotation(globals, f.annotation, m)) return false;

    Ref annotations = lookup(ns, interned("__annotations__").get());
    if (!annotations || !PyDict_CheckExact(annotations.get())) return false;
    Ref s_name = interned("name"), s_type = interned("type"), s_field_type = interned("_field_type");
    Ref s_kw_only = interned("kw_only"), s_default = interned("default");
    Ref fields = new_dict();
    Ref match_args = new_tuple(Py_ssize_t(d.fields.size()));
    for (size_t i = 0; i < d.fields.size(); ++i) {
        const FieldDef& f = d.fields[i];
        Ref name = interned(f.name);
        Ref type = lookup(annotations.get(), name.get());
        if (!type) raise(PyExc_SystemError, "a dataclass field without its annotation");
        Ref field;
        if (f.default_.kind == Default::Kind::dict_factory) {
            // The field() of the class body, which leaves the class.
            field = lookup(ns, name.get());
            check(PyDict_DelItem(ns, name.get()));
        } else if (f.default_.given()) {
            Ref value = lookup(ns, name.get());
            PyObject* args[] = {value.get()};
            Ref kw = own(PyTuple_Pack(1, s_default.get()));
            field = vcall(m.field.get(), args, 0, kw.get());
        } else {
            field = call(m.field.get());
        }
        setattr(field.get(), s_name.get(), name.get());
        setattr(field.get(), s_type.get(), type.get());
        setattr(field.get(), s_field_type.get(), m.field_kind.get());
        Ref kw_only = getattr(field.get(), s_kw_only.get());
        if (kw_only.get() == m.missing.get()) setattr(field.get(), s_kw_only.get(), Py_False);
        set_item(fields.get(), name.get(), field.get());
        PyTuple_SET_ITEM(match_args.get(), Py_ssize_t(i), name.release());
    }
    // What a plain @dataclass records: init, repr and eq on (the native
    // methods are there), the rest off.
#if PY_VERSION_HEX >= 0x030C0000
    Ref params = call(m.params.get(), Py_True, Py_True, Py_True, Py_False, Py_False, Py_False, Py_True, Py_False,
                      Py_False, Py_False);
#else
    Ref params = call(m.params.get(), Py_True, Py_True, Py_True, Py_False, Py_False, Py_False);
#endif
    check(PyDict_SetItemString(ns, "__dataclass_params__", params.get()));
    check(PyDict_SetItemString(ns, "__dataclass_fields__", fields.get()));
#if PY_VERSION_HEX >= 0x030D0000
    check(PyDict_SetItemString(ns, "__replace__", m.replace.get()));
#endif
    check(PyDict_SetItemString(ns, "__match_args__", match_args.get()));
    return true;
}

}  // namespace

Ref dataclass_init(const Call& c) {
    PyObject* self = c[0];
    PyObject* names = c.fn->varnames;  // self, then the fields
    PyObject* markers = data(c);
    Py_ssize_t n = PyTuple_GET_SIZE(markers);
    for (Py_ssize_t i = 0; i < n; ++i) {
        Ref value = Ref::borrow(c[size_t(i) + 1]);
        PyObject* marker = PyTuple_GET_ITEM(markers, i);
        if (marker != Py_None && value.get() == marker) value = new_dict();
        setattr(self, PyTuple_GET_ITEM(names, i + 1), value.get());
    }
    return none();
}

Ref make_dataclass(PyObject* module, const char* name, PyObject* base, PyObject* ns, const DataclassDef& d,
                   PyObject* dataclass) {
    Ref names = new_tuple(Py_ssize_t(d.fields.size()));
    for (size_t i = 0; i < d.fields.size(); ++i)
        PyTuple_SET_ITEM(names.get(), Py_ssize_t(i), interned(d.fields[i].name).release());
    // The methods go into the namespace before the class exists: then the
    // class's __hash__ is None, as for any class that defines __eq__.
    Ref init = init_method(module, name, d);
    check(PyDict_SetItemString(ns, "__init__", init.get()));
    Ref repr = method(module, name, repr_def, names);
    check(PyDict_SetItemString(ns, "__repr__", repr.get()));
    Ref eq = method(module, name, eq_def, names);
    check(PyDict_SetItemString(ns, "__eq__", eq.get()));

    if (add_dataclass_attributes(module, base, ns, d)) return make_class(name, base, ns);
    Ref cls = make_class(name, base, ns);
    Ref kwnames = own(Py_BuildValue("(sss)", "init", "repr", "eq"));
    PyObject* args[] = {cls.get(), Py_False, Py_False, Py_False};
    cls = vcall(dataclass, args, 1, kwnames.get());
    // The methods are there, so the flags say what a plain @dataclass says.
    Ref params = getattr(cls.get(), interned("__dataclass_params__").get());
    for (const char* flag : {"init", "repr", "eq"}) setattr(params.get(), interned(flag).get(), Py_True);
    return cls;
}

}  // namespace native
