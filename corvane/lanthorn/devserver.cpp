// Development server: one page on the framework's web host.
#include "corvane/lanthorn/state.hpp"

namespace lanthorn::devserver {

using namespace native;

namespace {

// The names this unit's bodies look up.
// clang-format off
#define DEVSERVER_NAMES(X, T)                                                                          \
    X(Web, "Web")                                                                                      \
    X(merrow, "merrow")                                                                                \
    X(run, "run")                                                                                      \
    X(s_empty, "")                                                                                     \
    T(fromlist_web, "Web")                                                                             \
    T(kw_run, "host", "port", "debug")                                                                 \
    T(kw_web, "use_socketio_support", "enable_cors", "disable_serving", "serving_url", "cors_origins")
// clang-format on
LANTHORN_UNIT_NAMES(devserver, DEVSERVER_NAMES)
#undef DEVSERVER_NAMES

// One loopback form everywhere: the host, the serving origin and CORS.
constexpr const char* loopback = "127.0.0.1";

Ref debug_body(const Call& c) {
    const Names& nm = names(c);
    PyObject* self = c[0];
    // Level 1 makes this a relative import, resolved through the module's dict. It happens in the
    // call, so loading lanthorn does not need merrow, and a failed import shows up only here.
    Ref merrow = import_module(nm.merrow, PyModule_GetDict(c.module()), nm.fromlist_web, 1);
    Ref web = import_from(merrow.get(), nm.Web);
    Ref pages = new_dict();
    check(PyDict_SetItem(pages.get(), nm.s_empty, self));
    Ref serving_url = own(PyUnicode_FromFormat("http://%s:5173", loopback));
    // "N" hands each new string's reference to the list, where "O" would leak one apiece. If a
    // string could not be created, Py_BuildValue fails and own() receives null.
    Ref origins = own(Py_BuildValue("[NNN]", PyUnicode_FromFormat("http://%s:8008", loopback),
                                    PyUnicode_FromFormat("http://%s:5173", loopback),
                                    PyUnicode_FromFormat("http://%s:3000", loopback)));
    // Only the first value is positional; the other five pair with kw_web by position, from
    // use_socketio_support to cors_origins. Change the order in both places together.
    PyObject* args[] = {pages.get(), Py_True, Py_True, Py_True, serving_url.get(), origins.get()};
    Ref host = vcall(web.get(), args, 1, nm.kw_web);
    Ref host_name = text(loopback);
    // The same port appears in the first CORS origin above, so the two must change together.
    Ref port = own(PyLong_FromLong(8008));
    // The values follow kw_run: host, port, debug. The last one is False, so the host's own debug
    // option stays off in spite of this method's name.
    call_method_kw(host.get(), nm.run, nm.kw_run, host_name.get(), port.get(), Py_False);
    return none();
}

const Param self_only[] = {{"self"}};

}  // namespace

// A plain method and not a coroutine, so the calling thread is held until run returns.
const FunctionDef debug = {
    .name = "debug",
    .qualname = "AsyncPage.debug",
    .doc = "Run a development server for debugging the page.",
    .params = self_only,
    .returns = "None",
    .plain = debug_body,
};

// The methods of AsyncPage this unit defines, in the order of the class body.
const FunctionDef* const methods[] = {&debug};

const Unit unit = make_unit<Names, names_table>(methods);

}  // namespace lanthorn::devserver
