#!/usr/bin/env python3
"""The include check on small trees: it passes what the layers allow and fails, with file and
line, on each kind of wrong include."""

import contextlib
import io
import os
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import check_includes  # noqa: E402

LAYERS = """# lowest first
platform
testing
core heartbeat
measurement/base
measurement/engine
"""

# Files every case starts from: a clean tree.
BASE = {
    "platform/foundation/value.h": "",
    "platform/foundation/value.cpp": '#include "platform/foundation/value.h"\n',
    "platform/dispatch/queue.h": '#include "platform/foundation/value.h"\n',
    "testing/fake_clock.h": '#include "platform/foundation/value.h"\n',
    "core/app.h": '#include "heartbeat/beat.h"\n',
    "heartbeat/beat.h": "",
    "measurement/base/monitor.h": '#include "core/app.h"\n',
    "measurement/engine/engine.cpp": '#include "measurement/base/monitor.h"\n',
}


class IncludeCheckTest(unittest.TestCase):

    def run_check(self, changes):
        with tempfile.TemporaryDirectory() as root:
            files = dict(BASE, **changes)
            files["cmake/layers.txt"] = LAYERS
            for path, text in files.items():
                full = os.path.join(root, path)
                os.makedirs(os.path.dirname(full), exist_ok=True)
                with open(full, "w", encoding="utf-8") as f:
                    f.write(text)
            out = io.StringIO()
            with contextlib.redirect_stdout(out):
                status = check_includes.main([root])
            return status, out.getvalue()

    def test_allowed_trees_pass(self):
        cases = {
            "the clean tree": {},
            # Components of one folder may know each other.
            "a circle inside one folder": {
                "core/app.cpp": '#include "core/options.h"\n',
                "core/options.h": '#include "core/app.h"\n',
            },
            "a test of the lowest layer using testing/": {
                "platform/foundation/value_test.cpp": '#include "testing/fake_clock.h"\n',
            },
            "a test-support header using testing/": {
                "measurement/base/test_support.h": '#include "testing/fake_clock.h"\n',
            },
            "an include beside its includer by file name": {
                "core/extra.cpp": '#include "app.h"\n',
            },
            "system and unknown headers": {
                "core/extra.cpp": '#include <vector>\n#include "gtest/gtest.h"\n',
            },
        }
        for name, changes in cases.items():
            with self.subTest(name):
                status, out = self.run_check(changes)
                self.assertEqual(status, 0, out)

    def test_wrong_includes_fail_with_file_and_line(self):
        cases = {
            "a lower folder including a higher one": (
                {"platform/foundation/value.cpp": '#include "platform/foundation/value.h"\n'
                                                  '#include "core/app.h"\n'},
                ["platform/foundation/value.cpp:2: includes core/app.h of core"]),
            "a lower floor of measurement including a higher floor": (
                {"measurement/base/monitor.cpp": '\n\n#include "measurement/engine/engine.h"\n'},
                ["measurement/base/monitor.cpp:3: includes measurement/engine/engine.h"]),
            "a test breaking the order like any other file": (
                {"measurement/base/monitor_test.cpp": '#include "measurement/engine/engine.h"\n'},
                ["measurement/base/monitor_test.cpp:1: includes measurement/engine/engine.h"]),
            "code that is not a test including testing/": (
                {"core/clock.cpp": '#include "testing/fake_clock.h"\n'},
                ["core/clock.cpp:1: includes testing/fake_clock.h of testing/ from code that is "
                 "not a test"]),
            "a direct circle between folders of one layer": (
                {"heartbeat/beat.h": '#include "core/app.h"\n'},
                ["cycle of includes across folders (core, heartbeat)",
                 "core/app.h:1: includes heartbeat/beat.h",
                 "heartbeat/beat.h:1: includes core/app.h"]),
            # The source's include closes the circle: header and source are one component.
            "a circle through a header and its source": (
                {"platform/dispatch/queue.cpp": '#include "platform/dispatch/queue.h"\n',
                 "platform/foundation/value.cpp": '#include "platform/foundation/value.h"\n'
                                                  '#include "platform/dispatch/queue.h"\n'},
                ["cycle of includes across folders (platform/dispatch, platform/foundation)",
                 "platform/foundation/value.cpp:2: includes platform/dispatch/queue.h",
                 "platform/dispatch/queue.h:1: includes platform/foundation/value.h"]),
            "a longer circle that passes inside a folder": (
                {"platform/foundation/value.h": '#include "platform/foundation/list.h"\n',
                 "platform/foundation/list.h": '#include "platform/dispatch/lock.h"\n',
                 "platform/dispatch/lock.h": '#include "platform/dispatch/queue.h"\n'},
                ["cycle of includes across folders (platform/dispatch, platform/foundation)",
                 "platform/dispatch/queue.h:1: includes platform/foundation/value.h",
                 "platform/foundation/value.h:1: includes platform/foundation/list.h",
                 "platform/foundation/list.h:1: includes platform/dispatch/lock.h"]),
            "a file outside every declared folder": (
                {"measurement/loose.h": ""},
                ["measurement/loose.h:1: is in no folder of the layers file"]),
        }
        for name, (changes, expected) in cases.items():
            with self.subTest(name):
                status, out = self.run_check(changes)
                self.assertEqual(status, 1, out)
                for line in expected:
                    self.assertIn(line, out)


if __name__ == "__main__":
    unittest.main()
