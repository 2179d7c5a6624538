"""Figures made from CSV files through the real engine: POST
/api/ai/data-figure writes a plotting script beside the CSV, registers its
one figure, renders it in a safe worker with the real interpreter and
compares the drawn data with the engine's own reading of the file; GET
/api/ai/data-files lists the project's CSV files. Both stand behind the
experimental switch."""
import ast
import json
import os
import unittest

from harness import ProjectEngineTestCase

RUN = "时间,温度,备注\n0,20.5,起点\n1,21.25,\n2,,断开\n3,23,\n"
HOSTILE = '"""""""","a\nimport os",x\n1,2,0\n3,4,1\n5,6,2\n'


class DataFigureCase(ProjectEngineTestCase):
    TAF = True
    FILES = {
        "data/run.csv": RUN,
        "other/run.csv": RUN,
        "abc.csv": "a,b,c\n1,2,3\n4,5,6\n",
        "hostile.csv": HOSTILE,
        "gaps.csv": "x,y\n1,2\n2,n/a\n3,4\n",
    }

    def before_engine(self):
        if self.TAF:
            os.makedirs(self.config_dir, exist_ok=True)
            with open(os.path.join(self.config_dir, "config.json"), "w") as f:
                json.dump({"ai": {"taf": {"enabled": True}}}, f)

    def make(self, data, instruction, **extra):
        body = {"data": data, "instruction": instruction}
        body.update(extra)
        return self.call("POST", "/api/ai/data-figure?pj=" + self.pj, body)

    def checks(self, task):
        return {c["id"]: c for c in task["verification"]["figure"]["checks"]}

    def registry(self):
        with open(os.path.join(self.figs, "quorvel_registry.json"), encoding="utf-8") as f:
            return json.load(f)["scripts"]


class SwitchedOff(DataFigureCase):
    TAF = False

    def test_both_routes_answer_404_without_the_switch(self):
        for method, path, body in (("POST", "/api/ai/data-figure", {"data": "abc.csv", "instruction": "x"}),
                                   ("GET", "/api/ai/data-files", None)):
            status, answer = self.call(method, path + "?pj=" + self.pj, body)
            self.assertEqual((status, answer.get("code"), answer.get("error")), (404, "taf_disabled", "实验功能未开启"))
        self.assertFalse(os.path.exists(os.path.join(self.figs, "abc_figure.py")))


class DataFigures(DataFigureCase):
    def test_a_csv_becomes_a_registered_rendered_script_whose_data_matches(self):
        status, made = self.make("data/run.csv", "温度随时间的变化", client_request_id="req-00000201")
        self.assertEqual(status, 200, made)
        task = made["task"]
        self.assertEqual(task["outcome"], "completed", made)
        self.assertEqual((made["script"], made["stem"]), ("data/run_figure.py", "run_figure"))
        self.assertEqual(made["summary"]["columns"], ["时间", "温度", "备注"])
        self.assertNotIn("20.5", json.dumps(made["summary"]))
        checks = self.checks(task)
        self.assertEqual(checks["render.figure"]["verdict"], "verified", checks)
        self.assertEqual(checks["data.温度"]["verdict"], "verified", checks)
        self.assertEqual(self.registry()["data/run_figure.py"]["stems"], ["run_figure"])
        with open(os.path.join(self.figs, "data", "run_figure.py"), encoding="utf-8") as f:
            ast.parse(f.read())
        # The same request again: deduplicated, nothing runs twice.
        status, again = self.make("data/run.csv", "温度随时间的变化", client_request_id="req-00000201")
        self.assertEqual(status, 200, again)
        self.assertTrue(again["task"]["deduped"])
        self.assertEqual((again["script"], again["stem"]), ("data/run_figure.py", "run_figure"))
        # A CSV of the same stem elsewhere gets the next free name.
        status, second = self.make("other/run.csv", "温度随时间的变化")
        self.assertEqual((status, second.get("stem")), (200, "run_figure_2"), second)
        self.assertEqual(second["task"]["outcome"], "completed", second)

    def test_unclear_columns_ask_back_and_write_nothing(self):
        status, made = self.make("abc.csv", "画一张图")
        self.assertEqual(status, 200, made)
        self.assertEqual(made["task"]["outcome"], "needs_input", made)
        self.assertEqual(made["preview"], {"x": "a", "y": ["b", "c"], "kind": "line", "x_is_date": False})
        self.assertNotIn("script", made)
        self.assertFalse(os.path.exists(os.path.join(self.figs, "abc_figure.py")))

    def test_hostile_column_names_stay_inside_literals_and_draw(self):
        status, made = self.make("hostile.csv", "plot against x")
        self.assertEqual(status, 200, made)
        self.assertEqual(made["task"]["outcome"], "completed", made)
        with open(os.path.join(self.figs, "hostile_figure.py"), encoding="utf-8") as f:
            tree = ast.parse(f.read())
        imported = [a.name for n in ast.walk(tree) if isinstance(n, ast.Import) for a in n.names]
        self.assertNotIn("os", imported)
        self.assertEqual(self.checks(made["task"])['data."""']["verdict"], "verified")

    def test_rows_that_are_not_numbers_leave_the_figure_partial(self):
        status, made = self.make("gaps.csv", "y over x")
        self.assertEqual(status, 200, made)
        self.assertEqual(made["task"]["outcome"], "partial", made)
        rows = self.checks(made["task"])["goal.rows_plotted"]["observed"]["rows"]
        self.assertEqual(rows, [{"row": 3, "column": "y", "reason": "not_a_number"}])

    def test_refusals_before_anything_is_recorded(self):
        status, answer = self.make("../outside.csv", "x")
        self.assertEqual((status, answer.get("code")), (400, "data_path_outside_project"), answer)
        status, answer = self.make("abc.csv", " ")
        self.assertEqual((status, answer.get("code")), (400, "data_figure_input_missing"), answer)
        status, answer = self.make("abc.csv", "图" * 7000)
        self.assertEqual((status, answer.get("code"), answer.get("params")),
                         (413, "contract_intent_too_large", {"limit": 20480}), answer)
        status, answer = self.make("abc.csv", "x", client_request_id="")
        self.assertEqual(status, 400, answer)
        status, history = self.call("GET", "/api/ai/history?pj=" + self.pj)
        self.assertEqual(status, 200, history)
        self.assertEqual(json.dumps(history).count("data_to_figure"), 0, history)


class DataFiles(DataFigureCase):
    FILES = {"A.CSV": "a\n1\n", "sub/b.csv": "b\n2\n", ".hidden.csv": "c\n", ".venv/x.csv": "x\n",
             "node_modules/y.csv": "y\n", "notes.txt": "n\n"}

    def before_engine(self):
        super().before_engine()
        os.makedirs(os.path.join(self.root, "elsewhere"))
        with open(os.path.join(self.root, "elsewhere", "z.csv"), "w") as f:
            f.write("z\n")
        os.symlink(os.path.join(self.root, "elsewhere"), os.path.join(self.figs, "linked"))

    def test_the_project_csv_files_are_listed_with_sizes(self):
        status, listed = self.call("GET", "/api/ai/data-files?pj=" + self.pj)
        self.assertEqual(status, 200, listed)
        self.assertEqual(listed, {"files": [{"path": "A.CSV", "size": 4}, {"path": "sub/b.csv", "size": 4}],
                                  "truncated": False})


if __name__ == "__main__":
    unittest.main()
