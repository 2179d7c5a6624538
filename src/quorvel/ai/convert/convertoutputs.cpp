/*
 * Rewrites a Python script so that its savefig and PdfPages calls go through wrapper functions
 * which add a session's suffix to the output name. After checking the id and the encoding,
 * normalize runs one pass for PdfPages and a second for savefig on the result of the first. A pass
 * finds calls by their syntax, edits the text by byte offsets and inserts the wrapper if it is not
 * there yet. Whether a call really belongs to matplotlib is decided only at run time, inside the
 * wrapper.
 */
#include "quorvel/ai/convert/convertoutputs.h"

#include "core/strutil.h"
#include "quorvel/pyast/parser.h"
#include "quorvel/pyast/query.h"
#include "quorvel/pyast/tokenizer.h"
#include "quorvel/pyast/walk.h"

#include <algorithm>
#include <set>
#include <vector>

namespace quorvel::convertoutputs {

namespace {

using pyast::Kind;
using pyast::Node;

// The id is pasted unescaped into Python names and quoted strings, so these characters are what
// keeps the generated source valid.
bool valid_session_id(const std::string& s) {
  return s.size() == 12 &&
         std::all_of(s.begin(), s.end(), [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

// The renaming part both wrappers share: a text, bytes or path-like value
// gets the suffix before its extension, any other value passes unchanged.
std::string rename_lines(const std::string& suffix) {
  // The indentation fits the `if` body of both wrappers, which must import `_quorvel_os`
  // beforehand. With the id 0123456789ab, fig.pdf becomes fig_matplotlib_0123456789ab.pdf; a name
  // that already has the suffix stays as it is.
  return "        def _quorvel_rename(value):\n"
         "            if isinstance(value, (str, bytes, _quorvel_os.PathLike)):\n"
         "                text = _quorvel_os.fsdecode(value)\n"
         "                base, ext = _quorvel_os.path.splitext(text)\n"
         "                if not base.endswith('" + suffix + "'):\n"
         "                    text = base + '" + suffix + "' + ext\n"
         "                return text\n"
         "            return value\n";
}

// `source` must define a top-level function called `helper`, because run_pass looks it up there
// for comparison.
struct Pass {
  std::string target;   // savefig or PdfPages
  std::string module;   // the module whose from-import binds an alias
  std::string helper;   // the wrapper's name
  std::string source;   // the wrapper's source
};

// Byte offsets of line starts (newlines as the parser counts them).
std::vector<size_t> line_starts(std::string_view text) {
  std::vector<size_t> starts = {0};
  // CRLF counts once, at its LF, and a lone CR counts as a newline: "a\r\nb\rc" gives the starts
  // 0, 3 and 5.
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\n') starts.push_back(i + 1);
    else if (text[i] == '\r' && (i + 1 >= text.size() || text[i + 1] != '\n')) starts.push_back(i + 1);
  }
  return starts;
}

// The caller must keep the returned tree for as long as it uses nodes from it. `when` only
// completes the error message.
std::unique_ptr<pyast::Tree> parse_or_throw(std::string_view text, const char* when) {
  auto r = pyast::parse_text(text);
  if (!r.ok()) throw OutputIdentityError("syntax_error", std::string("the script does not parse ") + when + ": " + r.refusal.message);
  return std::move(r.tree);
}

// Looks at the module's direct statements only; a function of that name nested elsewhere is not
// found.
const Node* top_function(const Node* module, std::string_view name) {
  for (const Node* st : module->list(pyast::Module_f::body))
    if (st->kind == Kind::FunctionDef && st->ident(pyast::FunctionDef_f::name) == name) return st;
  return nullptr;
}

// A half-open byte range of the text before any edit; equal start and end mean a pure insertion.
struct Edit {
  size_t start, end;
  std::string text;
};

std::string run_pass(const std::string& text, const Pass& pass) {
  auto tree = parse_or_throw(text, "before the rewrite");
  const Node* module = tree->root;
  auto helper_tree = parse_or_throw(pass.source, "as a wrapper");
  const Node* wanted = top_function(helper_tree->root, pass.helper);
  const Node* existing = top_function(module, pass.helper);
  // A wrapper left by an earlier run is accepted wherever it stands, but one whose code differs
  // stops the rewrite.
  if (existing && !pyast::equal_ignoring_positions(existing, wanted))
    throw OutputIdentityError("output_helper_changed", "the output wrapper " + pass.helper + " was changed");

  // Aliases of the target.
  std::set<std::string> aliases;
  // Names are collected from the whole script without regard to scope or order: `import PdfPages
  // as P` from the module gives `P`, and `save = fig.savefig` gives `save`. One name too many only
  // routes a call through the wrapper, which tests the real callee.
  pyast::walk_breadth_first(module, [&](const Node* n) {
    if (n->kind == Kind::ImportFrom && n->has_ident(pyast::ImportFrom_f::module) &&
        n->ident(pyast::ImportFrom_f::module) == pass.module && n->num(pyast::ImportFrom_f::level) == 0) {
      for (const Node* a : n->list(pyast::ImportFrom_f::names))
        if (a->ident(pyast::alias_f::name) == pass.target)
          aliases.insert(std::string(a->has_ident(pyast::alias_f::asname) ? a->ident(pyast::alias_f::asname)
                                                                            : a->ident(pyast::alias_f::name)));
    } else if (n->kind == Kind::Assign) {
      const Node* v = n->node(pyast::Assign_f::value);
      if (pyast::attr_name(v) == pass.target)
        for (const Node* t : n->list(pyast::Assign_f::targets))
          if (t->kind == Kind::Name) aliases.insert(std::string(pyast::name_id(t)));
    } else if (n->kind == Kind::AnnAssign) {
      const Node* v = n->node(pyast::AnnAssign_f::value);
      const Node* t = n->node(pyast::AnnAssign_f::target);
      if (v && pyast::attr_name(v) == pass.target && t->kind == Kind::Name) aliases.insert(std::string(pyast::name_id(t)));
    }
    return true;
  });

  // The calls to rewrite, outside the existing wrapper.
  std::vector<const Node*> calls;
  std::vector<const Node*> stack = {module};
  while (!stack.empty()) {
    const Node* n = stack.back();
    stack.pop_back();
    // Skips the wrapper with everything inside it, so its own code is never rewritten.
    if (n == existing) continue;
    if (n->kind == Kind::Call) {
      const Node* f = n->node(pyast::Call_f::func);
      bool hit = false;
      // Three forms count: `fig.savefig(...)`, a call of an alias, and `getattr(fig,
      // 'savefig')(...)`. A call already rewritten does not, since its callee is now the wrapper
      // and `fig.savefig` merely an argument; this lets the pass run again on its own result.
      if (f->kind == Kind::Attribute && pyast::attr_name(f) == pass.target) hit = true;
      else if (f->kind == Kind::Name && aliases.count(std::string(pyast::name_id(f)))) hit = true;
      else if (f->kind == Kind::Call && pyast::name_id(f->node(pyast::Call_f::func)) == "getattr" &&
               f->list(pyast::Call_f::args).size >= 2) {
        auto second = pyast::str_constant(f->list(pyast::Call_f::args)[1]);
        hit = second && *second == pass.target;
      }
      if (hit) calls.push_back(n);
    }
    // Children are visited after a hit too, as an argument may hold another save call.
    std::vector<const Node*> kids;
    pyast::child_nodes(n, &kids);
    stack.insert(stack.end(), kids.begin(), kids.end());
  }
  // Leaves before the insertion below, so a script without such calls gets no wrapper.
  if (calls.empty()) return text;

  const auto starts = line_starts(text);
  // Tree positions count lines from 1 and byte columns from 0.
  auto offset = [&](int line, int col) { return starts.at(static_cast<size_t>(line - 1)) + static_cast<size_t>(col); };
  // The tokenizer reads LF newlines; lines and byte columns are the same in
  // the original text.
  std::string lf = core::replace_all(core::replace_all(text, "\r\n", "\n"), "\r", "\n");
  pyast::TokenError terr;
  const auto tokens = pyast::tokenize(lf, {}, &terr);
  if (terr.set) throw OutputIdentityError("syntax_error", "the script does not tokenize: " + terr.message);
  std::vector<Edit> edits;
  for (const Node* call : calls) {
    const Node* f = call->node(pyast::Call_f::func);
    const size_t cs = offset(f->lineno, f->col_offset), ce = offset(f->end_lineno, f->end_col_offset);
    // Takes the first opening parenthesis at or after the end of the callee. Searching tokens
    // instead of characters passes over comments and line breaks, and in `(fig.savefig)(x)` it
    // finds the second parenthesis.
    auto tok = std::find_if(tokens.begin(), tokens.end(), [&](const pyast::Token& t) {
      return t.type == pyast::Tok::Op && t.op == pyast::Op::LPar &&
             (t.line > f->end_lineno || (t.line == f->end_lineno && t.col >= f->end_col_offset));
    });
    if (tok == tokens.end()) throw OutputIdentityError("syntax_error", "a call without its parenthesis");
    const size_t paren_end = offset(tok->line, tok->col) + 1;
    // For `fig.savefig("a.png")` the first edit puts the wrapper's name over bytes 0 to 11 and the
    // second inserts `fig.savefig, ` at 12, giving the wrapper called with `fig.savefig, "a.png"`.
    // Without arguments a trailing comma remains, which Python accepts.
    edits.push_back({cs, ce, pass.helper});
    edits.push_back({paren_end, paren_end, text.substr(cs, ce - cs) + ", "});
  }
  // At equal starts the shorter range comes first. In `a.savefig(b.savefig(c))` the insertion at
  // 10 thus sorts before the replacement of 10 to 19, and the two do not count as overlapping.
  std::sort(edits.begin(), edits.end(),
            [](const Edit& a, const Edit& b) { return a.start != b.start ? a.start < b.start : a.end < b.end; });
  for (size_t i = 0; i + 1 < edits.size(); ++i)
    if (edits[i].end > edits[i + 1].start)
      throw OutputIdentityError("overlapping_savefig_calls", "a save call lies inside another save call's callee");
  std::string out = text;
  // Working from the back keeps the offsets of the edits still to come valid.
  for (auto it = edits.rbegin(); it != edits.rend(); ++it) out.replace(it->start, it->end - it->start, it->text);

  if (!existing) {
    // After the module's docstring and the opening __future__ imports, else
    // before the first statement (comment lines at the top, such as a
    // shebang or a coding line, stay first).
    const auto& body = module->list(pyast::Module_f::body);
    size_t k = 0;
    if (k < body.size && body[k]->kind == Kind::Expr &&
        pyast::str_constant(body[k]->node(pyast::Expr_f::value)))
      ++k;
    while (k < body.size && body[k]->kind == Kind::ImportFrom && body[k]->has_ident(pyast::ImportFrom_f::module) &&
           body[k]->ident(pyast::ImportFrom_f::module) == "__future__")
      ++k;
    size_t at;
    std::string insert;
    if (k == 0) {
      at = body.empty() ? 0 : starts.at(static_cast<size_t>(body[0]->lineno - 1));
      insert = pass.source + "\n";
    } else {
      const size_t line = static_cast<size_t>(body[k - 1]->end_lineno);
      // Edits never precede this point's line: the header holds no call.
      if (line < starts.size()) {
        at = starts[line];
        insert = "\n" + pass.source + "\n";
      } else {
        at = text.size();
        insert = "\n\n" + pass.source;
      }
    }
    // `at` is an offset of the original text; every edit lies after it.
    size_t shift = 0;
    for (const auto& e : edits)
      if (e.start < at) shift += e.text.size() - (e.end - e.start);
    out.insert(at + shift, insert);
  }
  // Parsed once more so that a rewrite which broke the syntax throws and is not returned.
  parse_or_throw(out, "after the rewrite");
  return out;
}

}  // namespace

std::string name_suffix(const std::string& session_id) { return "_matplotlib_" + session_id; }
// The id is part of the wrapper's name, so wrappers of different sessions can stand in one script.
// These three functions do not check the id; normalize does so before using them.
std::string savefig_helper_name(const std::string& session_id) { return "_quorvel_editable_savefig_" + session_id; }
std::string pdfpages_helper_name(const std::string& session_id) { return "_quorvel_editable_pdfpages_" + session_id; }

// Only pyplot.savefig and the plain Figure.savefig bound to a figure get a new name; other callees
// receive their arguments untouched. The first parameter is positional-only, so it cannot clash
// with a keyword argument. Changing the generated code here makes run_pass reject wrappers already
// inserted under the same id, as it compares them with this text.
std::string helper_source(const std::string& name, const std::string& suffix) {
  return "# Independent output names for this editable version; the original script's outputs are preserved.\n"
         "def " + name + "(_quorvel_call, /, *args, **kwargs):\n"
         "    import os as _quorvel_os\n"
         "    import matplotlib.pyplot as _quorvel_pyplot\n"
         "    from matplotlib.figure import Figure as _quorvel_Figure\n"
         "    _quorvel_mine = _quorvel_call is _quorvel_pyplot.savefig or (\n"
         "        isinstance(getattr(_quorvel_call, '__self__', None), _quorvel_Figure)\n"
         "        and getattr(_quorvel_call, '__func__', None) is _quorvel_Figure.savefig\n"
         "    )\n"
         "    if _quorvel_mine:\n" +
         rename_lines(suffix) +
         "        if args:\n"
         "            args = (_quorvel_rename(args[0]),) + tuple(args[1:])\n"
         "        elif 'fname' in kwargs:\n"
         "            kwargs['fname'] = _quorvel_rename(kwargs['fname'])\n"
         "    return _quorvel_call(*args, **kwargs)\n";
}

// Compares the callee with the PdfPages class itself, so a subclass passes through unchanged. The
// file name is the first argument or the keyword `filename`, where savefig has `fname`.
std::string pdf_helper_source(const std::string& name, const std::string& suffix) {
  return "# Multi-page PDF output of this editable version is kept apart from the original script's file.\n"
         "def " + name + "(_quorvel_call, /, *args, **kwargs):\n"
         "    import os as _quorvel_os\n"
         "    from matplotlib.backends.backend_pdf import PdfPages as _quorvel_PdfPages\n"
         "    if _quorvel_call is _quorvel_PdfPages:\n" +
         rename_lines(suffix) +
         "        if args:\n"
         "            args = (_quorvel_rename(args[0]),) + tuple(args[1:])\n"
         "        elif 'filename' in kwargs:\n"
         "            kwargs['filename'] = _quorvel_rename(kwargs['filename'])\n"
         "    return _quorvel_call(*args, **kwargs)\n";
}

std::string normalize(std::string_view script, const std::string& session_id) {
  if (!valid_session_id(session_id))
    throw OutputIdentityError("invalid_output_identity", "the session id is not 12 lower-case hexadecimal digits");
  std::string_view body = script;
  // Offsets are counted without the byte order mark. A rewritten script comes back without it, an
  // unchanged one still has it.
  if (core::starts_with(body, "\xEF\xBB\xBF")) body.remove_prefix(3);
  if (!core::is_utf8(body)) throw OutputIdentityError("not_utf8", "the script is not UTF-8 text");
  const std::string suffix = name_suffix(session_id);
  const Pass pdf{"PdfPages", "matplotlib.backends.backend_pdf", pdfpages_helper_name(session_id),
                 pdf_helper_source(pdfpages_helper_name(session_id), suffix)};
  const Pass save{"savefig", "matplotlib.pyplot", savefig_helper_name(session_id),
                  helper_source(savefig_helper_name(session_id), suffix)};
  const std::string text(body);
  // The savefig pass also rewrites `pdf.savefig(fig)` on a PdfPages object, but there the wrapper
  // finds no Figure behind the method and calls it unchanged; the name was already set when the
  // PdfPages object was created.
  std::string out = run_pass(run_pass(text, pdf), save);
  if (out == text) return std::string(script);
  return out;
}

}  // namespace quorvel::convertoutputs
