#include "quorvel/capture/figcapture.h"

#include "core/hashing.h"
#include "core/patchcanon.h"
#include "core/strutil.h"

#include <cerrno>
#include <cstdio>
#include <memory>
#include <stdexcept>
#include <system_error>
#include <algorithm>
#include <map>
#include <set>
#include <vector>

namespace quorvel::figcapture {

namespace {

// Python's repr of a value in messages: texts in single quotes.
std::string quoted(const Json& v) {
  if (v.is_string()) return "'" + v.get<std::string>() + "'";
  if (v.is_null()) return "None";
  if (v.is_boolean()) return v.get<bool>() ? "True" : "False";
  return core::dump_json(v);
}

[[noreturn]] void fail(const std::string& message) { throw std::invalid_argument(message); }

bool blank(const std::string& s) { return s.find_first_not_of(" \t\r\n\f\v") == std::string::npos; }

}  // namespace

std::string normalize_relative_script(const Json& script) {
  if (!script.is_string() || blank(script.get<std::string>())) fail("script 必须是非空字符串");
  std::string norm = script.get<std::string>();
  for (char& c : norm)
    if (c == '\\') c = '/';
  if (norm[0] == '/' || (norm.size() > 1 && norm[1] == ':'))
    fail("script 必须是项目相对路径，不能是绝对路径: " + quoted(script));
  return norm;
}

std::string runtime_asset_id(const Json& script, const Json& stem, const Json& run_config) {
  std::string norm = normalize_relative_script(script);
  if (!stem.is_string() || stem.get<std::string>().empty()) fail("stem 必须是非空字符串");
  if (!run_config.is_string()) fail("run_config 必须是字符串");
  std::string id = "runtime:" + norm + "#" + stem.get<std::string>();
  if (!run_config.get<std::string>().empty()) id += "~" + run_config.get<std::string>();
  return id;
}

Json descriptor_from_payload(const Json& data) {
  if (!data.is_object()) fail("描述符必须是对象");
  auto get = [&](const char* key, Json fallback) { return data.contains(key) ? data[key] : fallback; };
  Json script = get("script", nullptr);
  std::string norm = normalize_relative_script(script);
  Json entry = get("entry", nullptr), stem = get("stem", nullptr), fp = get("source_fingerprint", nullptr);
  if (!entry.is_string() || entry.get<std::string>().empty()) fail("entry 必须是非空字符串: " + quoted(entry));
  if (!stem.is_string() || stem.get<std::string>().empty()) fail("stem 必须是非空字符串: " + quoted(stem));
  if (!fp.is_string() || fp.get<std::string>().empty()) fail("source_fingerprint 必须是非空字符串");
  Json size = get("size_mm", Json::array());
  if (!size.is_array() || size.size() != 2 || !size[0].is_number() || !size[1].is_number())
    fail("size_mm 必须是 (宽, 高) 两元组: " + core::dump_json(size));
  Json source = get("capture_source", nullptr), profile = get("execution_profile", nullptr);
  if (source != "savefig" && source != "pyplot")
    fail("capture_source 非法: " + quoted(source) + "（可选 ('savefig', 'pyplot')）");
  if (profile != "safe" && profile != "native")
    fail("execution_profile 非法: " + quoted(profile) + "（可选 ('safe', 'native')）");
  Json original = get("original_artifact", nullptr);
  bool has_original = original.is_string() && !original.get<std::string>().empty();
  if (source == "pyplot" && has_original)
    fail("pyplot 捕获的 Figure 没有原始产物，original_artifact 必须是 None: " + quoted(original));
  Json artifacts = get("artifacts", Json::array());
  if (!artifacts.is_array()) fail("artifacts 必须是非空字符串列表: " + core::dump_json(artifacts));
  Json arts = Json::array();
  for (const auto& a : artifacts) {
    if (!a.is_string() || a.get<std::string>().empty())
      fail("artifacts 必须是非空字符串列表: " + core::dump_json(artifacts));
    std::string s = a.get<std::string>();
    for (char& c : s)
      if (c == '\\') c = '/';
    if (std::find(arts.begin(), arts.end(), Json(s)) == arts.end()) arts.push_back(s);
  }
  if (source == "pyplot" && !arts.empty())
    fail("pyplot 捕获的 Figure 没有产物文件，artifacts 必须为空: " + core::dump_json(artifacts));
  Json calls = get("savefig_calls", nullptr);
  if (!calls.is_null()) {
    if (!calls.is_array()) fail("savefig_calls 必须是对象列表或 None: " + core::dump_json(calls));
    for (const auto& c : calls)
      if (!c.is_object()) fail("savefig_calls 必须是对象列表或 None: " + core::dump_json(calls));
  }
  Json run_config = get("run_config", "");
  std::string orig_norm;
  if (has_original) {
    orig_norm = original.get<std::string>();
    for (char& c : orig_norm)
      if (c == '\\') c = '/';
  }
  Json out = Json::object();
  out["asset_id"] = runtime_asset_id(script, stem, run_config);
  out["script"] = norm;
  out["entry"] = entry;
  out["stem"] = stem;
  out["capture_source"] = source;
  out["execution_profile"] = profile;
  out["original_artifact"] = has_original ? Json(orig_norm) : Json(nullptr);
  out["size_mm"] = Json::array({size[0].get<double>(), size[1].get<double>()});
  out["source_fingerprint"] = fp;
  out["can_writeback_artifact"] = source == "savefig" && has_original;
  out["can_writeback_source"] = false;
  out["savefig_calls"] = calls;
  if (!run_config.get<std::string>().empty()) out["run_config"] = run_config;
  if (!arts.empty()) out["artifacts"] = arts;
  for (const char* key : {"asset_id", "can_writeback_artifact", "can_writeback_source"}) {
    if (data.contains(key) && data[key] != out[key])
      fail(std::string("描述符字段 ") + key + " 与派生值不一致: " + quoted(data[key]) + " != " + quoted(out[key]));
  }
  return out;
}

std::string selected_artifact_key(const Json& context) {
  if (context.is_null()) return "";
  return core::sha256_hex(core::dump_json(context, {core::DumpOptions::Separators::Compact, -1, true, true}));
}

// ------------------------------------------------------ source artifacts

namespace {

bool is_sha256_hex(const Json& v) {
  if (!v.is_string()) return false;
  const std::string& s = v.get_ref<const std::string&>();
  if (s.size() != 64) return false;
  for (char c : s)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

// An integer in the JSON sense: booleans and floats are not.
bool is_count(const Json& v) { return v.is_number_integer() || v.is_number_unsigned(); }

bool non_empty_text(const Json& v) { return v.is_string() && !v.get_ref<const std::string&>().empty(); }

bool is_frame_policy(const Json& p) { return p == SELECTED_FIGSIZE_POLICY || p == SCRIPT_BACKED_POLICY; }

bool is_policy(const Json& p) { return p == SELECTED_ARTIFACT_POLICY || is_frame_policy(p); }

}  // namespace

SourceArtifact make_source_artifact(const Json& source_id, const Json& origin, const Json& kind,
                                    const Json& bytes_sha256, const Json& size_bytes, const Json& receipt_id,
                                    const Json& generation, const Json& patch_hash, const Json& receipt_identity) {
  if (!non_empty_text(source_id)) fail("source_id 必须是非空字符串");
  if (origin != "execution" && origin != "static")
    fail("origin 非法: " + quoted(origin) + "（可选 ('execution', 'static')）");
  bool kind_ok = non_empty_text(kind);
  if (kind_ok) {
    for (char c : kind.get<std::string>())
      if ((c >= 'A' && c <= 'Z') || c == '.') kind_ok = false;
  }
  if (!kind_ok) fail("kind 必须是小写扩展名: " + quoted(kind));
  if (!is_sha256_hex(bytes_sha256)) fail("bytes_sha256 必须是 64 位十六进制 sha256");
  if (!is_count(size_bytes)) fail("size_bytes 必须是整数");
  if (size_bytes.is_number_unsigned() ? size_bytes.get<unsigned long long>() == 0 : size_bytes.get<long long>() <= 0)
    fail("size_bytes 必须为正：零字节的文件不是产物");
  if (origin == "static") {
    if (!receipt_id.is_null() || !receipt_identity.is_null() || !generation.is_null() || !patch_hash.is_null())
      fail("static 来源没有执行身份（receipt_id / receipt_identity / generation / patch_hash 必须为 None）");
  } else {
    if (!non_empty_text(receipt_id)) fail("execution 来源必须带产出它的 receipt_id");
    if (!non_empty_text(receipt_identity)) fail("execution 来源必须带回执的 receipt_identity（公开身份）");
  }
  return SourceArtifact{source_id.get<std::string>(), origin.get<std::string>(), kind.get<std::string>(),
                        bytes_sha256.get<std::string>(), size_bytes.get<long long>(), receipt_id, generation,
                        patch_hash, receipt_identity};
}

Json SourceArtifact::to_payload() const {
  Json out = Json::object();
  out["source_id"] = source_id;
  out["origin"] = origin;
  out["kind"] = kind;
  out["bytes_sha256"] = bytes_sha256;
  out["size_bytes"] = size_bytes;
  out["receipt_id"] = receipt_id;
  out["generation"] = generation;
  out["patch_hash"] = patch_hash;
  out["receipt_identity"] = receipt_identity;
  out["source_artifact_version"] = SOURCE_ARTIFACT_VERSION;
  return out;
}

std::string SourceArtifact::semantic_identity() const {
  Json obj = {{"source_id", source_id}, {"origin", origin}, {"kind", kind},
              {"receipt_identity", receipt_identity}, {"patch_hash", patch_hash}};
  return "sha256:" + core::sha256_hex(core::dump_json(obj, {core::DumpOptions::Separators::Compact, -1, false, true}));
}

SourceArtifact source_artifact_from_payload(const Json& data) {
  if (!data.is_object()) fail("source artifact payload must be an object");
  const Json version = data.value("source_artifact_version", Json());
  if (!is_count(version) || version != SOURCE_ARTIFACT_VERSION)
    fail("unsupported source_artifact_version: " + quoted(version));
  auto get = [&](const char* key) { return data.value(key, Json()); };
  return make_source_artifact(get("source_id"), get("origin"), get("kind"), get("bytes_sha256"), get("size_bytes"),
                              get("receipt_id"), get("generation"), get("patch_hash"), get("receipt_identity"));
}

FileHash hash_file(const std::filesystem::path& path, std::optional<long long> max_bytes) {
  // "e" opens it close-on-exec, so a worker spawned meanwhile never inherits it.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rbe"), &std::fclose);
  if (!f) throw std::system_error(errno, std::generic_category(), "cannot open " + path.string());
  core::Sha256 digest;
  std::vector<char> chunk(65536);
  long long count = 0;
  while (true) {
    size_t n = std::fread(chunk.data(), 1, chunk.size(), f.get());
    if (n == 0) {
      if (std::ferror(f.get())) throw std::system_error(EIO, std::generic_category(), "cannot read " + path.string());
      break;
    }
    count += static_cast<long long>(n);
    if (max_bytes && count > *max_bytes) throw FileHashBudgetExceeded();
    digest.update(std::string_view(chunk.data(), n));
  }
  return FileHash{digest.hex_digest(), count};
}

SourceArtifact source_artifact_from_file(const std::filesystem::path& path, const Json& source_id,
                                         const Json& origin, const Json& receipt_id, const Json& generation,
                                         const Json& patch_hash, const Json& receipt_identity) {
  FileHash h = hash_file(path);
  std::string kind = path.extension().string();
  if (!kind.empty()) kind.erase(0, 1);
  for (char& c : kind)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return make_source_artifact(source_id, origin, kind, h.sha256, h.bytes, receipt_id, generation, patch_hash,
                              receipt_identity);
}

ArtifactContextError::ArtifactContextError(const std::string& reason, const std::string& message,
                                           std::optional<bool> retryable, const Json& owner)
    : Error("artifact_source_unavailable", message, 500,
            [&] {
              Json params = {{"reason", reason}};
              if (owner.is_object())
                for (const char* key : {"file_id", "bytes_sha256", "size_bytes"}) params[key] = owner.value(key, Json());
              return params;
            }(),
            retryable.value_or(reason == "source_changed")),
      reason_(reason) {}

Json artifact_request(const Json& policy, const Json& expected_source, const Json& patches) {
  if (policy.is_null() && expected_source.is_null()) return nullptr;
  if (!is_policy(policy)) throw ArtifactContextError("unsupported_render_state", "Unsupported source policy.");
  bool has_patches = patches.is_array() ? !patches.empty() : !patches.is_null();
  if (is_frame_policy(policy) && has_patches) {
    Json frame;
    for (const auto& entry : patchspec::canonicalize(patches)) {
      if (entry["gid"] == "figure" && entry["prop"] == "frame") {
        frame = entry["value"];
        break;
      }
    }
    if (frame != "figsize")
      throw ArtifactContextError("unsupported_render_state", "Selected figsize edits require the figsize frame.");
  }
  if (expected_source.is_null()) {
    if (has_patches)
      throw ArtifactContextError("source_changed", "Edited sources require their saved byte identity.", false);
    return nullptr;
  }
  bool ok = expected_source.is_object() && expected_source.size() == 2 && expected_source.contains("bytes_sha256") &&
            expected_source.contains("size_bytes") && is_sha256_hex(expected_source["bytes_sha256"]) &&
            is_count(expected_source["size_bytes"]) &&
            (expected_source["size_bytes"].is_number_unsigned() ? expected_source["size_bytes"].get<unsigned long long>() > 0
                                                                 : expected_source["size_bytes"].get<long long>() > 0);
  if (!ok) throw ArtifactContextError("source_changed", "Invalid source basis.", false);
  return expected_source;
}

Json selected_artifact_context(const Json& value) {
  if (value.is_null()) return nullptr;
  if (!value.is_object() || !is_policy(value.value("render_policy", Json())))
    fail("unsupported artifact render policy");
  std::string source_id = normalize_relative_script(value.value("source_id", Json()));
  std::vector<std::string> parts;
  size_t start = 0;
  while (true) {
    size_t slash = source_id.find('/', start);
    std::string part = source_id.substr(start, slash == std::string::npos ? std::string::npos : slash - start);
    if (part == "..") fail("artifact source must remain inside its project");
    if (!part.empty() && part != ".") parts.push_back(part);
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  std::string posix;
  for (const auto& p : parts) posix += (posix.empty() ? "" : "/") + p;
  SourceArtifact art = make_source_artifact(posix, "static", value.value("kind", Json()),
                                            value.value("bytes_sha256", Json()), value.value("size_bytes", Json()));
  if (art.kind != "pdf" && art.kind != "png") fail("selected artifact rendering supports PDF and PNG");
  if (is_frame_policy(value["render_policy"]) && art.kind != "png")
    throw ArtifactContextError("unsupported_render_state", "Selected figsize requires a PNG source.");
  Json out = art.to_payload();
  out["render_policy"] = value["render_policy"];
  return out;
}

}  // namespace quorvel::figcapture

namespace quorvel::figcapture {

const std::vector<std::string> ARTIFACT_EXTS = {".pdf", ".png", ".svg", ".jpg", ".jpeg", ".eps", ".tif", ".tiff"};

namespace {

// The format identity of a format name or extension: lower case, jpg for
// jpeg, tiff for tif.
std::string format_identity(std::string f) {
  f = core::to_lower_ascii(f);
  if (!f.empty() && f[0] == '.') f.erase(0, 1);
  if (f == "jpeg") return "jpg";
  if (f == "tif") return "tiff";
  return f;
}

}  // namespace

bool project_relative_stem(const std::string& stem) {
  if (stem.empty() || stem.find('\0') != std::string::npos) return false;
  if (stem[0] == '/' || stem[0] == '\\') return false;
  if (stem.size() >= 2 && stem[1] == ':') return false;
  std::string s = stem;
  for (auto& c : s)
    if (c == '\\') c = '/';
  size_t start = 0;
  while (start <= s.size()) {
    size_t end = s.find('/', start);
    if (end == std::string::npos) end = s.size();
    if (s.compare(start, end - start, "..") == 0 && end - start == 2) return false;
    start = end + 1;
  }
  return true;
}

std::vector<std::string> find_artifacts(const std::filesystem::path& project_root, const std::string& stem,
                                        const std::optional<std::vector<std::string>>& formats) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  if (!project_relative_stem(stem)) return out;
  std::optional<std::set<std::string>> allowed;
  if (formats) {
    allowed.emplace();
    for (const auto& f : *formats)
      if (!f.empty()) allowed->insert(format_identity(f));
  }
  std::string s = stem;
  for (auto& c : s)
    if (c == '\\') c = '/';
  const auto slash = s.rfind('/');
  const std::string dir = slash == std::string::npos ? "" : s.substr(0, slash);
  const std::string base = slash == std::string::npos ? s : s.substr(slash + 1);
  std::error_code ec;
  fs::directory_iterator it(dir.empty() ? project_root : project_root / dir, ec), end;
  if (ec) return out;
  std::map<std::string, std::vector<std::string>> groups;  // lower-cased extension -> names
  std::vector<std::string> names;
  for (; it != end; it.increment(ec)) {
    if (ec) return out;
    names.push_back(it->path().filename().string());
  }
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const auto dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0 || dot + 1 == name.size()) continue;
    if (name.compare(0, dot, base) != 0 || dot != base.size()) continue;
    std::error_code fe;
    if (!fs::is_regular_file((dir.empty() ? project_root : project_root / dir) / name, fe)) continue;
    groups[core::to_lower_ascii(name.substr(dot))].push_back(dir.empty() ? name : dir + "/" + name);
  }
  for (const auto& ext : ARTIFACT_EXTS) {
    if (allowed && !allowed->count(format_identity(ext))) continue;
    auto g = groups.find(ext);
    if (g == groups.end()) continue;
    for (const auto& n : g->second) {
      out.push_back(n);
      if (!formats) return out;
    }
  }
  return out;
}

std::optional<std::string> find_original_artifact(const std::filesystem::path& project_root, const std::string& stem) {
  auto all = find_artifacts(project_root, stem);
  if (all.empty()) return std::nullopt;
  return all.front();
}

}  // namespace quorvel::figcapture
