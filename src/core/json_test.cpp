#include "core/json.h"
#include "core/scopedtree.h"
#include "testpaths.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <filesystem>
#include <functional>
#include <vector>
#include <fstream>
#include <sstream>

using quorvel::core::DumpOptions;
using quorvel::core::Json;

namespace {

Json load_fixture(const std::string& name) {
  std::ifstream in(std::string(QUORVEL_FIXTURES_DIR) + "/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return Json::parse(ss.str());
}

}  // namespace

// Every golden case was written by Python's json.dumps; the writer must
// give the same bytes.
TEST(JsonWriter, MatchesPythonGoldenLayouts) {
  Json cases = load_fixture("json_layouts.json");
  ASSERT_GT(cases.size(), 10u);
  for (const auto& c : cases) {
    const Json& l = c["layout"];
    DumpOptions o;
    o.separators = l["separators"] == "compact" ? DumpOptions::Separators::Compact : DumpOptions::Separators::Python;
    o.indent = l["indent"].is_null() ? -1 : l["indent"].get<int>();
    o.ensure_ascii = l["ensure_ascii"].get<bool>();
    o.sort_keys = l["sort_keys"].get<bool>();
    EXPECT_EQ(quorvel::core::dump_json(c["input"], o), c["expected"].get<std::string>()) << l.dump();
  }
}

TEST(JsonWriter, FloatReprFollowsPython) {
  struct Case {
    double v;
    const char* text;
  } cases[] = {
      {1.0, "1.0"},         {100.0, "100.0"},      {0.1, "0.1"},          {1e-05, "1e-05"},
      {0.0001, "0.0001"},   {1e16, "1e+16"},       {1e15, "1000000000000000.0"},
      {1.5e16, "1.5e+16"},  {-0.0, "-0.0"},        {0.0, "0.0"},          {2.5e-7, "2.5e-07"},
      {123.456, "123.456"}, {1e22, "1e+22"},       {5e-324, "5e-324"},    {-1.25, "-1.25"},
  };
  for (const auto& c : cases) EXPECT_EQ(quorvel::core::python_float_repr(c.v), c.text);
}

// Python's own repr of many floats (bit patterns across the whole range,
// decimal fractions, whole numbers, the edges of the fixed notation),
// compared with the writer's spelling alone and inside a written array.
TEST(JsonWriter, FloatReprIsPythonsOnManyValues) {
  std::vector<double> values;
  uint64_t x = 0x9E3779B97F4A7C15ULL;
  while (values.size() < 20000) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    double d;
    std::memcpy(&d, &x, sizeof d);
    if (std::isfinite(d)) values.push_back(d);
  }
  for (int i = -2000; i <= 2000; ++i) values.push_back(i / 8.0), values.push_back(i * 0.01), values.push_back(i * 1e13);
  for (int e = -330; e <= 310; ++e) values.push_back(std::pow(10.0, e)), values.push_back(-1.5 * std::pow(10.0, e));
  values.insert(values.end(), {0.0, -0.0, 5e-324, 1.7976931348623157e308, 9999999999999998.0, 1e16, 0.0001,
                               0.00009999999999999999, 2.2250738585072014e-308});
  std::erase_if(values, [](double d) { return !std::isfinite(d); });
  const std::string dir = quorvel::core::new_temp_dir("quorvel-floats");
  const std::string in = dir + "/bits.txt";
  {
    std::ofstream f(in);
    for (double d : values) {
      uint64_t bits;
      std::memcpy(&bits, &d, sizeof bits);
      f << bits << "\n";
    }
  }
  const std::string cmd = "/usr/bin/python3 -c \"import struct,sys\n"
                          "for line in open(sys.argv[1]):\n"
                          "    print(repr(struct.unpack('<d', struct.pack('<Q', int(line)))[0]))\" " + in;
  FILE* p = popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string expected;
  char buf[4096];
  while (size_t n = fread(buf, 1, sizeof buf, p)) expected.append(buf, n);
  ASSERT_EQ(pclose(p), 0);
  std::filesystem::remove_all(dir);
  std::istringstream lines(expected);
  std::string line, joined = "[";
  Json array = Json::array();
  size_t k = 0;
  while (std::getline(lines, line)) {
    ASSERT_LT(k, values.size());
    EXPECT_EQ(quorvel::core::python_float_repr(values[k]), line) << k;
    joined += (k ? ", " : "") + line;
    array.push_back(values[k++]);
  }
  EXPECT_EQ(k, values.size());
  EXPECT_EQ(quorvel::core::dump_json(array), joined + "]");
}

TEST(JsonWriter, RefusesNonFiniteAnywhere) {
  Json v = Json::object();
  v["a"] = Json::array({1, Json::object({{"b", std::nan("")}})});
  EXPECT_THROW(quorvel::core::dump_json(v), quorvel::core::NonFiniteNumber);
  EXPECT_TRUE(quorvel::core::contains_non_finite(v));
  Json inf = Json::array({INFINITY});
  EXPECT_THROW(quorvel::core::dump_json(inf), quorvel::core::NonFiniteNumber);
}

TEST(JsonWriter, AppendsWhatItWouldDump) {
  using quorvel::core::DumpOptions;
  const Json values[] = {Json(nullptr), Json("t\u00e9\"x\n"), Json(-3), Json(2.5),
                         quorvel::core::parse_json(R"({"b": [1, {"c": null}], "a": {}})")};
  const DumpOptions layouts[] = {{}, {DumpOptions::Separators::Compact, -1, true, true},
                                 {DumpOptions::Separators::Python, 2, false, false}};
  for (const Json& v : values)
    for (const DumpOptions& o : layouts) {
      std::string out = "head ";
      quorvel::core::append_json(out, v, o);
      EXPECT_EQ(out, "head " + quorvel::core::dump_json(v, o)) << v.dump();
    }
  // A refused value leaves what was there before it.
  std::string out = "[1, ";
  EXPECT_THROW(quorvel::core::append_json(out, Json(std::nan(""))), quorvel::core::NonFiniteNumber);
  EXPECT_EQ(out.substr(0, 4), "[1, ");
}

// Writes `v` through the parts writer: containers opened and closed, keys
// and strings as parts, other scalars as values; `whole_below` hands the
// containers at that depth over as whole values.
void json_test_write_by_parts(quorvel::core::JsonPartsWriter& w, const Json& v, int depth, int whole_below) {
  if (v.is_structured() && depth >= whole_below) {
    w.value(v);
  } else if (v.is_object()) {
    w.begin_object();
    for (const auto& [k, x] : v.items()) {
      w.key(k);
      json_test_write_by_parts(w, x, depth + 1, whole_below);
    }
    w.end();
  } else if (v.is_array()) {
    w.begin_array();
    for (const auto& x : v) json_test_write_by_parts(w, x, depth + 1, whole_below);
    w.end();
  } else if (v.is_string()) {
    w.string(v.get_ref<const std::string&>());
  } else {
    w.value(v);
  }
}

// A value written a part at a time is the text of the whole value written
// at once, with every layout, at every depth it is handed over whole, and
// nested in a document at any level.
TEST(JsonWriter, APartsWriterWritesWhatTheWholeValueGives) {
  using quorvel::core::DumpOptions;
  const Json values[] = {
      Json(nullptr), Json("t\u00e9\"x\n\x7f"), Json(-3), Json(2.5), Json::object(), Json::array(),
      quorvel::core::parse_json(R"({"b": [1, {"c": null}, [], {}], "a": {}, "d": [[["x"]]], "e": "\u4e2d"})"),
      quorvel::core::parse_json(R"([{"id": "i", "gids": [], "detail": {"n": 1e-05, "m": 1e+16}}, true])"),
  };
  const DumpOptions layouts[] = {{}, {DumpOptions::Separators::Compact, -1, true, false},
                                 {DumpOptions::Separators::Python, 2, false, false},
                                 {DumpOptions::Separators::Python, 1, true, false}};
  for (const Json& v : values)
    for (const DumpOptions& o : layouts)
      for (int whole_below : {0, 1, 2, 99}) {
        SCOPED_TRACE(v.dump() + " indent " + std::to_string(o.indent) + " whole below " + std::to_string(whole_below));
        std::string out = "head ";
        quorvel::core::JsonPartsWriter w(out, o);
        json_test_write_by_parts(w, v, 0, whole_below);
        EXPECT_EQ(out, "head " + quorvel::core::dump_json(v, o));
        // The same value as the item of an array, written two levels in.
        const Json doc = Json{{"items", Json::array({v})}};
        const std::string whole = quorvel::core::dump_json(doc, o);
        std::string prefix = quorvel::core::dump_json(Json{{"items", Json::array({0})}}, o);
        prefix = prefix.substr(0, prefix.rfind('0'));
        std::string nested = prefix;
        quorvel::core::JsonPartsWriter inner(nested, o, 2);
        json_test_write_by_parts(inner, v, 0, whole_below);
        EXPECT_EQ(nested, whole.substr(0, nested.size()));
      }
  std::string out;
  quorvel::core::JsonPartsWriter w(out, {});
  w.begin_array();
  EXPECT_THROW(w.key("k"), std::logic_error);
  EXPECT_THROW(w.value(Json(std::nan(""))), quorvel::core::NonFiniteNumber);
}

TEST(JsonWriter, KindsSurviveAReadAndAWrite) {
  Json v = quorvel::core::parse_json(R"({"i": 1, "f": 1.0, "b": true, "big": 18446744073709551615})");
  EXPECT_EQ(quorvel::core::dump_json(v), R"({"i": 1, "f": 1.0, "b": true, "big": 18446744073709551615})");
}

TEST(JsonParser, RefusesNaNLiteralsAndGarbage) {
  EXPECT_THROW(quorvel::core::parse_json("[NaN]"), quorvel::core::JsonParseError);
  EXPECT_THROW(quorvel::core::parse_json("{\"a\": Infinity}"), quorvel::core::JsonParseError);
  EXPECT_THROW(quorvel::core::parse_json("{\"a\": 1,}"), quorvel::core::JsonParseError);
  EXPECT_FALSE(quorvel::core::try_parse_json("").has_value());
}

TEST(JsonParser, AParseErrorNamesThePlaceNotTheText) {
  for (const char* text : {R"({"answers": ["Kept-Private-7)", R"({"a": "Kept-Private-7\q"})", "[1, Kept-Private-7]"}) {
    SCOPED_TRACE(text);
    try {
      quorvel::core::parse_json(text);
      ADD_FAILURE() << "parsed";
    } catch (const quorvel::core::JsonParseError& e) {
      const std::string what = e.what();
      EXPECT_NE(what.find("line 1, column"), std::string::npos) << what;
      EXPECT_EQ(what.find("Private"), std::string::npos) << what;
    }
  }
}

TEST(JsonParser, RefusesNestingPastTheDepthLimit) {
  using quorvel::core::JSON_MAX_DEPTH;
  auto nested = [](size_t n, char open, char close) { return std::string(n, open) + std::string(n, close); };
  EXPECT_NO_THROW(quorvel::core::parse_json(nested(JSON_MAX_DEPTH, '[', ']')));
  EXPECT_THROW(quorvel::core::parse_json(nested(JSON_MAX_DEPTH + 1, '[', ']')), quorvel::core::JsonTooDeep);
  // A stack-breaking depth is refused before any value is built.
  EXPECT_THROW(quorvel::core::parse_json(nested(100000, '[', ']')), quorvel::core::JsonTooDeep);
  EXPECT_FALSE(quorvel::core::try_parse_json(nested(100000, '[', ']')).has_value());
  std::string objects;
  for (size_t i = 0; i <= JSON_MAX_DEPTH; ++i) objects += "{\"a\":";
  objects += "1" + std::string(JSON_MAX_DEPTH + 1, '}');
  EXPECT_THROW(quorvel::core::parse_json(objects), quorvel::core::JsonTooDeep);
  // Brackets inside strings, escaped quotes included, are text.
  std::string in_string = "[\"\\\"" + std::string(500, '[') + "\"]";
  EXPECT_EQ(quorvel::core::parse_json(in_string)[0].get<std::string>().size(), 501u);
  EXPECT_EQ(quorvel::core::json_nesting_depth(R"({"a": [[1], {"b": []}]})"), 4u);
}

// A text appended as a JSON string is what writing it as a value gives, in
// either escaping mode, and what the writer refuses it refuses too.
TEST(JsonWriter, AQuotedTextIsTheStringValueWritten) {
  for (const char* text : {"", "plain", "t\u00e9\"x\n\\", "tab\there\x01\x7f", "\xf0\x9f\x98\x80 wide"})
    for (bool ascii : {false, true}) {
      std::string out = "head ";
      quorvel::core::append_json_quote(out, text, ascii);
      EXPECT_EQ(out, "head " + quorvel::core::dump_json(Json(text), {DumpOptions::Separators::Python, -1, ascii, false}))
          << text << " " << ascii;
      EXPECT_EQ(out, "head " + quorvel::core::json_quote(text, ascii));
    }
  std::string out = "[";
  EXPECT_THROW(quorvel::core::append_json_quote(out, "ok\xff\xfe"), std::invalid_argument);
  EXPECT_EQ(out.substr(0, 1), "[");
}

TEST(JsonWriter, InvalidUtf8IsAProgrammingError) {
  Json v = std::string("\xff\xfe");
  EXPECT_THROW(quorvel::core::dump_json(v), std::invalid_argument);
}

// The reader gives the very value nlohmann's own reader gives: the same
// kinds, numbers, member order, the first place and the last value of a
// repeated key (in small and large objects), and the same refusal.
TEST(JsonParser, ReadsAsNlohmannsOwnReader) {
  std::string big = "{";
  for (int i = 0; i < 200; ++i) big += "\"k" + std::to_string(i % 150) + "\": [" + std::to_string(i) + ", {\"x\": " + std::to_string(i) + "}],";
  big += "\"k3\": \"last\"}";
  const std::vector<std::string> texts = {
      "null", "true", "0", "-12", "18446744073709551615", "-9223372036854775808", "1.5e300", "2.50", "\"\u00e9\\n\"",
      "[]", "{}", "[[], {}, [[[1]]]]",
      R"({"b": 1, "a": {"z": [1, 2, {"y": null}], "c": "\u4e2d"}, "d": [true, false]})",
      R"({"a": 1, "b": 2, "a": 3})",
      R"({"a": {"x": 1}, "a": [2], "b": {"a": 1, "a": {"q": 2}}})",
      R"([{"elements": [{"gid": "axes_0.title", "bbox": [1.0, 2.5, 3, 4], "editable": [{"prop": "text", "value": "t"}]}]}])",
      " \t\r\n {\"s\" : [ 1 , 2 ] } \n",
      big,
  };
  for (const auto& text : texts) {
    SCOPED_TRACE(text.substr(0, 80));
    const Json mine = quorvel::core::parse_json(text);
    const Json theirs = Json::parse(text);
    EXPECT_EQ(mine, theirs);
    EXPECT_EQ(mine.dump(), theirs.dump());
  }
  for (const std::string bad : {"", "[1,]", "{\"a\" 1}", "{\"a\": }", "[1] 2", "\"\\x\"", "{\"a\": 1e99999}", "tru", "[\"\xff\"]"}) {
    SCOPED_TRACE(bad);
    std::string theirs;
    try {
      (void)Json::parse(bad, nullptr, true, false);
    } catch (const std::exception& e) {
      theirs = e.what();
    }
    EXPECT_FALSE(theirs.empty());
    std::string mine;
    try {
      (void)quorvel::core::parse_json(bad);
    } catch (const std::exception& e) {
      mine = e.what();
    }
    // The same message, without the text the parser read last.
    if (size_t cut = theirs.find("; last read:"); cut != std::string::npos) theirs.resize(cut);
    EXPECT_EQ(mine, theirs);
  }
}

// The one-pass rewrite gives the parse-and-write bytes or gives way: never
// other bytes. The first table must be rewritten, the second given way on
// (the parse then answers the value or the error).
TEST(JsonRewrite, GivesTheWritersBytesOrGivesWay) {
  std::string wide = "{";
  for (int i = 0; i < 40; ++i) wide += (i ? ", " : "") + std::string("\"k") + std::to_string(i) + "\": " + std::to_string(i);
  const std::string wide_repeat = wide + ", \"k7\": 1}";
  wide += "}";
  const std::vector<std::string> rewritten = {
      "null", " true ", "0", "-12", "18446744073709551615", "-9223372036854775808", "1.5e300", "2.50", "1E2",
      "-0.0", "0.1", "1e-7", "123456789012345678.5", "2.50", "40.0", "0.0001", "0.00001", "0.000123", "0.0",
      "1234567890123456.0", "123456789012345.6", "1234567890123456.7", "0.30000000000000001", "0.1000000000000001",
      "-3.25", "999999999999999.9", "9999999999999999.0", "0.00012345678901234567", "[1.0, 2.5, -0.5]", "[]", "{}", " [ [ ] , { } ,[[[1]]]]",
      R"("\u00e9\n\/\"\\\b\f\r\t\u0001\u001f\u007f\ud83d\ude00 \u4e2d")", "\"\xc3\xa9\xe4\xb8\xad\xf0\x9f\x98\x80\x7f\"",
      R"({"b": 1, "a": {"z": [1, 2, {"y": null}], "c": "\u4e2d"}, "d": [true, false]})",
      "{\"schema\":2,\"objects\":[{\"id\":\"o1\",\"x\":3.5,\"fill\":null}],\"updatedAt\":1766000000000}",
      R"({"a": {"x": 1}, "b": {"x": 2}})",  // the same key in two objects
      R"({"\u0061": 1, "b": 2})", wide,
  };
  for (const auto& text : rewritten) {
    SCOPED_TRACE(text.substr(0, 80));
    for (auto sep : {DumpOptions::Separators::Python, DumpOptions::Separators::Compact}) {
      DumpOptions o;
      o.separators = sep;
      const auto mine = quorvel::core::rewrite_json(text, o);
      ASSERT_TRUE(mine.has_value());
      EXPECT_EQ(*mine, quorvel::core::dump_json(quorvel::core::parse_json(text), o));
    }
  }
  std::string deep(200, '[');
  deep += std::string(200, ']');
  const std::vector<std::string> given_way = {
      "", "   ", "-0", "18446744073709551616", "-9223372036854775809", "1e400", "NaN", "[Infinity]", "01", "1.",
      ".5", "+1", "[1,]", "{\"a\" 1}", "{\"a\": }", "[1] 2", "\"\\x\"", "\"\\u12\"", "\"\\ud800\"", "\"\\udc00\"",
      "\"\xff\"", "\"\xed\xa0\x80\"", "\"a\tb\"", "\"open", "tru", "nul", "{\"a\": 1, \"a\": 2}",
      "{\"a\": 1, \"\\u0061\": 2}", wide_repeat, deep,
  };
  for (const auto& text : given_way) {
    SCOPED_TRACE(text.substr(0, 80));
    EXPECT_FALSE(quorvel::core::rewrite_json(text, DumpOptions{}).has_value());
  }
  // Only one line without sorting or ASCII escapes.
  DumpOptions indented, sorted, ascii;
  indented.indent = 1;
  sorted.sort_keys = true;
  ascii.ensure_ascii = true;
  for (const auto& o : {indented, sorted, ascii}) EXPECT_FALSE(quorvel::core::rewrite_json("{}", o).has_value());
  // Exactly at the depth limit it still rewrites.
  std::string limit(quorvel::core::JSON_MAX_DEPTH, '[');
  limit += std::string(quorvel::core::JSON_MAX_DEPTH, ']');
  EXPECT_TRUE(quorvel::core::rewrite_json(limit, DumpOptions{}).has_value());
}

// Many values of every kind, each written in several ways a client may send
// (ASCII escapes or raw UTF-8, spaces or none): the rewrite of each is the
// writer's output for the parsed value.
TEST(JsonRewrite, AgreesWithParseAndWriteOnManyValues) {
  unsigned seed = 12345;
  auto next = [&] { return seed = seed * 1103515245u + 12345u; };
  const std::vector<std::string> texts = {"", "a", "\xce\xb1", "\xe4\xb8\xad\xe6\x96\x87", "\xf0\x9f\x98\x80", "\"",
                                          "\\", "\n", std::string(1, '\x01'), "/", "\x7f", "tab\there"};
  std::function<Json(int)> make = [&](int depth) -> Json {
    switch (next() % (depth > 3 ? 5 : 7)) {
      case 0: return nullptr;
      case 1: return (next() & 1) != 0;
      case 2: return static_cast<int64_t>(next() % 200000) - 100000;
      case 3: {
        const double m = static_cast<double>(next() % 1000000) / 977.0;
        const int e = static_cast<int>(next() % 40) - 20;
        return m * std::pow(10.0, e);
      }
      case 4: return texts[next() % texts.size()] + texts[next() % texts.size()];
      case 5: {
        Json a = Json::array();
        for (unsigned k = next() % 5; k > 0; --k) a.push_back(make(depth + 1));
        return a;
      }
      default: {
        Json o = Json::object();
        for (unsigned k = next() % 40; k > 0; --k) o[texts[next() % texts.size()] + std::to_string(next() % 50)] = make(depth + 1);
        return o;
      }
    }
  };
  int rewritten = 0;
  for (int round = 0; round < 300; ++round) {
    const Json v = make(0);
    const std::string expected = quorvel::core::dump_json(v);
    for (const std::string& text : {v.dump(), v.dump(-1, ' ', true), v.dump(2), v.dump(1, '\t', true)}) {
      const auto mine = quorvel::core::rewrite_json(text, DumpOptions{});
      ASSERT_TRUE(mine.has_value()) << text;
      EXPECT_EQ(*mine, expected) << text;
      ++rewritten;
    }
  }
  EXPECT_EQ(rewritten, 1200);
}

// Strings are read eight bytes at a time and short pieces copied sixteen at
// a time, and keys are told apart by their length and ends first: a byte
// that ends a run at every place of a long string, pieces at the very end
// of the text, and keys alike at both ends give the writer's bytes or the
// same refusal.
TEST(JsonRewrite, RunsAndKeysAtEveryPlace) {
  const std::vector<std::string> stops = {"\\\"", "\\\\", "\\n", "\\u0001", "\xc3\xa9", "\xe4\xb8\xad", "\\u00e9", "\\/"};
  const std::vector<std::string> refused = {"\x01", "\x1f", "\xff", "\xc3", "\t", "\\x"};
  for (size_t at = 0; at < 24; ++at) {
    const std::string before(at, 'a'), after(23 - at, 'b');
    for (const auto& stop : stops) {
      for (const std::string& text :
           {"\"" + before + stop + after + "\"", "[\"" + before + stop + "\"]", "{\"" + before + stop + "\": 1}"}) {
        SCOPED_TRACE(text);
        const auto mine = quorvel::core::rewrite_json(text, DumpOptions{});
        ASSERT_TRUE(mine.has_value());
        EXPECT_EQ(*mine, quorvel::core::dump_json(quorvel::core::parse_json(text)));
      }
    }
    for (const auto& bad : refused) {
      SCOPED_TRACE(at);
      EXPECT_FALSE(quorvel::core::rewrite_json("\"" + before + bad + after + "\"", DumpOptions{}).has_value());
    }
    // A number or a literal as the text's last bytes.
    const std::string tail = "[\"" + before + "\", " + std::to_string(at) + ".5]";
    EXPECT_EQ(quorvel::core::rewrite_json(tail, DumpOptions{}), quorvel::core::dump_json(quorvel::core::parse_json(tail)));
  }
  // Keys with the same length and the same first and last eight bytes.
  for (size_t len = 1; len < 40; ++len) {
    const std::string a(len, 'k');
    std::string b = a;
    b[len / 2] = 'x';
    const std::string apart = "{\"" + a + "\": 1, \"" + b + "\": 2}";
    EXPECT_EQ(quorvel::core::rewrite_json(apart, DumpOptions{}), quorvel::core::dump_json(quorvel::core::parse_json(apart)))
        << len;
    EXPECT_FALSE(quorvel::core::rewrite_json("{\"" + b + "\": 1, \"" + a + "\": 2, \"" + b + "\": 3}", DumpOptions{}))
        << len;
  }
}

// The members of a top-level object, with where each value lies in the
// answer; a nested object's members are not among them.
// A sink is handed the answer in pieces after array items, each once a
// piece's worth waits, the last once the pass succeeded: in order they are
// the answer. A pass that gives way never hands on its rest.
TEST(JsonRewrite, HandsTheAnswerOnInPieces) {
  struct Pieces : quorvel::core::JsonSink {
    std::vector<std::string> got;
    void piece(std::string_view p) override { got.emplace_back(p); }
  };
  std::string items;
  for (int k = 0; k < 300; ++k) items += std::string(k ? "," : "") + "{\"id\":\"o" + std::to_string(k) + "\",\"x\":[1,2]}";
  const std::string many = "{\"schema\":2,\"objects\":[" + items + "]}";
  // A text that gives way, with one whose answer its pieces begin.
  const struct {
    std::string text;
    size_t piece_size;
    std::string begun = {};
  } cases[] = {
      {many, 1000},
      {many, 1},        // one piece after every array item
      {many, 1 << 20},  // all at the end
      {"\"no array\"", 1},
      {many.substr(0, many.size() - 1), 1000, many},  // the end missing
      {"[" + items + ", -0]", 1000, "[" + items + "]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text.substr(0, 40) + " / " + std::to_string(c.piece_size));
    Pieces sink;
    sink.piece_size = c.piece_size;
    const auto answer = quorvel::core::rewrite_json(c.text, DumpOptions{}, quorvel::core::JSON_MAX_DEPTH, nullptr, &sink);
    std::string joined;
    for (const auto& p : sink.got) joined += p;
    if (!c.begun.empty()) {
      EXPECT_FALSE(answer.has_value());
      EXPECT_FALSE(sink.got.empty());  // some were handed on before the doubt
      const std::string whole = quorvel::core::dump_json(quorvel::core::parse_json(c.begun));
      EXPECT_LT(joined.size(), whole.size());
      EXPECT_EQ(whole.substr(0, joined.size()), joined);
      continue;
    }
    ASSERT_TRUE(answer.has_value());
    EXPECT_EQ(joined, *answer);
    EXPECT_EQ(joined, quorvel::core::dump_json(quorvel::core::parse_json(c.text)));
    for (size_t k = 0; k + 1 < sink.got.size(); ++k) EXPECT_GE(sink.got[k].size(), c.piece_size);
    if (c.piece_size == 1 && c.text == many) EXPECT_EQ(sink.got.size(), 300u * 3 + 1);
    if (c.piece_size == 1 << 20) EXPECT_EQ(sink.got.size(), 1u);
  }
}

// A long array's second half is read on another thread from where an item
// seems to begin: whether that place is an item's start, inside an item,
// inside a string, or past the array, the answer, its pieces and the
// array's item places are those of one reader; a fault in either half
// gives way.
TEST(JsonRewrite, ALongArrayReadInTwoHalvesIsReadAsOne) {
  struct Pieces : quorvel::core::JsonSink {
    std::string joined;
    std::vector<size_t> sizes;
    void piece(std::string_view p) override {
      joined += p;
      sizes.push_back(p.size());
    }
  };
  const auto items = [](int n, const std::function<std::string(int)>& item) {
    std::string out;
    for (int k = 0; k < n; ++k) out += (k ? ", " : "") + item(k);
    return out;
  };
  const auto flat = [](int k) {
    return "{\"id\": \"o" + std::to_string(k) + "\",\"x\":1E2, \"y\": " + std::to_string(k) + ".50, \"s\": {\"c\": 1}, \"t\": \"\\u00e9\"}";
  };
  // Nested objects in arrays: their "}, {" may be taken for an item's end.
  const auto nested = [](int k) {
    return "{\"id\": " + std::to_string(k) + ", \"kids\": [{\"a\": 1}, {\"b\": [{}, {\"c\": 2}]}, {\"d\": 3}]}";
  };
  // Strings that hold what an item's end looks like.
  const auto quoted = [](int k) { return "{\"t\": \"}, {\\\"x\\\": " + std::to_string(k) + "}, {\"}"; };
  const std::string long_flat = items(3000, flat);
  const int half = 1500;
  const struct {
    std::string name, text;
    bool gives_way = false;
  } cases[] = {
      {"flat", "{\"schema\": 2, \"objects\": [" + long_flat + "], \"n\": 1}"},
      {"nested", "{\"objects\": [" + items(3000, nested) + "]}"},
      {"quoted", "{\"objects\": [" + items(5000, quoted) + "]}"},
      {"short array, long member after it",
       "{\"objects\": [" + items(300, flat) + "], \"more\": [" + long_flat + "]}"},
      {"a fault late in the array",
       "{\"objects\": [" + items(3000, [&](int k) { return k == 2900 ? std::string("{\"a\": 1, \"a\": 2}") : flat(k); }) + "]}",
       true},
      {"a fault early in the array",
       "{\"objects\": [" + items(3000, [&](int k) { return k == 10 ? std::string("{\"n\": -0}") : flat(k); }) + "]}", true},
      {"a fault just after the middle",
       "{\"objects\": [" + items(3000, [&](int k) { return k == half + 3 ? std::string("{\"n\": 1e400}") : flat(k); }) +
           "]}",
       true},
      {"the array's end missing", "{\"objects\": [" + long_flat + "}", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_GE(c.text.size(), 128u * 1024);
    for (int round = 0; round < 20; ++round) {
      Pieces sink;
      sink.piece_size = 16 * 1024;
      std::vector<quorvel::core::JsonMemberSpan> top;
      const auto answer = quorvel::core::rewrite_json(c.text, DumpOptions{}, quorvel::core::JSON_MAX_DEPTH, &top, &sink);
      if (c.gives_way) {
        EXPECT_FALSE(answer.has_value());
        continue;
      }
      ASSERT_TRUE(answer.has_value());
      const Json parsed = quorvel::core::parse_json(c.text);
      ASSERT_EQ(*answer, quorvel::core::dump_json(parsed));
      EXPECT_EQ(sink.joined, *answer);
      for (size_t k = 0; k + 1 < sink.sizes.size(); ++k) EXPECT_GE(sink.sizes[k], sink.piece_size);
      ASSERT_EQ(top.size(), parsed.size());
      for (const auto& m : top) {
        if (!parsed[m.key].is_array()) continue;
        ASSERT_EQ(m.items.size(), parsed[m.key].size()) << m.key;
        for (size_t k = 0; k < m.items.size(); ++k)
          ASSERT_EQ(answer->substr(m.items[k].begin, m.items[k].end - m.items[k].begin),
                    quorvel::core::dump_json(parsed[m.key][k]))
              << m.key << " " << k;
      }
    }
  }
}

TEST(JsonRewrite, NamesTheTopLevelMembers) {
  std::vector<quorvel::core::JsonMemberSpan> top;
  const auto out = quorvel::core::rewrite_json(R"({"schema":3,"canvases":[{"schema":9}],"\u00e9":"x"})", DumpOptions{},
                                               quorvel::core::JSON_MAX_DEPTH, &top);
  ASSERT_TRUE(out.has_value());
  ASSERT_EQ(top.size(), 3u);
  EXPECT_EQ(top[0].key, "schema");
  EXPECT_EQ(out->substr(top[0].begin, top[0].end - top[0].begin), "3");
  EXPECT_EQ(top[1].key, "canvases");
  EXPECT_EQ(out->substr(top[1].begin, top[1].end - top[1].begin), R"([{"schema": 9}])");
  EXPECT_EQ(top[2].key, "\xc3\xa9");
  EXPECT_EQ(out->substr(top[2].begin, top[2].end - top[2].begin), "\"x\"");
  top.clear();
  EXPECT_TRUE(quorvel::core::rewrite_json("[{\"a\": 1}]", DumpOptions{}, quorvel::core::JSON_MAX_DEPTH, &top));
  EXPECT_TRUE(top.empty());
}

// A top-level member whose value is an array comes with where its items
// lie: where a scan of the written text finds them, in both layouts, with
// nested arrays and strings holding brackets among them; other members,
// and arrays further down, come with none.
TEST(JsonRewrite, NamesTheItemsOfTopLevelArrays) {
  const std::string text =
      R"({"objects" : [ {"a":[1,[2]],"s":"],["} ,[ [] ],"x\"]",3.50,{}, []],"n":{"objects":[1]},"e":[],"v":7})";
  for (const auto separators : {DumpOptions::Separators::Python, DumpOptions::Separators::Compact}) {
    const DumpOptions o{separators, -1, false, false};
    std::vector<quorvel::core::JsonMemberSpan> top;
    const auto out = quorvel::core::rewrite_json(text, o, quorvel::core::JSON_MAX_DEPTH, &top);
    ASSERT_TRUE(out.has_value());
    ASSERT_EQ(top.size(), 4u);
    const auto scanned = quorvel::core::written_array_items(*out, top[0].begin);
    ASSERT_EQ(top[0].items.size(), 6u) << *out;
    ASSERT_EQ(scanned.size(), 6u);
    for (size_t i = 0; i < scanned.size(); ++i) {
      EXPECT_EQ(top[0].items[i].begin, scanned[i].begin) << i;
      EXPECT_EQ(top[0].items[i].end, scanned[i].end) << i;
    }
    EXPECT_EQ(out->substr(top[0].items[3].begin, top[0].items[3].end - top[0].items[3].begin), "3.5");
    for (size_t k = 1; k < top.size(); ++k) EXPECT_TRUE(top[k].items.empty()) << top[k].key;
  }
}

// In written text, each item of an array and each member of an object is
// found where the writer put the value's own text, in both layouts, with
// strings holding brackets, quotes and separators.
TEST(JsonWritten, ItemsAndMembersLieWhereTheirValuesWereWritten) {
  const Json value = Json::parse(
      R"([{"a": "x\"]}, \\", "b\"": [1, {"c": []}], "": {}}, -2.5, "[,]", [], null, {"k": "\u00e9}"}])");
  for (const auto separators : {DumpOptions::Separators::Python, DumpOptions::Separators::Compact}) {
    const DumpOptions o{separators, -1, false, false};
    const std::string text = quorvel::core::dump_json(value, o);
    const auto items = quorvel::core::written_array_items(text, 0);
    ASSERT_EQ(items.size(), value.size()) << text;
    for (size_t i = 0; i < items.size(); ++i)
      EXPECT_EQ(text.substr(items[i].begin, items[i].end - items[i].begin), quorvel::core::dump_json(value[i], o));
    const auto members = quorvel::core::written_object_members(text, items[0].begin);
    ASSERT_EQ(members.size(), 3u) << text;
    const char* keys[] = {"a", "b\\\"", ""};
    size_t k = 0;
    for (auto it = value[0].begin(); it != value[0].end(); ++it, ++k) {
      EXPECT_EQ(members[k].key, keys[k]);
      EXPECT_EQ(text.substr(members[k].begin, members[k].end - members[k].begin), quorvel::core::dump_json(it.value(), o));
    }
    EXPECT_TRUE(quorvel::core::written_array_items(text, items[1].begin).empty());  // not an array
    EXPECT_TRUE(quorvel::core::written_object_members(text, items[4].begin).empty());  // an empty array
  }
}

TEST(JsonParser, OverflowingNumbersReadAsInfinities) {
  Json v = quorvel::core::parse_json_overflow_inf(R"({"a": 1e400, "b": [-1e999, "1e400"], "c": 12})");
  EXPECT_TRUE(std::isinf(v["a"].get<double>()));
  EXPECT_LT(v["b"][0].get<double>(), 0);
  EXPECT_EQ(v["b"][1], "1e400");
  EXPECT_EQ(v["c"], 12);
  EXPECT_THROW(quorvel::core::dump_json(v), quorvel::core::NonFiniteNumber);
  EXPECT_THROW(quorvel::core::parse_json_overflow_inf("[1e400, NaN]"), quorvel::core::JsonParseError);
}

// A number past a double is a parse error of its own kind, so that every
// caller that refuses text that is not JSON refuses it too.
TEST(JsonParser, OverflowIsAParseError) {
  for (const char* text : {R"({"width_mm": 1e400})", "[-1e999]", "1e400"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(quorvel::core::parse_json(text), quorvel::core::JsonNumberOverflow);
    try {
      (void)quorvel::core::parse_json(text);
    } catch (const quorvel::core::JsonParseError& e) {
      EXPECT_NE(std::string(e.what()).find("overflow"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(quorvel::core::try_parse_json(text).has_value());
  }
}

TEST(JsonTruth, PythonTruthValues) {
  using quorvel::core::truthy;
  for (const Json& v : {Json(), Json(false), Json(0), Json(0u), Json(0.0), Json(""), Json::array(), Json::object()})
    EXPECT_FALSE(truthy(v)) << v.dump();
  for (const Json& v : {Json(true), Json(-1), Json(0.5), Json("0"), Json(" "), Json::array({0}), Json{{"a", 0}}})
    EXPECT_TRUE(truthy(v)) << v.dump();
}

TEST(JsonAccess, AppendNewMemberKeepsOrderAndLookups) {
  Json obj;
  for (int i = 0; i < 40; ++i) quorvel::core::append_new_member(obj, "k" + std::to_string(39 - i), Json(i));
  ASSERT_TRUE(obj.is_object());
  EXPECT_EQ(obj.size(), 40u);
  EXPECT_EQ(obj.begin().key(), "k39");
  EXPECT_EQ(obj["k0"], 39);
  EXPECT_EQ(quorvel::core::dump_compact(Json{{"b", 1}, {"a", 2}}),
            [] {
              Json o = Json::object();
              quorvel::core::append_new_member(o, "b", 1);
              quorvel::core::append_new_member(o, "a", 2);
              return quorvel::core::dump_compact(o);
            }());
}
