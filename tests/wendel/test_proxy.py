"""ProxySetting and get_effective_envkey: the variables in force and the advice text."""

import pytest

from halvex import wendel

NAMES = ("http_proxy", "https_proxy", "grpc_proxy", "no_proxy", "no_grpc_proxy",
         "HTTP_PROXY", "HTTPS_PROXY", "GRPC_PROXY", "NO_PROXY", "NO_GRPC_PROXY")
ADDR = "halvex.example:50151"
CHECK = f"Please check the halvex address ('{ADDR}') and your network settings including proxy."


def add(key, address=ADDR):
    return f"Please add '{address}' to the `{key}` environment variable."


@pytest.fixture
def env(monkeypatch):
    for name in NAMES:
        monkeypatch.delenv(name, raising=False)

    def set_env(**values):
        for key, value in values.items():
            monkeypatch.setenv(key, value)

    return set_env


def test_constants():
    assert (wendel.ENVKEY_HTTP_PROXY, wendel.ENVKEY_HTTPS_PROXY, wendel.ENVKEY_GRPC_PROXY,
            wendel.ENVKEY_NO_PROXY, wendel.ENVKEY_NO_GRPC_PROXY) == (
        "http_proxy", "https_proxy", "grpc_proxy", "no_proxy", "no_grpc_proxy")
    assert wendel.PROXY_ENVKEYS == ("grpc_proxy", "https_proxy", "http_proxy")
    assert wendel.NO_PROXY_ENVKEYS == ("no_grpc_proxy", "no_proxy")


@pytest.mark.parametrize("values, fields", [
    ({}, (None, None, None, None)),
    ({"https_proxy": "hs", "http_proxy": "h"}, ("https_proxy", "hs", None, None)),
    ({"https_proxy": "hs", "http_proxy": "h", "grpc_proxy": "g"}, ("grpc_proxy", "g", None, None)),
    ({"grpc_proxy": "", "http_proxy": "h"}, ("grpc_proxy", "", None, None)),
    ({"HTTPS_PROXY": "up", "NO_PROXY": "up"}, (None, None, None, None)),
    ({"no_grpc_proxy": "a", "no_proxy": "b"}, (None, None, "no_grpc_proxy", "a")),
    ({"no_proxy": ""}, (None, None, "no_proxy", "")),
])
def test_fields(env, values, fields):
    env(**values)
    s = wendel.ProxySetting()
    assert list(vars(s)) == ["proxy_envkey", "proxy_envval", "no_proxy_envkey", "no_proxy_envval"]
    assert (s.proxy_envkey, s.proxy_envval, s.no_proxy_envkey, s.no_proxy_envval) == fields


@pytest.mark.parametrize("values, proxy, no_proxy, suggestion", [
    ({}, "None", "None", CHECK),
    ({"HTTPS_PROXY": "http://p:3128"}, "None", "None", CHECK),
    ({"https_proxy": "http://p:3128"}, 'https_proxy="http://p:3128"', "None", add("no_proxy")),
    ({"grpc_proxy": ""}, 'grpc_proxy=""', "None", add("no_proxy")),
    ({"http_proxy": "p", "no_grpc_proxy": "x", "no_proxy": ADDR},
     'http_proxy="p"', 'no_grpc_proxy="x"', add("no_grpc_proxy")),
    ({"http_proxy": "p", "no_proxy": f"other,{ADDR}"}, 'http_proxy="p"', f'no_proxy="other,{ADDR}"', CHECK),
    ({"http_proxy": "p", "no_proxy": f"other, {ADDR}"}, 'http_proxy="p"', f'no_proxy="other, {ADDR}"',
     add("no_proxy")),
    ({"http_proxy": "p", "no_proxy": ADDR.upper()}, 'http_proxy="p"', f'no_proxy="{ADDR.upper()}"',
     add("no_proxy")),
    ({"http_proxy": "p", "no_proxy": ""}, 'http_proxy="p"', 'no_proxy=""', add("no_proxy")),
    ({"no_proxy": ADDR}, "None", f'no_proxy="{ADDR}"', CHECK),
    ({"http_proxy": 'a"b'}, 'http_proxy="a"b"', "None", add("no_proxy")),
])
def test_suggestion(env, values, proxy, no_proxy, suggestion):
    env(**values)
    text = wendel.ProxySetting().make_suggestion(ADDR)
    assert text == ("Current proxy settings:\n"
                    f"  [Proxy]   {proxy}\n"
                    f"  [NoProxy] {no_proxy}\n"
                    f"{suggestion}        ")


@pytest.mark.parametrize("no_proxy, address, listed", [
    ("a,,b", "", True),
    ("a,b", "", False),
    ("*.example", "h.example", False),
    ("example", "h.example", False),
    ("host", "host:50151", False),
])
def test_listed_is_exact(env, no_proxy, address, listed):
    env(http_proxy="p", no_proxy=no_proxy)
    last = wendel.ProxySetting().make_suggestion(address).splitlines()[-1]
    assert last.startswith("Please check" if listed else "Please add")


def test_snapshot_at_construction(env, monkeypatch):
    env(https_proxy="before")
    s = wendel.ProxySetting()
    monkeypatch.setenv("https_proxy", "after")
    monkeypatch.setenv("grpc_proxy", "new")
    monkeypatch.setenv("no_proxy", ADDR)
    assert s.make_suggestion(ADDR).splitlines()[1:] == [
        '  [Proxy]   https_proxy="before"', "  [NoProxy] None", add("no_proxy") + " " * 8]
    assert s.make_suggestion("other").splitlines()[-1] == add("no_proxy", "other") + " " * 8


def test_line_break_in_a_value_reduces_the_dedent(env):
    env(http_proxy="p\nq")
    assert wendel.ProxySetting().make_suggestion(ADDR) == (
        "        Current proxy settings:\n"
        '          [Proxy]   http_proxy="p\n'
        'q"\n'
        "          [NoProxy] None\n"
        f"        {add('no_proxy')}        ")


@pytest.mark.parametrize("value, shown", [
    ("http://user:secret@proxy:3128", "http://user:***@proxy:3128"),
    ("user:p@ss:w@proxy", "user:***@proxy"),
    ("http://user@proxy:3128", "http://user@proxy:3128"),
    ("http://proxy:3128", "http://proxy:3128"),
])
def test_proxy_password_is_masked_in_the_text(env, value, shown):
    env(https_proxy=value)
    s = wendel.ProxySetting()
    assert s.proxy_envval == value
    assert s.make_suggestion(ADDR).splitlines()[1] == f'  [Proxy]   https_proxy="{shown}"'


class Text(str):
    pass


@pytest.mark.parametrize("address", [None, 1, b"host", Text("host")])
def test_address_must_be_exactly_text(env, address):
    with pytest.raises(TypeError, match="address"):
        wendel.ProxySetting().make_suggestion(address)


@pytest.mark.parametrize("values, candidates, found", [
    ({}, ["grpc_proxy", "http_proxy"], None),
    ({"http_proxy": ""}, ["grpc_proxy", "http_proxy"], "http_proxy"),
    ({"http_proxy": "a", "grpc_proxy": "b"}, ("http_proxy", "grpc_proxy"), "http_proxy"),
    ({"no_proxy": "a"}, iter(["NO_PROXY", "no_proxy"]), "no_proxy"),
    ({"http_proxy": "a"}, [], None),
])
def test_get_effective_envkey(env, values, candidates, found):
    env(**values)
    assert wendel.get_effective_envkey(candidates) == found


def test_get_effective_envkey_refuses_a_non_text_candidate(env):
    with pytest.raises(TypeError):
        wendel.get_effective_envkey([1])
