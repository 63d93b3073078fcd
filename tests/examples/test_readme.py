"""The README's code cannot drift from the examples: each python block is an excerpt of
one example (its lines in the file's order, `...` between them), and each command that runs
an example names a file and options that it has."""

import re

import pytest

from conftest import REPO

README = (REPO / "README.md").read_text()
EXAMPLES = {path.name: path.read_text() for path in (REPO / "examples").glob("*.py")}


def in_order(excerpts, text):
    """True when every excerpt stands in `text` from the start of a line, in this order."""
    text, at = "\n" + text, 0
    for excerpt in excerpts:
        found = text.find("\n" + excerpt, at)
        if found < 0:
            return False
        at = found + 1 + len(excerpt)
    return True


BLOCKS = re.findall(r"^```python\n(.*?)^```$", README, re.M | re.S)


def test_the_readme_shows_python_code():
    assert BLOCKS


@pytest.mark.parametrize("block", BLOCKS, ids=[b.splitlines()[0][:40] for b in BLOCKS])
def test_each_python_block_is_an_example_excerpt(block):
    excerpts = re.split(r"^\.\.\.\n", block, flags=re.M)
    assert all(excerpts), block
    assert any(in_order(excerpts, text) for text in EXAMPLES.values()), block


def test_each_command_names_an_example_and_its_options():
    runs = re.findall(r"examples/(\w+\.py)((?: [^\s`]+)*)", README)
    assert runs
    for name, words in runs:
        assert name in EXAMPLES, name
        for word in words.split():
            if word.startswith("--"):
                assert f'"{word}"' in EXAMPLES[name], (name, word)
