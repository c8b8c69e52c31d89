#!/usr/bin/env python3
"""Writes the seed corpus of the fuzz targets into fuzz/corpus/<target>/.

The seeds are the requests a phone sends, one or more per command, written
here by hand from the protocol; the request-loop seeds work against the data
folder that fuzz_request_loop rebuilds before every input (users u1 and u2,
albums u1/private/Trip, u1/public/Pub, u1/public/Empty, u2/public/Shared).
Run it again after changing a seed; the files are committed.
"""
import os
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
TOKEN = "5f3a9c0e"  # fuzz_request_loop_token()

# flags byte of fuzz_request_loop: bit 0 puts "token:<right>" in front,
# bit 1 makes the peer one that presented the token before.
PLAIN, WITH_TOKEN, TRUSTED, BOTH = b"\x00", b"\x01", b"\x02", b"\x03"


def block(*lines):
    return ("".join(l + "\r\n" for l in lines) + "\r\n").encode()


def req(cmd, **kv):
    lines = ["cmd:" + cmd]
    lines += ["%s:%s" % (k, v) for k, v in kv.items()]
    lines += ["ver:1.0.0", "dev:phone"]
    return block(*lines)


def push(name, body, access="private", album="Trip", **extra):
    return req("push", user="u1", access=access, dir=album, fname=name, len=len(body),
               tma="1700000000.123456", tmm="1700000001.5", **extra) + body


def get(path, keep=False):
    lines = ["GET %s HTTP/1.1" % path, "Host: 10.0.0.2:21575"]
    if keep:
        lines.append("Connection: keep-alive")
    return block(*lines)


LOOP = {
    "auth_right": PLAIN + req("auth", user="u1", token=TOKEN),
    "auth_wrong": PLAIN + req("auth", user="u1", token="00000000"),
    "auth_quoted": PLAIN + block('cmd: "auth"', "user: u1", 'token:"%s"' % TOKEN),
    "push_one": WITH_TOKEN + push("new.jpg", b"\xff\xd8hello photo"),
    "push_empty": WITH_TOKEN + push("zero.txt", b""),
    "push_two": WITH_TOKEN + push("one.bin", b"A" * 100) + push("two.bin", b"B" * 5000, access="public", album="Pub"),
    "push_new_album": WITH_TOKEN + push("x.mov", b"\x00\x00\x00\x18ftypqt  ", album="Fresh"),
    "push_cut": WITH_TOKEN + req("push", user="u1", access="private", dir="Trip", fname="cut.jpg", len=1000) + b"only part",
    "push_then_pull": WITH_TOKEN + push("p.jpg", b"pp") + req("pull", access="private", owner="u1", dir="Trip", fname="p.jpg,a.jpg"),
    "pull": WITH_TOKEN + req("pull", user="u1", access="private", owner="u1", dir="Trip", fname="a.jpg,b c.txt"),
    "pull_thumb": WITH_TOKEN + req("pull", user="u1", access="private", owner="u1", dir="Trip", fname="a.jpg", thumb=1),
    "pull_public": WITH_TOKEN + req("pull", user="u2", access="public", owner="u1", dir="Pub", fname="p.png"),
    "fi": WITH_TOKEN + req("fi", user="u1", access="private", owner="u1", dir="Trip", fname="a.jpg"),
    "ls": WITH_TOKEN + req("ls", user="u1", access="private", dir="Trip"),
    "ls_public": WITH_TOKEN + req("ls", user="u2", access="public", owner="u1", dir="Pub"),
    "ls_chunk": WITH_TOKEN + req("ls", user="u1", access="private", dir="Trip", chunk=1),
    "lsn": WITH_TOKEN + req("lsn", user="u1", access="private", dir="Trip"),
    "lsdir": WITH_TOKEN + req("lsdir", user="u1"),
    "lsdir_down": WITH_TOKEN + req("lsdir", user="u2", access="public", down=1),
    "hasfile": WITH_TOKEN + req("hasfile", user="u1", owner="u1", fname="p.png"),
    "hasfileabs": WITH_TOKEN + req("hasfileabs", user="u1", access="private", owner="u1", dir="Trip", fname="a.jpg"),
    "dur": WITH_TOKEN + req("dur", user="u1", access="private", owner="u1", dir="Trip", fname="clip.mp4"),
    "fsize": WITH_TOKEN + req("fsize", user="u1", access="public", owner="u1", dir="Pub", fname="p.png"),
    "ftime": WITH_TOKEN + req("ftime", user="u1", access="private", owner="u1", dir="Trip", fname="a.jpg"),
    "diricon": WITH_TOKEN + req("diricon", user="u1", access="private", dir="Trip"),
    "diricon_empty": WITH_TOKEN + req("diricon", user="u1", access="public", dir="Empty"),
    "mkdir": WITH_TOKEN + req("mkdir", user="u1", access="private", dir="Holiday"),
    "mkdir_exists": WITH_TOKEN + req("mkdir", user="u1", access="private", dir="Trip"),
    "get": TRUSTED + get("/u1/private/Trip/a.jpg"),
    "get_thumb": TRUSTED + get("/u1/private/Trip/a.jpg?thumb=1"),
    "get_keepalive": TRUSTED + get("/u1/public/Pub/p.png", keep=True) + get("/u1/private/Trip/b%20c.txt"),
    "get_list": TRUSTED + get("/u1/private/Trip/a.jpg,clip.mp4"),
    "get_stranger": PLAIN + get("/u1/private/Trip/a.jpg"),
    "get_three_parts": TRUSTED + get("/u1/private/Trip"),
    "no_token": PLAIN + req("ls", user="u1", access="private", dir="Trip"),
    "wrong_token": PLAIN + req("lsn", user="u1", access="private", dir="Trip", token="deadbeef"),
    "answer_name": WITH_TOKEN + req("authr", user="u1"),
    "stray_block": WITH_TOKEN + b"\r\n\r\n" + push("s.jpg", b"s"),
    "traversal": WITH_TOKEN + req("push", user="u1", access="private", dir="..", fname="x.jpg", len=1) + b"x",
    "traversal_get": TRUSTED + get("/u1/private/%2e%2e/..%2F..%2Fcwd%2Fx"),
}

HEADER = {
    "push": req("push", user="u1", access="private", dir="Trip", fname="a.jpg", len=12, tma="1.5", tmm="2"),
    "auth": req("auth", user="u1", token=TOKEN),
    "quoted": block('cmd: "pull"', 'fname:"a.jpg,b.jpg"', "Len: 12abc"),
    "get": get("/u1/public/Trip/a.jpg?thumb=1", keep=True),
    "status": block("HTTP/1.1 200 OK", "cmd:push", "Content-Length:5"),
    "noise_first": block("junk without colon", "cmd:ls", "len:-7", "x::y:z"),
    "empty": b"\r\n\r\n",
    "big_len": block("cmd:push", "len:9223372036854775807", "tma:99999999999999999999"),
}

QUERY = {
    "thumb": b"thumb=1",
    "pairs": b'thumb=1&x="quoted"&novalue&=empty&a=b=c',
    "spaces": b"k=  \"v\" &&&last=",
}

URL = {
    "path": b"/u1/private/Trip/a.jpg",
    "query": b"/u1/public/Pub/p.png?thumb=1",
    "absolute": b"http://10.0.0.2:21575/u1/private/Trip/a.jpg?thumb=1",
    "https": b"HTTPS://host/x/y/z/w",
    "encoded": b"/u1/private/Trip/b%20c.txt%2Cx%2fy%zz%4",
    "dots": b"/%2e%2e/%2E%2E%2Fetc/passwd%00tail",
    "plus": b"/a+b/c?d=e+f",
}


def write(target, seeds):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    for name, data in seeds.items():
        with open(os.path.join(d, name), "wb") as f:
            f.write(data)


def main():
    write("fuzz_request_loop", LOOP)
    write("fuzz_header", HEADER)
    write("fuzz_query", QUERY)
    write("fuzz_url", URL)
    return 0


if __name__ == "__main__":
    sys.exit(main())
