"""The README's code cannot drift from the examples: each python block is an excerpt of
one example (its lines in the file's order, `...` between them), and each command that runs
an example names a file and options that it has."""

import ast
import builtins
import re
import subprocess

import pytest

from conftest import REPO, VENV_BIN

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


def statements(excerpt):
    """The statements of an excerpt, each parsed on its own: a block's header stands for itself."""
    pending = ""
    for line in excerpt.splitlines():
        text = line.strip()
        if not pending and (not text or text.startswith("#") or text in ("else:", "try:", "finally:")):
            continue
        pending += text + "\n"
        source = pending.rstrip()
        if source.endswith(":"):
            source = (source[2:] if source.startswith("elif ") else source) + " pass"
        try:
            tree = ast.parse(source)
        except SyntaxError:
            continue  # a statement over several lines: read on
        pending = ""
        yield tree


def names(tree):
    """(names bound, names read) of a statement."""
    bound, read = set(), set()
    for node in ast.walk(tree):
        if isinstance(node, ast.Name):
            (bound if isinstance(node.ctx, ast.Store) else read).add(node.id)
        elif isinstance(node, (ast.Import, ast.ImportFrom)):
            bound.update((a.asname or a.name).split(".")[0] for a in node.names)
    return bound, read


def test_each_python_block_defines_the_names_it_uses():
    """Read from the top, every name of a block is a builtin or bound in it or in a block before."""
    known = set(dir(builtins))
    for block in BLOCKS:
        trees = [tree for excerpt in re.split(r"^\.\.\.\n", block, flags=re.M) for tree in statements(excerpt)]
        reads = set()
        for tree in trees:
            bound, read = names(tree)
            known |= bound
            reads |= read
        assert reads <= known, (reads - known, block)


def test_the_simulated_gpus_of_the_readme_are_two_gpus(nvml, tmp_path):
    section = README[README.index("## Trying it without a GPU"):README.index("## Writing a job")]
    listed = re.search(r"echo '(\{.*?\})' > (\S+)", section, re.S)
    assert f"FAKE_NVML_CONFIG={listed[2]}" in section and "bash tests/fakes/nvml/build.sh" in section
    config = tmp_path / "gpus.json"
    config.write_text(listed[1])
    env = nvml.env(FAKE_NVML_CONFIG=str(config))
    done = subprocess.run([str(VENV_BIN / "drevan")], env=env, capture_output=True, text=True, timeout=60)
    assert done.returncode == 0 and done.stdout.count('"gpuUuid"') == 2, done.stderr
