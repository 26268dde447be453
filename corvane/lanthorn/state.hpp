// Module state of corvane.lanthorn: the shared layer's runtime first, then
// each unit's interned names and the few objects the units share.
#pragma once

#include "native/core/api.hpp"
#include "native/coroutine/engine.hpp"
#include "native/function/function.hpp"
#include "native/module/module.hpp"
#include "native/core/runtime.hpp"

#include <span>

namespace lanthorn {

using native::Ref;
using native::state_of;

// The units of the module, one a file: `start` is module.cpp. The methods
// of AsyncPage are those of the units in this order, each unit's in its own
// order (the order of the class body).
enum class UnitId : unsigned char { start, core, binding, events, http, cache, devserver, compilation, count };

// What a unit gives the module: the AsyncPage methods it defines and the
// interned names its bodies use (a native::NameDef table of a struct Names).
struct Unit {
    std::span<const native::FunctionDef* const> methods;
    size_t names_size;
    int (*intern)(void* names);
    void (*clear)(void* names);
};

template <class Names, const auto& table>
constexpr Unit make_unit(std::span<const native::FunctionDef* const> methods = {}) {
    return {methods, sizeof(Names), [](void* p) { return native::intern_names(*static_cast<Names*>(p), table); },
            [](void* p) { native::clear_names(*static_cast<Names*>(p), table); }};
}

struct State {
    native::Runtime rt;                  // first: the module kit checks it
    void* names[size_t(UnitId::count)];  // each unit's Names, made with the module
    PyObject* empty_tuple;
    PyObject* wrapped_generator;  // the function behind every streamed body

    // The module kit's calls: the state's own part.
    int init();
    int traverse(visitproc visit, void* arg);
    void release();
};

// A unit's names, from a body's Call or Frame, or from the module.
template <class Names, UnitId id, class From>
const Names& names_of(const From& from) noexcept {
    return *static_cast<const Names*>(state_of<State>(from).names[size_t(id)]);
}

// The names of unit `id`, listed as LIST(X, T) with X(member, "text") for a
// str and T(member, "text", ...) for a tuple (native::NameDef): the struct
// Names, its table, and names(from) for the unit's bodies.
#define LANTHORN_UNIT_NAMES(id, LIST) \
    struct Names { \
        LIST(NATIVE_NAME_MEMBER, NATIVE_NAME_MEMBER) \
    }; \
    constexpr native::NameDef<Names> names_table[] = {LIST(NATIVE_NAME, NATIVE_NAMES_TUPLE)}; \
    template <class From> \
    const Names& names(const From& from) noexcept { \
        return names_of<Names, UnitId::id>(from); \
    }

// A global of the module, looked up at call time as a function body does.
using native::global;

// print(*items), or print(*items, file=sys.stderr) with the stream of the
// moment: the module's print calls (defined with the client events).
void print(PyObject* module, std::span<PyObject* const> items, bool to_stderr = false);
inline void print(PyObject* module, std::initializer_list<PyObject*> items, bool to_stderr = false) {
    print(module, std::span<PyObject* const>(items.begin(), items.size()), to_stderr);
}

// Each unit's Unit; module.cpp lists them in the order of UnitId.
namespace core {
extern const Unit unit;
}
namespace binding {
extern const Unit unit;
}
namespace events {
extern const Unit unit;
}
namespace http {
extern const Unit unit;
extern const native::FunctionDef wrapped_generator;
}  // namespace http
namespace cache {
extern const Unit unit;
}
namespace devserver {
extern const Unit unit;
}
namespace compilation {
extern const Unit unit;
extern const std::span<const native::FunctionDef* const> record_methods;  // of the Compilation class
}  // namespace compilation

}  // namespace lanthorn
