// The module kit: what every extension module of the layer needs to exist.
//
// A module describes itself with a ModuleTraits (its name, its copies of the
// layer's types, its body) and a State type that starts with the layer's
// Runtime; `Module<State, traits>` then provides the definition, the exec slot
// and the state's traverse, clear and free. Classes made at import are
// described by tables too: their methods by FunctionDefs, their dataclass
// fields by FieldDefs.
#pragma once

#include "native/api.hpp"
#include "native/function.hpp"
#include "native/runtime.hpp"

#include <cstddef>
#include <span>
#include <type_traits>

namespace native {

struct ModuleTraits {
    const char* name;  // the last part of the module's name
    TypeNames types;
    void (*body)(PyObject* module);  // the module body: imports, then classes
};

// The State of a module: `Runtime rt` first, then anything of its own, with
//   int init();                           fill the state's own part (-1 on error)
//   int traverse(visitproc, void*);       visit what it holds (optional)
//   void release();                       drop what it holds
template <class State, const ModuleTraits& traits>
class Module {
    static_assert(std::is_standard_layout_v<State> && offsetof(State, rt) == 0,
                  "the shared runtime must come first in the module state");

public:
    static PyObject* init() { return PyModuleDef_Init(&def_); }

private:
    static State* state(PyObject* module) { return static_cast<State*>(PyModule_GetState(module)); }

    static int exec(PyObject* module) {
        State& st = *state(module);
        if (init_runtime(module, st.rt, traits.types) < 0 || st.init() < 0) return -1;
        return translate(-1, [&] {
            traits.body(module);
            // The builtins of the importing frame, as exec() gives a Python
            // module: the names its bodies find nowhere else (native/function.hpp).
            Ref key = builtins_name();
            if (!key || !PyDict_SetDefault(PyModule_GetDict(module), key.get(), PyEval_GetBuiltins())) raise_pending();
            return 0;
        });
    }
    static int traverse(PyObject* module, visitproc visit, void* arg) {
        State* st = state(module);
        if (!st) return 0;
        if constexpr (requires { st->traverse(visit, arg); }) {
            if (int r = st->traverse(visit, arg)) return r;
        }
        return st->rt.traverse(visit, arg);
    }
    static int clear(PyObject* module) {
        if (State* st = state(module)) {
            st->release();
            st->rt.clear();
        }
        return 0;
    }
    static void free(void* module) { clear(static_cast<PyObject*>(module)); }

    static inline PyModuleDef_Slot slots_[] = {
        {Py_mod_exec, reinterpret_cast<void*>(exec)},
        {0, nullptr},
    };
    static inline PyModuleDef def_ = {
        PyModuleDef_HEAD_INIT,
        traits.name,
        nullptr /* no docstring */,
        sizeof(State),
        nullptr,
        slots_,
        traverse,
        clear,
        free,
    };
};

// Interned names of a module state: slot i of `st` receives texts[i].
// Returns -1 with an error set on failure.
template <class State, size_t N>
int intern_names(State& st, PyObject* State::*const (&slots)[N], const char* const (&texts)[N]) {
    for (size_t i = 0; i < N; ++i)
        if (!(st.*slots[i] = PyUnicode_InternFromString(texts[i]))) return -1;
    return 0;
}
template <class State, size_t N>
void clear_names(State& st, PyObject* State::*const (&slots)[N]) {
    for (PyObject* State::*slot : slots) Py_CLEAR(st.*slot);
}

// One field of a dataclass made at import, as its class body declares it.
struct FieldDef {
    const char* name;
    const char* annotation;
    Default default_ = {};  // required when not given
};

// The namespace of a class made at import: __module__, __qualname__ and
// __doc__ (no docstring when `doc` is null).
Ref class_namespace(PyObject* module, const char* qualname, const char* doc);
// Field annotations and defaults into a class namespace, in order.
void add_fields(PyObject* module, PyObject* ns, std::span<const FieldDef> fields);
// Each method, made and wrapped as its kind says, into a class namespace in
// the order given (the order of the class body).
void add_methods(PyObject* module, PyObject* ns, std::span<const FunctionDef* const> methods);
// type(name, (base,), ns); then, when `decorator` is given, decorator(cls).
Ref make_class(const char* name, PyObject* base, PyObject* ns, PyObject* decorator = nullptr);

}  // namespace native
