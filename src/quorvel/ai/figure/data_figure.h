// The deterministic core of making a figure from a CSV file: the file is
// read into a bounded summary, its columns are mapped to a line or bar
// chart from the user's instruction without any model, a plotting script is
// written from a fixed template, and the data fingerprints that the drawn
// figure must show are computed. Nothing here runs or writes anything.
//
// The cell rules exist twice, here and inside the generated script, and
// both must agree on every fingerprint: a cell is what Python's float()
// takes (ASCII only), an empty cell or a NaN spelling is missing, an
// infinity or any other text is not a number. Text from the file (column
// names, the file name) reaches the script only inside string literals.
#pragma once

#include "core/json.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quorvel::ai_data_figure {

namespace fs = std::filesystem;
using core::Json;

constexpr uintmax_t MAX_BYTES = 5242880;
constexpr size_t MAX_ROWS = 100000;
constexpr size_t MAX_COLUMNS = 64;
constexpr size_t MAX_TEXT_SAMPLES = 20;
constexpr size_t MAX_FIELD_CHARS = 131072;

// A data problem with a code of the closed set; another code is a
// programming error (std::logic_error). what() is the code, or the code,
// ": " and the detail.
class DataSourceError : public std::runtime_error {
 public:
  DataSourceError(const std::string& code, const std::string& detail = "");
  const std::string& code() const { return code_; }

 private:
  std::string code_;
};

enum class CellClass { empty, nan, numeric, text };
struct Cell {
  CellClass cls;
  double value;  // NaN for empty and nan; meaningless for text
};
Cell parse_cell(std::string_view raw);
// The date of a trimmed YYYY-MM-DD cell as days from 1970-01-01.
std::optional<double> parse_date(std::string_view raw);
double date_number(int year, int month, int day);

struct ColumnSummary {
  std::string name;
  size_t numeric = 0, empty = 0, nan = 0, text_count = 0, dates = 0;
  std::vector<std::string> text;
  std::string kind() const;  // date, numeric, mixed, text
  Json to_json() const;
};

struct DataSummary {
  std::string path_name;
  std::string sha256;
  uintmax_t size = 0;
  std::vector<std::string> columns;
  std::vector<std::vector<std::string>> rows;
  std::vector<ColumnSummary> per_column;
  Json to_json() const;
  const ColumnSummary& column(const std::string& name) const;
};

// Parses CSV text by the rules of Python's csv reader in its default
// dialect (lenient about stray quotes); throws DataSourceError
// data_malformed.
std::vector<std::vector<std::string>> parse_csv(std::string_view text);
DataSummary inspect_data_source(const fs::path& path);
DataSummary inspect_bytes(const std::string& file_name, const std::string& bytes);

struct Mapping {
  std::string x;
  std::vector<std::string> ys;
  std::string kind;  // line, bar
  bool x_is_date = false;
  Json to_json() const;
};
struct NeedsInput {
  std::string reason;
  std::optional<Mapping> preview;
};
struct Unsupported {
  std::string reason;
};
using MappingOutcome = std::variant<Mapping, NeedsInput, Unsupported>;
MappingOutcome plan_mapping(const DataSummary& summary, const std::string& instruction);
// The mentioned columns in order of their first counting occurrence.
std::vector<std::string> mentioned_columns(const std::vector<std::string>& columns, std::string_view text);

std::string axis_label(const std::string& column);

struct Series {
  std::string label;
  std::string part;
  std::vector<double> values;
  std::vector<size_t> shape;
};
struct Plotted {
  std::vector<Series> series;
  Json not_plotted = Json::array();  // {row, column, reason}
  size_t missing = 0;
};
Plotted plotted_data(const DataSummary& summary, const Mapping& mapping);

// {sha256, shape, finite}
Json digest(const std::vector<double>& values, const std::vector<size_t>& shape);
// [{label, part, digest}]
Json expected_fingerprints(const Plotted& plotted);

std::string stem_for(const std::string& file_name);
// A one-line Python string literal that evaluates to exactly `text`.
std::string py_literal(std::string_view text);
std::string render_script(const DataSummary& summary, const Mapping& mapping, const std::string& data_rel,
                          const std::string& stem);

}  // namespace quorvel::ai_data_figure
