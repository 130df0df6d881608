#!/usr/bin/env python3
"""What the report tools read of a run's settings: the tokens of MemorySettings.dat as the
library reads them (a flag on only when a non-zero integer follows it, a range value out of
bounds ignored, an integer ending where its digits end, tokens cut at 79 characters, a
name taking the next token whatever it is), which keys of which file count, and the bytes
each block carries beside the requested ones that the histogram's gross sizes include."""

import os
import sys
import tempfile
import unittest
from unittest import mock

sys.dont_write_bytecode = True
sys.path.insert(0, os.path.join(os.path.dirname(os.path.realpath(__file__)), "..", "..", "tools"))
import report_data  # noqa: E402
from report_data import SETTINGS_DEFAULTS, block_overhead, parse_settings, run_settings  # noqa: E402


def read(text):
    return parse_settings(text, dict(SETTINGS_DEFAULTS))


class Settings(unittest.TestCase):
    def test_tokens_as_the_library_reads_them(self):
        cases = [
            # text, the keys it sets (the others keep their defaults)
            ("use_histogram 1", {"use_histogram": 1}),
            ("use_histogram\n\n  7", {"use_histogram": 1}),
            ("use_pools", {"use_pools": 0}),  # no integer: off
            ("use_pools use_callstack 1", {"use_pools": 0, "use_callstack": 1}),
            ("use_pools x use_callstack 1", {"use_pools": 0, "use_callstack": 1}),
            ("use_histogram 1abc", {"use_histogram": 1}),  # the digits only
            ("use_histogram -0", {"use_histogram": 0}),
            ("use_histogram +3", {"use_histogram": 1}),
            ("use_histogram 99999999999999999999", {"use_histogram": 1}),
            ("tailguard_length 16", {"tailguard_length": 16}),
            ("tailguard_length 4097", {}),  # out of bounds: ignored
            ("tailguard_length -1", {}),
            ("tailguard_length 8 tailguard_length", {"tailguard_length": 8}),
            ("leakreport use_histogram 1", {"leakreport": "use_histogram"}),
            ("leakreport", {"leakreport": ""}),
            ("leakreport a.txt leakreport b.txt", {"leakreport": "b.txt"}),
            ("frame_memory_csv", {}),  # only a name that follows counts
            ("use_HISTOGRAM 1 histogram 1", {}),
            # A token of more than 79 characters is read as pieces of 79.
            ("x" * 79 + "use_histogram 1", {"use_histogram": 1}),
            ("x" * 78 + "use_histogram 1", {}),
            ("callstack_depth 40 use_qj7_tags 1", {"use_qj7_tags": 1}),
        ]
        for text, changed in cases:
            with self.subTest(text=text[:90]):
                self.assertEqual(read(text), dict(SETTINGS_DEFAULTS, **changed))

    def test_which_files_count(self):
        with tempfile.TemporaryDirectory() as run, \
                mock.patch.dict(os.environ, {"QUORRICK_SETTINGS": "use_callstack 1"}):
            with open(os.path.join(run, "MemorySettings.dat"), "w") as f:
                f.write("use_histogram 1 use_callstack 0 leakreport file.txt\n")
            # A folder of one process's files: the file, then the variable.
            got = run_settings(run)
            self.assertEqual((got["use_histogram"], got["use_callstack"], got["leakreport"]),
                             (1, 1, "file.txt"))
            # A launcher run: what the program read, which holds the variable as it was.
            with open(os.path.join(run, "settings.txt"), "w") as f:
                f.write("leakreport env.txt use_traceIdentifiers 1\n\nrelease_quarantine 4194304\n")
            got = run_settings(run)
            self.assertEqual((got["use_histogram"], got["use_callstack"],
                              got["use_traceIdentifiers"], got["leakreport"]),
                             (0, 0, 1, "env.txt"))
            self.assertEqual(report_data.settings_value(run, "leakreport"), "env.txt")
            self.assertIsNone(report_data.settings_value(run, "frame_memory_csv"))


class Overhead(unittest.TestCase):
    def test_bytes_beside_the_requested_ones(self):
        cases = [
            # settings, used tag + tags + header + site word + trace word + tail guard
            ("", 4 + 0 + 4 + 0 + 0 + 4),
            ("use_memoryUsedTag 0", 0 + 0 + 4 + 0 + 0 + 4),
            ("use_qj7_tags 1", 4 + 8 + 4 + 0 + 0 + 4),
            ("use_callstack 1 use_traceIdentifiers 1", 4 + 0 + 4 + 4 + 4 + 4),
            ("tailguards 0 tailguard_length 64", 4 + 0 + 4 + 0 + 0 + 0),
            ("tailguard_length 64", 4 + 0 + 4 + 0 + 0 + 64),
            ("tailguard_length 0", 4 + 0 + 4 + 0 + 0 + 0),
            ("use_memoryUsedTag 0 use_qj7_tags 1 use_callstack 1 use_traceIdentifiers 1 "
             "tailguard_length 13", 0 + 8 + 4 + 4 + 4 + 13),
        ]
        for text, expected in cases:
            with self.subTest(settings=text):
                self.assertEqual(block_overhead(read(text)), expected)


if __name__ == "__main__":
    unittest.main()
