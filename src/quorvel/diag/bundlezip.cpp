#include "quorvel/diag/bundlezip.h"

#include <zip.h>

#include <memory>
#include <stdexcept>

namespace quorvel::bundlezip {

namespace {

std::string error_text(zip_error_t* e) {
  std::string t = zip_error_strerror(e);
  zip_error_fini(e);
  return t;
}

struct Reader {
  zip_t* zip = nullptr;
  explicit Reader(std::string_view archive) {
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(archive.data(), archive.size(), 0, &err);
    if (!src) {
      zip_error_fini(&err);
      return;
    }
    zip = zip_open_from_source(src, ZIP_RDONLY | ZIP_CHECKCONS, &err);
    if (!zip) zip_source_free(src);
    zip_error_fini(&err);
  }
  ~Reader() {
    if (zip) zip_discard(zip);
  }
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;
};

}  // namespace

std::string write(const std::vector<Member>& members) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (!out) throw std::runtime_error("zip buffer: " + error_text(&err));
  std::unique_ptr<zip_source_t, decltype(&zip_source_free)> out_guard(out, zip_source_free);
  zip_source_keep(out);
  zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, &err);
  if (!za) throw std::runtime_error("zip open: " + error_text(&err));
  zip_error_fini(&err);
  for (const auto& m : members) {
    zip_source_t* src = zip_source_buffer(za, m.bytes.data(), m.bytes.size(), 0);
    zip_int64_t idx = src ? zip_file_add(za, m.name.c_str(), src, ZIP_FL_ENC_UTF_8) : -1;
    if (idx < 0) {
      if (src) zip_source_free(src);
      std::string msg = zip_strerror(za);
      zip_discard(za);
      throw std::runtime_error("zip add: " + msg);
    }
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), m.stored ? ZIP_CM_STORE : ZIP_CM_DEFLATE, 0);
    if (m.mtime) zip_file_set_mtime(za, static_cast<zip_uint64_t>(idx), static_cast<time_t>(*m.mtime), 0);
    if (m.attributes)
      zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, m.attributes->first,
                                       m.attributes->second);
  }
  if (zip_close(za) != 0) {
    std::string msg = zip_strerror(za);
    zip_discard(za);
    throw std::runtime_error("zip close: " + msg);
  }
  if (zip_source_open(out) != 0) throw std::runtime_error("zip read back");
  std::string bytes;
  char buf[65536];
  for (;;) {
    zip_int64_t n = zip_source_read(out, buf, sizeof buf);
    if (n < 0) {
      zip_source_close(out);
      throw std::runtime_error("zip read back");
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  zip_source_close(out);
  return bytes;
}

std::optional<std::vector<Entry>> entries(std::string_view archive) {
  Reader r(archive);
  if (!r.zip) return std::nullopt;
  std::vector<Entry> out;
  zip_int64_t n = zip_get_num_entries(r.zip, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(r.zip, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW, &st) != 0) return std::nullopt;
    Entry e;
    e.name = st.name ? st.name : "";
    e.directory = !e.name.empty() && e.name.back() == '/';
    e.encrypted = (st.valid & ZIP_STAT_ENCRYPTION_METHOD) && st.encryption_method != ZIP_EM_NONE;
    e.method = static_cast<uint16_t>(st.comp_method);
    e.size = st.size;
    e.compressed = st.comp_size;
    if (st.valid & ZIP_STAT_MTIME) e.mtime = static_cast<int64_t>(st.mtime);
    zip_uint8_t opsys = 0;
    zip_uint32_t attributes = 0;
    if (zip_file_get_external_attributes(r.zip, static_cast<zip_uint64_t>(i), 0, &opsys, &attributes) == 0) {
      e.opsys = opsys;
      e.attributes = attributes;
    }
    out.push_back(std::move(e));
  }
  return out;
}

std::optional<std::string> read(std::string_view archive, const std::string& name, uint64_t limit) {
  Reader r(archive);
  if (!r.zip) return std::nullopt;
  zip_stat_t st;
  zip_stat_init(&st);
  if (zip_stat(r.zip, name.c_str(), ZIP_FL_ENC_RAW, &st) != 0 || st.size > limit) return std::nullopt;
  zip_file_t* f = zip_fopen(r.zip, name.c_str(), 0);
  if (!f) return std::nullopt;
  std::string out;
  char buf[65536];
  for (;;) {
    zip_int64_t n = zip_fread(f, buf, sizeof buf);
    if (n < 0) {
      zip_fclose(f);
      return std::nullopt;
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    if (out.size() > limit) {
      zip_fclose(f);
      return std::nullopt;
    }
  }
  zip_fclose(f);
  return out;
}

}  // namespace quorvel::bundlezip
