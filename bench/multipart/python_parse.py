#!/usr/bin/python3
"""Python's own multipart parsing of the same body, fed in the same chunks.

  python_parse.py email BODY CONTENT-TYPE [CHUNK]   email.parser.BytesFeedParser
  python_parse.py cgi BODY CONTENT-TYPE             cgi.FieldStorage
"""
import os
import sys
import time
import warnings


def pss_anon():
    with open("/proc/self/smaps_rollup") as f:
        for line in f:
            if line.startswith("Pss_Anon:"):
                return int(line.split()[1])
    return -1


def main():
    kind, path, ctype = sys.argv[1:4]
    chunk = int(sys.argv[4]) if len(sys.argv) > 4 else 4096
    size = os.path.getsize(path)
    if kind == "email":
        import email.parser
        import email.policy
        start = time.perf_counter()
        parser = email.parser.BytesFeedParser(policy=email.policy.HTTP)
        parser.feed(b"Content-Type: " + ctype.encode() + b"\r\n\r\n")
        with open(path, "rb") as f:
            while True:
                block = f.read(chunk)
                if not block:
                    break
                parser.feed(block)
        msg = parser.close()
        parts = [p.get_payload(decode=True) for p in msg.iter_parts()]
        elapsed = time.perf_counter() - start
        data = sum(len(p) for p in parts)
    else:
        with warnings.catch_warnings():
            warnings.simplefilter("ignore", DeprecationWarning)
            import cgi
        start = time.perf_counter()
        with open(path, "rb") as f:
            form = cgi.FieldStorage(fp=f, environ={"REQUEST_METHOD": "POST", "CONTENT_TYPE": ctype,
                                                   "CONTENT_LENGTH": str(size)}, keep_blank_values=True)
            parts = form.list
            data = 0
            for item in parts:
                if item.file:
                    item.file.seek(0, 2)
                    data += item.file.tell()
        elapsed = time.perf_counter() - start
    print("python %s: %d bytes, %d parts, %d data bytes, %.4f s, %.1f MiB/s, Pss_Anon %d KiB"
          % (kind, size, len(parts), data, elapsed, size / 1048576 / elapsed, pss_anon()))


if __name__ == "__main__":
    main()
