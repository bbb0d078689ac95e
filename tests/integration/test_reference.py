"""The command reference: made by the build from the command families'
tables, it names every command the dispatcher knows, and the copies in the
source tree (which vexelctl reads there) are the ones the build makes."""

import json
import os
import subprocess

import pytest

from vexel_harness import VEXEL_HOST

BUILD = os.path.dirname(os.path.abspath(VEXEL_HOST))
SOURCE_DOCS = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "docs")


def generated(name):
    path = os.path.join(BUILD, "docs", name)
    if not os.path.exists(path):
        pytest.skip(f"no {path}: vexel-host was not built in a build tree with the reference")
    with open(path, encoding="utf-8") as f:
        return f.read()


@pytest.mark.parametrize("name", ["commands.md", "commands.json"])
def test_source_copy_is_what_the_build_makes(name):
    with open(os.path.join(SOURCE_DOCS, name), encoding="utf-8") as f:
        committed = f.read()
    assert committed == generated(name), (
        f"docs/{name} is out of date: run `ninja -C {BUILD} update-reference` and commit it")


def test_every_command_the_dispatcher_knows_is_described():
    names = subprocess.run([os.path.join(BUILD, "vexel-commands"), "--names"], check=True,
                           capture_output=True, text=True).stdout.split()
    assert len(names) == 169 and names[0] == "quit" and names[-1] == "neighout"
    reference = json.loads(generated("commands.json"))
    assert [c["name"] for c in reference["commands"]] == names
    markdown = generated("commands.md")
    for name in names:
        assert f"\n#### {name}\n" in markdown, name
    # Each with what it does, its words and their types, and an example.
    for c in reference["commands"]:
        assert c["summary"] and c["example"].split()[0] == c["name"], c["name"]
        for w in c["words"]:
            assert w["type"] in reference["types"] and w["meaning"], (c["name"], w)
    assert reference["types"]["len4"]["max"] == 32 and reference["types"]["len6"]["max"] == 128
    assert reference["types"]["label"]["max"] == (1 << 20) - 1
