// Cache and locks: named locks and scoped values kept through the page's
// Redis client.
#include "corvane/lanthorn/state.hpp"

namespace lanthorn::cache {

using namespace native;

namespace {

// The names this unit's bodies look up.
// clang-format off
#define CACHE_NAMES(X, T)     \
    X(__class__, "__class__") \
    X(__name__, "__name__")   \
    X(cache, "cache")         \
    X(dumps, "dumps")         \
    X(get, "get")             \
    X(json, "json")           \
    X(loads, "loads")         \
    X(lock, "lock")           \
    X(set, "set")             \
    X(s_lock_prefix, "lock:") \
    T(kw_timeout, "timeout")
// clang-format on
LANTHORN_UNIT_NAMES(cache, CACHE_NAMES)
#undef CACHE_NAMES

Ref lock_body(const Call& c) {
    // The key is built and the client's lock object made without acquiring anything. `c[1]` is the
    // name and `c[2]` the timeout, both already checked by `lock_params`.
    const Names& nm = names(c);
    PyObject* self = c[0];
    Ref client = getattr(self, nm.cache);
    // The test is by identity with None, so a page without a client gets this message instead of
    // an attribute error from None.
    if (client.get() == Py_None) raise(PyExc_RuntimeError, "Lock not supported!");
    client = getattr(self, nm.cache);  // read again after the test: a property may give another client
    // A name of "orders" gives the Redis key "lock:orders".
    Ref key = own(PyUnicode_Concat(nm.s_lock_prefix, c[1]));
    // The timeout is passed by keyword and only the key by position; a call without a timeout
    // passes on the default 120.
    return call_method_kw(client.get(), nm.lock, nm.kw_timeout, key.get(), c[2]);
}

// Awaits nothing: runs at the coroutine's first step.
Ref page_lock_body(const Call& c) {
    // The class name is put before the lock name and the rest is left to the page's own `lock`, so
    // the None test and the "lock:" prefix stay in one place.
    const Names& nm = names(c);
    PyObject* self = c[0];
    Ref cls = getattr(self, nm.__class__);
    Ref cls_name = getattr(cls.get(), nm.__name__);
    // `%U` accepts only str objects, so the class name is turned into text before it is used in
    // the format.
    Ref prefix = format_text(cls_name.get());
    // For a page class `Orders` and the name "sync" this gives "Orders:sync", which `lock` turns
    // into the key "lock:Orders:sync".
    Ref scoped = own(PyUnicode_FromFormat("%U:%U", prefix.get(), c[1]));
    // The call goes through the attribute on `self`, so a subclass that overrides `lock` is
    // respected here as well.
    return call_method_kw(self, nm.lock, nm.kw_timeout, scoped.get(), c[2]);
}

// Value scopes stay out of the key space of the locks.
void check_scope(const Names& nm, PyObject* scope) {
    // A scope of "lock" with key "orders" would give "lock:orders", the very key that the lock
    // named "orders" uses.
    if (equals(scope, nm.lock)) raise(PyExc_RuntimeError, "scope must not be `lock`");
    // The colon separates scope from key. If a scope could hold one, scope "a:b" with key "c" and
    // scope "a" with key "b:c" would both give "a:b:c". A result of -1 means that no colon was
    // found.
    if (PyUnicode_FindChar(scope, ':', 0, PyUnicode_GET_LENGTH(scope), 1) >= 0)
        raise(PyExc_RuntimeError, "scope must not contain ':')");
}

// The key itself may contain colons: since `check_scope` has refused them in the scope, the first
// colon marks where the scope ends.
Ref value_key(PyObject* scope, PyObject* key) { return own(PyUnicode_FromFormat("%U:%U", scope, key)); }

// All checks and the optional encoding come before the client is touched, so a refused call sends
// nothing to Redis.
Async save_value_body(Frame& f) {
    const Names& nm = names(f);
    PyObject* self = f.arg(0);
    PyObject* scope = f.arg(1);
    PyObject* value = f.arg(3);
    // The parameter is declared "Any" without a check, so the type is tested here. The test also
    // applies with `encode`: a dict is refused, not encoded.
    if (!PyUnicode_Check(value)) raise(PyExc_TypeError, "Value must be a string");
    check_scope(nm, scope);
    // `pending` is declared outside the block so that it alone outlives it; the client, method,
    // key and text references are dropped before the coroutine suspends.
    Ref pending;
    {
        Ref stored = Ref::borrow(value);
        // Encoding a string adds JSON quotes: the text abc is stored as "abc" with its quotes, so
        // it should be loaded with `decode` to get abc back.
        if (f.arg(4) == Py_True) {
            Ref json = global(f.module(), nm.json);
            Ref dumps = getattr(json.get(), nm.dumps);
            stored = call(dumps.get(), value);
        }
        Ref client = getattr(self, nm.cache);
        Ref set = getattr(client.get(), nm.set);
        Ref key = value_key(scope, f.arg(2));
        pending = call(set.get(), key.get(), stored.get());
    }
    // Whatever the client's `set` yields becomes the result, without being interpreted.
    co_return co_await std::move(pending);
}

Async load_value_body(Frame& f) {
    const Names& nm = names(f);
    PyObject* self = f.arg(0);
    PyObject* scope = f.arg(1);
    // The scope rule is the same as for saving, so both sides accept the same scopes and build
    // equal keys through `value_key`.
    check_scope(nm, scope);
    // As in `save_value_body`, only the awaitable is carried across the suspension.
    Ref pending;
    {
        Ref client = getattr(self, nm.cache);
        Ref get = getattr(client.get(), nm.get);
        Ref key = value_key(scope, f.arg(2));
        pending = call(get.get(), key.get());
    }
    Ref value = co_await std::move(pending);
    // Without `decode` the client's result is returned as it came, whatever its type; `json` is
    // looked up only when decoding is asked for.
    if (f.arg(3) == Py_True) {
        Ref json = global(f.module(), nm.json);
        Ref loads = getattr(json.get(), nm.loads);
        value = call(loads.get(), value.get());
    }
    co_return value;
}

// lock and page_lock alike.
const Param lock_params[] = {
    {"self"}, {"name", "str", Check::str}, {"timeout", "int", Check::integer, defaults::integer(120)}};
// The order fixes the indexes used in the body: value is `f.arg(3)` and encode is `f.arg(4)`.
const Param save_params[] = {{"self"},
                             {"scope", "str", Check::str},
                             {"key", "str", Check::str},
                             {"value", "Any"},
                             {"encode", "bool", Check::boolean, defaults::False}};
// There is no value parameter here, so decode sits at `f.arg(3)`.
const Param load_params[] = {{"self"},
                             {"scope", "str", Check::str},
                             {"key", "str", Check::str},
                             {"decode", "bool", Check::boolean, defaults::False}};

}  // namespace

// The end of both lock docstrings: the timeout, the result and the refusal.
#define LOCK_DOC_TAIL \
    "            timeout (int): Lock timeout in seconds.\n" \
    "\n" \
    "        Returns:\n" \
    "            Any: The client's lock object.\n" \
    "\n" \
    "        Raises:\n" \
    "            RuntimeError: If the page has no Redis client.\n" \
    "        "

const FunctionDef lock = {
    .name = "lock",
    .qualname = "AsyncPage.lock",
    .doc = "Create a Redis lock.\n"
           "\n"
           "        The lock is only created, not acquired: the caller acquires and\n"
           "        releases it as the Redis client defines.\n"
           "\n"
           "        Args:\n"
           "            name (str): Lock name; the Redis key is \"lock:\" followed by it.\n" LOCK_DOC_TAIL,
    .params = lock_params,
    .returns = "Any",
    .plain = lock_body,
};

// The kind is coroutine although the body is a plain one: callers must await the call to get the
// lock object, while `lock` returns it directly.
const FunctionDef page_lock = {
    .name = "page_lock",
    .qualname = "AsyncPage.page_lock",
    .doc = "Create a page-scoped Redis lock.\n"
           "\n"
           "        The name is scoped by the page's class name, so all pages of one\n"
           "        class share the lock.\n"
           "\n"
           "        Args:\n"
           "            name (str): Lock name within the page class.\n" LOCK_DOC_TAIL,
    .kind = Kind::coroutine,
    .params = lock_params,
    .returns = "Any",
    .plain = page_lock_body,
};

// This body awaits the client, so it is given as `.coroutine` and not as `.plain`.
const FunctionDef save_value = {
    .name = "save_value",
    .qualname = "AsyncPage.save_value",
    .doc = "Save a string value to Redis.\n"
           "\n"
           "        Args:\n"
           "            scope (str): Key scope; not \"lock\" and without ':'.\n"
           "            key (str): Key within the scope.\n"
           "            value (Any): The string to store.\n"
           "            encode (bool): Store the value's JSON text instead.\n"
           "\n"
           "        Returns:\n"
           "            Any: Result of Redis set.\n"
           "\n"
           "        Raises:\n"
           "            TypeError: If the value is not a string.\n"
           "            RuntimeError: If the scope is not allowed.\n"
           "        ",
    .kind = Kind::coroutine,
    .params = save_params,
    .returns = "Any",
    .coroutine = save_value_body,
};

const FunctionDef load_value = {
    .name = "load_value",
    .qualname = "AsyncPage.load_value",
    .doc = "Load a value from Redis.\n"
           "\n"
           "        Args:\n"
           "            scope (str): Key scope; not \"lock\" and without ':'.\n"
           "            key (str): Key within the scope.\n"
           "            decode (bool): Decode the stored text as JSON.\n"
           "\n"
           "        Returns:\n"
           "            Any: str or decoded object.\n"
           "\n"
           "        Raises:\n"
           "            RuntimeError: If the scope is not allowed.\n"
           "        ",
    .kind = Kind::coroutine,
    .params = load_params,
    .returns = "Any",
    .coroutine = load_value_body,
};

// The methods of AsyncPage this unit defines, in the order of the class body.
const FunctionDef* const methods[] = {&lock, &page_lock, &save_value, &load_value};

const Unit unit = make_unit<Names, names_table>(methods);

}  // namespace lanthorn::cache
