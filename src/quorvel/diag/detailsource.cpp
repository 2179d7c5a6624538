#include "quorvel/diag/detailsource.h"

#include "core/strutil.h"
#include "quorvel/pyast/decode.h"
#include "quorvel/pyast/tokenizer.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <regex>
#include <set>

namespace quorvel::detailsource {

namespace {

using pyast::Op;
using pyast::Tok;

const char* const CRITERION =
    "scripts from recent failed / attempted runs first (even if not registered in the project; only files inside the "
    "project folder), then scripts registered in the open project (panel scripts first, then newest first); each "
    "script carries a reason (failing_attempt / panel / recent / convert_candidate). Scripts of recent 'generate "
    "editable version' (R / MATLAB / Python) conversion tasks are included, together with the candidate script such "
    "a task left in its own candidate folder (convert_candidate). `declarations` are the dependency declaration files "
    "(requirements*.txt / constraints.txt / pyproject.toml) the dependency planner reads";

std::string lower_name(const std::string& name) { return core::to_lower_ascii(name); }
bool is_py(const std::string& name) { return core::ends_with(lower_name(name), ".py"); }

// ------------------------------------------------------------- scrubbing

struct LTok {
  Tok type;
  Op op;
  size_t start, end;
  int line;
};

bool opening(Op op) { return op == Op::LPar || op == Op::LSqb || op == Op::LBrace; }
bool closing(Op op) { return op == Op::RPar || op == Op::RSqb || op == Op::RBrace; }

// Prefix letters and the opening quote run of a string token's text.
std::pair<std::string, std::string> string_opening(std::string_view text) {
  size_t p = 0;
  while (p < text.size() && std::isalpha(static_cast<unsigned char>(text[p]))) ++p;
  if (p >= text.size() || (text[p] != '\'' && text[p] != '"')) return {"", ""};
  const char q = text[p];
  const bool triple = text.size() >= p + 3 && text[p + 1] == q && text[p + 2] == q;
  return {std::string(text.substr(0, p)), std::string(triple ? 3 : 1, q)};
}

bool has_key_word(std::string_view name) {
  std::string word;
  auto flush = [&] {
    const bool hit = core::to_lower_ascii(word) == "key";
    word.clear();
    return hit;
  };
  for (size_t i = 0; i < name.size(); ++i) {
    const unsigned char c = static_cast<unsigned char>(name[i]);
    if (!std::isalnum(c)) {
      if (flush()) return true;
      continue;
    }
    if (std::isupper(c) && i > 0 && (std::islower(static_cast<unsigned char>(name[i - 1])) || std::isdigit(static_cast<unsigned char>(name[i - 1])))) {
      if (flush()) return true;
    }
    word += static_cast<char>(c);
  }
  return flush();
}

struct Span {
  size_t start, end;
  bool secret;
  std::string replacement;
  bool literal = false;  // a whole string literal (prefix and quotes included)
};

std::vector<Span> secret_spans(std::string_view src, const std::vector<pyast::Token>& raw, const ScriptScrubber& scrub) {
  std::vector<LTok> toks;
  int line = 0, depth = 0;
  size_t fstart = 0;
  for (const pyast::Token& t : raw) {
    if (t.type == Tok::FStringStart) {
      if (depth++ == 0) fstart = t.start;
      continue;
    }
    if (t.type == Tok::FStringEnd) {
      if (--depth == 0) toks.push_back({Tok::String, Op::None, fstart, t.end, line});
      continue;
    }
    if (depth > 0) continue;
    if (t.type == Tok::Newline) {
      ++line;
      continue;
    }
    if (t.type == Tok::Comment || t.type == Tok::NL || t.type == Tok::Indent || t.type == Tok::Dedent ||
        t.type == Tok::EndMarker)
      continue;
    toks.push_back({t.type, t.op, t.start, t.end, line});
  }
  auto text = [&](const LTok& t) { return src.substr(t.start, t.end - t.start); };
  auto secret_name = [&](const LTok& t) {
    if (t.type == Tok::Name) return scrub.is_secret_key(text(t));
    if (t.type != Tok::String || t.end - t.start > 80) return false;
    std::string_view s = text(t);
    auto [prefix, quote] = string_opening(s);
    if (quote.empty()) return false;
    s.remove_prefix(prefix.size() + quote.size());
    while (!s.empty() && (s.back() == '\'' || s.back() == '"')) s.remove_suffix(1);
    return scrub.is_secret_key(s);
  };
  std::vector<Span> out;
  for (size_t i = 0; i < toks.size(); ++i) {
    const LTok& s = toks[i];
    if (s.type != Tok::String) continue;
    auto [prefix, quote] = string_opening(text(s));
    if (quote.empty() || text(s).size() <= prefix.size() + 2 * quote.size()) continue;
    long j = static_cast<long>(i) - 1;
    while (j >= 0 && toks[j].line == s.line && (toks[j].type == Tok::String || toks[j].op == Op::LPar)) --j;
    if (j < 0 || toks[j].line != s.line) continue;
    const LTok& op = toks[j];
    bool secret = false;
    if (op.type == Tok::Op && (op.op == Op::Equal || op.op == Op::ColonEqual || op.op == Op::PlusEqual ||
                               op.op == Op::VBarEqual || op.op == Op::Colon)) {
      int d = 0;
      for (long k = j - 1; k >= 0 && toks[k].line == s.line; --k) {
        if (closing(toks[k].op)) ++d;
        else if (opening(toks[k].op) && d-- == 0) break;
        else if (toks[k].op == Op::Comma && d == 0) break;
        if (secret_name(toks[k])) secret = true;
      }
    } else if (op.op == Op::Comma && j >= 1 && toks[j - 1].line == s.line && toks[j - 1].type == Tok::String) {
      secret = secret_name(toks[j - 1]);
    }
    if (!secret) {
      int d = 0;
      long open_at = -1;
      for (long k = static_cast<long>(i) - 1, n = 0; k >= 0 && toks[k].line == s.line && n < static_cast<long>(CALL_SCAN_TOKENS);
           --k, ++n) {
        if (closing(toks[k].op)) ++d;
        else if (opening(toks[k].op)) {
          if (d == 0) {
            open_at = k;
            break;
          }
          --d;
        }
      }
      if (open_at >= 1 && toks[open_at].op == Op::LPar && toks[open_at - 1].type == Tok::Name &&
          toks[open_at - 1].line == s.line) {
        for (long m = open_at - 1; m >= 0 && toks[m].type == Tok::Name && toks[m].line == s.line; m -= 2) {
          const std::string_view name = text(toks[m]);
          if (scrub.is_secret_key(name) || has_key_word(name)) secret = true;
          if (m < 2 || toks[m - 1].op != Op::Dot) break;
        }
      }
    }
    if (!secret) continue;
    std::string kept;
    for (char c : prefix)
      if (c == 'b' || c == 'B' || c == 'u' || c == 'U') kept += c;
    out.push_back({s.start, s.end, true, kept + "\"<redacted>\""});
  }
  return out;
}

namespace {

// A string literal with its prefix and quotes kept and only what stands
// between the quotes scrubbed, so that a redaction that runs to the end of
// the text never takes the closing quote with it.
std::string scrub_string_literal(std::string_view lit, const ScriptScrubber& scrub) {
  size_t p = 0;
  while (p < lit.size() && std::isalpha(static_cast<unsigned char>(lit[p]))) ++p;
  if (p >= lit.size() || (lit[p] != '"' && lit[p] != '\'')) return scrub.text(lit);
  const char q = lit[p];
  const size_t open = lit.compare(p, 3, std::string(3, q)) == 0 && lit.size() >= p + 6 ? 3 : 1;
  if (lit.size() < p + 2 * open) return scrub.text(lit);
  const std::string_view body = lit.substr(p + open, lit.size() - p - 2 * open);
  return std::string(lit.substr(0, p + open)) + scrub.text(body) + std::string(lit.substr(lit.size() - open));
}

}  // namespace

std::string scrub_python(const std::string& raw_text, const ScriptScrubber& scrub) {
  const std::string text = scrub.strip_private_keys(raw_text);
  pyast::TokenError error;
  pyast::TokenizeOptions opts;
  opts.comments = true;
  const auto tokens = pyast::tokenize(text, opts, &error);
  const bool broken = error.set || std::any_of(tokens.begin(), tokens.end(), [](const pyast::Token& t) { return t.type == Tok::Error; });
  if (broken) return scrub.text(text);
  std::vector<Span> spans = secret_spans(text, tokens, scrub);
  for (const pyast::Token& t : tokens)
    if (t.type == Tok::Comment || t.type == Tok::String || t.type == Tok::FStringMiddle)
      spans.push_back({t.start, t.end, false, "", t.type == Tok::String});
  std::sort(spans.begin(), spans.end(), [](const Span& a, const Span& b) {
    if (a.start != b.start) return a.start < b.start;
    if (a.end != b.end) return a.end > b.end;
    return a.secret && !b.secret;
  });
  std::string out;
  size_t pos = 0;
  for (const Span& s : spans) {
    if (s.start < pos) continue;
    out.append(text, pos, s.start - pos);
    const std::string_view piece = std::string_view(text).substr(s.start, s.end - s.start);
    out += s.secret ? s.replacement : s.literal ? scrub_string_literal(piece, scrub) : scrub.text(piece);
    pos = s.end;
  }
  out.append(text, pos, std::string::npos);
  return scrub.source_text(out);
}

// ------------------------------------------------------------- candidates

struct Script {
  std::string rel;   // the relative name shown and hashed
  fs::path path;     // the resolved file
  detailforms::FileId id;
  std::string reason;
};

std::optional<fs::path> inside(const fs::path& root, const fs::path& p) {
  std::error_code ec;
  const fs::path r = fs::weakly_canonical(p, ec);
  if (ec) return std::nullopt;
  const auto rel = r.lexically_relative(root);
  if (rel.empty() || *rel.begin() == "..") return std::nullopt;
  return r;
}

Item head_item(const std::string& member, std::string data, size_t original) {
  Item item{"source", member, std::move(data), nullptr, std::nullopt, 0};
  if (original > 0) {
    item.original_bytes = original;
    item.shrink = [data = item.data](size_t cap) -> std::optional<std::string> { return detailforms::head_cut(data, cap); };
  }
  return item;
}

// Reads, decodes and scrubs one file into `row` and, when it can be read,
// an item.
std::optional<Item> read_one(const fs::path& path, const detailforms::FileId& id, const std::string& rel,
                             const std::string& member, const ScriptScrubber& scrub, Json& row) {
  auto read = detailforms::capped_read(path, id, SOURCE_FILE_CAP);
  if (!read.data) {
    row[read.failure] = true;
    return std::nullopt;
  }
  const bool cut = id.size > SOURCE_FILE_CAP;
  const std::string head = cut ? detailforms::head_lines(*read.data, SOURCE_FILE_CAP) : *read.data;
  Decoded d = decode_script(rel, head);
  std::string text = scrub_script(rel, d.text, scrub);
  if (is_py(rel)) text = rewrite_coding(text);
  if (cut) text += "\n" + diagdetail::truncation_marker("first", head.size(), id.size);
  row["file"] = member;
  row["bytes"] = id.size;
  row["encoding"] = d.encoding;
  if (d.fallback) row["encoding_fallback"] = true;
  return head_item(member, std::move(text), cut ? id.size : 0);
}

std::string numbered(size_t n) {
  char b[8];
  std::snprintf(b, sizeof b, "%02zu", n);
  return b;
}

}  // namespace

Decoded decode_script(const std::string& name, std::string_view bytes) {
  if (!is_py(name)) return {core::decode_utf8_lossy(bytes), "utf-8", false};
  pyast::SourceEncoding enc;
  pyast::Refusal refusal;
  if (!pyast::detect_encoding(bytes, &enc, &refusal)) return {core::decode_utf8_lossy(bytes), "utf-8", true};
  std::string_view body = bytes;
  if (enc.bom) body.remove_prefix(3);
  if (enc.codec == "utf-8") return {core::decode_utf8_lossy(body), enc.bom ? "utf-8-sig" : "utf-8", false};
  std::string text, error;
  if (pyast::decode_bytes(body, enc.codec, &text, &error)) return {text, enc.codec, false};
  return {core::decode_utf8_lossy(body), "utf-8", true};
}

std::string rewrite_coding(const std::string& text) {
  static const std::regex decl("^([ \\t\\f]*#.*?coding[:=][ \\t]*)([-\\w.]+)");
  static const std::regex blank_or_comment("^[ \\t\\f]*(#.*)?$");
  size_t start = 0;
  for (int n = 0; n < 2 && start <= text.size(); ++n) {
    const size_t nl = text.find('\n', start);
    const std::string line = text.substr(start, nl == std::string::npos ? std::string::npos : nl - start);
    std::smatch m;
    // A declaration sits at a line's start; a huge line is no declaration
    // (and would cost the matcher's stack).
    if (line.size() <= 4096 && std::regex_search(line, m, decl))
      return text.substr(0, start) + m[1].str() + "utf-8" + line.substr(m.position(2) + m.length(2)) +
             (nl == std::string::npos ? "" : text.substr(nl));
    if (n == 0 && !std::regex_match(line, blank_or_comment)) break;
    if (nl == std::string::npos) break;
    start = nl + 1;
  }
  return text;
}

std::string scrub_script(const std::string& name, const std::string& input, const ScriptScrubber& scrub) {
  std::string text;
  for (size_t i = 0; i < input.size(); ++i) {
    if (input[i] == '\r') {
      text += '\n';
      if (i + 1 < input.size() && input[i + 1] == '\n') ++i;
    } else {
      text += input[i];
    }
  }
  const std::string lower = lower_name(name);
  if (core::ends_with(lower, ".py")) return scrub_python(text, scrub);
  if (core::ends_with(lower, ".r") || core::ends_with(lower, ".m")) {
    static const std::regex address(
        "([^A-Za-z0-9._%+-]|^)([A-Za-z0-9][A-Za-z0-9._%+-]{0,63}@(?:[A-Za-z0-9](?:[A-Za-z0-9-]{0,61}[A-Za-z0-9])?\\.){1,8}"
        "[A-Za-z]{2,24})(?![A-Za-z0-9@-])");
    text = std::regex_replace(text, address, "$1<email>");
    if (core::ends_with(lower, ".r")) {
      static const std::regex right("(\"[^\"\\n]{4,}\"|'[^'\\n]{4,}')([ \\t]*)(->>?)([ \\t]*)([A-Za-z_.][\\w.]*)");
      std::string out;
      auto last = text.cbegin();
      for (std::sregex_iterator it(text.begin(), text.end(), right), end; it != end; ++it) {
        out.append(last, text.cbegin() + it->position());
        last = text.cbegin() + it->position() + it->length();
        out += scrub.is_secret_key((*it)[5].str()) ? "\"<redacted>\" -> " + (*it)[5].str() : it->str();
      }
      out.append(last, text.cend());
      text = scrub.r_key_values(out);
    }
  }
  return scrub.text(text);
}

std::vector<Item> collect_source(const SourceInputs& in, const ScriptScrubber& scrub) {
  Json index{{"schema", detailforms::DETAIL_SCHEMA}, {"criterion", CRITERION}, {"scripts", Json::array()},
             {"declarations", Json::array()}};
  std::vector<Item> members;
  if (!in.project_dir) return {Item{"source", "index.json", detailforms::json_form(index), nullptr, std::nullopt, 0}};
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(*in.project_dir, ec);
  detailforms::Scrubber names;
  names.text = scrub.text;

  auto is_conv = [](const std::string& s) {
    const std::string l = lower_name(s);
    return core::ends_with(l, ".py") || core::ends_with(l, ".r") || core::ends_with(l, ".m");
  };
  std::vector<std::string> failing, attempted, focused;
  for (const auto& [s, failed] : in.attempted) (failed ? failing : attempted).push_back(s);
  for (const ConvertAttempt& c : in.converts)
    if (is_conv(c.script)) (c.failed ? failing : attempted).push_back(c.script);
  const Json list = in.frontend.is_object() && in.frontend.contains("overrides") ? in.frontend["overrides"] : Json::array();
  if (list.is_array())
    for (const Json& p : list)
      if (p.is_object() && p.contains("script") && p["script"].is_string()) focused.push_back(p["script"]);

  std::vector<Script> taken;                  // in registration order
  std::map<std::string, size_t> by_path;       // resolved path -> index
  std::map<std::string, size_t> by_name;       // raw name -> index (aliases too)
  std::set<std::string> seen, rel_names;
  Json unreadable = Json::array();
  auto consider = [&](const std::string& raw) {
    if (!seen.insert(raw).second) return;
    const fs::path given(raw);
    auto resolved = inside(root, given.is_absolute() ? given : root / given);
    if (!resolved) return;
    const std::string rel = given.is_absolute() ? resolved->lexically_relative(root).generic_string() : raw;
    if (auto it = by_path.find(resolved->string()); it != by_path.end()) {
      by_name[raw] = it->second;
      return;
    }
    std::error_code e2;
    if (!fs::is_regular_file(*resolved, e2)) return;
    auto id = detailforms::register_file(*resolved);
    if (!id) {
      unreadable.push_back(Json{{"script", scrub.text(rel)}, {"read_failed", true}});
      return;
    }
    by_path[resolved->string()] = taken.size();
    by_name[raw] = taken.size();
    rel_names.insert(rel);
    taken.push_back({rel, *resolved, *id, ""});
  };
  const std::vector<const std::vector<std::string>*> groups = {&failing, &attempted, &focused, &in.scripts};
  for (const std::vector<std::string>* group : groups)
    for (const std::string& s : *group) consider(s);

  std::vector<size_t> failed_candidates, other_candidates;
  for (const ConvertAttempt& c : in.converts) {
    if (!c.candidate) continue;
    const fs::path p(*c.candidate);
    const std::string name = std::string(CONVERT_CANDIDATE_DIR) + "/" + c.sid + "/" + p.filename().string();
    if (rel_names.count(name)) continue;
    struct stat st{};
    if (::lstat(p.c_str(), &st) != 0) {
      unreadable.push_back(Json{{"script", scrub.text(name)}, {"read_failed", true}});
      continue;
    }
    if (!S_ISREG(st.st_mode)) continue;
    auto id = detailforms::register_file(p, false);
    if (!id) continue;
    rel_names.insert(name);
    (c.failed ? failed_candidates : other_candidates).push_back(taken.size());
    taken.push_back({name, p, *id, SOURCE_REASON_CANDIDATE});
  }

  std::vector<size_t> order;
  std::set<size_t> listed;
  auto add = [&](size_t k, const char* reason) {
    if (!listed.insert(k).second) return;
    if (taken[k].reason.empty()) taken[k].reason = reason;
    order.push_back(k);
  };
  auto add_names = [&](const std::vector<std::string>& names_of, const char* reason) {
    for (const std::string& n : names_of)
      if (auto it = by_name.find(n); it != by_name.end()) add(it->second, reason);
  };
  add_names(failing, SOURCE_REASON_FAILING);
  for (size_t k : failed_candidates) add(k, SOURCE_REASON_CANDIDATE);
  add_names(attempted, SOURCE_REASON_RECENT);
  for (size_t k : other_candidates) add(k, SOURCE_REASON_CANDIDATE);
  add_names(focused, SOURCE_REASON_PANEL);
  std::vector<size_t> rest;
  for (size_t k = 0; k < taken.size(); ++k)
    if (!listed.count(k)) rest.push_back(k);
  std::stable_sort(rest.begin(), rest.end(), [&](size_t a, size_t b) { return taken[a].id.mtime_ns > taken[b].id.mtime_ns; });
  for (size_t k : rest) add(k, SOURCE_REASON_RECENT);

  Json rows = Json::array();
  size_t dropped = 0;
  for (size_t n = SOURCE_FILES; n < order.size(); ++n) {
    const Script& s = taken[order[n]];
    rows.push_back(Json{{"script", scrub.text(s.rel)}, {"bytes", s.id.size}, {"reason", s.reason}, {"skipped_over_count_cap", true}});
    dropped += static_cast<size_t>(s.id.size);
  }
  for (const Json& u : unreadable) rows.push_back(u);
  std::vector<std::string> hint_scripts;
  for (size_t n = 0; n < std::min(SOURCE_FILES, order.size()); ++n) {
    const Script& s = taken[order[n]];
    if (hint_scripts.size() < DECLARED_HINT_SCRIPTS) hint_scripts.push_back(s.rel);
    Json row{{"script", scrub.text(s.rel)}, {"id", detailforms::name_id(s.rel)}, {"reason", s.reason}};
    const std::string member = numbered(n + 1) + "-" + detailforms::member_name(s.rel, names, nullptr, "__");
    if (auto item = read_one(s.path, s.id, s.rel, member, scrub, row)) members.push_back(std::move(*item));
    rows.push_back(std::move(row));
  }
  index["scripts"] = std::move(rows);

  // Declaration files of the first scripts, then of the project root.
  std::vector<std::string> declared;
  if (in.declared_files) {
    std::vector<std::optional<std::string>> asks(hint_scripts.begin(), hint_scripts.end());
    asks.push_back(std::nullopt);
    for (const auto& script : asks) {
      try {
        for (const std::string& d : in.declared_files(root, script))
          if (std::find(declared.begin(), declared.end(), d) == declared.end()) declared.push_back(d);
      } catch (...) {
      }
    }
  }
  Json decl_unreadable = Json::array(), decl_rows = Json::array();
  size_t n_decl = 0;
  for (const std::string& d : declared) {
    if (n_decl >= DECLARED_FILES) break;
    auto resolved = inside(root, root / d);
    std::error_code e2;
    if (!resolved || !fs::is_regular_file(*resolved, e2)) continue;
    auto id = detailforms::register_file(*resolved);
    if (!id) {
      decl_unreadable.push_back(Json{{"declared", scrub.text(d)}, {"read_failed", true}});
      continue;
    }
    ++n_decl;
    Json row{{"declared", scrub.text(d)}, {"id", detailforms::name_id(d)}};
    const std::string member = "declared-" + numbered(n_decl) + "-" + detailforms::member_name(d, names, nullptr, "__");
    if (auto item = read_one(*resolved, *id, d, member, scrub, row)) members.push_back(std::move(*item));
    decl_rows.push_back(std::move(row));
  }
  for (auto& r : decl_rows) decl_unreadable.push_back(std::move(r));
  index["declarations"] = std::move(decl_unreadable);
  std::vector<Item> out{Item{"source", "index.json", detailforms::json_form(index), nullptr, std::nullopt, dropped}};
  for (auto& m : members) out.push_back(std::move(m));
  return out;
}

}  // namespace quorvel::detailsource
