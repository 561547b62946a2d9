#!/usr/bin/python3
"""The configuration functions of /lib/functions.sh under BusyBox sh, over
packages read by the real configuration tool: odd values come back byte for
byte and are never run, lists stay lists, names never collide, and the
helpers around them behave as documented.

    functions_test.py      (VANE_ROOT = the staging root, VANE_SOURCE = the tree)
"""

import os
import subprocess
import sys
import tempfile
import unittest

sys.path.insert(0, os.path.join(os.environ["VANE_SOURCE"], "tests", "lib"))
import busybox_env  # noqa: E402

ROOT = os.environ["VANE_ROOT"]


def quote(v):
    return "'" + v.replace("'", "'\\''") + "'"


def package_text(sections):
    """sections: [(type, name or None, [(kind, option, value)])]"""
    out = []
    for stype, name, opts in sections:
        out.append("config %s%s" % (stype, " " + quote(name) if name else ""))
        for kind, opt, value in opts:
            out.append("\t%s %s %s" % (kind, opt, quote(value)))
        out.append("")
    return "\n".join(out) + "\n"


def section_names(show):
    """The section names of `cfg show` output, in order (lines that start
    outside quotes and hold no quote)."""
    names, inq = [], False
    for line in show.split("\n"):
        if not inq and "'" not in line and "=" in line:
            names.append(line.split("=", 1)[0].split(".", 1)[1])
        i = 0
        while i < len(line):
            if line[i] == "'":
                inq = not inq
            elif line[i] == "\\" and not inq:
                i += 1
            i += 1
    return names


class Device:
    """A test root standing in for /: etc/config, tmp/.cfg, var/state and
    tmp/sysinfo are the test's, lib and usr the staging root's."""

    def __init__(self, tmp):
        self.tmp = tmp
        self.bb = busybox_env.BusyBox(tmp)
        self.root = os.path.join(tmp, "root")
        for d in ("etc/config", "tmp/.cfg", "var/state", "tmp/sysinfo"):
            os.makedirs(os.path.join(self.root, d))
        for d in ("lib", "usr"):
            os.symlink(os.path.join(ROOT, d), os.path.join(self.root, d))
        self.wrap = os.path.join(tmp, "wrap")
        os.makedirs(self.wrap)
        # The tool on the device reads /etc/config and stages in /tmp/.cfg.
        with open(os.path.join(self.wrap, "cfg"), "w") as f:
            f.write("#!/bin/sh\nexec %s/sbin/cfg -c %s/etc/config -P %s/tmp/.cfg \"$@\"\n"
                    % (ROOT, self.root, self.root))
        os.chmod(os.path.join(self.wrap, "cfg"), 0o755)
        self.canary = os.path.join(tmp, "CANARY")

    def write(self, package, text):
        with open(os.path.join(self.root, "etc/config", package), "w") as f:
            f.write(text)

    def cfg(self, *args):
        return subprocess.run([os.path.join(self.wrap, "cfg")] + list(args),
                              capture_output=True, text=True, check=True).stdout

    def sh(self, script):
        full = ". %s/lib/functions.sh\n%s" % (self.root, script)
        return self.bb.run(full, env={"VANE_TESTROOT": self.root, "CANARY": self.canary,
                                      "TMPDIR": self.tmp},
                           before=[self.wrap], after=[ROOT + "/usr/bin", ROOT + "/bin"])


# Values a configuration may hold that shell code easily gets wrong.
ODD = [
    "plain", "two words", "  leading and trailing  ", "", "it's", 'say "hi"',
    "$(touch $CANARY)", "`touch $CANARY`", "${CANARY:?}", "$CANARY", "a;b|c&d>e<f",
    "*", "[a]*?", "\\", "back\\slash\\n\\'", "multi\nline\nvalue", "\nleading newline",
    "'", "''", "'\\''", "-n", "--", "-e \\c", "tab\there", "é ü 中", "a=b", "#not a comment",
    "}", "EOF", "__cfg_s 'x' 'evil'", "x'\n__cfg_s 'evil' 'x'\n'", "test.evil=bar",
    "v'\ntest.evil2=bar\n'", "%s %d %%", "\x01\x7f", "trailing newline\n",
]

# Section and option names whose variables would meet under a naive scheme.
COLLIDE = [
    ("t", "a", [("option", "b_c", "a/b_c"), ("option", "0Vb", "a/0Vb")]),
    ("t", "a_b", [("option", "c", "a_b/c")]),
    ("t", "a_0Vb", [("option", "x", "a_0Vb/x")]),
    ("t", "a_1", [("option", "b", "a_1/b")]),
    ("t", "a__b", [("option", "_c", "a__b/_c"), ("list", "c_", "a__b/c_")]),
    ("t", "a_", [("option", "_b_c", "a_/_b_c")]),
]


def roundtrip_cases():
    odd_plain = [("option", "o%d" % i, v) for i, v in enumerate(ODD)]
    odd_list = [("list", "l", v) for v in ODD]
    return {
        "odd plain values": [("odd", "o", odd_plain)],
        "odd list entries": [("odd", "o", odd_list)],
        "anonymous sections": [("a", None, [("option", "x", "1")]), ("b-c", None, []),
                               ("a", None, [("option", "x", "1")]),
                               ("a", "named", [("list", "x", "only")])],
        "one-entry list and plain option": [("s", "s", [("list", "one", "v"),
                                                        ("option", "plain", "v"),
                                                        ("list", "empty", "")])],
        "colliding names": COLLIDE,
        "many sections": [("n%d" % (i % 3), None if i % 2 else "s%d" % i,
                           [("option", "v", str(i)), ("list", "l", "x%d" % i), ("list", "l", "y")])
                          for i in range(60)],
    }


def dump_script(sections):
    """Shell code that prints every section (in config_foreach order) with its
    type, each option through config_get and each list through
    config_list_foreach, NUL-separated."""
    lines = ["n=0",
             "item() { printf 'L\\0%s\\0%s\\0' \"$2\" \"$1\"; }",
             "sec() { n=$((n + 1)); printf 'S\\0%s\\0' \"$1\"; config_get v \"$1\" TYPE; "
             "printf 'T\\0%s\\0' \"$v\"; \"sec_$n\" \"$1\"; }"]
    for i, (_, _, opts) in enumerate(sections, 1):
        body = [":"]
        for opt in dict.fromkeys(o for _, o, _ in opts):
            body.append("config_get v \"$1\" %s; printf 'O\\0%%s\\0%%s\\0' %s \"$v\"" % (opt, opt))
            body.append("config_list_foreach \"$1\" %s item %s" % (opt, opt))
        lines.append("sec_%d() { %s; }" % (i, "; ".join(body)))
    lines.append("config_load test || echo LOADFAIL")
    lines.append("config_foreach sec")
    return "\n".join(lines) + "\n"


def expected_dump(sections, names):
    out = []
    for (stype, _, opts), name in zip(sections, names):
        out += ["S", name, "T", stype]
        for opt in dict.fromkeys(o for _, o, _ in opts):
            entries = [(k, v) for k, o, v in opts if o == opt]
            if entries[-1][0] == "option":
                out += ["O", opt, entries[-1][1]]
            else:
                out += ["O", opt, " ".join(v for _, v in entries)]
                out += sum((["L", opt, v] for _, v in entries), [])
    return "\0".join(out) + ("\0" if out else "")


class RoundTrip(unittest.TestCase):
    def setUp(self):
        self.t = tempfile.TemporaryDirectory(prefix="vane-functions.")
        self.dev = Device(self.t.name)

    def tearDown(self):
        self.t.cleanup()

    def test_values_come_back_exactly(self):
        for label, sections in roundtrip_cases().items():
            with self.subTest(label):
                self.dev.write("test", package_text(sections))
                # The tool itself names the sections (generated names too).
                names = section_names(self.dev.cfg("-X", "show", "test"))
                self.assertEqual(len(names), len(sections))
                r = self.dev.sh(dump_script(sections))
                self.assertEqual(r.stderr, b"")
                self.assertEqual(r.stdout.decode("utf-8", "surrogateescape"),
                                 expected_dump(sections, names))
                self.assertFalse(os.path.exists(self.dev.canary), "a value was run as code")


BEHAVIOUR_CONFIG = """
config system
	option hostname 'ap'
	option empty ''
	option flag_1 '1'

config iface 'lan'
	option proto 'static'
	list dns '1.1.1.1'
	list dns '9.9.9.9'

config iface 'wan'
	option proto 'dhcp'

config other 'x'
	option proto 'none'

config iface
	option proto 'ppp'
"""

# (label, shell code after `config_load test`, expected output)
BEHAVIOUR = [
    ("default for missing, empty and unknown",
     'config_get a lan nothere dflt; config_get b @system[0] hostname d2; '
     'config_get c lan proto; config_get d nosuch proto d4; config_get e lan "$(id)" d5; '
     'echo "$a|$b|$c|$d|$e"',
     "dflt|d2|static|d4|d5\n"),
    ("empty option takes the default",
     'g() { config_get v "$1" empty dflt; config_get w "$1" empty; echo "[$v][$w]"; }; '
     'config_foreach g system',
     "[dflt][]\n"),
    ("TYPE and a list through config_get",
     'config_get t lan TYPE; config_get d lan dns; echo "$t|$d"',
     "iface|1.1.1.1 9.9.9.9\n"),
    ("foreach by type keeps file order and passes arguments",
     'f() { config_get p "$1" proto; echo "$1 $p $2 $3"; }; config_foreach f iface A "B C"',
     None),  # checked against the generated names below
    ("foreach without a type visits all",
     'n=0; f() { n=$((n+1)); }; config_foreach f; echo $n; config_foreach f ""; echo $n',
     "5\n10\n"),
    ("list foreach: nothing for plain or missing options",
     'f() { echo "[$1]"; }; config_list_foreach lan proto f; config_list_foreach lan none f; '
     'config_list_foreach nosuch dns f; config_list_foreach lan dns f; echo end',
     "[1.1.1.1]\n[9.9.9.9]\nend\n"),
    ("config_set changes the loaded copy; a list becomes plain",
     'config_set lan proto dhcp; config_set lan dns "8.8.8.8"; config_set lan new "a b"; '
     'config_get p lan proto; config_get d lan dns; config_get n lan new; '
     'f() { echo "item $1"; }; config_list_foreach lan dns f; echo "$p|$d|$n"; '
     'cfg get test.lan.proto',
     "dhcp|8.8.8.8|a b\nstatic\n"),
    ("bad variable names are refused",
     'config_get "a;b" lan proto; echo "rc $?"; config_get __cfg_x lan proto; echo "rc $?"; '
     'append "x y" v; echo "rc $?"',
     "rc 1\nrc 1\nrc 1\n"),
    ("a second load replaces the first",
     'config_load other; echo "rc $?"; config_get p lan proto; echo "[$p][$CONFIG_SECTIONS]"',
     "rc 0\n[][o]\n"),
    ("values set by config_set go with the next load",
     'config_set newsec o v; config_set lan extra e; config_load other; '
     'config_get a newsec o; config_get b lan extra; config_get c lan proto; echo "[$a][$b][$c]"',
     "[][][]\n"),
    ("a missing package fails and leaves nothing",
     'config_load nosuch 2>/dev/null; echo "rc $?"; config_get p lan proto; '
     'echo "[$p][$CONFIG_SECTIONS]"',
     "rc 1\n[][]\n"),
    ("package names that are no package names",
     'for p in "../test" "a b" "" "-X" "test;id"; do config_load "$p" 2>/dev/null; '
     'echo "rc $?"; done',
     "rc 1\nrc 1\nrc 1\nrc 1\nrc 1\n"),
    ("locals of config_foreach do not leak into the callback's names",
     'f() { __cfg_f_fn=broken; echo "$1"; }; config_foreach f other',
     "x\n"),
]

BOOL = [("1", "1"), ("on", "1"), ("true", "1"), ("yes", "1"), ("enabled", "1"),
        ("0", "0"), ("off", "0"), ("false", "0"), ("no", "0"), ("disabled", "0"),
        ("On", "D"), ("2", "D"), ("", "D"), ("yes ", "D"), (None, "D")]


class Behaviour(unittest.TestCase):
    def setUp(self):
        self.t = tempfile.TemporaryDirectory(prefix="vane-functions.")
        self.dev = Device(self.t.name)
        self.dev.write("test", BEHAVIOUR_CONFIG)
        self.dev.write("other", "config o 'o'\n")

    def tearDown(self):
        self.t.cleanup()

    def run_ok(self, code, load="config_load test\n"):
        r = self.dev.sh(load + code)
        return r.stdout.decode(), r.stderr.decode()

    def test_table(self):
        anon = section_names(self.dev.cfg("-X", "show", "test"))
        for label, code, want in BEHAVIOUR:
            with self.subTest(label):
                out, err = self.run_ok(code)
                if want is None:
                    want = "lan static A B C\nwan dhcp A B C\n%s ppp A B C\n" % anon[-1]
                self.assertEqual(out, want, err)
        self.assertFalse(os.path.exists(self.dev.canary))

    def test_bool(self):
        opts = "".join("\toption b%d %s\n" % (i, quote(v)) for i, (v, _) in enumerate(BOOL)
                       if v is not None)
        self.dev.write("bools", "config b 'b'\n" + opts)
        code = "".join('config_get_bool v b b%d D; printf "%%s," "$v"; ' % i
                       for i in range(len(BOOL)))
        out, err = self.run_ok(code, load="config_load bools\n")
        self.assertEqual(out, "".join(w + "," for _, w in BOOL), err)
        out, _ = self.run_ok('config_get_bool v b missing; echo "[$v]"', load="config_load bools\n")
        self.assertEqual(out, "[]\n")

    def test_callbacks_in_order(self):
        code = ('config_cb() { echo "section $1 $2"; }\n'
                'option_cb() { echo "option $CONFIG_SECTION $1=$2"; }\n'
                'list_cb() { config_get d "$CONFIG_SECTION" "$1"; echo "list $1=$2 now [$d]"; }\n'
                'config_load test\n')
        out, err = self.run_ok(code, load="")
        lines = out.split("\n")
        self.assertEqual(lines[0], "section system " + lines[0].split()[-1])
        self.assertIn("option lan proto=static", lines)
        self.assertEqual([x for x in lines if x.startswith("list")],
                         ["list dns=1.1.1.1 now [1.1.1.1]", "list dns=9.9.9.9 now [1.1.1.1 9.9.9.9]"])
        self.assertEqual(len([x for x in lines if x.startswith("section")]), 5)

    def test_staged_and_state_changes_are_seen(self):
        self.dev.cfg("set", "test.lan.proto=staged")
        with open(os.path.join(self.dev.root, "var/state/test"), "w") as f:
            f.write("wan.up='1'\n")
        out, err = self.run_ok('config_get p lan proto; config_get u wan up; echo "$p $u"')
        self.assertEqual(out, "staged 1\n", err)

    def test_lenient_reading(self):
        self.dev.write("broken", "config a 'a'\n\toption x '1'\nbogus line here\n"
                       "config b 'b'\n\toption y '2'\n")
        out, err = self.run_ok('config_get x a x; config_get y b y; echo "$x$y"',
                               load="config_load broken; echo rc $?\n")
        self.assertEqual(out, "rc 0\n12\n")
        self.assertIn("warning", err)

    def test_cfg_get(self):
        out, err = self.run_ok('cfg_get test lan proto; cfg_get test lan none dflt; '
                               'cfg_get test lan none; echo "rc $?"; cfg_get test lan dns; '
                               'cfg_get test -x y 2>/dev/null; echo "rc $?"', load="")
        self.assertEqual(out, "static\ndflt\nrc 1\n1.1.1.1 9.9.9.9\nrc 1\n", err)

    def test_append_and_list_contains(self):
        code = ('v=; append v a; append v "b c"; append v d ","; echo "[$v]"; '
                'w="x y *"; for t in x y "*" "x y" z "" "?"; do '
                'list_contains w "$t" && echo "yes $t" || echo "no $t"; done; '
                'list_contains unset_var x; echo "rc $?"')
        out, err = self.run_ok(code, load="")
        self.assertEqual(out, "[a b c,d]\nyes x\nyes y\nyes *\nno x y\nno z\nno \nno ?\nrc 1\n", err)

    def test_board_name(self):
        out, _ = self.run_ok("board_name", load="")
        self.assertEqual(out, "generic\n")
        with open(os.path.join(self.dev.root, "tmp/sysinfo/board_name"), "w") as f:
            f.write("voridu,ruz225-e3\n")
        out, _ = self.run_ok("board_name", load="")
        self.assertEqual(out, "voridu,ruz225-e3\n")

    def test_json_helpers_read_the_board_description(self):
        out, err = self.run_ok(
            'json_load_file %s/etc/board.json && json_select network && json_select lan && '
            'json_get_var p protocol && json_get_var d device && echo "$p $d"; '
            'json_select ..; json_select ..; json_select switch; echo "switch $?"' % ROOT, load="")
        self.assertEqual(out, "static eth0\nswitch 1\n", err)


if __name__ == "__main__":
    unittest.main()
