// Native dataclasses: a class made by the standard `dataclass` decorator,
// with native __init__, __repr__ and __eq__.
//
// Letting `dataclass` generate those three means compiling their Python
// source at import, most of a module body's cost. Here `dataclass` runs with
// init, repr and eq turned off (it still collects the fields and makes
// __dataclass_fields__, __match_args__ and the rest), and the three methods
// are native functions that do what the generated ones do:
//  - __init__(self, <fields>) stores each argument with `self.name = value`,
//    calling the factory for an argument left at its factory default;
//  - __repr__ gives "<class __qualname__>(name=repr, ...)", "..." when it is
//    re-entered for the same object in the same thread;
//  - __eq__ compares field by field with an instance of exactly the same
//    class (NotImplemented for anything else), as the interpreter's own
//    dataclasses do (a tuple comparison before 3.13, `self is other` and a
//    chain of `==` from 3.13 on).
// The flags of __dataclass_params__ are set back to what a plain @dataclass
// records, so that code reading them sees no difference. On 3.10 to 3.13,
// whose dataclasses module this follows, the decorator's own work (the
// Field objects and the class attributes it sets) is done here as well, as
// it would do it, unless the class is one it treats specially.
//
// The fields are the class's FieldDef table (native/module/module.hpp), the one
// description of each field; the module kit puts their annotations and
// defaults into the class namespace.
#pragma once

#include "native/module/module.hpp"

#include <span>
#include <utility>

namespace native {

Ref dataclass_init(const Call& c);

// A dataclass's fields and the __init__ they make.
struct DataclassDef {
    std::span<const FieldDef> fields;
    const FunctionDef* init;  // __init__(self, <fields>)
};

// The DataclassDef of a field table: Dataclass compilation_record{compilation_fields};
template <size_t N>
class Dataclass : public DataclassDef {
public:
    explicit Dataclass(const FieldDef (&fields)[N]) : Dataclass(fields, std::make_index_sequence<N>()) {}
    Dataclass(const Dataclass&) = delete;  // the base points into it
    Dataclass& operator=(const Dataclass&) = delete;

private:
    template <size_t... I>
    Dataclass(const FieldDef (&fields)[N], std::index_sequence<I...>)
        : DataclassDef{fields, &init_},
          params_{Param{.name = "self"}, Param{.name = fields[I].name, .annotation = fields[I].annotation}...},
          init_{.name = "__init__", .qualname = "__init__", .params = params_, .plain = dataclass_init} {}

    // Required here: the defaults of __init__ are made with the class (a
    // factory field's is the marker dataclass uses, not the field()).
    Param params_[N + 1];
    FunctionDef init_;
};

// The dataclass `def` named `name` with the one base `base`, from a class
// namespace that already holds its fields and other members (the module
// kit's add_fields and add_methods): type(name, (base,), ns) through
// dataclass(init=False, repr=False, eq=False), with the native methods.
// `dataclass` is the module's standard decorator.
Ref make_dataclass(PyObject* module, const char* name, PyObject* base, PyObject* ns, const DataclassDef& def,
                   PyObject* dataclass);

}  // namespace native
