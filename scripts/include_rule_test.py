"""Tests of the include-rule checker on small fixture trees."""
import os
import subprocess
import sys
import tempfile
import textwrap
import unittest

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'include_rule.py')

ORDER = textwrap.dedent('''\
    # Architecture

    ## Folder order

    ```
    low
    high
    ```
    ''')


class IncludeRule(unittest.TestCase):
    def tree(self, files, allowlist=None, order=ORDER):
        root = tempfile.mkdtemp(prefix='include-rule-')
        self.addCleanup(subprocess.call, ['rm', '-rf', root])
        files = dict(files)
        files['docs/ARCHITECTURE.md'] = order
        if allowlist is not None:
            files['scripts/include_allowlist.txt'] = allowlist
        for rel, text in files.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, 'w', encoding='utf-8') as f:
                f.write(text)
        return root

    def check(self, root, *extra):
        r = subprocess.run([sys.executable, CHECKER, os.path.join(root, 'src'), *extra], capture_output=True, text=True)
        return r.returncode, r.stdout

    BASE = {
        'src/core/json.h': '#pragma once\n',
        'src/quorvel/low/a.h': '#include "core/json.h"\n',
        'src/quorvel/low/a.cpp': '#include "quorvel/low/a.h"\n',
        'src/quorvel/high/b.h': '#include "quorvel/low/a.h"\n',
        'src/quorvel/high/b.cpp': '#include "quorvel/high/b.h"\n#include "quorvel/low/a.h"\n',
        'src/quorvel/main.cpp': '#include "quorvel/high/b.h"\n',
    }

    def test_a_tree_that_keeps_the_rule_passes(self):
        code, out = self.check(self.tree(self.BASE))
        self.assertEqual((code, out), (0, ''))

    def test_faults_are_found_and_named(self):
        cases = [
            ('wrong-way include',
             {'src/quorvel/low/a.cpp': '#include "quorvel/low/a.h"\n#include "quorvel/high/b.h"\n'},
             'quorvel/low/a.cpp:2: quorvel/low/a.cpp (folder low) includes quorvel/high/b.h of the later folder high'),
            ('the shared core reaching up',
             {'src/core/json.cpp': '#include "quorvel/low/a.h"\n'},
             'quorvel/low/a.h of the later folder low'),
            ('a cycle between modules of one folder',
             {'src/quorvel/low/c.h': '#include "quorvel/low/d.h"\n', 'src/quorvel/low/d.cpp': '#include "quorvel/low/c.h"\n'},
             'include cycle among the modules quorvel/low/c, quorvel/low/d'),
            ('a cycle between modules of core/',
             {'src/core/raw.h': '#include "core/json.h"\n', 'src/core/json.cpp': '#include "core/raw.h"\n'},
             'include cycle among the modules core/json, core/raw'),
            ('a folder the order does not list',
             {'src/quorvel/extra/e.h': '#pragma once\n'},
             'quorvel/extra: folder missing from the folder order'),
        ]
        for name, extra, expected in cases:
            with self.subTest(name):
                files = dict(self.BASE)
                files.update(extra)
                code, out = self.check(self.tree(files))
                self.assertEqual(code, 1, out)
                self.assertIn(expected, out)

    def test_the_shell_includes_core_and_its_own_headers_only(self):
        files = dict(self.BASE)
        files['shell/src/window.h'] = '#pragma once\n#include "core/json.h"\n#include <gtk/gtk.h>\n'
        files['shell/src/window.cpp'] = '#include "window.h"\n'
        root = self.tree(files)
        self.assertEqual(self.check(root, '--shell', os.path.join(root, 'shell/src')), (0, ''))
        for target in ('"quorvel/low/a.h"', '<quorvel/high/b.h>', '"../../src/quorvel/low/a.h"'):
            with self.subTest(target):
                files['shell/src/window.cpp'] = '#include "window.h"\n#include %s\n' % target
                root = self.tree(files)
                code, out = self.check(root, '--shell', os.path.join(root, 'shell/src'))
                self.assertEqual(code, 1, out)
                self.assertIn('shell window.cpp:2: includes %s' % target[1:-1], out)

    def test_tests_are_leaves_and_sit_in_no_cycle(self):
        files = dict(self.BASE)
        files['src/quorvel/low/a_test.cpp'] = '#include "quorvel/low/a.h"\n'
        files['src/quorvel/low/a.cpp'] = '#include "quorvel/low/a.h"\n#include "quorvel/low/testsupport.h"\n'
        files['src/quorvel/low/testsupport.h'] = '#include "quorvel/low/a.h"\n'
        self.assertEqual(self.check(self.tree(files)), (0, ''))

    # A folder beside quorvel/ (src/side) and a folder that includes only
    # what its line names (narrow) take their places in the order.
    PLACED = textwrap.dedent('''\
        ## Folder order

        ```
        low
        narrow  only: low/a
        src/side
        high
        ```
        ''')

    def test_folders_beside_the_engine_and_narrowed_folders_keep_their_place(self):
        files = dict(self.BASE)
        files['src/quorvel/low/c.h'] = '#pragma once\n'
        files['src/quorvel/narrow/n.h'] = '#include "core/json.h"\n#include "quorvel/low/a.h"\n'
        files['src/quorvel/narrow/n.cpp'] = '#include "quorvel/narrow/n.h"\n'
        files['src/side/s.h'] = '#include "core/json.h"\n#include "quorvel/low/a.h"\n#include "quorvel/narrow/n.h"\n'
        files['src/side/sub/t.cpp'] = '#include "side/s.h"\n'
        files['src/quorvel/high/b.cpp'] = '#include "quorvel/high/b.h"\n#include "side/s.h"\n'
        self.assertEqual(self.check(self.tree(files, order=self.PLACED)), (0, ''))
        cases = [
            ('beside folder reaching up', 'src/side/s.h', '#include "quorvel/high/b.h"\n',
             'side/s.h:1: side/s.h (folder src/side) includes quorvel/high/b.h of the later folder high'),
            ('engine folder before it including it', 'src/quorvel/low/d.h', '#include "side/s.h"\n',
             'quorvel/low/d.h (folder low) includes side/s.h of the later folder src/side'),
            ('narrowed folder beyond its list', 'src/quorvel/narrow/m.h', '#include "quorvel/low/c.h"\n',
             'quorvel/narrow/m.h (folder narrow) includes quorvel/low/c.h: the folder includes only core/, '
             'itself and low/a'),
        ]
        for name, rel, text, expected in cases:
            with self.subTest(name):
                more = dict(files)
                more[rel] = text
                code, out = self.check(self.tree(more, order=self.PLACED))
                self.assertEqual(code, 1, out)
                self.assertIn(expected, out)

    ROOMS = '## Folder order\n\n```\nlow\nlow/first\nlow/second\nhigh\n```\n'

    def test_the_ordered_subfolders_of_a_folder_include_only_earlier_ones(self):
        files = dict(self.BASE)
        files['src/quorvel/low/first/f.h'] = '#include "core/json.h"\n'
        files['src/quorvel/low/second/s.h'] = '#include "quorvel/low/first/f.h"\n'
        files['src/quorvel/low/second/s_test.cpp'] = '#include "quorvel/low/second/s.h"\n'
        files['src/quorvel/low/tools/t.cpp'] = '#include "quorvel/low/second/s.h"\n'
        files['src/quorvel/low/r.cpp'] = '#include "quorvel/low/second/s.h"\n#include "quorvel/low/first/f.h"\n'
        files['src/quorvel/high/b.cpp'] = '#include "quorvel/high/b.h"\n#include "quorvel/low/second/s.h"\n'
        self.assertEqual(self.check(self.tree(files, order=self.ROOMS)), (0, ''))
        cases = [
            ('a lower subfolder including a higher one', 'src/quorvel/low/first/g.cpp',
             '#include "quorvel/low/second/s.h"\n',
             'quorvel/low/first/g.cpp:1: quorvel/low/first/g.cpp (subfolder low/first) includes '
             'quorvel/low/second/s.h of the later subfolder low/second'),
            ('a subfolder including its folder\'s own files', 'src/quorvel/low/second/u.cpp',
             '#include "quorvel/low/a.h"\n',
             'quorvel/low/second/u.cpp (subfolder low/second) includes quorvel/low/a.h of the later subfolder '
             'low/(the folder itself)'),
            ('a subfolder reaching a later folder', 'src/quorvel/low/first/h.cpp', '#include "quorvel/high/b.h"\n',
             'quorvel/low/first/h.cpp (folder low) includes quorvel/high/b.h of the later folder high'),
        ]
        for name, rel, text, expected in cases:
            with self.subTest(name):
                more = dict(files)
                more[rel] = text
                code, out = self.check(self.tree(more, order=self.ROOMS))
                self.assertEqual(code, 1, out)
                self.assertIn(expected, out)
        for name, order in [('not after its folder', '## Folder order\n\n```\nlow\nhigh\nlow/first\n```\n'),
                            ('listed twice', '## Folder order\n\n```\nlow\nlow/a\nlow/a\nhigh\n```\n')]:
            with self.subTest(name):
                code, out = self.check(self.tree(self.BASE, order=order))
                self.assertNotEqual(code, 0)

    # The rooms of workers/ and project/ as the repository's own order lists
    # them: files at their real places, each including one room below it.
    REAL_ORDER = os.path.join(os.path.dirname(CHECKER), '..', 'docs', 'ARCHITECTURE.md')
    ROOMED = {
        'src/core/json.h': '#pragma once\n',
        'src/quorvel/project/common/scanbudget.h': '#include "core/json.h"\n',
        'src/quorvel/project/runs/runconfig.h': '#include "quorvel/project/common/scanbudget.h"\n',
        'src/quorvel/project/registry/discover.h': '#include "quorvel/project/runs/runconfig.h"\n',
        'src/quorvel/project/scan/projscan.h': '#include "quorvel/project/registry/discover.h"\n',
        'src/quorvel/project/routes.h': '#include "quorvel/project/scan/projscan.h"\n',
        'src/quorvel/workers/wire/protocol.h': '#include "quorvel/project/registry/discover.h"\n',
        'src/quorvel/workers/session/worker_session.h': '#include "quorvel/workers/wire/protocol.h"\n',
        'src/quorvel/workers/pool/pool.h': '#include "quorvel/workers/session/worker_session.h"\n',
        'src/quorvel/workers/render/panel_door.h': '#include "quorvel/workers/pool/pool.h"\n',
        'src/quorvel/workers/records/receipt.h': '#include "quorvel/workers/session/worker_session.h"\n',
        'src/quorvel/workers/routes.h': '#include "quorvel/workers/render/panel_door.h"\n',
    }

    def test_the_rooms_of_workers_and_project_are_in_the_order(self):
        order = open(self.REAL_ORDER, encoding='utf-8').read()
        self.assertEqual(self.check(self.tree(self.ROOMED, order=order)), (0, ''))
        cases = [
            ('the wire reaching the render room', 'src/quorvel/workers/wire/sessionlog.cpp',
             '#include "quorvel/workers/render/panel_door.h"\n',
             'quorvel/workers/wire/sessionlog.cpp:1: quorvel/workers/wire/sessionlog.cpp (subfolder workers/wire) '
             'includes quorvel/workers/render/panel_door.h of the later subfolder workers/render'),
            ('the pool reaching the records', 'src/quorvel/workers/pool/pool.cpp',
             '#include "quorvel/workers/records/receipt.h"\n',
             '(subfolder workers/pool) includes quorvel/workers/records/receipt.h of the later subfolder '
             'workers/records'),
            ('a room reaching the folder\'s routes', 'src/quorvel/workers/records/receipt.cpp',
             '#include "quorvel/workers/routes.h"\n',
             '(subfolder workers/records) includes quorvel/workers/routes.h of the later subfolder '
             'workers/(the folder itself)'),
            ('run configurations reaching discovery', 'src/quorvel/project/runs/runconfig.cpp',
             '#include "quorvel/project/registry/discover.h"\n',
             '(subfolder project/runs) includes quorvel/project/registry/discover.h of the later subfolder '
             'project/registry'),
            ('the common room reaching the scan', 'src/quorvel/project/common/scanbudget.cpp',
             '#include "quorvel/project/scan/projscan.h"\n',
             '(subfolder project/common) includes quorvel/project/scan/projscan.h of the later subfolder '
             'project/scan'),
            ('a project room reaching workers', 'src/quorvel/project/scan/projscan.cpp',
             '#include "quorvel/workers/wire/protocol.h"\n',
             '(folder project) includes quorvel/workers/wire/protocol.h of the later folder workers'),
        ]
        for name, rel, text, expected in cases:
            with self.subTest(name):
                files = dict(self.ROOMED)
                files[rel] = text
                code, out = self.check(self.tree(files, order=order))
                self.assertEqual(code, 1, out)
                self.assertIn(expected, out)

    def test_a_folder_order_line_that_names_no_place_is_refused(self):
        for name, line in [('the engine itself', 'src/quorvel'), ('a later folder', 'narrow  only: high'),
                           ('no list', 'narrow  only:')]:
            with self.subTest(name):
                order = '## Folder order\n\n```\nlow\n%s\nhigh\n```\n' % line
                code, out = self.check(self.tree(self.BASE, order=order))
                self.assertNotEqual(code, 0)

    def test_the_allowlist_excuses_a_listed_fault_and_can_only_shrink(self):
        files = dict(self.BASE)
        files['src/quorvel/high/c.h'] = '#pragma once\n'
        files['src/quorvel/low/a.cpp'] = '#include "quorvel/low/a.h"\n#include "quorvel/high/c.h"\n'
        listed = 'include quorvel/low/a.cpp quorvel/high/c.h  # until the hook exists\n'
        self.assertEqual(self.check(self.tree(files, allowlist=listed)), (0, ''))
        # The fault is mended but its excuse is still listed: that fails too.
        code, out = self.check(self.tree(self.BASE, allowlist=listed))
        self.assertEqual(code, 1)
        self.assertIn('no longer occurs', out)
        code, out = self.check(self.tree(self.BASE, allowlist='cycle quorvel/low/x quorvel/low/y\n'))
        self.assertEqual(code, 1)
        self.assertIn('"cycle quorvel/low/x quorvel/low/y" no longer occurs', out)


if __name__ == '__main__':
    unittest.main()
