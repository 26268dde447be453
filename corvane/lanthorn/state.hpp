// Module state of corvane.lanthorn: the shared layer's runtime first, then
// the interned names and fixed objects the method bodies use.
#pragma once

#include "native/api.hpp"
#include "native/function.hpp"
#include "native/module.hpp"
#include "native/runtime.hpp"

#include <span>

namespace lanthorn {

using native::Ref;

// clang-format off
// Every interned attribute and global name the bodies look up.
#define LANTHORN_NAMES(X)             \
    X(AsyncPage)                      \
    X(Card)                           \
    X(CompiledCard)                   \
    X(InputCard)                      \
    X(InputField)                     \
    X(LazyCard)                       \
    X(OutputField)                    \
    X(Response)                       \
    X(StreamingResponse)              \
    X(__init__)                       \
    X(__name__)                       \
    X(_compiled_content)              \
    X(_collect_lazy_fields)           \
    X(_get_io_cards)                  \
    X(asyncio)                        \
    X(child)                          \
    X(child_loc)                      \
    X(children)                       \
    X(compiled)                       \
    X(content)                        \
    X(copy)                           \
    X(create_update_event)            \
    X(deepcopy)                       \
    X(fields)                         \
    X(fill)                           \
    X(gather)                         \
    X(generate)                       \
    X(generate_events)                \
    X(get_content)                    \
    X(get_possible_fields)            \
    X(getmembers)                     \
    X(inspect)                        \
    X(items)                          \
    X(json)                           \
    X(keys)                           \
    X(lazy_mapping)                   \
    X(level)                          \
    X(name)                           \
    X(parse)                          \
    X(parse_all)                      \
    X(set_output)                     \
    X(sys)                            \
    X(traceback)                      \
    X(use_centrifuge_support)         \
    X(use_socketio_support)           \
    X(Compilation)                    \
    X(to_camel_case)                  \
    X(generate_events_from_fields)    \
    X(generate_events_from_fill_data) \
    X(is_typed)                       \
    X(global_data)                    \
    X(ajax_post)                      \
    X(ajax_get)                       \
    X(io)                             \
    X(broker)                         \
    X(cache)                          \
    X(print)                          \
    X(capitalize)                     \
    X(emit)                           \
    X(data)                           \
    X(value)                          \
    X(message)                        \
    X(target)                         \
    X(to_json)                        \
    X(CancelledError)                 \
    X(print_exc)                      \
    X(dataclass)                      \
    X(lock)                           \
    X(__class__)                      \
    X(dumps)                          \
    X(loads)                          \
    X(set)                            \
    X(get)                            \
    X(merrow)                         \
    X(Web)                            \
    X(run)

// Interned texts that are not identifiers.
#define LANTHORN_TEXTS(X)                     \
    X(s_none, "none")                         \
    X(s_newline, "\n")                        \
    X(stderr_, "stderr")                      \
    X(s_cache_control, "Cache-Control")       \
    X(s_no_cache, "no-cache")                 \
    X(s_accel_buffering, "X-Accel-Buffering") \
    X(s_no, "no")                             \
    X(s_text_plain, "text/plain")             \
    X(s_POST, "POST")                         \
    X(s_GET, "GET")                           \
    X(s_lock_prefix, "lock:")                 \
    X(s_empty, "")                            \
    X(s_underscore, "_")

// Keyword-name tuples of the calls the bodies make.
#define LANTHORN_KWNAMES(X)                                                                            \
    X(kw_inplace_generate, "inplace", "generate")                                                      \
    X(kw_compilation, "compiled_content", "lazy_mapping", "compiled_components", "level")              \
    X(kw_to, "to")                                                                                     \
    X(kw_file, "file")                                                                                 \
    X(kw_media_type_headers, "media_type", "headers")                                                  \
    X(kw_timeout, "timeout")                                                                           \
    X(kw_web, "use_socketio_support", "enable_cors", "disable_serving", "serving_url", "cors_origins") \
    X(kw_run, "host", "port", "debug")                                                                 \
    X(fromlist_web, "Web")
// clang-format on

struct State {
    native::Runtime rt;  // first: the module kit checks it
#define LANTHORN_DECLARE(n) PyObject* n;
    LANTHORN_NAMES(LANTHORN_DECLARE)
#undef LANTHORN_DECLARE
#define LANTHORN_DECLARE_TEXT(n, ...) PyObject* n;
    LANTHORN_TEXTS(LANTHORN_DECLARE_TEXT)
    LANTHORN_KWNAMES(LANTHORN_DECLARE_TEXT)
#undef LANTHORN_DECLARE_TEXT
    PyObject* empty_tuple;
    PyObject* wrapped_generator;  // the function behind every streamed body

    // The module kit's calls: the state's own part.
    int init();
    int traverse(visitproc visit, void* arg);
    void release();
};

inline State& state_of(PyObject* module) { return *static_cast<State*>(PyModule_GetState(module)); }

// A global of the module, looked up at call time as a function body does.
using native::global;

// print(*items), or print(*items, file=sys.stderr) with the stream of the
// moment: the module's print calls (defined with the client events).
void print(PyObject* module, std::span<PyObject* const> items, bool to_stderr = false);
inline void print(PyObject* module, std::initializer_list<PyObject*> items, bool to_stderr = false) {
    print(module, std::span<PyObject* const>(items.begin(), items.size()), to_stderr);
}

// The method definitions of each unit.
namespace core {
extern const native::FunctionDef init, get_possible_fields, get_io_cards, get_io_cards_helper, get_content, process;
}
namespace binding {
extern const native::FunctionDef fill, fill_hook, parse, redirect_url;
}
namespace events {
extern const native::FunctionDef emit, reload, alert, hint;
}
namespace http {
extern const native::FunctionDef register_ajax, create_ajax_event_streaming, wrapped_generator;
}
namespace cache {
extern const native::FunctionDef lock, page_lock, save_value, load_value;
}
namespace devserver {
extern const native::FunctionDef debug;
}
namespace compilation {
extern const native::FunctionDef get_compiled_events, compile, collect_lazy_fields, is_compiled;
extern const native::FunctionDef generate_events, generate_events_from_fields, generate_events_from_fill_data,
    generate_events_from_content, to_camel_case;
}  // namespace compilation

}  // namespace lanthorn
