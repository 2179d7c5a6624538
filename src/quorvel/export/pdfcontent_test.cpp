// The fast content reader against qpdf's parser: for every stream it takes,
// the objects must be the ones qpdf gives (a table of the syntax it reads
// and of what it must hand over, plus generated streams); what it refuses
// is still read, by qpdf, into the same form.
#include "quorvel/export/pdfcontent.h"

#include <algorithm>
#include <cstdio>
#include <functional>
#include <random>

#include "quorvel/export/export_testsupport.h"

namespace quorvel::pdfcontent {
namespace {

using K = Object;

std::string dump(const Content& c, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; i = c.next(i)) {
    const Object& o = c.objects[i];
    char num[64];
    switch (o.kind) {
      case K::Null: out += "null "; break;
      case K::Bool: out += o.flag ? "true " : "false "; break;
      case K::Number:
        std::snprintf(num, sizeof num, "%.17g ", o.number);
        out += num;
        break;
      case K::Name: out += "name:" + std::string(c.text(o)) + " "; break;
      case K::String: {
        out += "str:";
        for (unsigned char ch : c.text(o)) {
          std::snprintf(num, sizeof num, "%02x", ch);
          out += num;
        }
        out += " ";
        break;
      }
      case K::Operator: out += "op:" + std::string(c.text(o)) + "\n"; break;
      case K::InlineImage: out += "image "; break;
      case K::Other: out += "other "; break;
      case K::Array: out += "[ " + dump(c, i + 1, o.end) + "] "; break;
      case K::Dict: {
        // Keys in order, so that both readers compare equal.
        std::vector<std::pair<std::string, std::string>> items;
        for (size_t k = i + 1; k < o.end;) {
          size_t v = c.next(k);
          // A key whose value is null is as good as absent, as qpdf says.
          if (c.objects[v].kind != K::Null) items.push_back({std::string(c.text(c.objects[k])), dump(c, v, c.next(v))});
          k = c.next(v);
        }
        std::sort(items.begin(), items.end());
        out += "<< ";
        for (auto& [key, value] : items) out += key + " " + value;
        out += ">> ";
        break;
      }
    }
  }
  return out;
}

std::string dump(const Content& c) { return dump(c, 0, c.objects.size()); }

class Collect : public QPDFObjectHandle::ParserCallbacks {
 public:
  Content c;
  void handleObject(QPDFObjectHandle obj) override { append_qpdf(obj, c); }
  void handleEOF() override {}
};

std::string by_qpdf(const std::string& data) {
  QPDF q;
  q.emptyPDF();
  q.setSuppressWarnings(true);
  Collect cb;
  QPDFObjectHandle::parseContentStream(QPDFObjectHandle::newStream(&q, data), &cb);
  return dump(cb.c);
}

std::optional<std::string> fast(const std::string& data) {
  Content c;
  if (!read_fast(data, c, 1 << 30)) return std::nullopt;
  return dump(c);
}

TEST(PdfContent, ReadsWhatQpdfReads) {
  const char* taken[] = {
      "",
      "q 1 0 0 1 10.5 -3 cm 0 0 m 10 10 l S Q",
      "0.5 .25 -.75 +3 5. -0 00012 1.0000 0 0 cm",
      "BT /F1 12 Tf 1 0 0 1 72 700 Tm [<0013> -250 <001c00>] TJ ET",
      "BT /F1 9 Tf (Hello \\(world\\)) Tj (a\\nb\\rc\\td\\be\\ff\\\\g) Tj (nested (parens) kept) Tj ET",
      "(octal \\101\\0612\\7 end) Tj (line\\\ncontinued) Tj (raw\nnewline) Tj () Tj",
      "<48 65 6c6C 6F> Tj <abc> Tj <> Tj",
      "/Span << /ActualText <FEFF00480069> /MCID 3 >> BDC EMC",
      "/P << /A [1 (x) /N << /Deep true >>] /B null /C false >> BDC EMC",
      "% a comment\n1 0 0 RG % another\r0 0 m%tight\n1 1 l\rS",
      "/F1 Do /Im0 Do T* ' \" b* B* f* W n",
      "[1 2 [3 [4]] (s)] 0 d",
      "10 10 m\x00 20 20 l\x0c S",
      "1 2 3",  // operands left at the end
      // Numbers whose nearest double is a close call.
      "0.1 0.3 0.7 2.675 1.005 -0.0 -.5 +.5 123456.789012345 999999999999999 -999999999999999 "
      ".000000000000001 -.00000000000001 45035996273.0497 .000099999999999 m",
  };
  for (const char* s : taken) {
    auto got = fast(s);
    ASSERT_TRUE(got.has_value()) << s;
    EXPECT_EQ(*got, by_qpdf(s)) << s;
  }
  const char* refused[] = {
      "BI /W 1 /H 1 /CS /G /BPC 8 ID \x80 EI",  // inline images
      "/A#20B Do",                             // escaped names
      "1e5 0 m",                               // not a PDF number
      "1.2.3 0 m",
      "- 0 m",
      "0 0 d0",  // operators with digits
      "(a\\qb) Tj",  // an unknown escape
      "(cr\rinside) Tj",
      "(unterminated Tj",
      "<12 zz> Tj",
      "[1 2 Tj",
      "1 2 ] Tj",
      "<< /A >> BDC",          // a key without a value
      "<< 1 2 >> BDC",         // a key that is not a name
      "<< /A 1 /A 2 >> BDC",   // a repeated key
      "[1 S] 0 d",             // an operator inside an array
      "{ 1 } S",
      "1234567890123456 0 m",  // too many digits
      "(\\777) Tj",
  };
  for (const char* s : refused) {
    EXPECT_FALSE(fast(s).has_value()) << s;
    by_qpdf(s);  // the parser the inspector falls back to reads it without throwing
  }
}

TEST(PdfContent, StopsAfterTheOperatorBudget) {
  Content c;
  ASSERT_TRUE(read_fast("1 0 m 2 2 l S garbage#", c, 3));
  EXPECT_EQ(dump(c), "1 0 op:m\n2 2 op:l\nop:S\n");
}

TEST(PdfContent, GeneratedStreamsMatchQpdf) {
  std::mt19937 rng(51);
  auto pick = [&](int n) { return static_cast<int>(rng() % static_cast<unsigned>(n)); };
  std::function<std::string(int)> operand = [&](int depth) -> std::string {
    switch (pick(depth > 2 ? 6 : 8)) {
      case 0: return std::to_string(pick(2000) - 1000);
      case 1: {
        char b[32];
        std::snprintf(b, sizeof b, "%.*f", pick(6), (pick(200000) - 100000) / 997.0);
        return b;
      }
      case 2: return "/N" + std::to_string(pick(50));
      case 3: {
        std::string s = "(";
        const char* parts[] = {"a", "\\(", "\\)", "\\\\", "\\n", "\\053", "(x)", " ", "\xc3\xa9", "\\\n", "\n"};
        for (int k = pick(6); k > 0; --k) s += parts[pick(11)];
        return s + ")";
      }
      case 4: {
        std::string s = "<";
        static const char* H = "0123456789abcdefABCDEF";
        for (int k = pick(9); k > 0; --k) s += pick(5) == 0 ? ' ' : H[pick(22)];
        return s + ">";
      }
      case 5: return pick(2) ? "true" : "null";
      case 6: {
        std::string s = "[";
        for (int k = pick(5); k > 0; --k) s += operand(depth + 1) + (pick(3) ? " " : "");
        return s + "]";
      }
      default: {
        std::string s = "<<";
        for (int k = pick(4); k > 0; --k) s += " /K" + std::to_string(k) + " " + operand(depth + 1);
        return s + " >>";
      }
    }
  };
  const char* ops[] = {"q", "Q", "cm", "m", "l", "c", "S", "f*", "BT", "ET", "Tf", "Tj", "TJ", "'", "\"", "BDC", "EMC", "Do"};
  const std::string gaps[] = {" ", "\n", "\r\n", "\t", " % note\n", std::string(1, '\0')};
  int compared = 0;
  for (int round = 0; round < 400; ++round) {
    std::string s;
    for (int k = pick(30); k > 0; --k) {
      for (int a = pick(4); a > 0; --a) s += operand(0) + gaps[pick(6)];
      s += ops[pick(18)];
      s += gaps[pick(5)];
    }
    auto got = fast(s);
    if (!got) continue;
    ++compared;
    ASSERT_EQ(*got, by_qpdf(s)) << s;
  }
  EXPECT_GT(compared, 300);  // nearly all of them are in the fast reader's part of the syntax
}

}  // namespace
}  // namespace quorvel::pdfcontent
