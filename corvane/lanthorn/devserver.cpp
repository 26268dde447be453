// Development server: one page on the framework's web host.
#include "corvane/lanthorn/state.hpp"

namespace lanthorn::devserver {

using namespace native;

namespace {

// One loopback form everywhere: the host, the serving origin and CORS.
constexpr const char* loopback = "127.0.0.1";

Ref debug_body(const Call& c) {
    State& st = c.state<State>();
    PyObject* self = c[0];
    Ref merrow = import_module(st.merrow, PyModule_GetDict(c.module()), st.fromlist_web, 1);
    Ref web = import_from(merrow.get(), st.Web);
    Ref pages = new_dict();
    check(PyDict_SetItem(pages.get(), st.s_empty, self));
    Ref serving_url = own(PyUnicode_FromFormat("http://%s:5173", loopback));
    Ref origins = own(Py_BuildValue("[NNN]", PyUnicode_FromFormat("http://%s:8008", loopback),
                                    PyUnicode_FromFormat("http://%s:5173", loopback),
                                    PyUnicode_FromFormat("http://%s:3000", loopback)));
    PyObject* args[] = {pages.get(), Py_True, Py_True, Py_True, serving_url.get(), origins.get()};
    Ref host = vcall(web.get(), args, 1, st.kw_web);
    Ref host_name = text(loopback);
    Ref port = own(PyLong_FromLong(8008));
    call_method_kw(host.get(), st.run, st.kw_run, host_name.get(), port.get(), Py_False);
    return none();
}

const Param self_only[] = {{"self"}};

}  // namespace

const FunctionDef debug = {
    .name = "debug",
    .qualname = "AsyncPage.debug",
    .doc = "Run a development server for debugging the page.",
    .params = self_only,
    .returns = "None",
    .plain = debug_body,
};

}  // namespace lanthorn::devserver
