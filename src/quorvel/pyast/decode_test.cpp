// Source decoding: coding declarations, BOM, codecs both ways.
#include "quorvel/pyast/decode.h"

#include "quorvel/pyast/dump.h"

#include <gtest/gtest.h>

namespace quorvel::pyast {
namespace {

// Works only on a parse that succeeded and whose first statement is a bare string literal, since
// no step of the chain checks kind or null. A coding comment makes no node, so body[0] is the
// literal even when it stands on the second or third line.
std::string first_string(const ParseResult& r) {
  return std::string(r.tree->root->list(Module_f::body)[0]->node(Expr_f::value)->value(Constant_f::value)->text.view());
}

TEST(PyastDecode, CodingDeclarationsChooseTheCodec) {
  struct Case { std::string bytes; std::string value; std::string codec; };
  // The expected value is UTF-8 whatever the source codec: byte 0x80 under cp1252 must come out as
  // e2 82 ac, the euro sign. In a new row, don't let a hex digit follow a \x escape directly,
  // because C++ would read it as part of the escape.
  const Case cases[] = {
      {"# -*- coding: latin-1 -*-\n'\xe9'\n", "\xc3\xa9", "iso8859-1"},
      {"#!/usr/bin/python\n# vim: set fileencoding=cp1252 :\n'\x80'\n", "\xe2\x82\xac", "cp1252"},
      {"# coding=gbk\n'\xd6\xd0\xce\xc4'\n", "\xe4\xb8\xad\xe6\x96\x87", "gbk"},
      {"# coding: GB18030\n'\x81\x30\x81\x30'\n", "\xc2\x80", "gb18030"},
      {"# coding: big5\n'\xa4\xa4'\n", "\xe4\xb8\xad", "big5"},
      {"# coding: euc_jp\n'\xa4\xa2'\n", "\xe3\x81\x82", "euc_jp"},
      {"\xef\xbb\xbf'\xc3\xa9'\n", "\xc3\xa9", "utf-8"},
      {"\xef\xbb\xbf# coding: utf-8\n'x'\n", "x", "utf-8"},
      // Not a declaration on line 2 after code on line 1.
      {"'\xc3\xa9'\n# coding: latin-1\n", "\xc3\xa9", "utf-8"},
  };
  for (const Case& c : cases) {
    SourceEncoding enc;
    std::string text;
    Refusal refusal;
    // ASSERT ends the whole test at the first refused case, because without decoded text there is
    // nothing left to compare.
    ASSERT_TRUE(decode_source(c.bytes, &text, &enc, &refusal)) << c.bytes << ": " << refusal.message;
    // The codec comes back under its canonical name, not as declared: "latin-1" gives "iso8859-1".
    EXPECT_EQ(enc.codec, c.codec) << c.bytes;
    ParseResult r = parse_source(c.bytes);
    ASSERT_TRUE(r.ok()) << c.bytes << ": " << r.refusal.message;
    EXPECT_EQ(first_string(r), c.value) << c.bytes;
  }
}

TEST(PyastDecode, RefusesBadDeclarationsAndBytes) {
  EXPECT_EQ(parse_source("# coding: foo\nx = 1\n").refusal.message, "unknown encoding: foo");
  // A BOM already settles the encoding as UTF-8, so a declaration of another codec contradicts it.
  EXPECT_EQ(parse_source("\xef\xbb\xbf# coding: latin-1\nx = 1\n").refusal.message, "encoding problem: iso-8859-1 with BOM");
  ParseResult bad = parse_source("x = 1\ny = '\xff'\n");
  EXPECT_EQ(bad.refusal.kind, RefusalKind::Syntax);
  // The byte 0xff can't occur in UTF-8, and it sits on the second line, so the refusal must carry
  // that line.
  EXPECT_EQ(bad.refusal.lineno, 2);
  EXPECT_NE(bad.refusal.message.find("'utf-8' codec can't decode byte 0xff"), std::string::npos);
  EXPECT_NE(parse_source("# coding: gbk\n'\xff'\n").refusal.message.find("'gbk' codec can't decode"), std::string::npos);
  // Already decoded text: the declaration is not looked at.
  ParseResult text = parse_text("# coding: latin-1\n'\xc3\xa9'\n");
  ASSERT_TRUE(text.ok());
  // Had the declaration been obeyed, each of the two bytes would have become a character of its
  // own, giving c3 83 c2 a9.
  EXPECT_EQ(first_string(text), "\xc3\xa9");
}

TEST(PyastDecode, EncodesBackWithPythonCodecNames) {
  std::string out, error;
  for (const char* name : {"gbk", "GBK", "cp936", "gb18030", "big5", "cp1252", "windows-1252", "latin-1", "L1", "utf8"}) {
    ASSERT_TRUE(canonical_codec(name)) << name;
  }
  EXPECT_EQ(*canonical_codec("Latin-1"), "iso8859-1");
  EXPECT_EQ(*canonical_codec("windows_1252"), "cp1252");
  EXPECT_FALSE(canonical_codec("no-such-codec"));
  ASSERT_TRUE(encode_text("x = '\xe4\xb8\xad'\n", "gbk", &out, &error)) << error;
  EXPECT_EQ(out, "x = '\xd6\xd0'\n");
  std::string back;
  ASSERT_TRUE(decode_bytes(out, "gbk", &back, &error));
  EXPECT_EQ(back, "x = '\xe4\xb8\xad'\n");
  // Latin-1 ends at U+00FF and this character is U+4E2D.
  EXPECT_FALSE(encode_text("\xe4\xb8\xad", "latin-1", &out, &error));
  EXPECT_NE(error.find("can't encode"), std::string::npos);
}

}  // namespace
}  // namespace quorvel::pyast
