// The module kit: what every extension module of the layer needs to exist.
//
// A module describes itself with a ModuleTraits (its name, its copies of the
// layer's types, its body) and a State type that starts with the layer's
// Runtime; `Module<State, traits>` then provides the definition, the exec slot
// and the state's traverse, clear and free. Classes made at import are
// described by tables too: their methods by FunctionDefs, their dataclass
// fields by FieldDefs.
#pragma once

#include "native/core/api.hpp"
#include "native/function/function.hpp"
#include "native/core/runtime.hpp"

#include <cstddef>
#include <iterator>
#include <span>
#include <type_traits>

namespace native {

// Interned strs by their text while a module is made: a text that several
// units list (most list "self", "fields", "name" ...) is made and looked up
// in the interpreter's interned table once. It holds references only for
// its own lifetime, which ends before the module is done.
class NameCache {
public:
    NameCache() noexcept = default;
    ~NameCache();
    NameCache(const NameCache&) = delete;
    NameCache& operator=(const NameCache&) = delete;

    // The interned str of `text` (a new reference), or null with an error set.
    PyObject* get(const char* text) noexcept;

    // While it lives, interned() on this thread goes through the cache.
    class Scope {
    public:
        explicit Scope(NameCache& cache) noexcept : saved_(intern_hook()) { intern_hook() = {hook, &cache}; }
        ~Scope() { intern_hook() = saved_; }
        Scope(const Scope&) = delete;
        Scope& operator=(const Scope&) = delete;

    private:
        InternHook saved_;
    };

private:
    static PyObject* hook(void* cache, const char* text) noexcept { return static_cast<NameCache*>(cache)->get(text); }

    struct Slot {
        size_t size;
        PyObject* str;  // an ASCII str of that size
    };
    static constexpr size_t capacity = 512;  // a power of two, well above what a module lists
    Slot slots_[capacity] = {};
    size_t used_ = 0;
};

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
        NameCache cache;
        NameCache::Scope interning(cache);
        State& st = *state(module);
        if (init_runtime(module, st.rt, traits.types) < 0 || st.init() < 0) return -1;
        return translate(-1, [&] {
            traits.body(module);
            // The builtins of the importing frame, as exec() gives a Python
            // module: the names its bodies find nowhere else (native/function/function.hpp).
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

// The interned names a unit's bodies use, as members of a struct `Names`,
// each with its text beside it in the unit's own list:
//
//     #define CORE_NAMES(X, T) X(fields, "fields") X(name, "name") T(kw_file, "file")
//     struct Names { CORE_NAMES(NATIVE_NAME_MEMBER, NATIVE_NAME_MEMBER) };
//     constexpr NameDef<Names> names_table[] = {CORE_NAMES(NATIVE_NAME, NATIVE_NAMES_TUPLE)};
//
// X makes an interned str, T a tuple of interned strs (the keyword names
// of a call).
template <class Names>
struct NameDef {
    PyObject* Names::*slot;
    bool tuple;
    const char* texts[6];  // one for a str; a tuple's, up to the first null
};
#define NATIVE_NAME_MEMBER(member, ...) PyObject* member;
#define NATIVE_NAME(member, text) {&Names::member, false, {text}},
#define NATIVE_NAMES_TUPLE(member, ...) {&Names::member, true, {__VA_ARGS__}},

// Fills `names` from its table (through interned(), so the module's names
// cache while it is made); -1 with an error set on failure (what was made is
// left for clear_names).
template <class Names, size_t N>
int intern_names(Names& names, const NameDef<Names> (&table)[N]) {
    return translate(-1, [&] {
        for (const NameDef<Names>& d : table) {
            if (!d.tuple) {
                names.*d.slot = interned(d.texts[0]).release();
                continue;
            }
            Py_ssize_t n = 0;
            while (n < Py_ssize_t(std::size(d.texts)) && d.texts[n]) ++n;
            Ref tuple = new_tuple(n);
            for (Py_ssize_t i = 0; i < n; ++i) PyTuple_SET_ITEM(tuple.get(), i, interned(d.texts[i]).release());
            names.*d.slot = tuple.release();
        }
        return 0;
    });
}
template <class Names, size_t N>
void clear_names(Names& names, const NameDef<Names> (&table)[N]) {
    for (const NameDef<Names>& d : table) Py_CLEAR(names.*d.slot);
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
