/*
 * Holds fixed name tables of Python modules and two lookups built on the published one. The tables
 * are filled during static initialisation, while each lookup copies the published list into its
 * own set on its first call and keeps it for the life of the process. That first call must
 * therefore come after this source's tables are built, because a set copied too early would stay
 * short. After that the sets are only read, so threads can share them.
 */
#include "quorvel/depanalysis/stdlibnames.h"

namespace quorvel::stdlibnames {

// sys.stdlib_module_names of CPython 3.13 (289 names; the same list on every
// platform, Windows-only and POSIX-only modules included).
const std::vector<std::string> CPYTHON_313_STDLIB = {
    "__future__", "_abc", "_aix_support", "_android_support", "_ast", "_asyncio", "_bisect",
    "_blake2", "_bz2", "_codecs", "_codecs_cn", "_codecs_hk", "_codecs_iso2022", "_codecs_jp",
    "_codecs_kr", "_codecs_tw", "_collections", "_collections_abc", "_colorize", "_compat_pickle",
    "_compression", "_contextvars", "_csv", "_ctypes", "_curses", "_curses_panel", "_datetime",
    "_dbm", "_decimal", "_elementtree", "_frozen_importlib", "_frozen_importlib_external",
    "_functools", "_gdbm", "_hashlib", "_heapq", "_imp", "_interpchannels", "_interpqueues",
    "_interpreters", "_io", "_ios_support", "_json", "_locale", "_lsprof", "_lzma", "_markupbase",
    "_md5", "_multibytecodec", "_multiprocessing", "_opcode", "_opcode_metadata", "_operator",
    "_osx_support", "_overlapped", "_pickle", "_posixshmem", "_posixsubprocess", "_py_abc",
    "_pydatetime", "_pydecimal", "_pyio", "_pylong", "_pyrepl", "_queue", "_random", "_scproxy",
    "_sha1", "_sha2", "_sha3", "_signal", "_sitebuiltins", "_socket", "_sqlite3", "_sre", "_ssl",
    "_stat", "_statistics", "_string", "_strptime", "_struct", "_suggestions", "_symtable",
    "_sysconfig", "_thread", "_threading_local", "_tkinter", "_tokenize", "_tracemalloc", "_typing",
    "_uuid", "_warnings", "_weakref", "_weakrefset", "_winapi", "_wmi", "_zoneinfo", "abc",
    "antigravity", "argparse", "array", "ast", "asyncio", "atexit", "base64", "bdb", "binascii",
    "bisect", "builtins", "bz2", "cProfile", "calendar", "cmath", "cmd", "code", "codecs", "codeop",
    "collections", "colorsys", "compileall", "concurrent", "configparser", "contextlib",
    "contextvars", "copy", "copyreg", "csv", "ctypes", "curses", "dataclasses", "datetime", "dbm",
    "decimal", "difflib", "dis", "doctest", "email", "encodings", "ensurepip", "enum", "errno",
    "faulthandler", "fcntl", "filecmp", "fileinput", "fnmatch", "fractions", "ftplib", "functools",
    "gc", "genericpath", "getopt", "getpass", "gettext", "glob", "graphlib", "grp", "gzip",
    "hashlib", "heapq", "hmac", "html", "http", "idlelib", "imaplib", "importlib", "inspect", "io",
    "ipaddress", "itertools", "json", "keyword", "linecache", "locale", "logging", "lzma",
    "mailbox", "marshal", "math", "mimetypes", "mmap", "modulefinder", "msvcrt", "multiprocessing",
    "netrc", "nt", "ntpath", "nturl2path", "numbers", "opcode", "operator", "optparse", "os",
    "pathlib", "pdb", "pickle", "pickletools", "pkgutil", "platform", "plistlib", "poplib", "posix",
    "posixpath", "pprint", "profile", "pstats", "pty", "pwd", "py_compile", "pyclbr", "pydoc",
    "pydoc_data", "pyexpat", "queue", "quopri", "random", "re", "readline", "reprlib", "resource",
    "rlcompleter", "runpy", "sched", "secrets", "select", "selectors", "shelve", "shlex", "shutil",
    "signal", "site", "smtplib", "socket", "socketserver", "sqlite3", "sre_compile",
    "sre_constants", "sre_parse", "ssl", "stat", "statistics", "string", "stringprep", "struct",
    "subprocess", "symtable", "sys", "sysconfig", "syslog", "tabnanny", "tarfile", "tempfile",
    "termios", "textwrap", "this", "threading", "time", "timeit", "tkinter", "token", "tokenize",
    "tomllib", "trace", "traceback", "tracemalloc", "tty", "turtle", "turtledemo", "types",
    "typing", "unicodedata", "unittest", "urllib", "uuid", "venv", "warnings", "wave", "weakref",
    "webbrowser", "winreg", "winsound", "wsgiref", "xml", "xmlrpc", "zipapp", "zipfile",
    "zipimport", "zlib", "zoneinfo",
};

// Not sorted, so a binary search would not work on it. The tests pin its size at 13 and expect
// each name in `host_stdlib()` too, so a change here has to keep both true.
const std::vector<std::string> BUILTIN_NAMES = {"_io",     "sys",     "_abc",     "_imp",     "time",
                                                "_stat",   "_codecs", "_signal",  "_thread",  "marshal",
                                                "_weakref", "builtins", "_warnings"};
// Shares no name with BUILTIN_NAMES; a check for modules that come without a file of their own has
// to look in both tables.
const std::vector<std::string> FROZEN_NAMES = {"zipimport", "_frozen_importlib", "_frozen_importlib_external"};
// Mostly the Python-source side of modules whose C half sits in BUILTIN_NAMES: `io` beside `_io`,
// `abc` beside `_abc`, `stat` beside `_stat`, `codecs` beside `_codecs`. The two tables do not
// overlap, so neither can stand in for the other.
const std::vector<std::string> PRELOADED_STDLIB = {"io",          "os",          "abc",      "site",
                                                   "stat",        "codecs",      "encodings", "posixpath",
                                                   "genericpath", "_sitebuiltins", "_collections_abc"};

// One interpreter builds in just one of the two: `nt` on Windows, `posix` on POSIX systems. The
// published list names both on every platform, so being listed there does not mean that the module
// can be imported on a given machine.
const std::vector<std::string> PLATFORM_BUILTIN_NAMES = {"posix", "nt"};
// sys.builtin_module_names of CPython 3.13 for Windows x64, less the
// always built-in names, plus posix and nt; sorted.
const std::vector<std::string> HOST_BUILTIN_EXTRA = {
    "_ast", "_bisect", "_blake2", "_codecs_cn", "_codecs_hk", "_codecs_iso2022", "_codecs_jp", "_codecs_kr",
    "_codecs_tw", "_collections", "_contextvars", "_csv", "_datetime", "_functools", "_heapq",
    "_interpchannels", "_interpqueues", "_interpreters", "_json", "_locale", "_lsprof", "_md5",
    "_multibytecodec", "_opcode", "_operator", "_pickle", "_random", "_sha1", "_sha2", "_sha3", "_sre",
    "_statistics", "_string", "_struct", "_suggestions", "_symtable", "_sysconfig", "_tokenize",
    "_tracemalloc", "_typing", "_winapi", "array", "atexit", "binascii", "cmath", "errno", "faulthandler",
    "gc", "itertools", "math", "mmap", "msvcrt", "nt", "posix", "winreg", "xxsubtype", "zlib",
};

// The set is built by the first caller, and C++ makes other threads wait until it is ready. The
// reference stays valid until the process ends.
const std::set<std::string>& host_stdlib() {
  static const std::set<std::string> names = [] {
    std::set<std::string> s(CPYTHON_313_STDLIB.begin(), CPYTHON_313_STDLIB.end());
    // Of these three inserts only "__main__" adds a name. The other two are already in the
    // published list and a set ignores duplicates, so the result is one larger than the vector,
    // which the tests check.
    s.insert("__main__");
    s.insert("builtins");
    s.insert("__future__");
    return s;
  }();
  return names;
}

bool is_published_stdlib(std::string_view name) {
  // `std::less<>` lets `count` take the string_view as it is; with the default comparator each
  // lookup would need a std::string.
  static const std::set<std::string, std::less<>> names(CPYTHON_313_STDLIB.begin(), CPYTHON_313_STDLIB.end());
  // Matches the whole name, case included: "os" is found, "os.path" and "OS" are not, so a dotted
  // import has to be cut to its first part beforehand. `xxsubtype` shows that a name in
  // HOST_BUILTIN_EXTRA can still give false here.
  return names.count(name) > 0;
}

}  // namespace quorvel::stdlibnames
