"""ipk: builds package files for the vpkg tests.

    ipk.member(name, data=b"", kind="file", link=None, mode=0o644)
    ipk.targz(members) -> bytes            a gzip'd tar of members, in order
    ipk.ar(parts) -> bytes                 an ar archive of (name, bytes)
    ipk.package(fields, files, outer="tar", conffiles=(), scripts={},
                control=None) -> bytes     a package; control text overrides fields
    ipk.dpkg_deb(dir, fields, files, conffiles=()) -> path
                                           the same built by Debian's dpkg-deb (an ar
                                           archive with gzip'd members)

files are member() tuples or (path, bytes) pairs; paths are written as
"./path" unless a member names its own.
"""

import gzip
import io
import os
import subprocess
import tarfile
import time

KINDS = {"file": tarfile.REGTYPE, "dir": tarfile.DIRTYPE, "symlink": tarfile.SYMTYPE,
         "hardlink": tarfile.LNKTYPE, "fifo": tarfile.FIFOTYPE, "chr": tarfile.CHRTYPE}


def member(name, data=b"", kind="file", link=None, mode=None):
    return (name, data, kind, link, mode)


def _norm(f):
    if len(f) == 2:
        path, data = f
        return member("./" + path.lstrip("/"), data, mode=0o755 if path.startswith("/usr/bin/") else None)
    return f


def _with_dirs(files):
    """The members of files, plain (path, bytes) pairs preceded by their
    parent directories as tar and dpkg-deb write them."""
    out, seen = [], set()
    for f in files:
        if len(f) == 2:
            parts = f[0].strip("/").split("/")[:-1]
            for i in range(1, len(parts) + 1):
                d = "./" + "/".join(parts[:i]) + "/"
                if d not in seen:
                    seen.add(d)
                    out.append(member(d, kind="dir"))
        out.append(_norm(f))
    return out


def targz(members):
    buf = io.BytesIO()
    with tarfile.open(fileobj=buf, mode="w", format=tarfile.GNU_FORMAT) as t:
        for name, data, kind, link, mode in members:
            ti = tarfile.TarInfo(name)
            ti.type = KINDS[kind]
            ti.mtime = int(time.time())
            ti.mode = mode if mode is not None else (0o755 if kind == "dir" else 0o644)
            ti.uname = ti.gname = "root"
            if link is not None:
                ti.linkname = link
            if kind == "file":
                ti.size = len(data)
                t.addfile(ti, io.BytesIO(data))
            else:
                t.addfile(ti)
    return gzip.compress(buf.getvalue(), mtime=0)


def ar(parts):
    out = [b"!<arch>\n"]
    for name, data in parts:
        out.append(("%-16s%-12d%-6d%-6d%-8o%-10d`\n" % (name, 0, 0, 0, 0o100644, len(data))).encode())
        out.append(data)
        if len(data) % 2:
            out.append(b"\n")
    return b"".join(out)


def control_text(fields):
    return "".join("%s: %s\n" % (k, v) for k, v in fields.items())


def package(fields, files, outer="tar", conffiles=(), scripts=None, control=None, extra_outer=()):
    ctl = [member("./", kind="dir"), member("./control", (control if control is not None else control_text(fields)).encode())]
    if conffiles:
        ctl.append(member("./conffiles", "".join(c + "\n" for c in conffiles).encode()))
    for name, text in (scripts or {}).items():
        ctl.append(member("./" + name, text.encode(), mode=0o755))
    data = targz([member("./", kind="dir")] + _with_dirs(files))
    parts = [("debian-binary", b"2.0\n"), ("control.tar.gz", targz(ctl)), ("data.tar.gz", data)]
    if outer == "ar":
        return ar(parts)
    return targz([member("./", kind="dir")] + [member("./" + n, d) for n, d in parts] + list(extra_outer))


def dpkg_deb(workdir, fields, files, conffiles=()):
    root = os.path.join(workdir, "%s-%s.tree" % (fields["Package"], fields["Version"]))
    os.makedirs(os.path.join(root, "DEBIAN"))
    fields = dict(fields)
    fields.setdefault("Maintainer", "Test <test@invalid>")
    with open(os.path.join(root, "DEBIAN", "control"), "w") as f:
        f.write(control_text(fields))
    if conffiles:
        with open(os.path.join(root, "DEBIAN", "conffiles"), "w") as f:
            f.write("".join(c + "\n" for c in conffiles))
    for path, data in files:
        p = os.path.join(root, path.lstrip("/"))
        os.makedirs(os.path.dirname(p), exist_ok=True)
        with open(p, "wb") as f:
            f.write(data)
        os.chmod(p, 0o755 if path.startswith("/usr/bin/") else 0o644)
    out = os.path.join(workdir, "%s_%s_%s.ipk" % (fields["Package"], fields["Version"], fields["Architecture"]))
    subprocess.run(["dpkg-deb", "-Zgzip", "--root-owner-group", "--build", root, out],
                   check=True, capture_output=True)
    return out
