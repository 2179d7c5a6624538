/*
 * Builds small Python environments on disk or in memory, runs the index and the module resolver
 * over them, and compares the outcome with exact expected values. The tests on Env write
 * site-packages trees with dist() and read them back through index(), which starts from a prefix
 * and options, or through build_index, which takes ready-made roots. The verdict test needs no
 * disk: Fake fills an Index by hand and resolve_module is checked against a table. The flattening
 * helpers rows, providers and brief turn ledger rows, candidates and resolutions into strings, so
 * a change of order or of one printed field shows up as a text difference. An Index is a snapshot,
 * so a test that alters files afterwards has to build a new one to see the change.
 */
#include "quorvel/depanalysis/distmeta.h"

#include "core/strutil.h"
#include "quorvel/depanalysis/testtree.h"

#include <gtest/gtest.h>

namespace fs = std::filesystem;
using namespace quorvel::distmeta;
using quorvel::core::Json;
using quorvel::testing::DepsTree;
namespace scanbudget = quorvel::scanbudget;

namespace {

// Relative to the tree root. The prefix given to index() is the first component, env, so expected
// ledger paths start at lib/.
constexpr const char* SITE = "env/lib/python3.12/site-packages";

// "code scope path" of every ledger row.
std::vector<std::string> rows(const Json& issues) {
  std::vector<std::string> out;
  for (const auto& r : issues) {
    std::string s = r["code"].get<std::string>() + " " + r["scope"].get<std::string>();
    // Some rows have no path: running out of time gives just "time_budget walk".
    if (r.contains("path")) s += " " + r["path"].get<std::string>();
    out.push_back(s);
  }
  return out;
}

// "Name@version[layer] provenance evidence,... (shadowed)" of every candidate.
std::vector<std::string> providers(const Lookup& l) {
  std::vector<std::string> out;
  for (const auto& c : l.candidates) {
    // The version may be empty, which leaves nothing between @ and the bracket, as in
    // "Linked_Src@[0]".
    std::string s = c.distribution + "@" + c.version + "[" + std::to_string(c.order) + "] " + c.provenance + " " +
                    quorvel::core::join(c.evidence, ",");
    // The flags are appended in this order, so a shadowed namespace portion ends in "shadowed
    // namespace".
    if (c.shadowed) s += " shadowed";
    if (c.namespace_portion) s += " namespace";
    out.push_back(s);
  }
  return out;
}

// Looks up by normalized key, so the folder name Big_Pkg is found as "big-pkg". The first match
// wins when a key occurs in several layers, and null means no such record. The pointer refers into
// ix.dists, so the index must outlive it and its list must not change meanwhile.
const Dist* dist_of(const Index& ix, const std::string& key) {
  for (const auto& d : ix.dists)
    if (d.key == key) return &d;
  return nullptr;
}

class Env : public DepsTree {
 protected:
  // A .dist-info folder below `site` whose RECORD lists `files` (each made
  // empty), plus further metadata files by name.
  fs::path dist(const fs::path& site, const std::string& name, const std::string& version,
                const std::vector<std::string>& files, const std::map<std::string, std::string>& extra = {}) {
    // The folder name carries name and version exactly as given. That matters because the index
    // falls back to it when METADATA cannot be used.
    const fs::path info = site / (name + "-" + version + ".dist-info");
    // The second Name line comes after the blank line that ends the headers. A reader that ran on
    // into the body would name the distribution Other.
    write(info / "METADATA", "Metadata-Version: 2.1\nName: " + name + "\nVersion: " + version + "\n\nName: Other\n");
    std::string record;
    for (const auto& f : files) {
      write(site / f);
      // Size 0 agrees with the empty file just written, but the hash is not a real digest. Tests
      // still expect a complete index from such rows.
      record += f + ",sha256=AAAA,0\n";
    }
    // RECORD lists itself last, with empty hash and size fields. This row lies in a .dist-info
    // folder and so must not turn into a module claim.
    write(info / "RECORD", record + info.filename().string() + "/RECORD,,\n");
    // Written after the standard files, so an entry called METADATA or RECORD in `extra` would
    // replace the one made above.
    for (const auto& [file, text] : extra) write(info / file, text);
    return info;
  }
  // The options are copied, but a budget inside them is only a pointer and has to stay alive
  // during the call.
  Index index(const std::string& prefix, EnvironmentOptions o = {}) { return index_environment(root_ / prefix, o); }
};

TEST_F(Env, LayersFromThePrefixLayout) {
  // No site layer at all: nothing was checked.
  mkdir("empty/bin");
  Index none = index("empty");
  EXPECT_FALSE(none.checked);
  EXPECT_FALSE(none.complete);
  EXPECT_FALSE(none.names_complete);
  EXPECT_EQ(none.distribution_count(), 0u);

  // Two interpreter folders and no version hint: no layer from lib.
  mkdir("two/lib/python3.11/site-packages");
  mkdir("two/lib/python3.12/site-packages");
  write("two/pyvenv.cfg", "home = /usr/bin\ninclude-system-site-packages = false\n");
  // The flag is an out parameter that is written on success too: the same variable is true after
  // the first call and must be false again after the next one.
  bool missed = false;
  EXPECT_TRUE(site_packages(root_ / "two", std::nullopt, false, nullptr, &missed).empty());
  EXPECT_TRUE(missed);
  EXPECT_FALSE(index("two").complete);

  // Both interpreter folders exist, so the version must decide. 3.12.4 is cut to python3.12; the
  // commented line names 3.11, so a parser that ignored the # would pick the other folder.
  write("two/pyvenv.cfg", "home = /usr/bin\n# version = 3.11.2\nversion = 3.12.4\n");
  auto roots = site_packages(root_ / "two", std::nullopt, false, nullptr, &missed);
  ASSERT_EQ(roots.size(), 1u);
  EXPECT_EQ(roots[0].rel, "lib/python3.12/site-packages");
  EXPECT_EQ(roots[0].layer, LAYER_ENV);
  EXPECT_FALSE(missed);
  Index two = index("two");
  EXPECT_TRUE(two.checked && two.complete && two.names_complete);

  // The Windows layout, and the base interpreter's layers after the venv's.
  mkdir("win/Lib/site-packages");
  mkdir("base/lib/python3.12/site-packages");
  // home names the folder that holds the interpreter, so the base prefix is its parent: base/bin
  // leads to base/lib/python3.12/site-packages.
  write("win/pyvenv.cfg", "home = " + (root_ / "base/bin").string() +
                              "\ninclude-system-site-packages = True\nversion_info = 3.12.1.final.0\n");
  roots = site_packages(root_ / "win", std::nullopt, true, nullptr, &missed);
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[0].rel, "Lib/site-packages");
  // A base root has no path below the prefix, so its rel is the layer tag, while path keeps the
  // real location.
  EXPECT_EQ(roots[1].rel, LAYER_BASE);
  EXPECT_EQ(roots[1].layer, LAYER_BASE);
  EXPECT_EQ(roots[1].order, 1);
  EXPECT_EQ(roots[1].path, root_ / "base/lib/python3.12/site-packages");
  EXPECT_FALSE(missed);

  // Base layers asked for and none found.
  write("win/pyvenv.cfg", "include-system-site-packages = true\n");
  scanbudget::Budget budget(default_limits());
  EnvironmentOptions o;
  o.include_base = true;
  o.budget = &budget;
  Index win = index("win", o);
  EXPECT_TRUE(win.checked);
  EXPECT_FALSE(win.complete);
  EXPECT_EQ(rows(win.issues), std::vector<std::string>{"unreadable_dir env base"});

  // A prefix inside the project reached through a link reads nothing.
  mkdir("elsewhere/.venv/lib/python3.12/site-packages");
  link("../elsewhere", "proj/envs");
  scanbudget::Budget b2(default_limits());
  // Resetting drops include_base along with the old budget, so the rows expected below come from
  // the link alone.
  o = {};
  o.project_root = root_ / "proj";
  o.budget = &b2;
  Index linked = index("proj/envs/.venv", o);
  EXPECT_FALSE(linked.checked);
  // The row names the component that is the link, envs, relative to the project root, and not the
  // .venv folder behind it.
  EXPECT_EQ(rows(linked.issues), std::vector<std::string>{"symlinked_dir env envs"});
  // The same folder as an outside prefix is read.
  EXPECT_TRUE(index("proj/envs/.venv").checked);
}

TEST_F(Env, LayersFromReportedPaths) {
  const fs::path a = mkdir("env/site-a"), b = mkdir("env/site-b"), c = mkdir("extra");
  mkdir("covered");
  // Relative lines resolve from the folder that holds the .pth file: ../../extra from env/site-a
  // is the extra folder, already a layer. The comment and the blank line count for nothing, and
  // the absolute line is in skipped_paths.
  write("env/site-a/one.pth", "../../extra\n# a comment\n\n" + (root_ / "covered").string() + "\n/nowhere\n");
  // Both lines would raise the uncovered count if this file were read, so the expected count of 1
  // also proves that site-b was left alone.
  write("env/site-b/two.pth", "/nowhere/either\nimport sys; sys.path.insert(0, '/x')\n");
  scanbudget::Budget budget(default_limits());
  EnvironmentOptions o;
  o.budget = &budget;
  // The missing folder gets no root but leaves a ledger row, with its path given relative to the
  // env prefix.
  o.site_paths = {a, b, root_ / "env/absent"};
  o.extra_paths = {c};
  o.skipped_paths = {root_ / "covered"};
  // Search order comes from this list and not from the option a path was passed in: the extra path
  // leads, ahead of both site paths, and roots[2] is site-b with order 2.
  o.layer_order = {c, a, b};
  // Once set, this limits .pth processing to the folders listed, which is why roots[1].pth is true
  // and roots[2].pth is false.
  o.pth_paths = std::vector<fs::path>{a};
  Index ix = index("env", o);
  ASSERT_EQ(ix.roots.size(), 3u);
  EXPECT_EQ(ix.roots[0].rel, LAYER_BASE);
  EXPECT_EQ(ix.roots[0].layer, LAYER_BASE);
  EXPECT_EQ(ix.roots[1].rel, "site-a");
  EXPECT_EQ(ix.roots[1].layer, LAYER_ENV);
  EXPECT_EQ(ix.roots[2].order, 2);
  EXPECT_TRUE(ix.roots[1].pth);
  EXPECT_FALSE(ix.roots[2].pth);
  EXPECT_TRUE(ix.checked);
  EXPECT_FALSE(ix.complete);
  // Only site-a's file is read, and only its line to /nowhere was not read.
  EXPECT_EQ(ix.uncovered_paths, 1);
  EXPECT_EQ(rows(ix.issues), std::vector<std::string>{"unreadable_dir env absent"});

  // The same folder 33 times shows that repeats are not merged before the cap of 32 applies. The
  // layer cut off was not listed, so names_complete has to be false.
  std::vector<fs::path> many(33, a);
  o = {};
  o.site_paths = many;
  Index cut = index("env", o);
  EXPECT_EQ(cut.roots.size(), 32u);
  EXPECT_FALSE(cut.names_complete);
  EXPECT_EQ(rows(cut.issues), std::vector<std::string>{"unreadable_dir env base"});
}

TEST_F(Env, DamagedMetadata) {
  const fs::path site = SITE;
  write("env/pyvenv.cfg", "version = 3.12.3\n");
  // A METADATA over the cap: the name and version come from the folder.
  write(site / "Big_Pkg-2.0.dist-info/METADATA", "Name: Wrong\nVersion: 9\n\n" + std::string(262200, 'x'));
  write(site / "Big_Pkg-2.0.dist-info/top_level.txt", "big_pkg\n");
  // No METADATA and no version in the folder name.
  mkdir(site / "foo.dist-info");
  // An .egg-info that is a file.
  write(site / "legacy-1.0.egg-info", "Metadata-Version: 1.0\n");
  // Undecodable bytes: an unsafe name falls back to the folder, a
  // top_level line that is no identifier is left out.
  write(site / "good-1.0.dist-info/METADATA", "Name: Good\xff\nVersion: 1.0\n\n");
  // In C++ a hex escape takes in as many hex digits as follow it. Here a backslash ends each one;
  // a letter such as "a" placed directly after \xff would become part of the escape.
  write(site / "good-1.0.dist-info/top_level.txt", "good\n\xff\xfe\n");
  // A folder that yields no name at all is dropped.
  mkdir(site / "-.dist-info");
  // RECORD: 200,000 rows are read, 200,001 are not.
  std::string record(199999, '\n');
  record += "rows/__init__.py,,\n";
  dist(site, "rows", "1.0", {});
  // Replaces the RECORD that dist() wrote. rows/__init__.py is not created on disk, so the claim
  // and the regular shape expected below can come from RECORD alone.
  write(site / "rows-1.0.dist-info/RECORD", record);
  dist(site, "toomany", "1.0", {}, {{"top_level.txt", "toomany\n"}});
  write(site / "toomany-1.0.dist-info/RECORD", record + "\n");
  // An empty folder has no __init__.py, so the shape on disk is a namespace. With RECORD refused,
  // top_level.txt gives the claim and the disk gives the shape.
  mkdir(site / "toomany");
  // A direct_url.json that is a link.
  dist(site, "Linked", "3.0", {"linked/__init__.py"});
  write("elsewhere.json", R"({"url": "https://example.org/x.whl", "archive_info": {}})");
  // The target would itself yield url provenance, the same as a direct_url.json that cannot be
  // read. The symlinked_dir row is therefore what shows that the link was not followed.
  link((root_ / "elsewhere.json").string(), site / "Linked-3.0.dist-info/direct_url.json");

  Index ix = index("env");
  EXPECT_TRUE(ix.checked);
  EXPECT_FALSE(ix.complete);
  EXPECT_TRUE(ix.names_complete);  // every entry was listed; only files were refused
  const Dist* big = dist_of(ix, "big-pkg");
  ASSERT_TRUE(big);
  EXPECT_EQ(big->name, "Big_Pkg");
  EXPECT_EQ(big->version, "2.0");
  EXPECT_FALSE(big->metadata_ok);
  const Dist* foo = dist_of(ix, "foo");
  ASSERT_TRUE(foo);
  EXPECT_EQ(foo->version, "");
  EXPECT_FALSE(foo->metadata_ok);
  const Dist* legacy = dist_of(ix, "legacy");
  ASSERT_TRUE(legacy);
  EXPECT_EQ(legacy->kind, RECORD_EGG_INFO);
  EXPECT_EQ(legacy->version, "1.0");
  EXPECT_FALSE(legacy->metadata_ok);
  EXPECT_TRUE(legacy->modules.empty());
  const Dist* good = dist_of(ix, "good");
  ASSERT_TRUE(good);
  EXPECT_EQ(good->version, "1.0");
  EXPECT_FALSE(good->metadata_ok);
  EXPECT_EQ(good->modules.size(), 1u);
  EXPECT_EQ(ix.lookup("rows").candidates.at(0).evidence, std::vector<std::string>{EVIDENCE_RECORD});
  EXPECT_EQ(dist_of(ix, "rows")->regular.count("rows"), 1u);
  const Dist* toomany = dist_of(ix, "toomany");
  ASSERT_TRUE(toomany);
  EXPECT_EQ(toomany->modules.at("toomany"), std::set<std::string>{EVIDENCE_TOP_LEVEL});
  EXPECT_EQ(toomany->disk_shape.at("toomany"), SHAPE_NAMESPACE);
  EXPECT_EQ(ix.lookup("linked").candidates.at(0).provenance, PROVENANCE_URL);
  // Big_Pkg, foo, legacy, good, rows, toomany and Linked make seven; the folder without a usable
  // name is not counted.
  EXPECT_EQ(ix.distribution_count(), 7u);

  const std::string at = "lib/python3.12/site-packages/";
  // Rows are expected in byte order of their paths, so "-" comes before capitals and capitals
  // before lower case. The good and foo records have metadata_ok false yet add no row: a row
  // stands for an entry that was refused, not for poor metadata.
  EXPECT_EQ(rows(ix.issues), (std::vector<std::string>{
                                 "parse_budget file " + at + "-.dist-info",
                                 "file_too_large file " + at + "Big_Pkg-2.0.dist-info/METADATA",
                                 "symlinked_dir file " + at + "Linked-3.0.dist-info/direct_url.json",
                                 "parse_budget file " + at + "toomany-1.0.dist-info/RECORD",
                             }));
  Json payload = ix.to_payload();
  EXPECT_EQ(payload["site_roots"], 1);
  EXPECT_EQ(payload["distributions"], 7);
  EXPECT_EQ(payload["complete"], false);
  EXPECT_EQ(payload["uncovered_path_entries"], 0);
  // The payload must not contain the absolute location of the environment; site paths in it stay
  // relative.
  EXPECT_EQ(payload.dump().find(root_.string()), std::string::npos);
}

TEST_F(Env, RecordShapesProvenanceAndInstaller) {
  const fs::path site = SITE;
  write("env/pyvenv.cfg", "version = 3.12.3\n");
  // Lists a file below pkg but no pkg/__init__.py, which is what makes this claim a namespace
  // portion.
  dist(site, "ns_portion", "1.0", {"pkg/sub/mod.py"});
  // Three modules come out of this list: reg through its init file, single from a .py file, and
  // fast from an extension file, named up to the first dot. The cache folder, the .data folder,
  // the file without a Python suffix and x-y, which is no identifier, give none.
  dist(site, "Regular", "1.0", {"reg/__init__.py", "reg/sub/mod.py", "single.py", "fast.cpython-312-x86_64-linux-gnu.so",
                                 "__pycache__/single.cpython-312.pyc", "Regular-1.0.data/scripts/x", "bin-tool", "x-y/z.py"});
  dist(site, "ed", "1.0", {"ed/__init__.py"}, {{"direct_url.json", R"({"url": "file:///src/ed", "dir_info": {"editable": true}})"}});
  // The number 1 is not the JSON value true, so this counts as a local path and not as editable.
  dist(site, "lp", "1.0", {"lp/__init__.py"}, {{"direct_url.json", R"({"url": "file:///src/lp", "dir_info": {"editable": 1}})"}});
  dist(site, "arch", "1.0", {"arch/__init__.py"},
       {{"direct_url.json", R"({"url": "file:///tmp/arch-1.0.whl", "archive_info": {"hashes": {}}})"}});
  dist(site, "remote", "1.0", {"remote/__init__.py"},
       {{"direct_url.json", R"({"url": "https://example.org/remote-1.0.whl", "archive_info": {}})"}});
  // vcs_info takes precedence: a dir_info object is present as well, and the result must still be
  // vcs.
  dist(site, "git", "1.0", {"git/__init__.py"},
       {{"direct_url.json", R"({"url": "https://example.org/git", "vcs_info": {"vcs": "git"}, "dir_info": {}})"}});
  // A direct_url.json that does not parse still shows that the install did not come from an index,
  // so the result is url rather than index. The index as a whole stays complete.
  dist(site, "broken", "1.0", {"broken/__init__.py"}, {{"direct_url.json", "[1, 2"}});
  // The installer name is trimmed and compared without regard to case, so this text counts as
  // conda.
  dist(site, "viaconda", "1.0", {"viaconda/__init__.py"}, {{"INSTALLER", "  Conda\n"}});
  dist(site, "pipped", "1.0", {"pipped/__init__.py"}, {{"INSTALLER", "pip\n"}});
  // An editable direct_url.json outranks the installer name; the provenance expected is editable,
  // not conda.
  dist(site, "edconda", "1.0", {"edconda/__init__.py"},
       {{"INSTALLER", "conda"}, {"direct_url.json", R"({"url": "file:///e", "dir_info": {"editable": true}})"}});

  // CSV quoting: commas, doubled quotes and line ends inside fields.
  dist(site, "quoted", "1.0", {});
  // The first row has a comma inside a quoted hash and ends in CR LF. The second decodes to
  // we"ird, which is no identifier. The third has a line end inside its path, so splitting into
  // lines before parsing quotes could yield a false module called line. A bare CR ends that row;
  // without this rule qone would be lost. Only qmod and qone remain.
  write(site / "quoted-1.0.dist-info/RECORD",
        "\"qmod/__init__.py\",\"sha256=a,b\",1\r\n\"we\"\"ird/x.py\",,\n\"multi\nline/x.py\",,\r\"qone.py\"\n");

  Index ix = index("env");
  EXPECT_TRUE(ix.complete);
  EXPECT_EQ(dist_of(ix, "quoted")->regular, (std::set<std::string>{"qmod", "qone"}));
  EXPECT_EQ(dist_of(ix, "quoted")->modules.size(), 2u);
  const Lookup pkg = ix.lookup("pkg");
  ASSERT_EQ(pkg.candidates.size(), 1u);
  EXPECT_TRUE(pkg.candidates[0].namespace_portion);
  // The evidence file is the .dist-info folder itself, relative to the prefix, and not the RECORD
  // inside it.
  EXPECT_EQ(pkg.candidates[0].evidence_file, "lib/python3.12/site-packages/ns_portion-1.0.dist-info");
  EXPECT_EQ(dist_of(ix, "regular")->regular, (std::set<std::string>{"fast", "reg", "single"}));
  EXPECT_EQ(dist_of(ix, "regular")->modules.size(), 3u);
  auto provenance = [&](const char* m) { return ix.lookup(m).candidates.at(0).provenance; };
  EXPECT_EQ(provenance("ed"), PROVENANCE_EDITABLE);
  EXPECT_EQ(provenance("lp"), PROVENANCE_LOCAL_PATH);
  EXPECT_EQ(provenance("arch"), PROVENANCE_LOCAL_ARCHIVE);
  EXPECT_EQ(provenance("remote"), PROVENANCE_URL);
  EXPECT_EQ(provenance("git"), PROVENANCE_VCS);
  EXPECT_EQ(provenance("broken"), PROVENANCE_URL);
  EXPECT_EQ(provenance("viaconda"), PROVENANCE_CONDA);
  EXPECT_EQ(provenance("pipped"), PROVENANCE_INDEX);
  EXPECT_EQ(provenance("edconda"), PROVENANCE_EDITABLE);
  EXPECT_TRUE(ix.lookup("pipped").candidates.at(0).reproducible);
  EXPECT_FALSE(ix.lookup("viaconda").candidates.at(0).reproducible);

  // Adding the init file makes the portion a regular package.
  write(site / "ns_portion-1.0.dist-info/RECORD", "pkg/__init__.py,,\npkg/sub/mod.py,,\n");
  EXPECT_FALSE(index("env").lookup("pkg").candidates.at(0).namespace_portion);
}

TEST_F(Env, PthFilesEditableFindersAndEggLinks) {
  const fs::path site = SITE;
  write("env/pyvenv.cfg", "version = 3.12.3\n");
  const std::string finder = "__editable___foo_1_0_finder";
  write(site / "__editable__.foo-1.0.pth", "import " + finder + "; " + finder + ".install()\n");
  // The first literal MAPPING counts, with or without a type annotation; the empty assignment
  // after it must not clear the result. A dotted key is cut to its top-level name, so foo_extra.x
  // provides foo_extra.
  write(site / (finder + ".py"), "import sys\nMAPPING: dict[str, str] = {'foo': '/src/foo/foo', 'foo_extra.x': '/src', "
                                  "'not-a-name': '/x'}\nMAPPING = {}\n");
  // A finder whose mapping is computed: the distribution is still editable.
  const std::string computed = "__editable___bar_2_0_finder";
  // The odd spacing around the semicolon, the dot and the parentheses must still be recognised as
  // an install line.
  write(site / "__editable__.bar-2.0.pth", "import " + computed + ";" + computed + " . install ( ) ;\n");
  // A dict() call is not a literal and is not evaluated. The finder file gets a parse_budget row
  // and the index is incomplete, but the distribution is known to be editable all the same.
  write(site / (computed + ".py"), "MAPPING = dict(bar='/src/bar')\n");
  // The metadata of bar exists in the layer: that record becomes editable.
  dist(site, "bar", "2.0", {}, {{"top_level.txt", "bar\n"}});
  // Lines that are modelled, covered, or neither.
  write(site / "distutils-precedence.pth",
        "import os; var = 'SETUPTOOLS_USE_DISTUTILS'; enabled = os.environ.get(var, 'local') == 'local'; enabled and "
        "__import__('_distutils_hack').add_shim(); \n");
  const std::string ns =
      "import sys, types, os;p = os.path.join(sys._getframe(1).f_locals['sitedir'], *('zope', 'interface'));"
      "importlib = __import__('importlib.util');__import__('importlib.machinery');m = sys.modules.setdefault("
      "'zope.interface', importlib.util.module_from_spec(importlib.machinery.PathFinder.find_spec('zope.interface', "
      "[os.path.dirname(p)])));m = m or sys.modules.setdefault('zope.interface', types.ModuleType('zope.interface'));"
      "mp = (m or []) and m.__dict__.setdefault('__path__',[]);(p not in mp) and mp.append(p)";
  // The covered line climbs from site-packages through python3.12, lib and env to the tree root,
  // so it matches bo.covered and is not counted. An import followed by a tab is an executable line
  // just like one followed by a space.
  write(site / "zope.interface-nspkg.pth",
        ns + ";m and setattr(sys.modules['zope'], 'interface', m)\n" +  // modelled
            ns + "\n" +                                                 // a dotted package without its clause
            "../../../../covered\n/elsewhere\nimport\tos\n");
  mkdir("covered");
  // An egg-link whose code lies elsewhere.
  write(site / "Linked_Src.egg-link", "/src/linked_src\n.\n");

  BuildOptions bo;
  bo.covered = {root_ / "covered"};
  auto roots = site_packages(root_ / "env");
  Index ix = build_index(roots, bo);
  EXPECT_FALSE(ix.complete);
  EXPECT_EQ(rows(ix.issues), std::vector<std::string>{"parse_budget file lib/python3.12/site-packages/" + computed + ".py"});
  // The unmodelled namespace line, /elsewhere and the import line.
  EXPECT_EQ(ix.uncovered_paths, 3);

  EXPECT_EQ(providers(ix.lookup("foo")), std::vector<std::string>{"foo@1.0[0] editable installed_editable_finder"});
  EXPECT_EQ(providers(ix.lookup("foo_extra")), std::vector<std::string>{"foo@1.0[0] editable installed_editable_finder"});
  // No metadata folder exists for foo, so the record rests on the .pth file and metadata_ok is
  // false. For bar the .dist-info record is kept and marked editable instead of a second record
  // being added.
  EXPECT_EQ(dist_of(ix, "foo")->kind, RECORD_PTH);
  EXPECT_FALSE(dist_of(ix, "foo")->metadata_ok);
  EXPECT_EQ(dist_of(ix, "bar")->kind, RECORD_DIST_INFO);
  EXPECT_EQ(providers(ix.lookup("bar")), std::vector<std::string>{"bar@2.0[0] editable installed_top_level_txt"});
  EXPECT_EQ(providers(ix.lookup("linked_src")),
            std::vector<std::string>{"Linked_Src@[0] editable installed_metadata_name_only"});
  EXPECT_FALSE(ix.lookup("linked_src").module_present);

  // The same layer when the interpreter does not process .pth files there.
  roots[0].pth = false;
  Index off = build_index(roots, bo);
  EXPECT_EQ(off.uncovered_paths, 0);
  EXPECT_TRUE(off.complete);
  EXPECT_TRUE(off.lookup("foo").candidates.empty());
}

TEST_F(Env, ShadowingAcrossLayers) {
  const fs::path s0 = "env/site0", s1 = "env/site1";
  // The fields are path, rel, layer, order and pth. A lower order is searched first, so site0
  // comes ahead of site1.
  std::vector<SiteRoot> roots = {{root_ / s0, "site0", LAYER_ENV, 0, true}, {root_ / s1, "site1", LAYER_ENV, 1, true}};
  // A regular yaml in both layers from two distributions.
  dist(s0, "PyYAML", "6.0", {"yaml/__init__.py"});
  dist(s1, "yaml-fork", "1.0", {"yaml/__init__.py"});
  // A namespace portion first, a regular package later.
  dist(s0, "ns-part", "1.0", {"nsp/part.py"});
  dist(s1, "nsp", "2.0", {"nsp/__init__.py"});
  // A top_level.txt-only claim on a link in layer 0, a real one in layer 1.
  dist(s0, "lnk", "1.0", {}, {{"top_level.txt", "lnk\n"}});
  link("/tmp", s0 / "lnk");
  dist(s1, "lnk", "1.1", {"lnk/__init__.py"});
  // An unclaimed single-file module ahead of a claimed package.
  write(s0 / "six.py");
  dist(s1, "six", "1.16.0", {"six/__init__.py"});
  dist(s1, "toml", "0.10.2", {"toml/__init__.py"});

  Index ix = build_index(roots);
  EXPECT_EQ(providers(ix.lookup("yaml")), (std::vector<std::string>{"PyYAML@6.0[0] index installed_record_files",
                                                                    "yaml-fork@1.0[1] index installed_record_files shadowed"}));
  // Python prefers a regular package found later on the path to a namespace portion found earlier.
  // The candidate in layer 0 is therefore the shadowed one, the reverse of the yaml case.
  EXPECT_EQ(providers(ix.lookup("nsp")),
            (std::vector<std::string>{"ns-part@1.0[0] index installed_record_files shadowed namespace",
                                      "nsp@2.0[1] index installed_record_files"}));
  const Lookup lnk = ix.lookup("lnk");
  // The shape behind the link in layer 0 is not known, so it cannot be said whether it hides layer
  // 1. Neither candidate is marked shadowed and the lookup reports the order as unresolved.
  EXPECT_TRUE(lnk.order_unresolved);
  EXPECT_EQ(providers(lnk), (std::vector<std::string>{"lnk@1.0[0] index installed_top_level_txt",
                                                      "lnk@1.1[1] index installed_record_files"}));
  EXPECT_EQ(providers(ix.lookup("six")),
            std::vector<std::string>{"six@1.16.0[1] index installed_record_files shadowed"});
  // No distribution claims six.py, so it is not a candidate. Its shape is kept under layer and
  // name, and that is what marks six 1.16.0 in layer 1 as shadowed.
  EXPECT_EQ(ix.unclaimed_shapes.at({0, "six"}), SHAPE_REGULAR);

  // The provider state of a name is stable between builds and follows the disk.
  EXPECT_EQ(build_index(roots).name_state("yaml"), ix.name_state("yaml"));
  // An unclaimed file put in front of the claimed package changes the state of toml alone; yaml
  // has to keep an equal state across the rebuild.
  write(s0 / "toml.py");
  Index again = build_index(roots);
  EXPECT_EQ(again.name_state("yaml"), ix.name_state("yaml"));
  EXPECT_NE(again.name_state("toml"), ix.name_state("toml"));
  EXPECT_EQ(providers(again.lookup("toml")),
            std::vector<std::string>{"toml@0.10.2[1] index installed_record_files shadowed"});
  // Pins the exact layout. The name six is seen in layers 0 and 1, layer 0 holds an unclaimed
  // regular module, and the provider is six 1.16.0 in layer 1. Reordering fields breaks this line
  // even if the meaning is unchanged.
  EXPECT_EQ(ix.name_state("six").dump(), R"([[0,1],[[0,"regular"]],[["six","1.16.0",1,true,false]],false])");
}

TEST_F(Env, CondaPrefix) {
  const fs::path site = "conda/lib/python3.11/site-packages";
  mkdir("conda/conda-meta");
  auto conda = [&](const std::string& file, const std::string& name, const std::vector<std::string>& files) {
    // The version is the same for all records whatever their file names say. The ruamel candidate
    // is expected at 1.26.4, not 0.17, which shows that the version is taken from the JSON.
    Json j = {{"name", name}, {"version", "1.26.4"}, {"files", files}};
    write("conda/conda-meta/" + file, j.dump());
  };
  conda("numpy-1.26.4-py311.json", "numpy",
        {"lib/python3.11/site-packages/numpy/__init__.py", "bin/f2py", "lib/python3.11/site-packages/numpy-1.26.4.dist-info/RECORD"});
  dist(site, "numpy", "1.26.4", {"numpy/__init__.py"}, {{"INSTALLER", "conda\n"}});
  // Paths with backslashes must be split like those with slashes, and ruamel/yaml counts as its
  // top-level name ruamel. The cache folder gives no module.
  conda("ruamel.yaml-0.17-py311.json", "ruamel.yaml",
        {"lib\\python3.11\\site-packages\\ruamel\\yaml\\__init__.py", "lib/python3.11/site-packages/_ruamel_yaml.cpython-311-x86_64-linux-gnu.so",
         "lib/python3.11/site-packages/__pycache__/x.pyc"});
  // A record that provides no Python module is dropped, so dist_of returns null for it, without a
  // ledger row.
  conda("libzlib-1.2.json", "libzlib", {"lib/libz.so.1"});
  // The missing files list is what makes this record bad. A missing version is tolerated: the many
  // records written further down have none and cause no such row.
  write("conda/conda-meta/broken.json", "{\"name\": \"x\"}");
  // Has no .json suffix, so it is passed over in silence.
  write("conda/conda-meta/history", "not a record");

  Index ix = index("conda");
  ASSERT_EQ(ix.roots.size(), 1u);
  EXPECT_FALSE(ix.complete);
  EXPECT_EQ(rows(ix.issues), std::vector<std::string>{"parse_budget file conda-meta/broken.json"});
  // Both records provide numpy in one layer: only the pypi one is kept.
  EXPECT_EQ(providers(ix.lookup("numpy")), std::vector<std::string>{"numpy@1.26.4[0] conda installed_record_files"});
  const Lookup ruamel = ix.lookup("ruamel");
  EXPECT_EQ(providers(ruamel), std::vector<std::string>{"ruamel.yaml@1.26.4[0] conda installed_conda_meta_files"});
  EXPECT_EQ(ruamel.candidates[0].ecosystem, ECOSYSTEM_CONDA);
  EXPECT_EQ(ruamel.candidates[0].evidence_file, "conda-meta/ruamel.yaml-0.17-py311.json");
  EXPECT_EQ(providers(ix.lookup("_ruamel_yaml")).size(), 1u);
  EXPECT_TRUE(ix.lookup("__pycache__").candidates.empty());
  EXPECT_EQ(dist_of(ix, "libzlib"), nullptr);

  // More than 4,000 records: the first 4,000 by name are read.
  for (int k = 0; k < 4000; ++k) write("big/conda-meta/p" + std::to_string(10000 + k) + ".json", R"({"name": "p", "files": []})");
  // Numbering from 10000 gives the other names equal length, so they sort as numbers, and zz-last
  // follows them as record 4,001, the first one past the cap.
  write("big/conda-meta/zz-last.json", R"({"name": "last", "files": ["lib/python3.11/site-packages/last.py"]})");
  write("big/lib/python3.11/site-packages/last.py");
  Index big = index("big");
  EXPECT_FALSE(big.complete);
  EXPECT_EQ(rows(big.issues), std::vector<std::string>{"file_too_large dir conda-meta"});
  EXPECT_TRUE(big.lookup("last").candidates.empty());
  // The file was still seen when the layer was listed. A record lost to the cap removes the claim,
  // not the presence of the module.
  EXPECT_TRUE(big.lookup("last").module_present);
}

TEST_F(Env, TimeRunningOutWhileListing) {
  for (int k = 0; k < 200; ++k) write(std::string(SITE) + "/m" + std::to_string(k) + ".py");
  write("env/pyvenv.cfg", "version = 3.12.0\n");
  int calls = 0;
  // The first reading of the clock is 0 and later ones are 100, so the limit is passed as soon as
  // the time is checked again. The lambda refers to `calls`, which must therefore be declared
  // before the budget and outlive it.
  scanbudget::Budget budget(default_limits(), nullptr, [&] { return calls++ == 0 ? 0.0 : 100.0; });
  EnvironmentOptions o;
  o.budget = &budget;
  Index ix = index("env", o);
  EXPECT_TRUE(ix.checked);
  EXPECT_FALSE(ix.complete);
  EXPECT_FALSE(ix.names_complete);
  EXPECT_EQ(rows(ix.issues), std::vector<std::string>{"time_budget walk"});
  // The names gathered before the stop are kept, but the list is short of the 200 files, which is
  // why names_complete must be false.
  EXPECT_LT(ix.names.at(0).size(), 200u);
}

// ---------------------------------------------------------------- verdicts

// An index made by hand: `layers` layers, records added by `add`.
struct Fake {
  Index ix;
  explicit Fake(int layers) {
    for (int k = 0; k < layers; ++k) ix.roots.push_back({"/site" + std::to_string(k), "site" + std::to_string(k), LAYER_ENV, k, true});
    // One name table per root is required, since add() indexes this vector by layer number. A Fake
    // with 0 layers must not have records added.
    ix.names.resize(static_cast<size_t>(layers));
  }
  // A record claiming `module` (regular, from RECORD unless `evidence` says otherwise).
  Fake& add(const std::string& name, const std::string& version, const std::string& module, int layer = 0,
            const std::string& provenance = PROVENANCE_INDEX, const std::string& evidence = EVIDENCE_RECORD,
            const std::string& ecosystem = ECOSYSTEM_PYPI) {
    Dist d;
    d.name = name;
    // Only lower-cases; underscores and dots are not turned into hyphens. Names passed in need to
    // be in hyphen form already for the key to match declared names.
    d.key = quorvel::core::to_lower_ascii(name);
    d.version = version;
    d.kind = ecosystem == ECOSYSTEM_CONDA ? RECORD_CONDA_META : RECORD_DIST_INFO;
    d.ecosystem = ecosystem;
    d.provenance = provenance;
    d.root = layer;
    d.entry = name + ".dist-info";
    if (!evidence.empty()) {
      d.modules[module].insert(evidence);
      d.regular.insert(module);
      // Stands in for the directory listing a real scan would make, so that the claimed module
      // also counts as present.
      ix.names[static_cast<size_t>(layer)][module].insert("dir");
    } else {
      // Empty evidence makes a record known by name alone: it claims no module, and its metadata
      // counts as incomplete.
      d.metadata_ok = false;
    }
    ix.dists.push_back(d);
    return *this;
  }
  Index& done() {
    // Has to run after the last add(). The result refers to a member of this Fake, so callers
    // chaining from a temporary must copy it into an Index, as the tests do; a reference would
    // dangle at the end of the statement.
    ix.finish();
    return ix;
  }
};

std::string brief(const Resolution& r) {
  // The space is printed even if the status is empty, so expected texts can read "none " or "none
  // decl=yaml". Other fields appear only when set.
  std::string s = r.kind + " " + r.status;
  if (!r.selected.empty()) s += " sel=" + r.selected;
  if (!r.observed_distribution.empty()) s += " obs=" + r.observed_distribution + "@" + r.observed_version;
  if (!r.declared_requirement.empty()) s += " decl=" + r.declared_requirement + r.declared_constraint;
  if (!r.provenance.empty()) s += " prov=" + r.provenance;
  if (!r.compatibility.empty()) s += " compat=" + quorvel::core::join(r.compatibility, ",");
  if (!r.evidence.empty()) s += " ev=" + quorvel::core::join(r.evidence, ",");
  if (r.editable) s += " editable";
  return s;
}

TEST(Verdicts, EdgeCases) {
  const std::map<std::string, std::string> nothing;
  const std::map<std::string, std::string> yaml6 = {{"pyyaml", ">=6"}};

  // Flags changed after done() are read directly by resolve_module. They separate "not installed",
  // which needs a complete scan with no unfollowed path entries, from "not checked".
  Index empty = Fake(1).done();
  Index unchecked = Fake(0).done();
  unchecked.checked = false;
  unchecked.complete = false;
  Index incomplete = Fake(1).done();
  incomplete.complete = false;
  Index uncovered = Fake(1).done();
  uncovered.uncovered_paths = 1;
  Index old = Fake(1).add("PyYAML", "5.4", "yaml").done();
  Index unversioned = Fake(1).add("PyYAML", "", "yaml").done();
  // A release candidate such as 6.1rc1 is expected to satisfy >=6.
  Index rc = Fake(1).add("PyYAML", "6.1rc1", "yaml").done();
  // The same pypi record as usual but put there by conda: the verdict is confirmed, yet nothing is
  // selected for pip. A conda-only record, further down, is unsupported instead.
  Index by_conda = Fake(1).add("PyYAML", "6.0", "yaml", 0, PROVENANCE_CONDA).done();
  Index finder = Fake(1).add("mylib", "0.1", "mylib", 0, PROVENANCE_EDITABLE, EVIDENCE_FINDER).done();
  Index archive = Fake(1).add("mylib", "0.1", "mylib", 0, PROVENANCE_LOCAL_ARCHIVE).done();
  Index egg = Fake(1).add("mylib", "", "mylib", 0, PROVENANCE_EDITABLE, "").done();
  Index egg_uncovered = Fake(1).add("mylib", "", "mylib", 0, PROVENANCE_EDITABLE, "").done();
  egg_uncovered.uncovered_paths = 2;
  Index shadowed = Fake(2).add("PyYAML", "6.0", "yaml", 1).done();
  // A module file in layer 0 without a record, set by hand in both tables. It hides the record in
  // layer 1, so the verdict is unverified and PyYAML is not reported as observed.
  shadowed.names[0]["yaml"].insert("py");
  shadowed.unclaimed_shapes[{0, "yaml"}] = SHAPE_REGULAR;
  // Two regular claims in one layer stay ambiguous even if the project declares one of them.
  Index two = Fake(1).add("PyYAML", "6.0", "yaml").add("yaml-fork", "1.0", "yaml").done();
  Index conda_only = Fake(1).add("pyyaml", "6.0", "yaml", 0, PROVENANCE_CONDA, EVIDENCE_CONDA_FILES, ECOSYSTEM_CONDA).done();
  // What is installed outranks the curated guess: yaml-fork is selected and the difference is only
  // noted. If the project declares pyyaml too, the note is about the declared name instead of the
  // curated one.
  Index fork = Fake(1).add("yaml-fork", "1.0", "yaml").done();
  // The distribution is found, but a path entry that was not followed might provide the module
  // first, so the result drops from confirmed to unverified.
  Index found_uncovered = Fake(1).add("PyYAML", "6.0", "yaml").done();
  found_uncovered.uncovered_paths = 1;

  struct Case {
    // Null means that no environment was given; otherwise it points at one of the local indexes
    // above.
    const Index* index;
    std::string module;
    std::map<std::string, std::string> declared;
    std::string curated;
    std::vector<std::string> alternatives;
    std::string expected;
  };
  // With a null index the result rests on declared and curated names. Two different opencv
  // candidates are ambiguous even though one is declared, while opencv-python and opencv_python
  // are a single name after normalization and give plain "none ". An import called my_pkg likewise
  // matches the declared my-pkg.
  const std::vector<Case> cases = {
      {nullptr, "yaml", {{"yaml", ""}}, "PyYAML", {}, "none  decl=yaml"},
      {nullptr, "cv2", {{"opencv-contrib-python", ""}}, "", {"opencv-python", "opencv-contrib-python"},
       "ambiguous module_origin_ambiguous decl=opencv-contrib-python compat=declared_matches_candidate "
       "ev=multiple_distribution_candidates"},
      {nullptr, "cv2", nothing, "", {"opencv-python", "opencv_python"}, "none "},
      {&unchecked, "yaml", nothing, "PyYAML", {}, "none environment_not_checked compat=metadata_scan_incomplete"},
      {&empty, "yaml", nothing, "PyYAML", {}, "none not_installed"},
      {&incomplete, "yaml", nothing, "PyYAML", {}, "none environment_not_checked compat=metadata_scan_incomplete"},
      {&uncovered, "yaml", nothing, "", {}, "none environment_not_checked compat=path_entries_not_followed"},
      {&old, "yaml", yaml6, "PyYAML", {},
       "confirmed distribution_version_conflict sel=PyYAML obs=PyYAML@5.4 decl=pyyaml>=6 prov=index "
       "compat=declared_matches_installed_candidate,declared_version_conflict ev=installed_record_files"},
      {&unversioned, "yaml", yaml6, "PyYAML", {},
       "confirmed installed_confirmed sel=PyYAML obs=PyYAML@ decl=pyyaml>=6 prov=index "
       "compat=declared_matches_installed_candidate,declared_constraint_unchecked ev=installed_record_files"},
      {&rc, "yaml", {{"pyyaml", ">=6"}}, "", {},
       "confirmed installed_confirmed sel=PyYAML obs=PyYAML@6.1rc1 decl=pyyaml>=6 prov=index "
       "compat=declared_matches_installed_candidate,declared_constraint_satisfied ev=installed_record_files"},
      {&by_conda, "yaml", nothing, "PyYAML", {},
       "confirmed installed_confirmed obs=PyYAML@6.0 prov=conda compat=installed_by_conda_not_pip "
       "ev=installed_record_files"},
      {&finder, "mylib", nothing, "", {},
       "editable editable_dependency_not_reproducible obs=mylib@0.1 prov=editable ev=installed_editable_finder editable"},
      {&archive, "mylib", {{"mylib", "==0.1"}}, "", {},
       "unsupported installed_source_not_reproducible obs=mylib@0.1 decl=mylib==0.1 prov=local_archive "
       "compat=declared_matches_installed_candidate,declared_constraint_satisfied ev=installed_record_files"},
      {&egg, "mylib", nothing, "", {},
       "editable editable_dependency_not_reproducible prov=editable compat=metadata_incomplete "
       "ev=installed_metadata_name_only editable"},
      {&egg_uncovered, "mylib", nothing, "", {},
       "unverified unverified prov=editable compat=metadata_incomplete,path_entries_not_followed "
       "ev=installed_metadata_name_only"},
      {&shadowed, "yaml", nothing, "PyYAML", {},
       "unverified unverified compat=shadowed_by_higher_priority_layer ev=module_present_no_metadata"},
      {&two, "yaml", yaml6, "", {},
       "ambiguous module_origin_ambiguous decl=pyyaml>=6 compat=declared_matches_installed_candidate "
       "ev=installed_record_files,multiple_distribution_candidates"},
      {&conda_only, "yaml", nothing, "PyYAML", {}, "unsupported conda_package_not_pypi prov=conda ev=installed_conda_meta_files"},
      {&fork, "yaml", nothing, "PyYAML", {},
       "confirmed installed_confirmed sel=yaml-fork obs=yaml-fork@1.0 prov=index compat=curated_dist_differs_from_observed "
       "ev=installed_record_files"},
      {&fork, "yaml", {{"pyyaml", ""}}, "PyYAML", {},
       "confirmed installed_confirmed sel=yaml-fork obs=yaml-fork@1.0 decl=pyyaml prov=index "
       "compat=declared_dist_differs_from_observed ev=installed_record_files"},
      {&found_uncovered, "yaml", nothing, "PyYAML", {},
       "unverified unverified obs=PyYAML@6.0 prov=index compat=path_entries_not_followed ev=installed_record_files"},
      {&empty, "my_pkg", {{"my-pkg", ""}}, "", {}, "none not_installed decl=my-pkg"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(brief(resolve_module(c.index, c.module, c.declared, c.curated, c.alternatives)), c.expected)
        << c.module << " " << c.expected;

  // Rows: installed ones first (shadowed included), then the static ones.
  auto rows_of = [](const Resolution& r) {
    std::vector<std::string> out;
    for (const auto& row : r.candidates)
      out.push_back(row["distribution"].get<std::string>() + " " + row["source"].get<std::string>() +
                    (row["shadowed"].get<bool>() ? " shadowed" : ""));
    return out;
  };
  // Static rows carry normalized names, so the curated PyYAML appears as pyyaml, whereas installed
  // rows keep their own spelling.
  EXPECT_EQ(rows_of(resolve_module(nullptr, "yaml", {{"yaml", ""}}, "PyYAML")),
            (std::vector<std::string>{"yaml project_declared", "pyyaml curated"}));
  // The curated name gets no second row when the same distribution is already listed as installed,
  // even a shadowed one.
  EXPECT_EQ(rows_of(resolve_module(&shadowed, "yaml", nothing, "PyYAML")),
            (std::vector<std::string>{"PyYAML installed shadowed"}));
  EXPECT_EQ(rows_of(resolve_module(&empty, "my_pkg", {{"my-pkg", ""}})), std::vector<std::string>{"my-pkg project_declared"});
  // yaml-fork is both installed and an alternative and is listed once. ruamel.yaml becomes
  // ruamel-yaml.
  EXPECT_EQ(rows_of(resolve_module(&fork, "yaml", nothing, "", {"PyYAML", "yaml-fork", "ruamel.yaml"})),
            (std::vector<std::string>{"yaml-fork installed", "pyyaml curated", "ruamel-yaml curated"}));
  Json row = resolve_module(&empty, "my_pkg", {{"my-pkg", ""}}).candidates.at(0);
  // Compares the whole object, so a static row must carry all nine keys, with empty or false
  // values where nothing was observed.
  EXPECT_EQ(row, (Json{{"distribution", "my-pkg"}, {"version", ""}, {"source", "project_declared"}, {"ecosystem", "pypi"},
                       {"provenance", ""}, {"evidence", Json::array()}, {"evidence_file", ""}, {"reproducible", false},
                       {"shadowed", false}}));
  Json payload = resolve_module(&old, "yaml", yaml6, "PyYAML").to_payload();
  EXPECT_EQ(payload["selected"], "PyYAML");
  // Pins the number of payload keys, so adding or removing one needs a change here.
  EXPECT_EQ(payload.size(), 12u);
}

}  // namespace
