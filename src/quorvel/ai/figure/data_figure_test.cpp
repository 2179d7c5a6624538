#include "quorvel/ai/figure/data_figure.h"

#include "core/atomicio.h"
#include "core/process.h"
#include "core/strutil.h"
#include "quorvel/base/testenv.h"
#include "quorvel/project/registry/discover.h"
#include "testpaths.h"

#include <gtest/gtest.h>

#include <cmath>

namespace quorvel::ai_data_figure {
namespace {

DataSummary summary_of(const std::string& text, const std::string& name = "run.csv") {
  return inspect_bytes(name, text);
}

std::string code_of(const std::string& text) {
  try {
    summary_of(text);
  } catch (const DataSourceError& e) {
    return e.code();
  }
  return "";
}

TEST(DataFigureCells, FollowPythonFloat) {
  struct Case {
    const char* cell;
    CellClass cls;
    double value;
  } cases[] = {
      {" 1.5 ", CellClass::numeric, 1.5}, {"1_000", CellClass::numeric, 1000}, {"-.5e-1", CellClass::numeric, -0.05},
      {"5.", CellClass::numeric, 5},      {"", CellClass::empty, 0},          {"  ", CellClass::empty, 0},
      {"NaN", CellClass::nan, 0},         {"-nan", CellClass::nan, 0},        {"inf", CellClass::text, 0},
      {"-Infinity", CellClass::text, 0},  {"1e400", CellClass::text, 0},      {"1__0", CellClass::text, 0},
      {"_1", CellClass::text, 0},         {"0x10", CellClass::text, 0},       {"n/a", CellClass::text, 0},
      {"<0.1", CellClass::text, 0},       {"１２", CellClass::text, 0},       {"1e", CellClass::text, 0},
      {".", CellClass::text, 0},          {"1_", CellClass::text, 0},
  };
  for (const auto& c : cases) {
    const Cell got = parse_cell(c.cell);
    EXPECT_EQ(got.cls, c.cls) << c.cell;
    if (c.cls == CellClass::numeric) EXPECT_DOUBLE_EQ(got.value, c.value) << c.cell;
  }
  EXPECT_EQ(parse_date("2024-02-29"), 19782.0);
  EXPECT_EQ(parse_date(" 1970-01-01 "), 0.0);
  EXPECT_FALSE(parse_date("2023-02-29"));
  EXPECT_FALSE(parse_date("2023-2-01"));
  EXPECT_EQ(date_number(1969, 12, 31), -1.0);
}

TEST(DataFigureCsv, ParsesLikePythonsReader) {
  using Rows = std::vector<std::vector<std::string>>;
  EXPECT_EQ(parse_csv("a,b\r\n1,\"x,y\"\r\n"), (Rows{{"a", "b"}, {"1", "x,y"}}));
  EXPECT_EQ(parse_csv("a\r1\r"), (Rows{{"a"}, {"1"}}));
  EXPECT_EQ(parse_csv("a,\"he said \"\"hi\"\"\"\n"), (Rows{{"a", "he said \"hi\""}}));
  EXPECT_EQ(parse_csv("\"multi\nline\",2"), (Rows{{"multi\nline", "2"}}));
  EXPECT_EQ(parse_csv("ab\"c,\"d\"e\n"), (Rows{{"ab\"c", "de"}}));
  EXPECT_EQ(parse_csv("a,b\n\n1,2\n"), (Rows{{"a", "b"}, {}, {"1", "2"}}));
  EXPECT_EQ(parse_csv("x,\"open"), (Rows{{"x", "open"}}));
  EXPECT_EQ(parse_csv("a,"), (Rows{{"a", ""}}));
  EXPECT_NO_THROW(parse_csv(std::string(MAX_FIELD_CHARS, 'a')));
  try {
    parse_csv(std::string(MAX_FIELD_CHARS + 1, 'a'));
    FAIL();
  } catch (const DataSourceError& e) {
    EXPECT_EQ(e.code(), "data_malformed");
  }
}

TEST(DataFigureInspect, RefusesWhatItCannotRead) {
  EXPECT_EQ(code_of(std::string(MAX_BYTES + 1, 'a')), "data_too_large");
  EXPECT_EQ(code_of("a,b\n\xff,1\n"), "data_decode_error");
  EXPECT_EQ(code_of(" , \n"), "data_empty");
  EXPECT_EQ(code_of("a,b\n"), "data_empty");
  EXPECT_EQ(code_of("a, \n1,2\n"), "data_header_invalid");
  EXPECT_EQ(code_of("a,a \n1,2\n"), "data_header_invalid");
  EXPECT_EQ(code_of("a,b\n1,2,3\n"), "data_ragged");
  std::string wide;
  for (int i = 0; i < 65; ++i) wide += (i ? ",c" : "c") + std::to_string(i);
  EXPECT_EQ(code_of(wide + "\n"), "data_too_wide");
  std::string tall = "a\n";
  for (size_t i = 0; i < MAX_ROWS + 1; ++i) tall += "1\n";
  EXPECT_EQ(code_of(tall), "data_too_long");
  EXPECT_THROW(DataSourceError("made_up"), std::logic_error);
}

TEST(DataFigureInspect, CountsCellsAndKindsWithoutRowData) {
  const auto s = summary_of("\xEF\xBB\xBFid, v ,note,day\r\n1,1,ok,2024-01-01\r\n, ,hi,2024-01-02\r\n ,\r\n3,n/a,,2024-01-03\r\n");
  EXPECT_EQ(s.columns, (std::vector<std::string>{"id", "v", "note", "day"}));
  EXPECT_EQ(s.rows.size(), 3u);  // the blank row is dropped
  EXPECT_EQ(s.column("v").kind(), "mixed");
  EXPECT_EQ(s.column("v").empty, 1u);
  EXPECT_EQ(s.column("id").kind(), "numeric");
  EXPECT_EQ(s.column("note").kind(), "text");
  EXPECT_EQ(s.column("day").kind(), "date");
  const Json j = s.to_json();
  EXPECT_EQ(j["rows"], 3);
  EXPECT_EQ(j["per_column"]["v"]["text"], Json::array({"n/a"}));
  EXPECT_FALSE(j.dump().find("2024-01-02") != std::string::npos && j["per_column"]["day"]["text"].empty());
}

TEST(DataFigureMapping, Table) {
  struct Case {
    const char* csv;
    const char* instruction;
    const char* outcome;  // mapping, needs:<reason>, unsupported:<reason>
    const char* x;
    std::vector<std::string> ys;
    const char* kind;
  } cases[] = {
      {"时间,温度,湿度\n1,20,3\n2,21,4\n", "温度 随 时间 的 变化", "mapping", "时间", {"温度"}, "line"},
      {"温度,时间\n20,1\n21,2\n", "画温度随时间变化", "mapping", "时间", {"温度"}, "line"},
      {"a,b,c\n1,2,3\n4,5,6\n", "画一张图", "needs:column_mapping_ambiguous", "a", {"b", "c"}, "line"},
      {"name,val,w\nx,1,2\ny,3,4\n", "plot w", "mapping", "name", {"w"}, "bar"},
      {"name,value,weight\nx,1,2\ny,3,4\n", "plot", "unsupported:grouped_bars_unsupported", "", {}, ""},
      {"name,value,note\nx,1,a\ny,3,b\n", "plot note", "unsupported:requested_column_not_numeric", "", {}, ""},
      {"name,note\nx,a\n", "plot", "unsupported:no_numeric_column", "", {}, ""},
      {"day,load\n2024-01-01,3\n2024-01-02,4\n", "plot load", "mapping", "day", {"load"}, "line"},
      {"depth,load\n1,3\nn/a,4\n", "load vs depth", "needs:x_column_mixed", "depth", {"load"}, "line"},
      {"ab,a,b\n1,2,3\n4,5,6\n", "show ab", "mapping", "ab", {"a", "b"}, "line"},
      {"x,y,y2\n1,2,3\n", "y2 versus x", "mapping", "x", {"y2"}, "line"},
  };
  for (const auto& c : cases) {
    const auto out = plan_mapping(summary_of(c.csv), c.instruction);
    const std::string want = c.outcome;
    if (want == "mapping") {
      ASSERT_TRUE(std::holds_alternative<Mapping>(out)) << c.instruction;
      const auto& m = std::get<Mapping>(out);
      EXPECT_EQ(m.x, c.x) << c.instruction;
      EXPECT_EQ(m.ys, c.ys) << c.instruction;
      EXPECT_EQ(m.kind, c.kind) << c.instruction;
    } else if (want.rfind("needs:", 0) == 0) {
      ASSERT_TRUE(std::holds_alternative<NeedsInput>(out)) << c.instruction;
      const auto& n = std::get<NeedsInput>(out);
      EXPECT_EQ(n.reason, want.substr(6));
      ASSERT_TRUE(n.preview);
      EXPECT_EQ(n.preview->x, c.x);
      EXPECT_EQ(n.preview->ys, c.ys);
    } else {
      ASSERT_TRUE(std::holds_alternative<Unsupported>(out)) << c.instruction;
      EXPECT_EQ(std::get<Unsupported>(out).reason, want.substr(12));
    }
  }
  // "ab" does not mention "a"; a Chinese character next to a name is a boundary.
  EXPECT_EQ(mentioned_columns({"a", "ab"}, "ab only"), (std::vector<std::string>{"ab"}));
  EXPECT_EQ(mentioned_columns({"v", "t"}, "画v随t"), (std::vector<std::string>{"v", "t"}));
}

TEST(DataFigureNames, LabelsAndStems) {
  EXPECT_EQ(axis_label("voltage_mV"), "voltage (mV)");
  EXPECT_EQ(axis_label("temperature_C"), "temperature (°C)");
  EXPECT_EQ(axis_label("yield_pct"), "yield (%)");
  EXPECT_EQ(axis_label("speed_mph"), "speed_mph");
  EXPECT_EQ(axis_label("_mV"), "_mV");
  EXPECT_EQ(stem_for("my data (v2).csv"), "my_data_v2_figure");
  EXPECT_EQ(stem_for("温度.csv"), "data_figure");
  EXPECT_EQ(stem_for("run.csv"), "run_figure");
}

TEST(DataFigureDigest, CanonicalNanAndShape) {
  const Json a = digest({1.0, std::nan(""), 2.0, -std::nan("")}, {2, 2});
  const Json b = digest({1.0, std::nan(""), 2.0, std::nan("")}, {2, 2});
  EXPECT_EQ(a["sha256"], b["sha256"]);
  EXPECT_EQ(a["finite"], 2);
  EXPECT_EQ(a["shape"], Json::array({2, 2}));
  EXPECT_NE(digest({}, {0, 2})["sha256"], digest({}, {0, 1})["sha256"]);
}

// ------------------------------------------------ the real worker's view

class DataFigureWorker : public testing::TempFolders {
 protected:
  // Runs the generated script's main() with the real interpreter and reads
  // every data element's fingerprint through the worker's manifest code.
  Json drawn(const std::string& csv_name, const std::string& csv, const std::string& instruction) {
    const fs::path dir = root_ / "p";
    fs::create_directories(dir);
    atomicio::write_bytes(dir / csv_name, csv);
    const auto s = inspect_data_source(dir / csv_name);
    const auto out = plan_mapping(s, instruction);
    if (!std::holds_alternative<Mapping>(out)) ADD_FAILURE() << "no plain mapping for " << instruction;
    mapping_ = std::get<Mapping>(out);
    const std::string stem = stem_for(csv_name);
    script_ = render_script(s, mapping_, csv_name, stem);
    script_path_ = dir / (stem + ".py");
    atomicio::write_bytes(script_path_, script_);
    expected_ = expected_fingerprints(plotted_data(s, mapping_));
    core::SpawnOptions so;
    so.argv = {QUORVEL_TEST_PYTHON, "-c",
               "import sys, json, runpy\n"
               "sys.path.insert(0, sys.argv[1])\n"
               "import matplotlib\nmatplotlib.use('Agg')\n"
               "import matplotlib.pyplot as plt\nimport figmanifest\n"
               "ns = runpy.run_path(sys.argv[2])\nns['main']()\n"
               "fig = plt.gcf()\nfig.canvas.draw()\n"
               "m = figmanifest.describe(fig, fig.canvas.get_renderer())\n"
               "out = [{'label': e.get('label'), 'fp': e['data_fingerprint']} for e in m['elements'] "
               "if 'data_fingerprint' in e]\n"
               "print(json.dumps(out))\n",
               std::string(quorvel_testpaths::source_dir) + "/worker", script_path_.string()};
    const auto rr = core::run_process(so, std::chrono::minutes(5));
    EXPECT_EQ(rr.status, 0) << rr.err;
    const auto lines = core::py_splitlines(rr.out);
    return lines.empty() ? Json() : core::parse_json(lines.back());
  }
  void expect_same(const Json& drawn_fps) {
    ASSERT_TRUE(drawn_fps.is_array());
    for (const auto& e : expected_) {
      bool found = false;
      for (const auto& d : drawn_fps) {
        if (d["label"] != e["label"]) continue;
        found = true;
        const Json& part = d["fp"]["parts"][e["part"].get<std::string>()];
        EXPECT_EQ(part["sha256"], e["digest"]["sha256"]) << e.dump();
        EXPECT_EQ(part["shape"], e["digest"]["shape"]) << e.dump();
      }
      EXPECT_TRUE(found) << e.dump() << " in " << drawn_fps.dump();
    }
  }
  Mapping mapping_;
  std::string script_;
  fs::path script_path_;
  Json expected_;
};

TEST_F(DataFigureWorker, LineWithGapsBomCrlfAndHostileNames) {
  const std::string csv =
      "\xEF\xBB\xBFt_s,\"a\nimport os\",\"\"\"\"\"\",'q\\\r\n"
      "0,1.5,\"1,000\",3\r\n"
      "1,,2,nan\r\n"
      "\r\n"
      "2,<0.1,1_5,4e-3\r\n"
      ",9,9,9\r\n"
      "3,inf,-0,1e308\r\n";
  expect_same(drawn("run.csv", csv, "plot"));
  EXPECT_EQ(mapping_.x, "t_s");
  EXPECT_EQ(mapping_.ys.size(), 3u);
  // Column names stay inside literals: the script parses.
  EXPECT_TRUE(discover::parse_source(script_).tree != nullptr);
  EXPECT_EQ(script_.find("\nimport os"), std::string::npos);
  EXPECT_EQ(discover::inspect_script(script_path_, script_path_.parent_path(), std::nullopt, false)["info"]["stems"],
            Json::array({"run_figure"}));
}

TEST_F(DataFigureWorker, DateAxisAndBarChart) {
  expect_same(drawn("d.csv", "day,load_kW\n2024-01-01,3\n2024-02-29,5\n2024-03-01,\n1999-12-31,-2.5\n", "plot load_kW"));
  EXPECT_TRUE(mapping_.x_is_date);
  expect_same(drawn("bars.csv", "name,count\nb,3\na,n/a\nb,-4\nc,\n", "plot count"));
  EXPECT_EQ(mapping_.kind, "bar");
}

TEST_F(DataFigureWorker, ManyRowsAndWideFile) {
  std::string csv = "x";
  for (int c = 1; c < 64; ++c) csv += ",col" + std::to_string(c);
  csv += "\n";
  for (int r = 0; r < 3000; ++r) {
    csv += std::to_string(r);
    for (int c = 1; c < 64; ++c) csv += "," + std::to_string((r * 7919 + c * 104729) % 10007 / 7.0);
    csv += "\n";
  }
  expect_same(drawn("wide.csv", csv, "col5 and col63 against x"));
  EXPECT_EQ(mapping_.ys, (std::vector<std::string>{"col5", "col63"}));
}

}  // namespace
}  // namespace quorvel::ai_data_figure
