#!/usr/bin/python3
"""The command line takes the window's messages from their one source (the
string table through app/operation_texts, and the fixed texts of res/), never
as copies: no string literal in app/cli/ holds a sentence of them. A message
quoted in documentation (\\"...\\" inside a literal, as --help quotes them)
is a mention, not a copy. Nor does app/cli/ name a control or a string-table
number, or load a string by its number: rewording or renumbering the window's
strings must not change what the command line decides.

usage: window_texts_test.py SOURCE_DIR
"""
import glob
import os
import re
import sys
import unittest

SOURCE = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(__file__), "..", "..")
LITERAL = re.compile(r'"((?:[^"\\\n]|\\.)*)"')


def code_lines(path):
    """The file's lines without comments and #include lines (line numbers kept)."""
    with open(path, encoding="utf-8") as source:
        text = source.read()
    text = re.sub(r"/\*.*?\*/", lambda m: "\n" * m.group(0).count("\n"), text, flags=re.S)
    lines = []
    for line in text.split("\n"):
        if line.lstrip().startswith("#include"):
            line = ""
        # A // outside a literal ends the code.
        code, at = "", 0
        for m in LITERAL.finditer(line):
            before = line[at:m.start()]
            if "//" in before:
                code += before[:before.index("//")]
                break
            code += before + m.group(0)
            at = m.end()
        else:
            rest = line[at:]
            code += rest[:rest.index("//")] if "//" in rest else rest
        lines.append(code)
    return lines


def window_sentences():
    """Each sentence of the window's texts: the parts of each literal of res/'s
    strings, split at its line breaks, that end in a full stop or are a
    numbered time-out."""
    sentences = set()
    for name in ("strings.cpp", "strings.h"):
        for line in code_lines(os.path.join(SOURCE, "res", name)):
            for literal in LITERAL.findall(line):
                for part in literal.split("\\r\\n"):
                    part = part.strip()
                    if len(part) >= 10 and "%" not in part and (part.endswith(".") or
                                                                re.fullmatch(r"Time out error\(\d\)", part)):
                        sentences.add(part)
    return sentences


class WindowTexts(unittest.TestCase):
    def test_the_sentences_are_found(self):
        # The scan itself: these must be among what it takes for the window's.
        sentences = window_sentences()
        for known in ("Illegal device connected.", "Time out error(4)", "No device found.",
                      "Multiple devices found.", "Version update completed."):
            self.assertIn(known, sentences)

    def test_no_literal_in_the_command_line_copies_one(self):
        sentences = window_sentences()
        copies = []
        for path in sorted(glob.glob(os.path.join(SOURCE, "app", "cli", "*.cpp")) +
                           glob.glob(os.path.join(SOURCE, "app", "cli", "*.h"))):
            for number, line in enumerate(code_lines(path), 1):
                for literal in LITERAL.findall(line):
                    unquoted = re.sub(r'\\"(?:[^"\\]|\\[^"])*\\"', "", literal)
                    for sentence in sentences:
                        if sentence in unquoted:
                            copies.append("%s:%d: %r" % (os.path.relpath(path, SOURCE), number, sentence))
        self.assertEqual(copies, [], "window texts copied into the command line:\n" + "\n".join(copies))


    def test_no_control_or_string_number_in_the_command_line(self):
        found = []
        for path in sorted(glob.glob(os.path.join(SOURCE, "app", "cli", "*.cpp")) +
                           glob.glob(os.path.join(SOURCE, "app", "cli", "*.h"))):
            with open(path, encoding="utf-8") as source:
                for number, line in enumerate(source, 1):
                    if re.search(r"\b(IDC_\w+|IDS_\w+|LoadResString)\b|res/resource_ids\.h", line):
                        found.append("%s:%d: %s" % (os.path.relpath(path, SOURCE), number, line.strip()))
        self.assertEqual(found, [], "control or string numbers in the command line:\n" + "\n".join(found))


if __name__ == "__main__":
    unittest.main(argv=[sys.argv[0], "-v"])
