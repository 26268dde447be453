// Native function objects.
//
// One type serves every method, static method, class method and helper the
// modules define: it binds arguments by CPython's rules (and messages), runs
// the call-time argument checks, and offers what tools expect of a Python
// function (__name__, __qualname__, __module__, __doc__, __defaults__,
// __kwdefaults__, __annotations__, __dict__, __get__, __signature__,
// pickling by qualified name).
#pragma once

#include "native/coroutine.hpp"

#include <cstdint>

namespace native {

// Call-time conversion or check of one argument.
enum class Check : std::uint8_t {
    any,          // passed unchanged
    str,          // exactly a str
    str_or_none,  // exactly a str, or None
    dict,         // exactly a dict
    integer,      // an int, or any number converted through int()
    boolean,      // reduced to True or False
};

struct Param {
    const char* name;
    const char* annotation = nullptr;  // stored as text, or none
    Check check = Check::any;
};

// What a plain body receives; everything in it is borrowed for the call.
struct Call {
    Function* fn;
    PyObject* const* args;  // one per named parameter, bound and checked
    PyObject* kwargs;       // the **kwargs dict; null when no keyword went into it
    PyObject* operator[](size_t i) const noexcept { return args[i]; }
    PyObject* module() const noexcept;
    template <class State>
    State& state() const noexcept {
        return *static_cast<State*>(PyModule_GetState(module()));
    }
};

using CoroutineBody = Async (*)(Frame&);

constexpr size_t max_params = 8;

struct FunctionDef {
    const char* name;
    const char* qualname;
    const char* doc;              // or null
    const Param* params;          // positional-or-keyword parameters, in order
    std::uint8_t nparams;
    const char* varkw = nullptr;  // name of the ** parameter, or null
    const char* varkw_annotation = nullptr;
    const char* returns = nullptr;  // return annotation, or null for none
    PlainBody plain = nullptr;
    CoroutineBody coroutine = nullptr;  // set for coroutine functions
    // A coroutine function whose body awaits nothing: `plain` is its body.
    bool awaits_nothing = false;

    bool is_coroutine() const noexcept { return coroutine || awaits_nothing; }
};

struct Function {
    PyObject_HEAD
    vectorcallfunc vectorcall;
    const FunctionDef* def;
    PyObject* module;  // the module whose namespace the body reads
    PyObject* name;
    PyObject* qualname;
    PyObject* modname;
    PyObject* doc;
    PyObject* defaults;    // tuple or null
    PyObject* kwdefaults;  // dict or null
    PyObject* annotations;
    PyObject* dict;
    PyObject* weakrefs;
    PyObject* varnames;  // interned parameter names, for keyword binding
    PyObject* code;      // made on first use: what inspect and tracebacks read
};

// The function's code object (borrowed; made on first use): no bytecode, but
// the argument counts, names and flags inspect reads, and a name for
// tracebacks and frames.
PyObject* code_of(Function* fn);

// A frame of the function, as tracebacks and inspect expect to find one.
Ref frame_of(Function* fn);

// Adds a traceback entry naming `fn` to the pending error.
void add_traceback(Function* fn) noexcept;

// Makes a function of `module` (whose state begins with a Runtime).
// `defaults` (a tuple, or null) covers the last parameters.
Ref make_function(PyObject* module, const FunctionDef& def, PyObject* defaults = nullptr);

// Creates the function type of one module.
PyTypeObject* make_function_type(PyObject* module, const char* name);

}  // namespace native
