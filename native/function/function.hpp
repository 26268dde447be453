// Native function objects.
//
// One type serves every method, static method, class method and helper the
// modules define: it binds arguments by CPython's rules (and messages), runs
// the call-time argument checks, and offers what tools expect of a Python
// function (__name__, __qualname__, __module__, __doc__, __defaults__,
// __kwdefaults__, __annotations__, __dict__, __get__, __signature__,
// pickling by qualified name).
#pragma once

#include "native/core/error.hpp"
#include "native/core/runtime.hpp"

#include <cstdint>
#include <cstddef>

namespace native {

struct FunctionDef;
struct Function;
struct Call;
class Async;
class Frame;
using PlainBody = Ref (*)(const Call&);

// Call-time conversion or check of one argument.
enum class Check : std::uint8_t {
    any,          // passed unchanged
    str,          // exactly a str
    str_or_none,  // exactly a str, or None
    dict,         // exactly a dict
    integer,      // an int, or any number converted through int()
    boolean,      // reduced to True or False
};

// A default value as the class body would write it, made when the function
// (or class) is created.
struct Default {
    enum class Kind : std::uint8_t {
        required,      // no default
        none,          // None
        false_,        // False
        true_,         // True
        integer,       // `number`
        text,          // the str `text`
        attribute,     // `text`.`attribute`, `text` a global of the module
        function,      // a new function made from `function`
        dict_factory,  // field(default_factory=dict), for dataclass fields
    };
    Kind kind = Kind::required;
    long long number = 0;
    const char* text = nullptr;
    const char* attribute = nullptr;
    const FunctionDef* function = nullptr;

    constexpr bool given() const noexcept { return kind != Kind::required; }
};

namespace defaults {
inline constexpr Default None{Default::Kind::none};
inline constexpr Default False{Default::Kind::false_};
inline constexpr Default True{Default::Kind::true_};
inline constexpr Default dict_factory{Default::Kind::dict_factory};
constexpr Default integer(long long v) { return {Default::Kind::integer, v}; }
constexpr Default text(const char* s) { return {Default::Kind::text, 0, s}; }
// global.attribute, read when the function is made (e.g. AlertType.DEFAULT).
constexpr Default attribute(const char* global, const char* attribute) {
    return {Default::Kind::attribute, 0, global, attribute};
}
constexpr Default function(const FunctionDef& def) { return {Default::Kind::function, 0, nullptr, nullptr, &def}; }
}  // namespace defaults

// Makes the value a default describes; `module` gives the globals.
Ref make_default(PyObject* module, const Default& d);

struct Param {
    const char* name;
    const char* annotation = nullptr;  // stored as text, or none
    Check check = Check::any;
    Default default_ = {};
};

constexpr size_t max_params = 8;

// The positional-or-keyword parameters of a function, taken from an array
// so that their number is the array's.
class Params {
public:
    constexpr Params() noexcept = default;
    template <size_t N>
    constexpr Params(const Param (&params)[N]) noexcept : data_(params), size_(N) {
        static_assert(N <= max_params, "too many parameters for a native function");
        for (size_t i = 0; i < N; ++i) {
            if (params[i].check == Check::any) continue;
            checked_ |= std::uint8_t(1u << i);
            if (params[i].check == Check::str_or_none) also_[nchecked_] = Py_None;
            at_[nchecked_] = std::uint8_t(i);
            passes_[nchecked_++] = passing_type(params[i].check);
        }
    }
    constexpr size_t size() const noexcept { return size_; }
    constexpr const Param& operator[](size_t i) const noexcept { return data_[i]; }
    constexpr const Param* begin() const noexcept { return data_; }
    constexpr const Param* end() const noexcept { return data_ + size_; }
    // Bit i set: parameter i has a call-time check.
    constexpr unsigned checked() const noexcept { return checked_; }

    // True when every checked argument passes as it is (no conversion, no
    // user code, no error): its type is exactly the one the check accepts
    // unchanged. One loop over the checked parameters only, with no dispatch
    // on the kind of check.
    bool all_pass(PyObject* const* args) const noexcept {
        for (size_t k = 0; k < nchecked_; ++k) {
            PyObject* v = args[at_[k]];
            if (Py_TYPE(v) != passes_[k] && v != also_[k]) return false;
        }
        return true;
    }

private:
    static constexpr const PyTypeObject* passing_type(Check c) noexcept {
        switch (c) {
            case Check::str:
            case Check::str_or_none: return &PyUnicode_Type;
            case Check::dict: return &PyDict_Type;
            case Check::integer: return &PyLong_Type;
            case Check::boolean: return &PyBool_Type;  // True and False only
            case Check::any: break;
        }
        return nullptr;
    }

    const Param* data_ = nullptr;
    std::uint8_t size_ = 0;
    std::uint8_t checked_ = 0;
    std::uint8_t nchecked_ = 0;
    std::uint8_t at_[max_params] = {};             // index of the k-th checked parameter
    const PyTypeObject* passes_[max_params] = {};  // the type it passes with unchanged
    const PyObject* also_[max_params] = {};        // and one more value that passes (None), or null
};

// What a plain body receives; everything in it is borrowed for the call.
struct Call {
    Function* fn;
    PyObject* const* args;  // one per named parameter, bound and checked
    PyObject* kwargs;       // the **kwargs dict; null when no keyword went into it
    PyObject* operator[](size_t i) const noexcept { return args[i]; }
    PyObject* module() const noexcept;
    PyObject* globals() const noexcept;  // the module's namespace
};

using CoroutineBody = Async (*)(Frame&);
struct StreamDef;

// How the function enters its class, and what calling it makes.
enum class Kind : std::uint8_t {
    method,           // a plain function (an instance method in a class)
    coroutine,        // an `async def`: calling it makes a coroutine
    async_generator,  // an `async def` with yield: calling it makes an async generator
    static_method,    // wrapped in staticmethod
    class_method,     // wrapped in classmethod
    property,         // the getter of a read-only property
};

// Everything about one function, in one place: written with designated
// initialisers in the unit that holds its body.
struct FunctionDef {
    const char* name;
    const char* qualname;
    const char* doc = nullptr;
    Kind kind = Kind::method;
    Params params = {};           // positional-or-keyword parameters, in order
    const char* varkw = nullptr;  // name of the ** parameter, or null
    const char* varkw_annotation = nullptr;
    const char* returns = nullptr;  // return annotation, or null for none
    PlainBody plain = nullptr;
    CoroutineBody coroutine = nullptr;  // the body of a coroutine that awaits
    // The body of an async generator, one of the shape of native/stream/engine.hpp;
    // its source is the first argument (None without one).
    const StreamDef* stream = nullptr;
    // A coroutine function given a plain body awaits nothing: the body runs
    // at the first step.
    bool awaits_nothing = kind == Kind::coroutine && plain;
    // A call path made for this function alone, `plain_vectorcall<def>` of a
    // plain body (below): its checks, defaults and body known to the
    // compiler. Null: the path every function shares.
    vectorcallfunc vectorcall = nullptr;

    bool is_coroutine() const noexcept { return kind == Kind::coroutine; }
    size_t nparams() const noexcept { return params.size(); }
};

struct Function {
    PyObject_HEAD vectorcallfunc vectorcall;
    const FunctionDef* def;
    PyObject* module;   // the module whose namespace the body reads
    PyObject* globals;  // that namespace, as a Python function holds its __globals__
    void* state;        // its state (borrowed: the module owns it)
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
    PyObject* data;      // what a body needs beyond its def, made with the function (or null)
};

inline PyObject* Call::module() const noexcept { return fn->module; }
inline PyObject* Call::globals() const noexcept { return fn->globals; }
// The state of the module a function belongs to (native/core/runtime.hpp),
// from the function or from a body's Call (or Frame,
// native/coroutine/engine.hpp): the pointer the function keeps.
template <class State = Runtime>
State& state_of(const Function* fn) noexcept {
    return *static_cast<State*>(fn->state);
}
template <class State = Runtime>
State& state_of(const Call& c) noexcept {
    return state_of<State>(c.fn);
}

// The function's code object (borrowed; made on first use): no bytecode, but
// the argument counts, names and flags inspect reads, and a name for
// tracebacks and frames.
PyObject* code_of(Function* fn);

// A frame of the function, as tracebacks and inspect expect to find one.
Ref frame_of(Function* fn);

// Adds a traceback entry naming `fn` to the pending error.
void add_traceback(Function* fn);

// Makes a function of `module` (whose state begins with a Runtime), with the
// defaults its parameters declare.
Ref make_function(PyObject* module, const FunctionDef& def);

// The function wrapped as its kind enters a class body (staticmethod,
// classmethod, property, or as it is).
Ref make_method(PyObject* module, const FunctionDef& def);

// A global of the module, looked up as a function body does: the module's
// namespace, then the builtins.
Ref global_not_in_module(PyObject* module, PyObject* name);
inline Ref global(PyObject* module, PyObject* name) {
    if (PyObject* v = PyDict_GetItemWithError(PyModule_GetDict(module), name)) return Ref::borrow(v);
    return global_not_in_module(module, name);
}
// The same for a function body, from the namespace the function holds.
inline Ref global(const Call& c, PyObject* name) {
    if (PyObject* v = PyDict_GetItemWithError(c.globals(), name)) return Ref::borrow(v);
    return global_not_in_module(c.module(), name);
}

// Creates the function type of one module.
PyTypeObject* make_function_type(PyObject* module, const char* name);

// ---- the call path ----------------------------------------------------------

namespace detail {

// The calls that leave the positional path (native/function/function.cpp):
// any keyword, too few or too many arguments; a check that converts or fails.
PyObject* bind_and_invoke(Function* f, PyObject* const* args, Py_ssize_t nargs, PyObject* kwnames);
PyObject* check_and_invoke(Function* f, PyObject* const* given, PyObject* kwargs);

// Copies a few argument pointers (at most max_params) as straight moves: for
// so few, a call to memmove or a loop around them costs more than the copy.
NATIVE_ALWAYS_INLINE void copy_few(PyObject* const* from, Py_ssize_t count, PyObject** to) noexcept {
    static_assert(max_params == 8, "one case per possible count");
    switch (count) {
        case 8: to[7] = from[7]; [[fallthrough]];
        case 7: to[6] = from[6]; [[fallthrough]];
        case 6: to[5] = from[5]; [[fallthrough]];
        case 5: to[4] = from[4]; [[fallthrough]];
        case 4: to[3] = from[3]; [[fallthrough]];
        case 3: to[2] = from[2]; [[fallthrough]];
        case 2: to[1] = from[1]; [[fallthrough]];
        case 1: to[0] = from[0]; [[fallthrough]];
        default: break;
    }
}

// A plain body on bound and checked arguments (borrowed for the call): its
// result, or null with the error set and the function's traceback entry
// added. Nothing C++ escapes.
NATIVE_ALWAYS_INLINE PyObject* run_plain(Function* f, PlainBody body, PyObject* const* bound, PyObject* kwargs) {
    try {
        return body(Call{f, bound, kwargs}).release();
    } catch (PyError& e) {
        e.restore();
        add_traceback(f);
    } catch (...) {
        set_error_from_current_exception();
    }
    return nullptr;
}

// A call of `f` (whose def is `d`) with positional arguments only: they go
// straight through, and the last defaults after them; `run(f, bound)` makes
// the call once every check passes unchanged. Anything else takes the
// general path. `known`: the def is a constant where this is compiled.
template <bool known, class Run>
NATIVE_ALWAYS_INLINE PyObject* positional_call(Function* f, const FunctionDef& d, PyObject* const* args, size_t nargsf,
                                               PyObject* kwnames, Run run) {
    Py_ssize_t n = Py_ssize_t(d.nparams());
    Py_ssize_t nargs = PyVectorcall_NARGS(nargsf);
    if (kwnames || nargs > n) [[unlikely]]
        return bind_and_invoke(f, args, nargs, kwnames);
    if (nargs == n) {
        if (d.params.all_pass(args)) [[likely]]
            return run(f, args);
        return check_and_invoke(f, args, nullptr);
    }
    PyObject* defaults = f->defaults;
    Py_ssize_t ndefaults = defaults ? PyTuple_GET_SIZE(defaults) : 0;
    if (nargs + ndefaults < n) [[unlikely]]
        return bind_and_invoke(f, args, nargs, kwnames);
    PyObject* bound[max_params];
    if constexpr (known) {
        // One move per parameter, its source chosen by its place (the loop
        // is unrolled: n is a constant here).
        for (Py_ssize_t i = 0; i < n; ++i)
            bound[i] = i < nargs ? args[i] : PyTuple_GET_ITEM(defaults, i + ndefaults - n);
    } else {
        copy_few(args, nargs, bound);
        copy_few(&PyTuple_GET_ITEM(defaults, ndefaults - (n - nargs)), n - nargs, bound + nargs);
    }
    // The tuple is held for the call: user code it runs may replace
    // __defaults__. Raw, not a Ref: this is the hot path of every call.
    Py_INCREF(defaults);
    PyObject* result = d.params.all_pass(bound) ? run(f, bound) : check_and_invoke(f, bound, nullptr);
    Py_DECREF(defaults);
    return result;
}

}  // namespace detail

// The call path of one plain function, for its def's `vectorcall`: the same
// binding, checks and errors as every function's, with what the def says
// (its checks, its body) known where it is compiled.
template <const FunctionDef& def>
PyObject* plain_vectorcall(PyObject* self, PyObject* const* args, size_t nargsf, PyObject* kwnames) {
    return detail::positional_call<true>(
        reinterpret_cast<Function*>(self), def, args, nargsf, kwnames,
        [](Function* f, PyObject* const* bound) { return detail::run_plain(f, def.plain, bound, nullptr); });
}

}  // namespace native
