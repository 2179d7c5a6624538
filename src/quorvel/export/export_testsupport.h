// Test-only helpers of the export tests: a temporary folder, PNG and TIFF
// files assembled byte by byte, and PDFs assembled through qpdf's object
// model (none of them through the engine's writers).
#pragma once

#ifndef POINTERHOLDER_TRANSITION
#define POINTERHOLDER_TRANSITION 4
#endif

#include <gtest/gtest.h>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFObjectHandle.hh>
#include <qpdf/QPDFPageDocumentHelper.hh>
#include <qpdf/QPDFPageObjectHelper.hh>
#include <qpdf/QPDFWriter.hh>
#include <zlib.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "core/hashing.h"
#include "core/testtemp.h"

namespace extest {

namespace fs = std::filesystem;

inline fs::path temp_dir(const std::string& tag) { return quorvel::core::test_temp_dir("quorvel-export-" + tag); }

inline fs::path write(const fs::path& p, const std::string& bytes) {
  std::ofstream out(p, std::ios::binary);
  out << bytes;
  return p;
}

inline std::string be32(uint32_t v) {
  std::string s;
  for (int shift = 24; shift >= 0; shift -= 8) s.push_back(static_cast<char>((v >> shift) & 0xFF));
  return s;
}

inline std::string chunk(const std::string& type, const std::string& data) {
  std::string td = type + data;
  uLong crc = crc32(0L, reinterpret_cast<const Bytef*>(td.data()), static_cast<uInt>(td.size()));
  return be32(static_cast<uint32_t>(data.size())) + td + be32(static_cast<uint32_t>(crc));
}

// A grey PNG of w × h pixels; ppm > 0 adds a pHYs chunk with that unit.
inline std::string png(uint32_t w, uint32_t h, uint32_t ppm = 0, int unit = 1) {
  std::string s = "\x89PNG\r\n\x1a\n";
  s += chunk("IHDR", be32(w) + be32(h) + std::string("\x08\x00\x00\x00\x00", 5));
  if (ppm) s += chunk("pHYs", be32(ppm) + be32(ppm) + std::string(1, static_cast<char>(unit)));
  std::string raw;
  for (uint32_t y = 0; y < h; ++y) raw += std::string(1, '\0') + std::string(w, '\x80');
  uLongf n = compressBound(static_cast<uLong>(raw.size()));
  std::string z(n, '\0');
  compress(reinterpret_cast<Bytef*>(z.data()), &n, reinterpret_cast<const Bytef*>(raw.data()), static_cast<uLong>(raw.size()));
  z.resize(n);
  s += chunk("IDAT", z);
  s += chunk("IEND", "");
  return s;
}

// A PDF assembled object by object.
struct PdfBuilder {
  QPDF q;
  PdfBuilder() { q.emptyPDF(); }
  // An indirect object from its PDF text; returns its reference "N 0 R".
  std::string obj(const std::string& text) { return q.makeIndirectObject(QPDFObjectHandle::parse(&q, text)).unparse(); }
  std::string stream(const std::string& data, const std::string& dict = "<< >>") {
    auto s = QPDFObjectHandle::newStream(&q, data);
    auto d = QPDFObjectHandle::parse(&q, dict);
    for (const auto& k : d.getKeys()) s.getDict().replaceKey(k, d.getKey(k));
    return s.unparse();
  }
  void page(const std::string& content, const std::string& resources = "<< >>",
            const std::string& extra = "/MediaBox [0 0 288 216]") {
    auto c = stream(content);
    auto p = QPDFObjectHandle::parse(&q, "<< /Type /Page " + extra + " /Resources " + resources + " /Contents " + c + " >>");
    QPDFPageDocumentHelper(q).addPage(QPDFPageObjectHelper(q.makeIndirectObject(p)), false);
  }
  fs::path write(const fs::path& path) {
    QPDFWriter w(q, path.c_str());
    w.setStaticID(true);
    w.write();
    return path;
  }
};

}  // namespace extest
