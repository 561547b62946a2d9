#!/usr/bin/python3
"""Independent references for the librorehttp tests.

  oracles.py encode            one line per byte value: hex byte, then
                               Python's quote (full, reserved kept,
                               full with plus) as hex texts
  oracles.py decode FILE       FILE holds hex-encoded inputs, one a line;
                               prints unquote and unquote_plus of each, hex
  oracles.py bodies DIR        writes multipart bodies made by curl -F
                               (captured by a one-shot listener on
                               127.0.0.1) and by the email package, and
                               DIR/manifest: the parts Python's email
                               parser finds in each body

Everything it creates stays inside DIR; the listener and curl end before
the script does.
"""
import email.parser
import email.policy
import os
import random
import socket
import subprocess
import sys
import urllib.parse
from email.message import EmailMessage

UNRESERVED_MARKS = "-_.!~*'()"
RESERVED = "#$&+,/:;=?@"


def encode():
    for b in range(256):
        raw = bytes([b])
        full = urllib.parse.quote(raw, safe=UNRESERVED_MARKS)
        kept = urllib.parse.quote(raw, safe=UNRESERVED_MARKS + RESERVED)
        plus = urllib.parse.quote_plus(raw, safe=UNRESERVED_MARKS)
        print("%02x %s %s %s" % (b, full.encode().hex(), kept.encode().hex(), plus.encode().hex()))


def decode(path):
    with open(path) as f:
        for line in f:
            raw = bytes.fromhex(line.strip())
            text = raw.decode("latin-1")
            plain = urllib.parse.unquote_to_bytes(raw)
            plus = urllib.parse.unquote_plus(text, encoding="latin-1").encode("latin-1")
            print("%s %s" % (plain.hex(), plus.hex()))


def capture(args, workdir):
    """Runs curl against a one-shot listener; returns (content type, body)."""
    srv = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
    proc = None
    try:
        srv.bind(("127.0.0.1", 0))
        srv.listen(1)
        srv.settimeout(30)
        url = "http://127.0.0.1:%d/upload" % srv.getsockname()[1]
        proc = subprocess.Popen(["curl", "-sS", "--noproxy", "*", "-H", "Expect:", "-o", os.devnull]
                                + args + [url], cwd=workdir)
        conn, _ = srv.accept()
        conn.settimeout(30)
        with conn:
            data = b""
            while b"\r\n\r\n" not in data:
                more = conn.recv(65536)
                if not more:
                    raise RuntimeError("curl closed early")
                data += more
            head, body = data.split(b"\r\n\r\n", 1)
            headers = {}
            for line in head.split(b"\r\n")[1:]:
                k, v = line.split(b":", 1)
                headers[k.strip().lower()] = v.strip()
            length = int(headers[b"content-length"])
            while len(body) < length:
                more = conn.recv(65536)
                if not more:
                    raise RuntimeError("short body")
                body += more
            conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Length: 0\r\nConnection: close\r\n\r\n")
        if proc.wait(timeout=30) != 0:
            raise RuntimeError("curl failed")
        return headers[b"content-type"].decode(), body
    finally:
        if proc and proc.poll() is None:
            proc.kill()
            proc.wait()
        srv.close()


def email_parts(content_type, body):
    """The parts as Python's email parser sees them: data only."""
    msg = email.parser.BytesParser(policy=email.policy.HTTP).parsebytes(
        b"Content-Type: " + content_type.encode() + b"\r\n\r\n" + body)
    if not msg.is_multipart():
        raise RuntimeError("email parser found no parts")
    return [part.get_payload(decode=True) for part in msg.iter_parts()]


def bodies(outdir):
    rng = random.Random(42)
    manifest = []

    def add(label, content_type, body, fields):
        datas = email_parts(content_type, body)
        if len(datas) != len(fields):
            raise RuntimeError("%s: %d parts, expected %d" % (label, len(datas), len(fields)))
        with open(os.path.join(outdir, label + ".body"), "wb") as f:
            f.write(body)
        lines = ["body %s %s" % (label, content_type.encode().hex())]
        for (name, filename, given), data in zip(fields, datas):
            if given is not None and given != data:
                raise RuntimeError("%s: field %s altered in transit" % (label, name))
            lines.append("part %s %s %s" % (name.encode().hex() or "-",
                                            "-" if filename is None else "=" + filename.encode().hex(),
                                            data.hex() or "-"))
        manifest.extend(lines)

    blob = bytes(range(256)) + b"\r\n--\r\n-----\r\r\n\n\r\n----------------------" + bytes(range(255, -1, -1))
    with open(os.path.join(outdir, "blob.bin"), "wb") as f:
        f.write(blob)
    small = b"line one\r\nline two\n\r\nend\r"
    with open(os.path.join(outdir, "small.txt"), "wb") as f:
        f.write(small)
    big = bytes(rng.getrandbits(8) for _ in range(200000)) + b"\r\n--" * 5000
    with open(os.path.join(outdir, "big.bin"), "wb") as f:
        f.write(big)

    ct, body = capture(["-F", "text=hello world", "-F", "empty=", "-F", "blob=@blob.bin",
                        "-F", "evil=@small.txt;filename=../../etc/passwd",
                        "-F", "abs=@small.txt;filename=/etc/shadow",
                        "-F", 'quote=@small.txt;filename=a"b.txt',
                        "-F", "typed=@small.txt;type=text/plain",
                        "-F", "inline=<small.txt", "-F", "utf=h\u00e9llo"], outdir)
    add("curl-small", ct, body, [
        ("text", None, b"hello world"), ("empty", None, b""), ("blob", "blob.bin", blob),
        ("evil", "../../etc/passwd", small), ("abs", "/etc/shadow", small), ("quote", 'a"b.txt', small),
        ("typed", "small.txt", small), ("inline", None, small), ("utf", None, "h\u00e9llo".encode())])

    ct, body = capture(["-F", "name=x", "-F", "big=@big.bin", "-F", "blob=@blob.bin"], outdir)
    add("curl-big", ct, body, [("name", None, b"x"), ("big", "big.bin", big), ("blob", "blob.bin", blob)])

    def made_by_email(label, fields, boundary):
        msg = EmailMessage(policy=email.policy.HTTP)
        msg["Content-Type"] = "multipart/form-data"
        msg.set_boundary(boundary)
        for name, filename, data in fields:
            part = EmailMessage(policy=email.policy.HTTP)
            if filename is None:
                part.set_content(data, "text", "plain", cte="binary", disposition="form-data")
            else:
                part.set_content(data, "application", "octet-stream", cte="binary",
                                 disposition="form-data", filename=filename)
            part.set_param("name", name, header="Content-Disposition")
            msg.attach(part)
        raw = msg.as_bytes(policy=email.policy.HTTP)
        head, body = raw.split(b"\r\n\r\n", 1)
        add(label, "multipart/form-data; boundary=\"%s\"" % boundary, body,
            [(n, f, None) for n, f, _ in fields])

    made_by_email("email-small", [("a", None, b"one"), ('q"x', None, b"two\r\nlines\r\n"),
                                  ("file", "f.bin", blob[:300]), ("e", None, b"")], "=_rh_small")
    made_by_email("email-big", [("f%d" % i, "f%d.bin" % i, bytes(rng.getrandbits(8) for _ in range(20000)))
                                for i in range(8)], "rh-big-boundary")

    with open(os.path.join(outdir, "manifest"), "w") as f:
        f.write("\n".join(manifest) + "\n")


def main():
    if sys.argv[1] == "encode":
        encode()
    elif sys.argv[1] == "decode":
        decode(sys.argv[2])
    elif sys.argv[1] == "bodies":
        bodies(sys.argv[2])
    else:
        sys.exit("unknown command")


if __name__ == "__main__":
    main()
