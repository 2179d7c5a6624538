"""Tests of the web import-cycle checker on small fixture trees."""
import os
import subprocess
import sys
import tempfile
import unittest

CHECKER = os.path.join(os.path.dirname(os.path.abspath(__file__)), 'web_import_cycles.py')

BASE = {
    'api.ts': "export const get = 1;\n",
    'canvas/geometry.ts': "import { get } from '../api';\nexport type Box = { x: number };\n",
    'canvas/Editor.tsx': "import {\n  get,\n} from '../api';\nimport type { Box } from './geometry';\nimport './editor.css';\n",
    'canvas/editor.css': "import './Editor';\n",
    'main.tsx': "import { h } from 'preact';\nimport * as e from './canvas/Editor';\n",
}


class WebImportCycles(unittest.TestCase):
    def check(self, files):
        root = tempfile.mkdtemp(prefix='web-import-cycles-')
        self.addCleanup(subprocess.call, ['rm', '-rf', root])
        for rel, text in files.items():
            path = os.path.join(root, rel)
            os.makedirs(os.path.dirname(path), exist_ok=True)
            with open(path, 'w', encoding='utf-8') as f:
                f.write(text)
        r = subprocess.run([sys.executable, '-B', CHECKER, root], capture_output=True, text=True)
        return r.returncode, r.stdout

    def test_a_tree_without_a_cycle_passes(self):
        self.assertEqual(self.check(BASE), (0, ''))

    def test_cycles_are_found_and_named(self):
        cases = [
            ('a type-only import back',
             {'canvas/geometry.ts': "import type { E } from './Editor';\nexport type Box = { x: number };\n"},
             'import cycle among the modules canvas/Editor.tsx, canvas/geometry.ts'),
            ('a re-export through a folder index',
             {'api.ts': "export { x } from './canvas';\n", 'canvas/index.ts': "export * from './Editor';\n"},
             'import cycle among the modules api.ts, canvas/Editor.tsx, canvas/geometry.ts, canvas/index.ts'),
            ('a bare import back',
             {'api.ts': "import './main';\n"},
             'import cycle among the modules api.ts, canvas/Editor.tsx, canvas/geometry.ts, main.tsx'),
        ]
        for name, extra, expected in cases:
            with self.subTest(name):
                code, out = self.check({**BASE, **extra})
                self.assertEqual((code, out), (1, expected + '\n'))


if __name__ == '__main__':
    unittest.main()
