/*
 * Maps Python import names to the pip distributions that provide them, joining built-in tables
 * with the versions a project declares. resolve drives the main path: project_declared walks the
 * folders from decl_dirs, collects files through pattern_matches, reads them with read_declaration
 * and reduces their lines to a map from normalized name to specifier. That map is then matched
 * against the curated name and the import name itself. Distribution names have to be normalized
 * before they are compared, since tables, declarations and users spell them differently. File
 * scope holds constants alone, so every lookup reads the disk again, and bad input mostly ends in
 * an empty result instead of an exception.
 */
#include "quorvel/depanalysis/depresolve.h"

#include "core/log.h"
#include "core/process.h"
#include "core/strutil.h"
#include "quorvel/base/config.h"
#include "quorvel/depanalysis/packaging.h"
#include "quorvel/depanalysis/stdlibnames.h"
#include "quorvel/depanalysis/tomlorder.h"
#include "quorvel/envs/projectenv.h"
#include "quorvel/project/common/scanbudget.h"

#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

namespace quorvel::depresolve {

namespace {

constexpr const char* LOG = "quorvel.depresolve";

}  // namespace

// installable() accepts a record only if its resolution_source is listed here, so a new kind of
// source stays uninstallable until it is added.
const std::vector<std::string> INSTALLABLE_SOURCES = {SOURCE_PROJECT_DECLARED, SOURCE_CURATED, SOURCE_USER_SPECIFIED};

// Import name to distribution. curated_distribution matches the left column exactly, case
// included, so "yaml" gives "PyYAML" while "YAML" finds nothing here.
const std::vector<std::pair<std::string, std::string>> CURATED = {
    {"PIL", "Pillow"},
    {"cv2", "opencv-python"},
    {"skimage", "scikit-image"},
    {"sklearn", "scikit-learn"},
    {"yaml", "PyYAML"},
    {"OpenSSL", "pyOpenSSL"},
    {"dateutil", "python-dateutil"},
    {"serial", "pyserial"},
    {"usb", "pyusb"},
    {"bs4", "beautifulsoup4"},
    {"docx", "python-docx"},
    {"pptx", "python-pptx"},
    {"fitz", "PyMuPDF"},
    {"pymupdf", "PyMuPDF"},
    {"netCDF4", "netCDF4"},
    {"mpl_toolkits", "matplotlib"},
    {"Bio", "biopython"},
    {"OCC", "pythonocc-core"},
    {"vtkmodules", "vtk"},
    {"gi", "PyGObject"},
    {"zmq", "pyzmq"},
    {"wx", "wxPython"},
    {"odf", "odfpy"},
};

// Names where import and distribution coincide. They are compared in normalized form, so the
// spelling in this list does not have to match the caller's.
const std::vector<std::string> SAME_NAME = {
    "adjustText", "altair",     "anndata",     "ase",         "astropy",    "attrs",       "biotite",
    "bokeh",      "cartopy",    "cattrs",      "click",       "cmocean",    "colorcet",    "corner",
    "dask",       "datashader", "docxtpl",     "einops",      "emcee",      "flax",        "geopandas",
    "h5py",       "holoviews",  "igraph",      "imageio",     "jax",        "jinja2",      "joblib",
    "joypy",      "lmfit",      "lxml",        "markdown",    "matplotlib", "MDAnalysis",  "mdtraj",
    "meshio",     "mplcursors", "netcdf4",     "networkx",    "nibabel",    "numba",       "numpy",
    "obspy",      "openpyxl",   "optax",       "ovito",       "palettable", "pandas",      "pint",
    "plotly",     "polars",     "pyarrow",     "pydicom",     "pymatgen",   "pypdf",       "PyPDF2",
    "pyproj",     "pyreadstat", "pyvista",     "rasterio",    "rdkit",      "reportlab",   "requests",
    "rich",       "scanpy",     "scipy",       "seaborn",     "shapely",    "squarify",    "statsmodels",
    "sympy",      "tabulate",   "tensorflow",  "tifffile",    "torch",      "tqdm",        "trimesh",
    "typer",      "tzdata",     "uncertainties", "xarray",    "xlrd",       "xlsxwriter",  "xlwt",
    "zarr",
};

// Distributions in one row provide the same import. distribution_alternatives reads a row by its
// import name, provider_peers by one of its members.
const std::vector<std::pair<std::string, std::vector<std::string>>> ALTERNATIVE_DISTRIBUTIONS = {
    {"cv2", {"opencv-python", "opencv-python-headless", "opencv-contrib-python", "opencv-contrib-python-headless"}},
};

// The dists inside an entry must be written in normalized form, because not_pip_for_distribution
// normalizes its argument but not these.
const std::vector<std::pair<std::string, NotPipEntry>> NOT_PIP_INSTALLABLE = {
    {"ROOT", NotPipEntry{"ROOT", {"root"}, NOT_PIP_HINT_OWN_ENV}},
};

// pattern_matches understands one leading folder and one "*" in the file name; a pattern with more
// than that would not work as a glob. Order matters too: files matched by an earlier pattern win
// when a distribution is declared twice.
const std::vector<std::string> REQUIREMENTS_GLOBS = {"requirements.txt", "requirements-*.txt", "requirements/*.txt"};
// Names that mark a project's top folder; decl_dirs stops climbing at the first folder that holds
// one.
const std::vector<std::string> PROJECT_MARKERS = {".git", "pyproject.toml", "setup.cfg", "setup.py"};
const std::vector<std::string> BROAD_HOME_SUBDIRS = {"Desktop", "桌面", "Documents", "文档", "Downloads", "下载"};

Json NotPipEntry::to_json() const {
  Json j = Json::object();
  j["label"] = label;
  j["dists"] = dists;
  j["hint"] = hint;
  return j;
}

// ---------------------------------------------------------------- shapes

namespace {

// ASCII only and independent of the locale, unlike std::isalnum.
bool alnum(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'); }

}  // namespace

// A letter or digit, or one followed by letters, digits, ".", "_", "-" that
// ends in a letter or digit.
bool dist_name_shape(std::string_view s) {
  // The empty test has to come first, since front() and back() are undefined on an empty view.
  if (s.empty() || !alnum(s.front()) || !alnum(s.back())) return false;
  for (char c : s)
    if (!alnum(c) && c != '.' && c != '_' && c != '-') return false;
  return true;
}

// Checks characters, not version grammar: "2.*" and "1.0+cu118" pass, while "=1.0" fails on its
// first character. Spaces and commas are refused as well.
bool version_shape(std::string_view s) {
  if (s.empty() || !alnum(s.front())) return false;
  for (char c : s)
    if (!alnum(c) && std::string_view(".*+!_-").find(c) == std::string_view::npos) return false;
  return true;
}

namespace {

// Two-character operators before one-character ones; "===" is refused by
// the version shape of what follows "==".
constexpr std::string_view OPERATORS[] = {"==", ">=", "<=", "~=", "!=", ">", "<"};

}  // namespace

std::string normalize_distribution(std::string_view name) { return packaging::canonicalize_name(name); }

// An empty optional means the question could not be decided, which callers must keep apart from
// false. That includes an empty specifier, which is not taken as "anything goes".
std::optional<bool> version_satisfies(std::string_view specifier, std::string_view version) {
  if (specifier.empty() || version.empty()) return std::nullopt;
  auto set = packaging::SpecifierSet::parse(specifier);
  if (!set) return std::nullopt;
  return set->contains(version, true);
}

// Accepts one ASCII identifier. A dotted path such as "mpl_toolkits.mplot3d" is refused, so
// callers pass the top-level name.
bool valid_import_name(std::string_view name) {
  if (name.empty()) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(name[0])) return false;
  for (char c : name)
    if (!letter(c) && !(c >= '0' && c <= '9')) return false;
  return true;
}

// Splits "numpy>=1.20,<2" into "numpy" and ">=1.20,<2"; a bare name comes back with an empty
// specifier. Extras, environment markers and URLs are refused, so parse_requirements_text removes
// the first two beforehand.
std::optional<std::pair<std::string, std::string>> parse_requirement(std::string_view text) {
  if (text.empty()) return std::nullopt;
  // Steps by whole characters, so whitespace beyond ASCII is found too. The loop relies on
  // py_space_at setting len for characters that are not spaces as well.
  for (size_t i = 0, len = 0; i < text.size(); i += len)
    if (core::py_space_at(text, i, &len)) return std::nullopt;
  size_t cut = std::string_view::npos;
  // The name ends at the earliest operator, whichever it is: in "a<2,>=1" the ">=" sits at 4 but
  // "<" at 1, so the cut is 1. An operator at position 0 is passed over because no name precedes
  // it; ">=1.0" then fails the name shape.
  for (auto op : OPERATORS) {
    size_t pos = text.find(op);
    if (pos != std::string_view::npos && pos != 0) cut = std::min(cut, pos);
  }
  if (cut == std::string_view::npos) {
    if (!dist_name_shape(text)) return std::nullopt;
    return std::make_pair(std::string(text), std::string());
  }
  std::string_view name = text.substr(0, cut), spec = text.substr(cut);
  if (!dist_name_shape(name)) return std::nullopt;
  size_t start = 0;
  for (;;) {
    size_t comma = spec.find(',', start);
    std::string_view clause = spec.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    bool ok = false;
    // The first matching prefix decides. If "<" were tried before "<=", the clause "<=2" would
    // leave "=2" and be refused. An empty clause, as after a trailing comma, matches no operator
    // and rejects the whole text.
    for (auto op : OPERATORS) {
      if (clause.substr(0, op.size()) == op) {
        ok = version_shape(clause.substr(op.size()));
        break;
      }
    }
    if (!ok) return std::nullopt;
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return std::make_pair(std::string(name), std::string(spec));
}

// ------------------------------------------------------------ the record

std::string DependencyRequirement::requirement() const { return distribution + specifier; }

// Parses the joined text again, so a record filled in by hand with a malformed name or specifier
// is not reported as installable.
bool DependencyRequirement::installable() const {
  return !distribution.empty() && core::contains(INSTALLABLE_SOURCES, resolution_source) &&
         confidence == CONFIDENCE_HIGH && parse_requirement(requirement()).has_value();
}

// requirement and installable are computed at the time of the call, so they follow later changes
// to the fields.
Json DependencyRequirement::to_payload() const {
  Json j = Json::object();
  j["import_name"] = import_name;
  j["distribution"] = distribution;
  j["specifier"] = specifier;
  j["requirement"] = requirement();
  j["resolution_source"] = resolution_source;
  j["confidence"] = confidence;
  j["installable"] = installable();
  return j;
}

// --------------------------------------------------------------- lookups

std::optional<std::string> curated_distribution(std::string_view import_name) {
  for (const auto& [imp, dist] : CURATED)
    if (imp == import_name) return dist;
  const std::string norm = normalize_distribution(import_name);
  if (norm.empty()) return std::nullopt;
  // Returns the caller's spelling, not the table's: "NumPy" matches "numpy" here and comes back as
  // "NumPy".
  for (const auto& same : SAME_NAME)
    if (normalize_distribution(same) == norm) return std::string(import_name);
  return std::nullopt;
}

// Looks at the first dotted part, so "ROOT.TFile" is found under "ROOT". Without a dot, find
// yields npos and substr keeps the whole name. The match is case-sensitive.
std::optional<NotPipEntry> not_pip_installable(std::string_view import_name) {
  std::string_view first = import_name.substr(0, import_name.find('.'));
  for (const auto& [name, entry] : NOT_PIP_INSTALLABLE)
    if (name == first) return entry;
  return std::nullopt;
}

std::optional<NotPipEntry> not_pip_for_distribution(std::string_view distribution) {
  const std::string norm = normalize_distribution(distribution);
  for (const auto& [name, entry] : NOT_PIP_INSTALLABLE)
    if (core::contains(entry.dists, norm)) return entry;
  return std::nullopt;
}

std::vector<std::string> distribution_alternatives(std::string_view import_name) {
  for (const auto& [name, dists] : ALTERNATIVE_DISTRIBUTIONS)
    if (name == import_name) return dists;
  return {};
}

// The other members of the row that holds this distribution, in normalized form and without the
// one asked about. "opencv_python" gives the three remaining OpenCV names; a distribution in no
// row gives an empty set.
std::set<std::string> provider_peers(std::string_view distribution) {
  const std::string norm = normalize_distribution(distribution);
  for (const auto& row : ALTERNATIVE_DISTRIBUTIONS) {
    std::set<std::string> members;
    for (const auto& d : row.second) members.insert(normalize_distribution(d));
    if (!members.count(norm)) continue;
    members.erase(norm);
    return members;
  }
  return {};
}

std::optional<DependencyRequirement> resolve(const fs::path& project, std::string_view import_name,
                                             const std::optional<std::string>& script) {
  // Standard library modules need no distribution, and refusing them here also spares the disk
  // reads below.
  if (!valid_import_name(import_name) || stdlibnames::is_published_stdlib(import_name)) return std::nullopt;
  const auto declared = project_declared(project, script);
  const auto curated = curated_distribution(import_name);
  // The curated name is tried before the import name: for "yaml", a declared "PyYAML" is preferred
  // to a declared "yaml". Trying the import name too lets a package that no table knows resolve
  // once the project declares it.
  std::vector<std::string> candidates;
  if (curated) candidates.push_back(*curated);
  candidates.emplace_back(import_name);
  for (const auto& candidate : candidates) {
    auto it = declared.find(normalize_distribution(candidate));
    if (it == declared.end()) continue;
    return DependencyRequirement{std::string(import_name), candidate, it->second, SOURCE_PROJECT_DECLARED,
                                 CONFIDENCE_HIGH};
  }
  // Known from the tables but not declared by the project, so there is no version constraint to
  // pass on.
  if (curated) return DependencyRequirement{std::string(import_name), *curated, "", SOURCE_CURATED, CONFIDENCE_HIGH};
  return std::nullopt;
}

// The requirement text decides success. An unusable import name is blanked instead of failing the
// call, because the distribution can still be installed without it.
std::optional<DependencyRequirement> from_user_input(std::string_view import_name, std::string_view text) {
  auto parsed = parse_requirement(text);
  if (!parsed) return std::nullopt;
  return DependencyRequirement{valid_import_name(import_name) ? std::string(import_name) : std::string(),
                               parsed->first, parsed->second, SOURCE_USER_SPECIFIED, CONFIDENCE_HIGH};
}

// Offers the normalized import name as a guess, and only for names that no table covers; an empty
// string means no suggestion.
std::string suggest_distribution(std::string_view import_name) {
  if (!valid_import_name(import_name) || stdlibnames::is_published_stdlib(import_name)) return "";
  if (curated_distribution(import_name) || not_pip_installable(import_name)) return "";
  const std::string norm = normalize_distribution(import_name);
  // Both columns are compared in normalized form, which curated_distribution does not do. "pillow"
  // is thereby recognised as the distribution behind "PIL" and not offered as an unknown package.
  for (const auto& [imp, dist] : CURATED)
    if (normalize_distribution(imp) == norm || normalize_distribution(dist) == norm) return "";
  for (const auto& same : SAME_NAME)
    if (normalize_distribution(same) == norm) return "";
  for (const auto& row : ALTERNATIVE_DISTRIBUTIONS)
    for (const auto& d : row.second)
      if (normalize_distribution(d) == norm) return "";
  // Normalizing can leave a name that is no valid distribution: "_foo" becomes "-foo", which fails
  // the shape test.
  auto bare = parse_requirement(norm);
  if (!bare || !bare->second.empty()) return "";
  return norm;
}

// ------------------------------------------------------- broad folders

namespace {

// os.path.normcase(os.path.abspath(p)): absolute and lexically normal, no
// link resolved; paths compare as they are on this platform.
std::optional<std::string> absolute_normal(const fs::path& p) {
  std::error_code ec;
  fs::path a = fs::absolute(p, ec);
  if (ec) return std::nullopt;
  return config::normal_path(a.string());
}

}  // namespace

std::optional<fs::path> home_folder() {
  if (auto h = core::env_nonempty("HOME")) return fs::path(*h);
  // getpwuid returns storage that a later call may overwrite, so the folder is copied into a path
  // at once.
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return fs::path(pw->pw_dir);
  return std::nullopt;
}

// Both the plain and the OneDrive variant of each folder are listed, whether or not they exist.
// With no known home the set is empty, and is_broad_folder then recognises just the filesystem
// root.
std::set<std::string> broad_folders() {
  std::set<std::string> out;
  auto home = home_folder();
  if (!home) return out;
  auto add = [&](const fs::path& p) {
    if (auto a = absolute_normal(p)) out.insert(*a);
  };
  const fs::path& h = *home;
  add(h);
  for (const auto& name : BROAD_HOME_SUBDIRS) {
    add(h / name);
    add(h / "OneDrive" / name);
  }
  return out;
}

bool is_broad_folder(const fs::path& path) {
  auto a = absolute_normal(path);
  // A path that cannot be made absolute counts as broad, so decl_dirs leaves it out.
  if (!a) return true;
  // The filesystem root is its own parent.
  if (fs::path(*a).parent_path() == fs::path(*a)) return true;
  // Only the listed folders themselves are broad: "Documents" under home is, "Documents/thesis" is
  // not.
  return broad_folders().count(*a) > 0;
}

// ------------------------------------------------- declaration folders

namespace {

// Failed is kept apart from Absent because an unanswered test says nothing about whether the
// marker exists.
enum class Presence { Present, Absent, Failed };

Presence marker_presence(const fs::path& p, bool no_follow) {
  struct stat st;
  // On a dangling link lstat reports Present, while stat fails with ENOENT and reports Absent.
  int rc = no_follow ? ::lstat(p.c_str(), &st) : ::stat(p.c_str(), &st);
  if (rc == 0) return Presence::Present;
  // With these errors the path leads to no file. Others, such as EACCES, leave the question open.
  if (errno == ENOENT || errno == ENOTDIR || errno == ELOOP || errno == ENAMETOOLONG) return Presence::Absent;
  return Presence::Failed;
}

bool lexically_at_or_under(const fs::path& root, const fs::path& p) {
  const std::string r = root.string(), s = p.string();
  if (s == r) return true;
  // The added slash keeps "/a/bc" from passing as a child of "/a/b". Root already ends in one, and
  // "//" would match nothing.
  return core::starts_with(s, r == "/" ? "/" : r + "/");
}

}  // namespace

// Folders to search for declarations, nearest to the script first, climbing to the project root at
// most. With root /w/p and script "a/b/x.py" they are /w/p/a/b, /w/p/a and /w/p, cut short by a
// marker or a broad folder.
std::vector<fs::path> decl_dirs(const fs::path& project, const std::optional<std::string>& script, bool no_follow) {
  auto resolved = [](const fs::path& p) -> std::optional<fs::path> {
    std::error_code ec;
    fs::path a = fs::absolute(p, ec);
    if (ec) return std::nullopt;
    // weakly_canonical accepts a path whose last parts do not exist, so a script that has not been
    // saved yet still gets a folder.
    fs::path r = fs::weakly_canonical(a, ec);
    if (ec || r.empty()) return std::nullopt;
    return r;
  };
  auto resolved_root = resolved(project);
  if (!resolved_root) return {project};
  const fs::path root = *resolved_root;
  fs::path start = root;
  // Here links are resolved before the containment test, so a script reached through a link counts
  // by its real folder. One outside the root leaves the start at the root.
  if (!no_follow) {
    if (script) {
      auto folder = resolved((project / *script).parent_path());
      if (!folder) return {project};
      if (projectenv::within(root, *folder)) start = *folder;
    }
  } else if (script) {
    // Works on the text of the path, so ".." is folded away before the containment test: "../x.py"
    // ends up above the root and the start stays at the root.
    fs::path folder = (root / *script).lexically_normal().parent_path();
    if (lexically_at_or_under(root, folder) && !scanbudget::redirected_component(root, folder)) start = folder;
  }
  std::vector<fs::path> chain;
  for (fs::path cur = start;;) {
    chain.push_back(cur);
    // The second test ends the climb at the top of the filesystem, where parent_path() returns the
    // same path and the loop would never finish.
    if (cur == root || cur.parent_path() == cur) break;
    cur = cur.parent_path();
  }
  std::vector<fs::path> out;
  for (const auto& dir : chain) {
    // Ends the list instead of skipping one folder, so nothing above a broad folder is searched
    // either.
    if (is_broad_folder(dir)) break;
    out.push_back(dir);
    // A marker ends the list after its folder; a folder whose markers
    // cannot be tested does not.
    bool marked = false;
    for (const auto& marker : PROJECT_MARKERS) {
      Presence p = marker_presence(dir / marker, no_follow);
      if (p == Presence::Failed) break;
      if (p == Presence::Present) {
        marked = true;
        break;
      }
    }
    if (marked) break;
  }
  return out;
}

// Returns either the text or a short problem description. With no_follow_root, the path must lie
// below that root and is handed over as separate components with no_follow set. Only
// std::system_error is turned into a problem; other exceptions reach the caller.
DeclarationRead read_declaration(const fs::path& path, const std::optional<fs::path>& no_follow_root) {
  try {
    scanbudget::ReadOptions o;
    o.max_bytes = MAX_DECL_BYTES;
    if (no_follow_root) {
      const fs::path r = no_follow_root->lexically_normal(), p = path.lexically_normal();
      auto ri = r.begin();
      auto pi = p.begin();
      // Compares whole components, so /w/pq is not under /w/p. For root /w/p and path
      // /w/p/sub/a.txt, the iterator is left at "sub" and the parts become "sub" and "a.txt". A
      // trailing slash on the root shows up as an empty last component, which ends the loop.
      for (; ri != r.end() && !ri->empty(); ++ri, ++pi)
        if (pi == p.end() || *pi != *ri) return {std::nullopt, "outside project root"};
      std::vector<std::string> parts;
      for (; pi != p.end(); ++pi)
        if (!pi->empty()) parts.push_back(pi->string());
      // The path is the root itself, so there is no file name to open.
      if (parts.empty()) return {std::nullopt, "outside project root"};
      o.no_follow = true;
      return {scanbudget::read_regular_text(r, parts, o), ""};
    }
    return {scanbudget::read_regular_text(path.parent_path(), {path.filename().string()}, o), ""};
  } catch (const std::system_error& e) {
    return {std::nullopt, core::utf8_prefix(e.what(), 200)};
  }
}

// -------------------------------------------------- declared versions

std::vector<std::pair<std::string, std::string>> parse_requirements_text(std::string_view text) {
  std::vector<std::pair<std::string, std::string>> out;
  std::set<std::string> seen;
  for (std::string_view raw : core::py_splitlines(text)) {
    // A '#' starts a comment wherever it stands, even without a space before it.
    std::string_view line = raw.substr(0, raw.find('#'));
    line = core::py_strip(line);
    // Option lines such as "-r base.txt" or "-e ." are skipped; included files are not followed.
    if (line.empty() || line.front() == '-') continue;
    // The environment marker is dropped without being evaluated, so a requirement meant for
    // another Python version or platform still counts as declared.
    line = core::py_strip(line.substr(0, line.find(';')));
    std::string s(line);
    size_t lb = s.find('[');
    if (lb != std::string::npos) {
      size_t rb = s.find(']', lb);
      if (rb != std::string::npos) s.erase(lb, rb - lb + 1);
    }
    // "Requests[socks] >= 2.0" has become "Requests>=2.0" by now, as parse_requirement refuses
    // whitespace. A URL form such as "pkg @ https:" stays unparsable because of its "@" and is
    // skipped.
    s.erase(std::remove(s.begin(), s.end(), ' '), s.end());
    auto parsed = parse_requirement(s);
    if (!parsed) continue;
    std::string key = normalize_distribution(parsed->first);
    // The first declaration of a distribution wins; later ones are dropped even if their specifier
    // differs.
    if (seen.insert(key).second) out.emplace_back(key, parsed->second);
  }
  return out;
}

namespace {

void array_strings(const toml::node* n, std::vector<std::string>& out) {
  // Accepts null so that callers can pass the result of a table lookup directly.
  if (!n || !n->is_array()) return;
  for (const auto& item : *n->as_array())
    if (auto s = item.value<std::string>()) out.push_back(*s);
}

bool key_char(char c) { return alnum(c) || c == '_' || c == '.' || c == '-'; }
bool quote(char c) { return c == '"' || c == '\''; }

// Arrays written as `key = [` at a line start whose key names dependencies
// or requirements; each quoted text inside up to the first "]".
std::vector<std::string> lenient_dependency_strings(std::string_view text) {
  std::vector<std::string> out;
  size_t line_start = 0;
  while (line_start <= text.size()) {
    size_t line_end = text.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = text.size();
    size_t i = line_start;
    auto blanks = [&] {
      while (i < line_end && (text[i] == ' ' || text[i] == '\t')) ++i;
    };
    blanks();
    // The key may be quoted, as in "dependencies" = [.
    if (i < line_end && quote(text[i])) ++i;
    size_t key_start = i;
    while (i < line_end && key_char(text[i])) ++i;
    std::string key = core::to_lower_ascii(text.substr(key_start, i - key_start));
    if (i < line_end && quote(text[i])) ++i;
    blanks();
    bool open = false;
    if (!key.empty() && i < line_end && text[i] == '=') {
      ++i;
      blanks();
      open = i < line_end && text[i] == '[';
    }
    if (open && (key.find("dependencies") != std::string::npos || key.find("requires") != std::string::npos)) {
      size_t close = text.find(']', i + 1);
      // An array that is never closed, as in a file being edited, runs to the end of the text.
      std::string_view region = text.substr(i + 1, close == std::string_view::npos ? std::string_view::npos : close - i - 1);
      for (size_t p = 0; p < region.size();) {
        if (quote(region[p])) {
          size_t q = p + 1;
          while (q < region.size() && !quote(region[q]) && region[q] != '\n' && region[q] != '\r') ++q;
          // Empty quotes are ignored, and a quote left open on its line yields nothing; the scan
          // then moves on by one character.
          if (q < region.size() && quote(region[q]) && q > p + 1) {
            out.emplace_back(region.substr(p + 1, q - p - 1));
            p = q + 1;
            continue;
          }
        }
        ++p;
      }
    }
    if (line_end == text.size()) break;
    line_start = line_end + 1;
  }
  return out;
}

}  // namespace

std::vector<std::string> pyproject_dependency_strings(std::string_view text) {
  toml::table doc;
  try {
    // A file that does not parse is still searched line by line, so one syntax error does not lose
    // every declared version.
    doc = toml::parse(text);
  } catch (const toml::parse_error&) {
    return lenient_dependency_strings(text);
  }
  std::vector<std::string> out;
  if (const toml::table* project = doc["project"].as_table()) {
    array_strings(project->get("dependencies"), out);
    // Every optional group is included. File order is used because toml++ iterates tables by key,
    // and the first entry for a distribution is the one parse_requirements_text keeps.
    if (const toml::table* optional = project->get_as<toml::table>("optional-dependencies"))
      for (const auto& [name, node] : tomlorder::in_file_order(*optional)) array_strings(node, out);
  }
  const toml::table* tool = doc["tool"].as_table();
  const toml::table* poetry = tool ? tool->get_as<toml::table>("poetry") : nullptr;
  const toml::table* deps = poetry ? poetry->get_as<toml::table>("dependencies") : nullptr;
  if (deps) {
    for (const auto& [name, node] : tomlorder::in_file_order(*deps)) {
      // Poetry lists the interpreter itself among the dependencies; it is not a distribution.
      if (core::to_lower_unicode(name) == "python") continue;
      auto value = node->value<std::string>();
      // Poetry reads a bare version as an exact pin, so numpy = "1.26" becomes "numpy==1.26".
      // Other forms, such as "^1.26" or a table, contribute the name without a constraint.
      if (node->is_string() && value && !value->empty() && (*value)[0] >= '0' && (*value)[0] <= '9')
        out.push_back(name + "==" + *value);
      else
        out.push_back(name);
    }
  }
  return out;
}

std::vector<fs::path> pattern_matches(const fs::path& dir, const std::string& pattern) {
  fs::path folder = dir;
  std::string name_pattern = pattern;
  if (auto slash = pattern.find('/'); slash != std::string::npos) {
    folder = dir / pattern.substr(0, slash);
    name_pattern = pattern.substr(slash + 1);
  }
  const size_t star = name_pattern.find('*');
  std::vector<fs::path> out;
  if (star == std::string::npos) {
    struct stat st;
    // lstat also matches a link whose target is gone; whether it can be read is settled later by
    // read_declaration.
    if (::lstat((folder / name_pattern).c_str(), &st) == 0) out.push_back(folder / name_pattern);
    return out;
  }
  const std::string head = name_pattern.substr(0, star), tail = name_pattern.substr(star + 1);
  DIR* d = ::opendir(folder.c_str());
  // A missing or unreadable folder simply has no matches; most projects have no "requirements"
  // folder.
  if (!d) return out;
  while (const dirent* e = ::readdir(d)) {
    std::string n = e->d_name;
    if (n == "." || n == "..") continue;
    // As a shell pattern: "*" never matches the leading dot of a hidden
    // name (an editor's lock link `.#base.txt` is no declaration).
    if (n[0] == '.' && (head.empty() || head[0] != '.')) continue;
    // The length test keeps head and tail from sharing characters. For "requirements-*.txt" they
    // take 13 and 4, so a name needs at least 17.
    if (n.size() >= head.size() + tail.size() && core::starts_with(n, head) && core::ends_with(n, tail))
      out.push_back(folder / n);
  }
  ::closedir(d);
  // readdir gives no fixed order; sorting makes it repeatable which file wins for a distribution
  // declared twice.
  std::sort(out.begin(), out.end());
  return out;
}


std::map<std::string, std::string> project_declared(const fs::path& project, const std::optional<std::string>& script) {
  std::map<std::string, std::string> out;
  // Counted across all folders together, and unreadable files count too, so the limit bounds the
  // attempts and not the successes.
  int taken = 0;
  // Folders come nearest first and emplace keeps an existing entry. If the script's folder asks
  // for "numpy>=1.20" and the root for "numpy==1.19", the result is ">=1.20".
  for (const auto& dir : decl_dirs(project, script)) {
    std::vector<fs::path> candidates;
    for (const auto& pattern : REQUIREMENTS_GLOBS)
      for (auto& p : pattern_matches(dir, pattern)) candidates.push_back(std::move(p));
    std::error_code ec;
    // Added after the requirements files, so within one folder those take precedence over
    // pyproject. The error_code overload keeps an inaccessible folder from throwing.
    if (fs::is_regular_file(dir / PYPROJECT_NAME, ec)) candidates.push_back(dir / PYPROJECT_NAME);
    for (const auto& candidate : candidates) {
      // At the limit, what has been gathered so far is returned; the nearest folders have been
      // read by then.
      if (taken >= MAX_DECL_FILES) return out;
      ++taken;
      DeclarationRead r = read_declaration(candidate);
      if (!r.text) {
        log::debug(LOG, "声明文件读不了: %s", r.problem);
        continue;
      }
      if (r.text->empty()) continue;
      std::string lines = *r.text;
      // One dependency per line, so that extras, markers and duplicates go through the same
      // handling as a requirements file.
      if (candidate.filename() == PYPROJECT_NAME) lines = core::join(pyproject_dependency_strings(*r.text), "\n");
      for (auto& [name, spec] : parse_requirements_text(lines)) out.emplace(name, spec);
    }
  }
  return out;
}

}  // namespace quorvel::depresolve
