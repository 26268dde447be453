"""AJAX handler tables: the key is the pathname without its first character."""

import pytest

from corvane.lanthorn import AsyncPage


def f():
    pass


def g():
    pass


@pytest.mark.parametrize(
    "pathname, method, post, get",
    [
        ("/predict", "POST", {"predict": f}, {}),
        ("/predict", "GET", {}, {"predict": f}),
        ("/a/b", "POST", {"a/b": f}, {}),
        ("predict", "POST", {"redict": f}, {}),
        ("/", "GET", {}, {"": f}),
        ("", "POST", {"": f}, {}),
        ("x\u00e9y", "GET", {}, {"\u00e9y": f}),
        ("/predict", "DELETE", {}, {}),
        ("/predict", "post", {}, {}),
        ("/predict", None, {}, {}),
    ],
)
def test_register_stores_under_the_key_in_the_method_table(pathname, method, post, get):
    page = AsyncPage()
    assert page.register_ajax(pathname, f, method) is pathname
    assert page.ajax_post == post and page.ajax_get == get


def test_default_method_tables_are_independent_and_replace():
    page = AsyncPage()
    path = "/predict"
    assert page.register_ajax(path, f) is path
    assert page.ajax_post == {"predict": f} and page.ajax_get == {}
    page.register_ajax(path, g, method="GET")
    assert page.ajax_post == {"predict": f} and page.ajax_get == {"predict": g}
    page.register_ajax(pathname=path, ajax_fn=g)
    assert page.ajax_post == {"predict": g}
    assert page.ajax_post["predict"] is g


class Recorder(dict):
    """A table that records the item assignments it receives."""

    def __init__(self):
        super().__init__()
        self.calls = []

    def __setitem__(self, key, value):
        self.calls.append((key, value))
        super().__setitem__(key, value)


def test_tables_are_read_from_the_page_and_filled_by_item_assignment():
    page = AsyncPage()
    page.ajax_post, page.ajax_get = Recorder(), Recorder()
    page.register_ajax("/x", f)
    page.register_ajax("/y", g, "GET")
    assert page.ajax_post.calls == [("x", f)] and page.ajax_get.calls == [("y", g)]


@pytest.mark.parametrize("pathname", [None, 1, b"/x", type("S", (str,), {})("/x")])
def test_pathname_must_be_exactly_a_str(pathname):
    page = AsyncPage()
    with pytest.raises(TypeError):
        page.register_ajax(pathname, f)
    assert page.ajax_post == {} and page.ajax_get == {}


def test_page_without_tables():
    page = AsyncPage.__new__(AsyncPage)
    with pytest.raises(AttributeError):
        page.register_ajax("/x", f)
    assert page.register_ajax("/x", f, "PUT") == "/x"
