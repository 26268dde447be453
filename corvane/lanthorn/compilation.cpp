// Compilation: the compiled record's events for a compiled page.
#include "corvane/lanthorn/state.hpp"

namespace lanthorn::compilation {

using namespace native;

namespace {

Async get_compiled_events_body(Frame& f) {
    State& st = f.state<State>();
    PyObject* self = f.arg(0);
    // Read before the await: a compilation finishing meanwhile does not count.
    PyObject* compiled = f.keep(getattr(self, st.compiled));
    PyObject* pending;
    {
        Ref meth = getattr(self, st.get_content);
        Ref kwargs = own(PyDict_Copy(f.kwargs()));
        pending = f.keep(own(PyObject_Call(meth.get(), st.empty_tuple, kwargs.get())));
    }
    Ref content = co_await pending;
    co_return call_method(compiled, st.generate_events, content.get());
}

const Param self_only[] = {{"self"}};

}  // namespace

const FunctionDef get_compiled_events = {
    "get_compiled_events",
    "AsyncPage.get_compiled_events",
    "Return precompiled events for the page.\n"
    "\n"
    "        Args:\n"
    "            **kwargs: Passed on to get_content().\n"
    "\n"
    "        Returns:\n"
    "            The page content turned into update events by the page's Compilation.\n"
    "        ",
    self_only,
    1,
    "kwargs",
    "Any",
    nullptr,
    nullptr,
    get_compiled_events_body,
};

}  // namespace lanthorn::compilation
