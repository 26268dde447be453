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
// records, so that code reading them sees no difference.
#pragma once

#include "native/function.hpp"

#include <cstdint>

namespace native {

struct DataField {
    enum class Default : std::uint8_t {
        none,      // None
        text,      // the str `text`
        new_dict,  // field(default_factory=dict): a new dict per instance
    };
    const char* name;
    const char* annotation;  // stored as text
    Default kind;
    const char* text = nullptr;
};

struct DataclassDef;

// A generated method. Its FunctionDef comes first, so that a body can get
// from the function it runs in (Call::fn->def) back to its dataclass.
struct DataMethod {
    FunctionDef def;
    const DataclassDef* owner;
};

struct DataclassDef {
    const char* name;  // the class's __name__ and __qualname__
    const DataField* fields;
    std::uint8_t nfields;  // at most max_params - 1
    Param init_params[max_params];
    DataMethod init, repr, eq;

    DataclassDef(const char* name, const DataField* fields, std::uint8_t nfields);
    DataclassDef(const DataclassDef&) = delete;  // the methods point back at it
    DataclassDef& operator=(const DataclassDef&) = delete;
};

// Creates the dataclass `def` in `module` from a class namespace that holds
// its other members (__module__, __qualname__, __doc__, methods), with the
// module's `dataclass` and `field` (the standard decorator and field maker).
// The class's only base is object.
Ref make_dataclass(PyObject* module, const DataclassDef& def, PyObject* ns, PyObject* dataclass, PyObject* field);

}  // namespace native
