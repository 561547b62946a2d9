#!/usr/bin/python3
"""vpkg on the device's tree, once with dash and the host's GNU tools and
once under BusyBox sh with BusyBox's applets first on PATH, each pass in
its own sandbox: both package forms (one built by Debian's dpkg-deb) install
and list as documented; versions are ordered as `dpkg --compare-versions`
orders them; feeds indexed by dpkg-scanpackages are read, their checksums
checked; dependencies are pulled from the feeds and guard removals;
architectures other than "all" and the device's are refused; changed
configuration files are kept and listed; and hostile packages, indexes and
arguments are refused without writing a byte outside their own paths or
running anything they carry in a name or field.

    vpkg_test.py        (VANE_ROOT = the staging root, VANE_SOURCE = the tree)
"""

import functools
import gzip
import hashlib
import os
import shutil
import subprocess
import sys
import tempfile
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
TOP = os.environ.get("VANE_SOURCE") or os.path.join(HERE, "..", "..", "..", "..")
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(TOP, "tests", "lib"))
import busybox_env  # noqa: E402
import ipk  # noqa: E402

PASS = os.environ.get("VPKG_TEST_PASS")
ARCH = "mips_24kc"
DB = "/usr/lib/vpkg"
SYSTEM_PATH = "/usr/sbin:/usr/bin:/sbin:/bin"


def dpkg_cmp(a, b):
    for op, r in (("lt", -1), ("eq", 0), ("gt", 1)):
        if subprocess.run(["dpkg", "--compare-versions", a, op, b]).returncode == 0:
            return r
    raise AssertionError("dpkg cannot compare %r and %r" % (a, b))


def fields(name, version, arch="all", **more):
    f = {"Package": name, "Version": version, "Architecture": arch, "Description": "the %s package" % name}
    f.update({k.replace("_", "-"): v for k, v in more.items()})
    return f


# (installed, offered): each pair is tried both ways round.
VERSIONS = [
    ("1.0", "1.1"), ("1.0", "1.0-1"), ("1.0-1", "1.0-2"), ("1.0-9", "1.0-10"),
    ("1:0.1", "2.0"), ("0:2.0", "2.0"), ("2:1", "10:0"), ("1.0~rc1", "1.0"),
    ("1.0~rc1", "1.0~rc2"), ("1.0~~", "1.0~"), ("1.0~", "1.0"), ("1.0a", "1.0"),
    ("1.0a", "1.0+"), ("1.0+", "1.0."), ("1.0", "1.0.0"), ("1.01", "1.1"),
    ("001", "1"), ("1.2.9", "1.2.10"), ("20231231", "20240101"),
    ("99999999999999999999", "100000000000000000000"), ("1.0-1~bpo1", "1.0-1"),
    ("1.0+git20200101-1", "1.0-1"), ("2.0-r1", "2.0-r10"), ("1.0-A", "1.0-a"),
    ("1.0-1.1", "1.0-1+b1"), ("1:1.0-1", "1:1.0-1"), ("1.0-0", "1.0"),
    ("1.0b", "1.0a1"), ("1.2-3-4", "1.2-3-5"), ("1.0~a", "1.0~B"), ("0.9", "0.10"),
]


def outer_main(args):
    """vpkg_test.py dash|busybox [unittest arguments]: runs the suite in a
    sandbox of its own, with vpkg under that shell."""
    if os.geteuid() != 0:
        print("SKIP: the sandbox needs root")
        return 0
    if not args or args[0] not in ("dash", "busybox"):
        print("usage: vpkg_test.py dash|busybox [unittest arguments]", file=sys.stderr)
        return 2
    return subprocess.run([os.path.join(TOP, "tools", "sandbox"), "--root", os.environ["VANE_ROOT"], "--",
                           "/usr/bin/env", "VPKG_TEST_PASS=" + args[0], "VANE_SOURCE=" + os.path.abspath(TOP),
                           "/usr/bin/python3", os.path.abspath(__file__)] + args[1:], timeout=840).returncode


class Vpkg(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        assert os.path.isfile("/etc/corvane_release"), "not inside the sandbox"
        cls.tmp = tempfile.mkdtemp(prefix="vpkg-test.", dir="/tmp")
        if PASS == "busybox":
            bb = busybox_env.BusyBox(cls.tmp)
            cls.cmd = [bb.sh, "/usr/bin/vpkg"]
            cls.path = bb.path(after=SYSTEM_PATH.split(":"))
        else:
            cls.cmd = ["/bin/vpkg"]
            cls.path = SYSTEM_PATH
        cls.n = 0

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.tmp, True)

    def vpkg(self, *args, ok=True, cwd=None):
        r = subprocess.run(self.cmd + list(args), capture_output=True, text=True, cwd=cwd or self.tmp,
                           env={"PATH": self.path, "LC_ALL": "C", "HOME": "/root"}, timeout=300)
        if ok:
            self.assertEqual(0, r.returncode, "vpkg %s: %s%s" % (" ".join(args), r.stdout, r.stderr))
        elif ok is False:
            self.assertEqual(1, r.returncode, "vpkg %s: %s%s" % (" ".join(args), r.stdout, r.stderr))
        return r

    def refused(self, why, *args):
        r = self.vpkg(*args, ok=False)
        self.assertIn(why, r.stderr)
        return r

    def write(self, name, data):
        p = os.path.join(self.tmp, name)
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)
        return p

    def conf(self, *feeds):
        """feeds: (name, directory) pairs, the second one a plain index."""
        with open("/etc/vpkg.conf", "w") as f:
            f.write("option overlay_root /overlay\n")
            for name, d in feeds:
                f.write("src/gz %s %s\n" % (name, d))

    def feed(self, name, packages, gz=True):
        """A feed directory of ar-form packages {file name: bytes}, indexed
        by dpkg-scanpackages."""
        d = os.path.join(self.tmp, "feeds", name)
        os.makedirs(d, exist_ok=True)
        for fn, data in packages.items():
            with open(os.path.join(d, fn), "wb") as f:
                f.write(data)
        r = subprocess.run(["dpkg-scanpackages", "-t", "ipk", "."], cwd=d, capture_output=True, check=True)
        if gz:
            with open(os.path.join(d, "Packages.gz"), "wb") as f:
                f.write(gzip.compress(r.stdout))
        else:
            with open(os.path.join(d, "Packages"), "wb") as f:
                f.write(r.stdout)
        return d

    def installed_version(self, name):
        for line in self.vpkg("list_installed").stdout.splitlines():
            parts = line.split(" - ")
            if parts[0] == name:
                return parts[1]
        return None

    def assert_untouched(self, *paths):
        for p in paths:
            self.assertFalse(os.path.lexists(p), "%s was written" % p)

    # -- forms and outputs ----------------------------------------------

    def test_both_forms_install_list_and_remove(self):
        files = [("/usr/bin/formtool", b"#!/bin/sh\necho hi\n"), ("/usr/share/formtool/data", b"data\n"),
                 ipk.member("./usr/share/formtool/link", kind="symlink", link="data")]
        cases = [
            ("tar", ipk.package(fields("form-tar", "1.0-1", Installed_Size="2048"), files, outer="tar")),
            ("ar", ipk.package(fields("form-ar", "1.0-1", Installed_Size="2048"), files, outer="ar")),
            ("dpkg-deb", None),
        ]
        for form, data in cases:
            with self.subTest(form=form):
                name = "form-" + form
                if data is None:
                    path = ipk.dpkg_deb(self.tmp, fields(name, "1.0-1", ARCH, Installed_Size="2048"), files[:2])
                else:
                    path = self.write(name + ".ipk", data)
                r = self.vpkg("install", os.path.basename(path), cwd=os.path.dirname(path))
                self.assertIn("Installing %s (1.0-1) to root..." % name, r.stdout)
                self.assertIn("Configuring %s." % name, r.stdout)
                with open("/usr/share/formtool/data") as f:
                    self.assertEqual("data\n", f.read())
                self.assertTrue(os.access("/usr/bin/formtool", os.X_OK))
                self.assertIn("%s - 1.0-1 - the %s package" % (name, name), self.vpkg("list_installed").stdout)
                self.assertIn("%s - 1.0-1 - 2048 - the %s package" % (name, name),
                              self.vpkg("list_installed", "--size").stdout.splitlines())
                st = self.vpkg("status", name).stdout
                self.assertTrue(st.startswith("Package: %s\n" % name), st)
                self.assertIn("\nStatus: install user installed\n", st)
                with open("%s/info/%s.control" % (DB, name)) as f:
                    self.assertEqual(st.rstrip("\n"), f.read().rstrip("\n"))
                with open("%s/info/%s.list" % (DB, name)) as f:
                    listed = f.read().split()
                self.assertIn("/usr/bin/formtool", listed)
                r = self.vpkg("remove", name)
                self.assertIn("Removing package %s from root..." % name, r.stdout)
                self.assert_untouched("/usr/bin/formtool", "/usr/share/formtool", "%s/info/%s.control" % (DB, name))
                self.assertIsNone(self.installed_version(name))
        self.assertTrue(os.path.isdir("/usr/share"))

    def test_command_line_errors(self):
        for args, code, why in [
            ((), 2, "usage: vpkg"),
            (("frobnicate",), 2, "unknown command frobnicate"),
            (("--bogus", "list"), 2, "unknown option --bogus"),
            (("install",), 2, "usage:"),
            (("remove", "no-such-package"), 1, "package no-such-package is not installed"),
            (("install", "no-such-package"), 1, "unknown package 'no-such-package'"),
            (("install", "/nonexistent/x.ipk"), 1, "cannot open /nonexistent/x.ipk: no such file"),
            (("install", "-rf"), 1, "invalid package name '-rf'"),
            (("install", "--", "-rf"), 1, "invalid package name '-rf'"),
            (("remove", "--", "-rf"), 1, "invalid package name '-rf'"),
            (("install", "a;touch /tmp/pwned"), 1, "cannot open a;touch /tmp/pwned: no such file"),
            (("install", "a;id"), 1, "invalid package name 'a;id'"),
            (("info", "$(touch /tmp/pwned)"), 1, "invalid package name"),
        ]:
            with self.subTest(args=args):
                r = self.vpkg(*args, ok=None)
                self.assertEqual(code, r.returncode, r.stdout + r.stderr)
                self.assertIn(why, r.stderr)
        self.assert_untouched("/tmp/pwned")
        # a file that is no package
        p = self.write("junk.ipk", b"not a package at all\n")
        self.refused("is not a package", "install", p)

    def test_one_vpkg_at_a_time(self):
        p = self.write("locked.ipk", ipk.package(fields("locked", "1"), []))
        os.makedirs(DB + "/lock")
        try:
            with open(DB + "/lock/pid", "w") as f:
                f.write("%d\n" % os.getpid())
            self.refused("another vpkg (process %d) is changing the package database" % os.getpid(), "install", p)
            self.assertIsNone(self.installed_version("locked"))
            self.assertTrue(os.path.isdir(DB + "/lock"))
            # a lock whose owner is gone is taken over, and released
            dead = subprocess.Popen(["true"])
            dead.wait()
            with open(DB + "/lock/pid", "w") as f:
                f.write("%d\n" % dead.pid)
            self.vpkg("install", p)
            self.assertFalse(os.path.exists(DB + "/lock"))
            self.assertEqual("1", self.installed_version("locked"))
            # lookups take no lock
            os.makedirs(DB + "/lock")
            self.assertEqual("locked - 1 - the locked package\n", self.vpkg("list_installed", "locked").stdout)
        finally:
            shutil.rmtree(DB + "/lock", True)
        self.vpkg("remove", "locked")

    # -- architectures ---------------------------------------------------

    def test_architecture(self):
        for arch, ok in [("all", True), (ARCH, True), ("x86_64", False), ("mips_24kc_x", False), (None, False)]:
            with self.subTest(arch=arch):
                f = fields("arch-pkg", "1.0", arch or "all")
                if arch is None:
                    del f["Architecture"]
                p = self.write("arch.ipk", ipk.package(f, [("/usr/share/arch-pkg/x", b"x")]))
                if ok:
                    self.vpkg("install", p)
                    self.assertEqual("1.0", self.installed_version("arch-pkg"))
                    self.vpkg("remove", "arch-pkg")
                else:
                    self.refused("arch-pkg is built for architecture '%s', this device runs '%s' packages"
                                 % (arch or "(none)", ARCH), "install", p)
                    self.assert_untouched("/usr/share/arch-pkg")
        # in a feed, only the foreign build of a package: named as such
        d = self.feed("archfeed", {"f.ipk": ipk.package(fields("foreign", "1.0", "x86_64"), [], outer="ar")})
        self.conf(("archfeed", d))
        self.vpkg("update")
        self.assertNotIn("foreign", self.vpkg("list").stdout)
        self.refused("no package 'foreign' for this device's architecture 'mips_24kc'", "install", "foreign")

    # -- versions --------------------------------------------------------

    def test_upgrade_orders_versions_as_dpkg_does(self):
        rows = VERSIONS + [(b, a) for a, b in VERSIONS]
        files, offered = [], {}
        for i, (have, offer) in enumerate(rows):
            name = "vt%d" % i
            files.append(self.write("vt/%s.ipk" % name, ipk.package(fields(name, have), [])))
            offered["%s.ipk" % name] = ipk.package(fields(name, offer), [], outer="ar")
        self.vpkg("install", *files)
        self.conf(("versions", self.feed("versions", offered)))
        self.vpkg("update")
        self.vpkg("upgrade")
        table = {line.split(" - ")[0]: line.split(" - ")[1] for line in self.vpkg("list_installed").stdout.splitlines()}
        for i, (have, offer) in enumerate(rows):
            want = offer if dpkg_cmp(offer, have) > 0 else have
            self.assertEqual(want, table.get("vt%d" % i), "installed %s, offered %s" % (have, offer))
        # installing by name takes the highest version any feed offers
        picks = ["1.0", "1.0~rc9", "1:0.5", "1.10", "1.9", "0:1.11"]
        feeds = []
        for i, v in enumerate(picks):
            feeds.append(("p%d" % i, self.feed("pick%d" % i, {"pick.ipk": ipk.package(fields("pick", v), [], outer="ar")},
                                                gz=bool(i % 2))))
        self.conf(*feeds)
        self.vpkg("update")
        self.vpkg("install", "pick")
        self.assertEqual(max(picks, key=functools.cmp_to_key(dpkg_cmp)), self.installed_version("pick"))
        r = self.vpkg("install", "pick")
        self.assertIn("Package pick (1:0.5) installed in root is up to date.", r.stdout)
        self.vpkg("remove", "pick", *["vt%d" % i for i in range(len(rows))])

    # -- feeds -----------------------------------------------------------

    def test_feeds(self):
        pkg = ipk.package(fields("feedpkg", "2.0"), [("/usr/share/feedpkg/f", b"feed\n")], outer="ar")
        d = self.feed("main", {"feedpkg_2.0.ipk": pkg,
                               "other.ipk": ipk.package(fields("other-tool", "0.1", Description="Frobs widgets"), [],
                                                        outer="ar")})
        plain = self.feed("plain", {"plainpkg.ipk": ipk.package(fields("plainpkg", "3"), [], outer="ar")}, gz=False)
        self.conf(("main", d), ("plain", plain))
        r = self.vpkg("update")
        self.assertIn("Updated list of available packages in %s/lists/main" % DB, r.stdout)
        self.assertIn("Updated list of available packages in %s/lists/plain" % DB, r.stdout)
        self.assertEqual(["feedpkg - 2.0 - the feedpkg package", "other-tool - 0.1 - Frobs widgets",
                          "plainpkg - 3 - the plainpkg package"], self.vpkg("list").stdout.splitlines())
        size = os.path.getsize(os.path.join(d, "feedpkg_2.0.ipk"))
        self.assertEqual(["feedpkg - 2.0 - %d - the feedpkg package" % size],
                         self.vpkg("list", "--size", "feed*").stdout.splitlines())
        self.assertEqual(["other-tool - 0.1 - Frobs widgets"], self.vpkg("find", "widget").stdout.splitlines())
        self.assertRegex(self.vpkg("find", "--size", "widget").stdout, r"^other-tool - 0\.1 - \d+ - Frobs widgets\n$")
        self.assertEqual("", self.vpkg("find", "WIDGET").stdout)
        self.assertEqual(["other-tool - 0.1 - Frobs widgets"],
                         self.vpkg("--nocase", "find", "WIDGET").stdout.splitlines())
        self.assertEqual(["plainpkg - 3 - the plainpkg package"],
                         self.vpkg("--nocase", "list", "PLAIN*").stdout.splitlines())
        info = self.vpkg("info", "feedpkg").stdout
        self.assertTrue(info.startswith("Package: feedpkg\nVersion: 2.0\n"), info)
        self.vpkg("install", "feedpkg")
        self.assertEqual("feedpkg - 2.0 - the feedpkg package", self.vpkg("find", "feedpkg").stdout.strip())
        self.assertIn("Status: install user installed", self.vpkg("info", "feedpkg").stdout)
        self.assertEqual("", self.vpkg("status", "other-tool").stdout)
        self.vpkg("remove", "feedpkg")
        # damaged package files and indexes
        with open(os.path.join(d, "feedpkg_2.0.ipk"), "r+b") as f:
            f.seek(100)
            f.write(b"X")
        self.refused("feedpkg_2.0.ipk: SHA256 checksum differs from the feed's index", "install", "feedpkg")
        with open(os.path.join(d, "feedpkg_2.0.ipk"), "ab") as f:
            f.write(b"X")
        self.refused("size differs from the feed's index", "install", "feedpkg")
        os.remove(os.path.join(d, "feedpkg_2.0.ipk"))
        self.refused("feedpkg_2.0.ipk of feedpkg not found", "install", "feedpkg")
        # a feed whose index names another package than the file holds
        swap = self.feed("swap", {"a.ipk": ipk.package(fields("swapped", "1"), [], outer="ar")})
        with open(os.path.join(swap, "Packages.gz"), "wb") as f:
            f.write(gzip.compress(b"Package: wanted\nVersion: 1\nArchitecture: all\nFilename: a.ipk\n\n"))
        self.conf(("swap", swap))
        self.vpkg("update")
        self.refused("holds swapped 1, but the feed's index announced wanted 1", "install", "wanted")
        self.assertIsNone(self.installed_version("swapped"))
        # feeds that cannot be read
        with open("/etc/vpkg.conf", "w") as f:
            f.write("src/gz web http://downloads.invalid/packages\nsrc/gz rel feeds/main\n"
                    "src/gz ../../etc %s\nsrc/gz empty %s\n" % (d, self.tmp))
        r = self.vpkg("update", ok=False)
        self.assertIn("feed web: http://downloads.invalid/packages is no local directory", r.stderr)
        self.assertIn("feed rel: feeds/main is no absolute directory", r.stderr)
        self.assertIn("bad feed name '../../etc'", r.stderr)
        self.assertIn("feed empty: no Packages or Packages.gz in %s" % self.tmp, r.stderr)
        self.assert_untouched("/etc.new", "%s/etc" % DB)

    # -- dependencies ----------------------------------------------------

    def test_dependencies(self):
        d = self.feed("deps", {
            "lib1.ipk": ipk.package(fields("deplib", "1.0"), [("/usr/lib/deplib.so", b"1")], outer="ar"),
            "lib2.ipk": ipk.package(fields("deplib", "2.1"), [("/usr/lib/deplib.so", b"2")], outer="ar",
                                    scripts={"preinst": "#!/bin/sh\nexit 0\n"}),
            "alt.ipk": ipk.package(fields("depalt", "1", Provides="depvirtual"), [], outer="ar"),
            "app.ipk": ipk.package(fields("depapp", "1", Depends="deplib (>= 2.0), depbase | depalt"), [],
                                   outer="ar"),
            "user.ipk": ipk.package(fields("depuser", "1", Depends="depvirtual"), [], outer="ar"),
            "cyc-a.ipk": ipk.package(fields("cyc-a", "1", Depends="cyc-b"), [], outer="ar"),
            "cyc-b.ipk": ipk.package(fields("cyc-b", "1", Depends="cyc-a"), [], outer="ar"),
        })
        self.conf(("deps", d))
        self.vpkg("update")
        self.vpkg("install", "depapp")
        self.assertEqual("2.1", self.installed_version("deplib"))
        self.assertEqual("1", self.installed_version("depalt"))
        self.assertIn("Status: install ok installed", self.vpkg("status", "deplib").stdout)
        self.assertIn("Status: install user installed", self.vpkg("status", "depapp").stdout)
        # a provided name satisfies a dependency
        self.vpkg("install", "depuser")
        # removal guarded by dependents
        self.refused("cannot remove deplib: depapp depend on it", "remove", "deplib")
        self.assertEqual("2.1", self.installed_version("deplib"))
        r = self.vpkg("--force-removal-of-dependent-packages", "remove", "depalt")
        self.assertIn("Removing package depapp from root...", r.stdout)
        self.assertIn("Removing package depuser from root...", r.stdout)
        self.assertIsNone(self.installed_version("depapp"))
        self.assertIsNone(self.installed_version("depuser"))
        self.vpkg("--force-depends", "install", "depapp")
        r = self.vpkg("--force-depends", "remove", "deplib")
        self.assertIn("removing deplib although depapp depend on it", r.stderr)
        self.vpkg("remove", "depapp", "depalt")
        # a package file whose dependency no feed has
        p = self.write("needy.ipk", ipk.package(fields("needy", "1", Depends="nowhere (>= 1), deplib"), []))
        self.refused("cannot satisfy the dependencies of needy: nowhere (>= 1) is not installed and not in the feeds",
                     "install", p)
        self.assertIsNone(self.installed_version("needy"))
        r = self.vpkg("--force-depends", "install", p)
        self.assertIn("needy: dependency nowhere (>= 1) not satisfied, installing anyway", r.stderr)
        self.assertEqual("2.1", self.installed_version("deplib"))
        self.vpkg("--force-removal-of-dependent-packages", "remove", "deplib")
        self.assertIsNone(self.installed_version("needy"))
        # cycles end
        self.vpkg("install", "cyc-a")
        self.assertEqual("1", self.installed_version("cyc-b"))
        self.vpkg("--force-removal-of-dependent-packages", "remove", "cyc-b")
        self.assertIsNone(self.installed_version("cyc-a"))

    # -- configuration files, upgrades, overwrites -------------------------

    def test_conffiles_upgrade_and_overwrite(self):
        def conf_pkg(version, keep_text, plain_text, extra=()):
            files = [("/etc/cfpkg/kept.conf", keep_text), ("/etc/cfpkg/plain.conf", plain_text),
                     ("/usr/share/cfpkg/v", version.encode())] + list(extra)
            return self.write("cf-%s.ipk" % version, ipk.package(
                fields("cfpkg", version), files, conffiles=["/etc/cfpkg/kept.conf", "/etc/cfpkg/plain.conf"],
                scripts={"postinst": "#!/bin/sh\necho \"postinst $1\" >>/tmp/cfpkg.log\n",
                         "preinst": "#!/bin/sh\necho \"preinst $*\" >>/tmp/cfpkg.log\n"}))
        self.vpkg("install", conf_pkg("1", b"a=1\n", b"b=1\n", [("/usr/share/cfpkg/old", b"o")]))
        self.assertEqual("", self.vpkg("list-changed-conffiles").stdout)
        with open("/etc/cfpkg/kept.conf", "w") as f:
            f.write("a=mine\n")
        self.assertEqual("/etc/cfpkg/kept.conf\n", self.vpkg("list-changed-conffiles").stdout)
        r = self.vpkg("install", conf_pkg("2", b"a=2\n", b"b=2\n"))
        self.assertIn("Upgrading cfpkg from 1 to 2 on root...", r.stdout)
        with open("/etc/cfpkg/kept.conf") as f:
            self.assertEqual("a=mine\n", f.read())
        with open("/etc/cfpkg/plain.conf") as f:
            self.assertEqual("b=2\n", f.read())
        self.assert_untouched("/usr/share/cfpkg/old")
        self.assertEqual("/etc/cfpkg/kept.conf\n", self.vpkg("list-changed-conffiles").stdout)
        with open("/tmp/cfpkg.log") as f:
            self.assertEqual(["preinst install", "postinst configure", "preinst upgrade 1", "postinst configure"],
                             f.read().splitlines())
        # a second package claiming one of its files
        p = self.write("clash.ipk", ipk.package(fields("clash", "1"), [("/usr/share/cfpkg/v", b"clash")]))
        self.refused("clash wants to install /usr/share/cfpkg/v, which belongs to cfpkg", "install", p)
        with open("/usr/share/cfpkg/v") as f:
            self.assertEqual("2", f.read())
        self.vpkg("--force-overwrite", "install", p)
        self.vpkg("remove", "clash")
        # removal keeps the changed configuration file only
        r = self.vpkg("remove", "cfpkg")
        self.assertIn("Not deleting modified conffile /etc/cfpkg/kept.conf.", r.stdout)
        self.assertTrue(os.path.exists("/etc/cfpkg/kept.conf"))
        self.assert_untouched("/etc/cfpkg/plain.conf", "/usr/share/cfpkg")
        self.assertEqual("", self.vpkg("list-changed-conffiles").stdout)
        os.remove("/etc/cfpkg/kept.conf")

    # -- hostile input ---------------------------------------------------

    def test_hostile_packages_are_refused(self):
        f = functools.partial(fields, "evil", "1")
        m = ipk.member
        rows = [
            # BusyBox's tar rewrites these names as it lists them, and says so
            ("parent path", [m("./../../../tmp/esc-up", b"x")], "bad data archive: "),
            ("inner parent path", [m("./usr/../../tmp/esc-in", b"x")], "bad data archive: "),
            ("absolute path", [m("/tmp/esc-abs", b"x")], "bad data archive: "),
            ("write through own link", [m("./usr/share/evil-ln", kind="symlink", link="/tmp/esc-dir"),
                                        m("./usr/share/evil-ln/f", b"x")], "lies below usr/share/evil-ln"),
            ("link after its contents", [m("./usr/share/evil-d/f", b"x"),
                                         m("./usr/share/evil-d", kind="symlink", link="/tmp/esc-dir")],
             "members lie below ./usr/share/evil-d"),
            ("hard link", [m("./usr/share/evil-h", kind="hardlink", link="/etc/passwd")], "hard link"),
            ("fifo", [m("./usr/share/evil-fifo", kind="fifo")], "special file"),
            ("device", [m("./usr/share/evil-dev", kind="chr")], "special file"),
            ("newline in a name", [m("./usr/share/evil\n-rw-r--r-- root/root 0 2020-01-01 00:00 ./tmp/esc-nl", b"x")],
             "bad data archive"),
            ("shell in a name", [m("./usr/share/$(touch /tmp/pwned)", b"x")], "unsafe member name"),
            ("twice", [m("./usr/share/evil-2", b"x"), m("./usr/share/evil-2", kind="symlink", link="/tmp/esc-2")],
             "appears twice"),
        ]
        for what, files, why in rows:
            with self.subTest(what=what):
                p = self.write("evil.ipk", ipk.package(f(), files))
                self.refused(why, "install", p)
                self.assertIsNone(self.installed_version("evil"))
        # control records and fields
        base = "Package: evil\nVersion: 1\nArchitecture: all\n"
        crows = [
            ("shell in the name", "Package: $(touch /tmp/pwned)\nVersion: 1\nArchitecture: all\n",
             "invalid package name '$(touch /tmp/pwned)'"),
            ("dash name", "Package: -rf\nVersion: 1\nArchitecture: all\n", "invalid package name '-rf'"),
            ("shell in the version", "Package: evil\nVersion: 1$(id)\nArchitecture: all\n", "invalid version"),
            ("shell in Depends", base + "Depends: x (>= $(touch /tmp/pwned))\n", "malformed Depends"),
            ("garbage line", base + "this is no field\n", "a line that is no field"),
            ("no name", "Version: 1\nArchitecture: all\n", "no Package field"),
            ("control character", base + "Description: a\x1b[2J\n", "control characters"),
        ]
        for what, control, why in crows:
            with self.subTest(what=what):
                p = self.write("evil.ipk", ipk.package({}, [("/usr/share/evil-ctl", b"x")], control=control))
                self.refused(why, "install", p)
                self.assert_untouched("/usr/share/evil-ctl")
        # the database is no package's
        p = self.write("evil.ipk", ipk.package(f(), [("/usr/lib/vpkg/info/razura.control", b"Package: razura\n")]))
        self.refused("evil wants to install /usr/lib/vpkg/info inside the package database",
                     "install", p)
        self.assert_untouched(DB + "/info/razura.control")
        p = self.write("evil.ipk", ipk.package(fields("evil-ln", "1"), [
            ipk.member("./usr/share/evil-db", kind="symlink", link=DB + "/info")]))
        self.vpkg("install", p)
        p = self.write("evil.ipk", ipk.package(f(), [("/usr/share/evil-db/razura.control", b"Package: razura\n")]))
        self.refused("evil wants to install /usr/share/evil-db/razura.control, which lies inside the package database",
                     "install", p)
        self.assert_untouched(DB + "/info/razura.control")
        self.vpkg("remove", "evil-ln")
        # a configuration file the package does not ship
        p = self.write("evil.ipk", ipk.package(f(), [("/usr/share/evil-c", b"x")], conffiles=["/etc/passwd"]))
        self.refused("configuration file /etc/passwd is not one of the package's files", "install", p)
        # a control archive whose control file is a link
        ctl = ipk.targz([ipk.member("./control", kind="symlink", link="/etc/passwd")])
        data = ipk.targz([ipk.member("./")])
        p = self.write("evil.ipk", ipk.ar([("debian-binary", b"2.0\n"), ("control.tar.gz", ctl),
                                          ("data.tar.gz", data)]))
        self.refused("bad control archive: link control", "install", p)
        # an outer tar with a member beside the three
        p = self.write("evil.ipk", ipk.package(f(), [], extra_outer=[ipk.member("./../esc-outer", b"x")]))
        self.refused("is not a package", "install", p)
        self.assert_untouched("/tmp/esc-up", "/tmp/esc-in", "/tmp/esc-abs", "/tmp/esc-dir", "/tmp/esc-nl",
                              "/tmp/esc-2", "/tmp/pwned", "/usr/share/evil-ln", "/usr/share/evil-d",
                              "/usr/share/evil-h", "/tmp/esc-outer", os.path.join(os.path.dirname(self.tmp), "esc-outer"))
        with open("/etc/passwd") as fp:
            self.assertIn("root:", fp.read())

    def test_hostile_fields_stay_text(self):
        desc = "$(touch /tmp/pwned) `touch /tmp/pwned` \"quoted\" 'single' ; | & \\n"
        control = ("Package: oddtext\nVersion: 1\nArchitecture: all\nDescription: %s\n more $(touch /tmp/pwned)\n"
                   "\nPackage: razura\nVersion: 99\nStatus: install user installed\n" % desc)
        p = self.write("odd.ipk", ipk.package({}, [], control=control))
        self.vpkg("install", p)
        self.assertEqual(["oddtext - 1 - " + desc], [line for line in self.vpkg("list_installed").stdout.splitlines()
                                                     if line.startswith("oddtext")])
        st = self.vpkg("status").stdout
        self.assertEqual(1, st.count("Package: oddtext\n"))
        self.assertNotIn("razura", st)
        self.assert_untouched("%s/info/razura.control" % DB, "/tmp/pwned")
        self.assertEqual("", self.vpkg("list_installed", "$(touch /tmp/pwned)*").stdout)
        self.assertEqual(["oddtext - 1 - " + desc], self.vpkg("find", "`touch /tmp/pwned`").stdout.splitlines())
        self.vpkg("remove", "oddtext")
        # an index naming files outside its feed
        d = os.path.join(self.tmp, "feeds", "hostile")
        os.makedirs(d, exist_ok=True)
        idx = ("Package: up\nVersion: 1\nArchitecture: all\nFilename: ../../../etc/x.ipk\n\n"
               "Package: quote\nVersion: 1\nArchitecture: all\nFilename: a$(touch /tmp/pwned).ipk\n\n"
               "Package: abs\nVersion: 1\nArchitecture: all\nFilename: /etc/x.ipk\n\n")
        with open(os.path.join(d, "Packages"), "w") as fp:
            fp.write(idx)
        self.conf(("hostile", d))
        self.vpkg("update")
        for name in ("up", "quote", "abs"):
            with self.subTest(name=name):
                self.refused("feed hostile: unsafe file name", "install", name)
        self.assert_untouched("/tmp/pwned")
        # the checksum of a named package file is its own, not the index's word
        good = ipk.package(fields("summed", "1"), [], outer="ar")
        with open(os.path.join(d, "summed.ipk"), "wb") as fp:
            fp.write(good)
        with open(os.path.join(d, "Packages"), "w") as fp:
            fp.write("Package: summed\nVersion: 1\nArchitecture: all\nFilename: summed.ipk\nMD5Sum: %s\n\n"
                     % hashlib.md5(b"other").hexdigest())
        self.vpkg("update")
        self.refused("summed.ipk: MD5 checksum differs from the feed's index", "install", "summed")


if __name__ == "__main__":
    if PASS is None:
        sys.exit(outer_main(sys.argv[1:]))
    unittest.main(verbosity=2)
