#!/usr/bin/python3
"""Writes tests/fixtures/packaging_cases.json: versions, specifier sets,
markers, requirements and names as Debian's python3-packaging (23.0) reads
them, and whether two specifiers of one name leave a version both admit. The engine's C++ reader of the same texts (depanalysis/packaging) must give
the same answers; its unit test runs every case.

Run once after changing the cases (with /usr/bin/python3, whose packaging is
the Debian package):
    /usr/bin/python3 scripts/make_packaging_cases.py > tests/fixtures/packaging_cases.json
"""
import json
import sys

import packaging
from packaging.markers import Marker
from packaging.requirements import Requirement
from packaging.specifiers import SpecifierSet
from packaging.utils import canonicalize_name, canonicalize_version
from packaging.version import Version

if packaging.__version__ != "23.0":
    sys.exit("packaging 23.0 expected, found %s" % packaging.__version__)

NAMES = ["Scikit_Learn", "scikit-learn", "PyYAML", "zope.interface", "a__b--c..d", "Foo-_.Bar", "numpy",
         "MDAnalysis", "my_lab_tools", "X"]

VERSIONS = [
    "1.0", "1.0.0", "v1.0", "V1.0", " 1.0 ", "1!2.0", "01.002.0003", "1.0a1", "1.0alpha1", "1.0.a.1", "1.0-a-1",
    "1.0b", "1.0beta2", "1.0c3", "1.0pre4", "1.0preview5", "1.0RC1", "1.0rc", "1.0.post1", "1.0-1", "1.0post",
    "1.0.rev2", "1.0r3", "1.0.dev4", "1.0dev", "1.0a1.dev2", "1.0.post1.dev3", "1.0+local.7", "1.0+LOCAL-x_9",
    "1.0+abc.", "1.0+", "1.0.*", "2.0rc1", "1.0a1.post2", "0", "1.0.0.0.0", "1.0_post1", "1.0\n",
    "", "abc", "1..0", "1.0-", "-1.0", "1.0 a1", "1.0+a+b", "1!", "12345678901234567890.1",
]

ORDER = [
    ("1.0", "1.0.0"), ("1.0.dev0", "1.0a0"), ("1.0a1", "1.0b1"), ("1.0b1", "1.0rc1"), ("1.0rc1", "1.0"),
    ("1.0", "1.0.post1"), ("1.0.post1.dev1", "1.0.post1"), ("1.0+abc", "1.0"), ("1.0+1", "1.0+abc"),
    ("1.0+abc.1", "1.0+abc"), ("1.0+abc", "1.0+abd"), ("1!0.1", "2.0"), ("1.0a1.dev1", "1.0a1"),
    ("1.0.dev1", "1.0a1.dev1"), ("1.10", "1.9"), ("1.0c1", "1.0rc1"), ("2.0", "2.0.0+0"),
    ("12345678901234567890", "12345678901234567891"),
]

SPEC_VERSIONS = ["0.9", "1.0", "1.0.0", "1.0+local", "1.0.post1", "1.0rc1", "1.0.dev1", "1.1", "1.2", "1.2.3",
                 "1.5a1", "2.0", "2.0rc1", "2.0.post1", "2.0+x", "3.0", "1!1.0"]
SPECIFIERS = [
    ">=1.2,<2", "<2,>=1.2", " >= 1.2 , < 2 ", ">=1.0", "<2", "<=2.0", ">1.0", "==1.0", "==1.0.0", "==1.0+local",
    "==1.*", "==1.0.*", "!=1.0.*", "!=1.0", "~=1.2", "~=1.2.0", "~=1.0rc1", "===1.0", "===foo", "===",
    ">=1.0,>=1.0.0", ">=2.0rc1", "<2.0rc1", ">2.0", "==2.0+x", ">=1.0,,<2", "", ",", "==1.0,!=1.0",
    ">=1.0a1", "<=1.0.dev1", "~=1", "==1.0.*+local", "foo", ">= 1.0 1", ">=1.0;", "=<1.0", ">=v1.0", ">=1.0RC1",
    "==1.0.post1", "~=1.4.5a4",
]

# Pairs of one name's specifiers (a requirement and a constraint, say):
# whether some version satisfies both, local versions by PEP 440's rules.
JOINT_SPECIFIERS = ["==2.0.0", "==2.0.0+cu118", "==2.0.0+cpu", "===2.0.0+cu118", "==2.0", ">=2.0", ">2.0.0",
                    "<2.0.0", "<=2.0.0", "!=2.0.0", "!=2.0.0+cu118", ">=1.0,<2.1", "==2.0.0.post1", "<2.0.0.post1",
                    ">=2.0.0.dev0", "==1.9", "===2.0.0"]


def joint_candidates():
    """Every version the pairs could meet in: each version they name, with
    local, post- and pre-release neighbours, and a few around them."""
    out = {"0.1", "1.0", "1.5", "1.9", "2.0.1", "2.1", "2.5", "3.0"}
    for spec in JOINT_SPECIFIERS:
        for clause in SpecifierSet(spec):
            v = clause.version.rstrip(".*")
            public = Version(v).base_version
            out.update({v, public, public + "+cu118", public + "+cpu", public + "+x", public + ".post1",
                        public + ".dev0", public + "a1"})
    return sorted(out)


def joint_case(a, b, candidates):
    sa, sb = SpecifierSet(a), SpecifierSet(b)
    common = [v for v in candidates if sa.contains(v, prereleases=True) and sb.contains(v, prereleases=True)]
    return [a, b, bool(common)]


ENV_A = {"implementation_name": "cpython", "implementation_version": "3.11.2", "os_name": "posix",
         "platform_machine": "x86_64", "platform_release": "6.1.0-13-amd64", "platform_system": "Linux",
         "platform_version": "#1 SMP PREEMPT_DYNAMIC Debian 6.1.55-1 (2023-09-29)", "python_full_version": "3.11.2",
         "platform_python_implementation": "CPython", "python_version": "3.11", "sys_platform": "linux", "extra": ""}
ENV_B = dict(ENV_A, python_version="3.7", python_full_version="3.7.17rc1", sys_platform="win32", os_name="nt",
             platform_system="Windows", platform_release="10", extra="Test_Extra", platform_machine="AMD64")
MARKERS = [
    "python_version >= '3.8'", 'python_version>="3.8"', "python_version < '3.8' or sys_platform == 'win32'",
    "(python_version >= '3.8' and os_name == 'posix') or extra == 'test-extra'", "extra == 'Test_Extra'",
    "python_version > '3' and extra == 'Test_Extra'", "'linux' in sys_platform", "'lin' not in sys_platform",
    "sys_platform == 'linux' and (platform_machine == 'x86_64' or platform_machine == 'aarch64')",
    "((python_version == '3.11'))", "os.name == 'posix'", "sys.platform != 'win32'", "python_implementation == 'CPython'",
    "platform.python_implementation == 'CPython'", "platform_release >= '5'", "python_full_version >= '3.7.0'",
    "python_full_version < '3.7.17'", "implementation_name === 'cpython'", "python_version === '3.11'",
    "'3.8' <= python_version", "platform_version != 'x'", "python_version ~= '3.7'", "python_version == '3.*'",
    "python_version >= \"3.8\"and os_name==\"posix\"", "python_version", "python_version >= ", "foo == 'x'",
    "python_version >= '3.8' and", "(python_version >= '3.8'", "python_version >= '3.8')", "'a' == 'b'",
    "python_version == python_full_version", "python_version not in '3.7 3.8'", "python_version in '3.10, 3.11'",
    "os_name == 'posix' and python_version >= '3.8' or sys_platform == 'win32' and python_version < '3.8'",
    "sys_platform == 'linux' or platform_release >= 'x'", "python_version >= '3.8' \t and os_name == \"posix\"",
    "platform_machine == \"x86\\u005f64\"", "python_version notin '3.8'", "extra == 'Test_Extra' and extra != 'other'",
]

REQUIREMENTS = [
    "numpy", "numpy>=1.2,<2", "numpy >= 1.2, < 2", "Name[b,a]>=1", "name[ b , a ]", "name[]", "pkg (>=1.0)",
    "pkg (>=1.0, <2)", "pkg>=1.0; python_version >= '3.8'", "pkg ; python_version >= '3.8'",
    "pkg @ https://example.org/pkg-1.0.tar.gz", "pkg@https://example.org/pkg.whl",
    "pkg @ https://example.org/pkg.whl ; python_version >= '3.8'", "pkg @ file:///tmp/pkg", "pkg @ file:/tmp/pkg",
    "pkg @ ./libs/pkg", "pkg @ git+https://github.com/x/y.git@v1", "pkg-", "-pkg", "pkg==", "pkg>=1.0abc",
    "pkg[extra", "pkg[a b]", "pkg;", "pkg ;", "pkg>=1.0 ;python_version>'3'", "A.B-C_D~=1.2.3",
    "pkg===1.0", "pkg==1.0.*", "pkg!=1.0.post1", "./libs/pkg", "dist/pkg-1.0.whl", "pkg\n", "  pkg  ",
    "pkg>=1,<2,!=1.5", "pkg>=1 <2", "pkg @", "pkg @ https://x ;", "pkg[Foo_Bar]", "pkg>=1.0; extra == 'Foo_Bar'",
    "pkg (>=1.0", "tabulate==0.9.0", "pkg>=1.0.0.dev1", "pkg ==1.0", "pkg== 1.0",
]


def attempt(f):
    try:
        return True, f()
    except Exception as e:  # every refusal is recorded by its class
        return False, type(e).__name__


def version_case(text):
    ok, v = attempt(lambda: Version(text))
    if not ok:
        return {"text": text, "valid": False}
    return {"text": text, "valid": True, "str": str(v), "public": v.public, "base_version": v.base_version,
            "is_prerelease": v.is_prerelease, "is_postrelease": v.is_postrelease, "local": v.local,
            "canonical": canonicalize_version(text)}


def contains(spec, version, prereleases):
    ok, r = attempt(lambda: spec.contains(version, prereleases=prereleases))
    return r if ok else None


def specifier_case(text):
    ok, s = attempt(lambda: SpecifierSet(text))
    if not ok:
        return {"text": text, "valid": False}
    return {"text": text, "valid": True, "str": str(s),
            "contains": [[v, contains(s, v, None), contains(s, v, True)] for v in SPEC_VERSIONS]}


def marker_case(text):
    ok, m = attempt(lambda: Marker(text))
    if not ok:
        return {"text": text, "valid": False}
    out = {"text": text, "valid": True, "str": str(m)}
    for name, env in (("env_a", ENV_A), ("env_b", ENV_B)):
        ok, r = attempt(lambda: m.evaluate(env))
        out[name] = r if ok else None
    return out


def requirement_case(text):
    ok, r = attempt(lambda: Requirement(text))
    if not ok:
        return {"text": text, "valid": False}
    return {"text": text, "valid": True, "name": r.name, "url": r.url or "", "extras": sorted(r.extras),
            "specifier": str(r.specifier), "marker": str(r.marker) if r.marker else "", "str": str(r)}


def main():
    order = []
    for a, b in ORDER:
        va, vb = Version(a), Version(b)
        order.append([a, b, (va > vb) - (va < vb)])
    cases = {
        "packaging": packaging.__version__,
        "environments": {"env_a": ENV_A, "env_b": ENV_B},
        "names": [[n, canonicalize_name(n)] for n in NAMES],
        "versions": [version_case(v) for v in VERSIONS],
        "order": order,
        "specifiers": [specifier_case(s) for s in SPECIFIERS],
        "markers": [marker_case(m) for m in MARKERS],
        "requirements": [requirement_case(r) for r in REQUIREMENTS],
        "joint": [joint_case(a, b, joint_candidates()) for i, a in enumerate(JOINT_SPECIFIERS)
                  for b in JOINT_SPECIFIERS[i + 1:]],
    }
    total = sum(len(cases[k]) for k in ("names", "versions", "order", "specifiers", "markers", "requirements", "joint"))
    sys.stderr.write("%d cases\n" % total)
    json.dump(cases, sys.stdout, indent=1, ensure_ascii=False)
    sys.stdout.write("\n")


if __name__ == "__main__":
    main()
