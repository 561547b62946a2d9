#!/usr/bin/python3
"""Writes a multipart/form-data upload: a text field and one file of the
given size (pseudo-random bytes with line breaks and dashes sprinkled in),
streamed to disk. Prints the content type.
  make_body.py OUT MIB
"""
import random
import sys

BOUNDARY = "----corvane-bench-7f3a9c"


def main():
    out, mib = sys.argv[1], float(sys.argv[2])
    rng = random.Random(1)
    block = bytearray(rng.getrandbits(8) for _ in range(1 << 16))
    for i in range(0, len(block), 997):
        block[i:i + 4] = b"\r\n--"
    with open(out, "wb") as f:
        f.write(("--%s\r\nContent-Disposition: form-data; name=\"comment\"\r\n\r\nfirmware image\r\n"
                 "--%s\r\nContent-Disposition: form-data; name=\"image\"; filename=\"fw.bin\"\r\n"
                 "Content-Type: application/octet-stream\r\n\r\n" % (BOUNDARY, BOUNDARY)).encode())
        left = int(mib * 1048576)
        while left > 0:
            n = min(left, len(block))
            f.write(block[:n])
            left -= n
        f.write(("\r\n--%s--\r\n" % BOUNDARY).encode())
    print("multipart/form-data; boundary=%s" % BOUNDARY)


if __name__ == "__main__":
    main()
