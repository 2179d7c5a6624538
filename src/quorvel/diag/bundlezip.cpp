#include "quorvel/diag/bundlezip.h"

#include <zip.h>

#include <future>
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

namespace {

// Members at least this large are deflated on threads of their own when
// there are two or more of them; deflating is most of writing a bundle.
constexpr size_t PARALLEL_DEFLATE_MIN = 512 * 1024;

// The archive of one member, already deflated, open for reading its
// compressed data back.
struct Deflated {
  std::string archive;
  zip_t* zip = nullptr;
  Deflated() = default;
  Deflated(const Deflated&) = delete;
  Deflated& operator=(const Deflated&) = delete;
  ~Deflated() {
    if (zip) zip_discard(zip);
  }
};

std::string written(const std::vector<Member>& members, std::vector<std::unique_ptr<Deflated>>* deflated) {
  zip_error_t err;
  zip_error_init(&err);
  zip_source_t* out = zip_source_buffer_create(nullptr, 0, 0, &err);
  if (!out) throw std::runtime_error("zip buffer: " + error_text(&err));
  std::unique_ptr<zip_source_t, decltype(&zip_source_free)> out_guard(out, zip_source_free);
  zip_source_keep(out);
  zip_t* za = zip_open_from_source(out, ZIP_TRUNCATE, &err);
  if (!za) throw std::runtime_error("zip open: " + error_text(&err));
  zip_error_fini(&err);
  for (size_t k = 0; k < members.size(); ++k) {
    const Member& m = members[k];
    // A member deflated beforehand goes in as its compressed data, which
    // libzip copies as it is: the entry is the one deflating it here gives.
    Deflated* pre = deflated ? (*deflated)[k].get() : nullptr;
    zip_source_t* src = pre ? zip_source_zip(za, pre->zip, 0, ZIP_FL_COMPRESSED, 0, -1)
                            : zip_source_buffer(za, m.bytes.data(), m.bytes.size(), 0);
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

}  // namespace

std::string write(const std::vector<Member>& members, bool in_parallel) {
  std::vector<size_t> large;
  for (size_t k = 0; k < members.size(); ++k)
    if (!members[k].stored && members[k].bytes.size() >= PARALLEL_DEFLATE_MIN) large.push_back(k);
  if (!in_parallel || large.size() < 2) return written(members, nullptr);
  std::vector<std::future<std::string>> jobs;
  for (size_t k : large)
    jobs.push_back(std::async(std::launch::async, [&m = members[k]] { return written({m}, nullptr); }));
  std::vector<std::unique_ptr<Deflated>> deflated(members.size());
  for (size_t j = 0; j < large.size(); ++j) {
    auto d = std::make_unique<Deflated>();
    d->archive = jobs[j].get();
    zip_error_t err;
    zip_error_init(&err);
    zip_source_t* src = zip_source_buffer_create(d->archive.data(), d->archive.size(), 0, &err);
    d->zip = src ? zip_open_from_source(src, ZIP_RDONLY, &err) : nullptr;
    if (!d->zip) {
      if (src) zip_source_free(src);
      throw std::runtime_error("zip reopen: " + error_text(&err));
    }
    zip_error_fini(&err);
    deflated[large[j]] = std::move(d);
  }
  return written(members, &deflated);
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
