#!/usr/bin/env python3
"""Writes the seed corpora under fuzz/corpus/: request heads and connections
that reach every token class, every answer route and every bound of the parser.
Run it from anywhere; it rewrites fuzz/corpus/parse, fuzz/corpus/framing and
fuzz/corpus/fastpath."""
import pathlib
import shutil
import struct

HERE = pathlib.Path(__file__).resolve().parent
CRLF = b"\r\n"


def head(line, *headers, body=b""):
    out = line + CRLF
    for h in headers:
        out += h + CRLF
    return out + CRLF + body


CURL = (b"Host: 127.0.0.1:9999", b"User-Agent: curl/7.88.1", b"Accept: */*")
ALL_CGI = (b"Accept: text/html", b"Referer: http://127.0.0.1:9999/",
           b"Accept-Encoding: gzip, deflate", b"Accept-Language: en;q=0.8",
           b"Accept-Charset: utf-8", b"Cookie: a=1; b=2",
           b"User-Agent: fuzz/1.0", b"Connection: keep-alive")

# One request each: the valid forms and the rejections the grammar knows.
SINGLE = {
    "get_root": head(b"GET / HTTP/1.1"),
    "get_curl": head(b"GET /index.html HTTP/1.1", *CURL),
    "head_txt": head(b"HEAD /a.txt HTTP/1.1", *CURL),
    "get_png": head(b"GET /img.png HTTP/1.1"),
    "get_big": head(b"GET /big.bin HTTP/1.1"),
    "get_empty": head(b"GET /empty.txt HTTP/1.1"),
    "get_dir": head(b"GET /dir HTTP/1.1"),
    "get_missing": head(b"GET /no/such HTTP/1.1"),
    "post_echo": head(b"POST /echo HTTP/1.1", b"Content-Length: 5", body=b"hello"),
    "post_no_length": head(b"POST /echo HTTP/1.1", b"Host: x"),
    "get_cgi_query": head(b"GET /cgi/hello?x=1&y=2 HTTP/1.1", *ALL_CGI),
    "get_cgi_empty_query": head(b"GET /cgi/hello? HTTP/1.1"),
    "get_cgi_two_marks": head(b"GET /cgi/hello?a?b HTTP/1.1"),
    "post_cgi": head(b"POST /cgi/hello?x=1 HTTP/1.1", *ALL_CGI,
                     b"Content-Length: 5", body=b"y=2&z"),
    "head_cgi": head(b"HEAD /cgi/hello HTTP/1.1"),
    "get_cgi_bare": head(b"GET /cgi HTTP/1.1"),
    "get_cgi_missing": head(b"GET /cgi/none HTTP/1.1"),
    "dotdot_root": head(b"GET /../etc/passwd HTTP/1.1"),
    "dotdot_cgi": head(b"GET /cgi/../x HTTP/1.1"),
    "dotdot_query": head(b"GET /cgi/hello?a/../b HTTP/1.1"),
    "dotdot_end": head(b"GET /a/.. HTTP/1.1"),
    "no_slash": head(b"GET x HTTP/1.1"),
    "version_10": head(b"GET / HTTP/1.0"),
    "version_10_put": head(b"PUT / HTTP/1.0"),
    "method_put": head(b"PUT / HTTP/1.1"),
    "method_lower": head(b"get / HTTP/1.1"),
    "uri_spaces": head(b"GET /a  b\tc HTTP/1.1"),
    "version_space": head(b"GET /a b HTTP/1.1"),
    "separators": head(b'GET /a;b=c,d(e)<f>@[g]{h}"i" HTTP/1.1',
                       b"X-Sep: (a),<b>;c=\"d\"@[e]{f}?g"),
    "tokens": head(b"GET /!#$%&'*+-^_`|~.09 HTTP/1.1", b"X-T.0k: v:1/2"),
    "header_ws": head(b"GET / HTTP/1.1", b"X :  v  ", b"Y:\ta  b\tc\t"),
    "header_colon_port": head(b"GET / HTTP/1.1", b"Host: example:8080"),
    "repeated_headers": head(b"GET / HTTP/1.1", b"Accept: a", b"Accept: b"),
    "many_headers": head(b"GET / HTTP/1.1",
                         *[b"X-%d: %d" % (i, i) for i in range(101)]),
    # rejections
    "empty_value": head(b"GET / HTTP/1.1", b"X:"),
    "folded": head(b"GET / HTTP/1.1", b"X: a", b" b"),
    "lf_only": b"GET / HTTP/1.1\nHost: x\n\n",
    "lone_cr": b"GET / HTTP/1.1\rHost: x\r\n\r\n",
    "backslash": head(b"GET /a\\b HTTP/1.1"),
    "nul_inside": head(b"GET /a\x00b HTTP/1.1"),
    "control": head(b"GET /a\x01b HTTP/1.1", b"X: \x7f"),
    "high_bytes": head(b"GET /caf\xc3\xa9 HTTP/1.1", b"X: \xff\x80"),
    "leading_space": b" " + head(b"GET / HTTP/1.1"),
    "two_spaces": head(b"GET  / HTTP/1.1"),
    "trailing_space": head(b"GET / HTTP/1.1 "),
    "name_slash": head(b"GET / HTTP/1.1", b"a/b: c"),
    "no_colon": head(b"GET / HTTP/1.1", b"Name v"),
    "no_empty_line": b"GET / HTTP/1.1\r\nHost: x\r\n",
    "request_line_only": b"GET / HTTP/1.1\r\n",
    "empty": b"",
    # long elements at and past their bounds
    "method_49": head(b"M" * 49 + b" / HTTP/1.1"),
    "method_50": head(b"M" * 50 + b" / HTTP/1.1"),
    "uri_4095": head(b"GET /" + b"u" * 4094 + b" HTTP/1.1"),
    "uri_4096": head(b"GET /" + b"u" * 4095 + b" HTTP/1.1"),
    "value_4095": head(b"GET / HTTP/1.1", b"X: " + b"v" * 4095),
    "value_4096": head(b"GET / HTTP/1.1", b"X: " + b"v" * 4096),
    "name_4096": head(b"GET / HTTP/1.1", b"N" * 4096 + b": v"),
    "ws_8192": head(b"GET / HTTP/1.1", b"X: a" + b" " * 8192 + b"b"),
    "token_across_chunk": head(b"GET / HTTP/1.1", b"X: " + b"v" * 4000,
                               b"Y: " + b"w" * 4000, b"Z: " + b"z" * 300),
    # Content-Length forms
    "cl_zero": head(b"POST / HTTP/1.1", b"Content-Length: 0"),
    "cl_negative": head(b"POST / HTTP/1.1", b"Content-Length: -1", body=b"x"),
    "cl_plus": head(b"POST / HTTP/1.1", b"Content-Length: +3", body=b"abc"),
    "cl_letters": head(b"POST / HTTP/1.1", b"Content-Length: 3abc", body=b"xyz"),
    "cl_short_body": head(b"POST / HTTP/1.1", b"Content-Length: 10", body=b"abc"),
    "cl_max": head(b"POST / HTTP/1.1", b"Content-Length: 29998", body=b"a" * 100),
    "cl_over": head(b"POST / HTTP/1.1", b"Content-Length: 29999"),
    "cl_huge": head(b"POST / HTTP/1.1", b"Content-Length: 2147483648"),
    "cl_twice": head(b"POST / HTTP/1.1", b"Content-Length: 9", b"Content-Length: 2",
                     body=b"ok"),
    "cl_lower": head(b"POST / HTTP/1.1", b"content-length: 2", body=b"ok"),
    "cl_nul_body": head(b"POST / HTTP/1.1", b"Content-Length: 4", body=b"a\x00\x00b"),
}

# Whole connections: pipelines and mixtures, for both targets.
PIPELINES = {
    "pipe_two_gets": head(b"GET / HTTP/1.1") * 2,
    "pipe_twenty": head(b"GET /a.txt HTTP/1.1", *CURL) * 20,
    "pipe_post_get": SINGLE["post_echo"] + SINGLE["get_root"],
    "pipe_mixed": (SINGLE["get_curl"] + SINGLE["head_txt"] + SINGLE["post_echo"]
                   + SINGLE["get_png"] + SINGLE["get_cgi_query"] + SINGLE["get_big"]),
    "pipe_then_error": SINGLE["get_root"] + SINGLE["method_put"] + SINGLE["get_root"],
    "pipe_then_partial": SINGLE["get_root"] + b"GET /a.txt HTTP/1.1\r\nHo",
    "pipe_body_then_get": SINGLE["cl_nul_body"] + SINGLE["head_txt"],
    # a line of bytes 128-255 only is an empty line to the grammar
    "pipe_high_byte_line": b"GET / HTTP/1.1\r\n\xa8\xc6\r\nGET /a.txt HTTP/1.1\r\n\r\n",
    # a line of bytes 128-255 ends the head, also when a body or white space follows
    "high_empty_nul_body": b"POST /e HTTP/1.1\r\nContent-Length: 3\r\n\x80\r\na\x00c",
    "high_empty_crlf_body": b"POST /e HTTP/1.1\r\nContent-Length: 4\r\n\x80\r\n\r\n\r\n",
    "high_line_then_ws": (b"W / H\r\n" + b"\xff" * 13 + b"\r\n\tG" + b"\xff" * 13
                          + b" A\x00e"),
    # bytes 128-255 inside a method the dispatcher then reads as POST
    "pipe_split_method": (b"PO\xe1\xe1ST / HTTP/1.1\r\nContent-Length: 4\r\n\r\na\x00\x00b"
                          + SINGLE["head_txt"]),
}


# Body frames at the edges of what is taken, for all three targets: lengths
# that agree or not, chunk lines with and without their blanks and
# extensions, and coding lists; most hide a request behind the body.
POST_E = b"POST /e HTTP/1.1\r\n"
TE_CHUNKED = POST_E + b"Transfer-Encoding: chunked\r\n\r\n"
GET_ROOT = b"GET / HTTP/1.1\r\n\r\n"
FRAMES = {
    "cl_equal_twice": POST_E + b"Content-Length: 3\r\ncontent-LENGTH: 3\r\n\r\nabc" + GET_ROOT,
    "cl_high_in_name": POST_E + b"Content-\xffLength: 3\r\n\r\nabc",
    "cl_list": POST_E + b"Content-Length: 3, 3\r\n\r\nabc",
    "cl_lower_pipelined": (POST_E + b"content-length: 26\r\n\r\n"
                           b"GET /cgi/env HTTP/1.1\r\nX: GET / HTTP/1.1\r\n\r\n"),
    "cl_space_before_colon": POST_E + b"Content-Length : 3\r\n\r\nabc",
    "chunked_simple": (b"POST /cgi/form HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
                       b"4\r\nname\r\n5\r\n=Vant\r\n0\r\n\r\n"),
    "chunked_ext_trailer": (POST_E + b"transfer-encoding: chunked\r\n\r\n"
                            b"3;a=b;c=\"d e\"\r\nabc\r\n0;last\r\nX-T: 1\r\n\r\n" + GET_ROOT),
    "chunked_and_length": (POST_E + b"Content-Length: 5\r\nTransfer-Encoding: chunked\r\n\r\n"
                           b"0\r\n\r\n" + GET_ROOT),
    "chunked_then_get": (POST_E + b"Transfer-Encoding: CHUNKED\r\n\r\nA\r\n0123456789\r\n0\r\n\r\n"
                         b"GET /index.html HTTP/1.1\r\n\r\n"),
    "te_chunked_twice": (POST_E + b"Transfer-Encoding: chunked\r\nTransfer-Encoding: chunked\r\n"
                         b"\r\n0\r\n\r\n"),
    "te_gzip": POST_E + b"Transfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n",
    "chunk_ext_value": TE_CHUNKED + b"5;a=b\r\nab=cd\r\n0\r\n\r\n" + GET_ROOT,
    "chunk_blank_before_ext": TE_CHUNKED + b"5 ;a\r\nab=cd\r\n0\t;z\r\n\r\n" + GET_ROOT,
    "chunk_blanks_in_ext": TE_CHUNKED + b"5 ; a = \"b\" ;c\r\nab=cd\r\n0\r\n\r\n" + GET_ROOT,
    "chunk_blank_after_size": TE_CHUNKED + b"5 \r\nab=cd\r\n0\r\n\r\n" + GET_ROOT,
    "chunk_tab_after_size": TE_CHUNKED + b"5\t\r\nab=cd\r\n0\r\n\r\n" + GET_ROOT,
    "chunk_blank_after_last": TE_CHUNKED + b"5\r\nab=cd\r\n0 \r\n\r\n" + GET_ROOT,
    "chunk_blank_after_value": TE_CHUNKED + b"5;a=b \r\nab=cd\r\n0\r\n\r\n" + GET_ROOT,
    "chunk_blank_after_name": TE_CHUNKED + b"5 ;a \r\nab=cd\r\n0\r\n\r\n" + GET_ROOT,
    "chunk_blank_inside_size": TE_CHUNKED + b"1 0\r\n" + b"x" * 16 + b"\r\n0\r\n\r\n" + GET_ROOT,
    "te_chunked_then_gzip": POST_E + b"Transfer-Encoding: chunked, gzip\r\n\r\n0\r\n\r\n" + GET_ROOT,
    "te_gzip_alone": POST_E + b"Transfer-Encoding: gzip\r\n\r\n" + GET_ROOT,
    "te_gzip_then_chunked_lines": (POST_E + b"Transfer-Encoding: gzip\r\n"
                                   b"transfer-encoding: chunked\r\n\r\n0\r\n\r\n" + GET_ROOT),
}


# Heads at the edges of what the fast head path takes, for the differential
# target: each one either side of a bound or a byte class.
FAST = {
    "fast_curl": head(b"GET /images/a.png HTTP/1.1", b"Host: localhost:9999",
                      b"User-Agent: curl/7.88.1", b"Accept: */*"),
    "fast_headers_100": head(b"GET / HTTP/1.1",
                             *[b"X-%d: %d" % (i, i) for i in range(100)]),
    "fast_headers_5": head(b"GET / HTTP/1.1", *[b"H%d: v" % i for i in range(5)]),
    "fast_ws_colon": head(b"GET / HTTP/1.1", b"A :b", b"B\t:\t c \t", b"C:  d  e"),
    "fast_ws_4095": head(b"GET / HTTP/1.1", b"X:" + b" " * 4095 + b"v"),
    "fast_ws_4096": head(b"GET / HTTP/1.1", b"X:" + b" " * 4096 + b"v"),
    "fast_ws_8191": head(b"GET / HTTP/1.1", b"X" + b"\t" * 8191 + b": v"),
    "fast_ws_8192": head(b"GET / HTTP/1.1", b"X: v" + b" " * 8192),
    "fast_name_4095": head(b"GET / HTTP/1.1", b"N" * 4095 + b": v"),
    "fast_version_49": head(b"GET / H" + b"1" * 48),
    "fast_version_50": head(b"GET / H" + b"1" * 49),
    "fast_version_text": head(b"GET /a x:y/z(1)"),
    "fast_cl_forms": head(b"POST / HTTP/1.1", b"Content-Length: 3", b"Content-Length:  +2  ",
                          body=b"ab"),
    "fast_cl_minus_zero": head(b"POST / HTTP/1.1", b"Content-Length: -0x"),
    "fast_cl_then_bad": head(b"POST / HTTP/1.1", b"Content-Length: 2", b"Content-Length: -2",
                             body=b"ab"),
    "fast_cl_leading_zeros": head(b"POST / HTTP/1.1", b"Content-Length: 000000000000029998"),
    "fast_body_sp": head(b"POST / HTTP/1.1", b"Content-Length: 3", body=b" \r\n"),
    "fast_body_crlf_sp": head(b"GET / HTTP/1.1", body=b"\r\n GET / HTTP/1.1\r\n\r\n"),
    "fast_trailing_cr": head(b"GET / HTTP/1.1", b"Content-Length: 2", body=b"a\r"),
    "fast_cr_after_head": head(b"GET / HTTP/1.1") + b"\r",
    "fast_high_after_head": head(b"GET / HTTP/1.1") + b"\xc3\xa9",
    "fast_nul_after_head": head(b"GET / HTTP/1.1", b"A: b") + b"\x00",
    "fast_partial_cr": b"GET / HTTP/1.1\r\nA: b\r\n\r",
    "fast_folded_first": b"GET / HTTP/1.1\r\n\tA: b\r\n\r\n",
}


# Program answers the server frames itself, each with a file request behind it
# on the connection: framing target only (its site has these programs).
PROGRAM_HEADS = {
    "cgi_head_" + name: (head(b"GET /cgi/" + name.encode() + b" HTTP/1.1")
                         + head(b"GET /a.txt HTTP/1.1"))
    for name in ("whole_204", "status_204", "two_lengths", "coding_length", "coding_plain",
                 "status_cr", "head_nul")
}


def write(directory, name, data):
    (directory / name).write_bytes(data)


def trailer(cuts):
    """Split lengths for framing_fuzz: big-endian pairs, then the count byte."""
    return b"".join(struct.pack(">H", c) for c in cuts) + bytes([len(cuts)])


def main():
    parse_dir = HERE / "corpus" / "parse"
    framing_dir = HERE / "corpus" / "framing"
    fastpath_dir = HERE / "corpus" / "fastpath"
    for d in (parse_dir, framing_dir, fastpath_dir):
        shutil.rmtree(d, ignore_errors=True)
        d.mkdir(parents=True)
    for name, data in {**SINGLE, **PIPELINES}.items():
        write(parse_dir, name, data)
    for name, data in {**SINGLE, **PIPELINES, **FAST}.items():
        write(fastpath_dir, name, data)
    for name, data in {**SINGLE, **PIPELINES}.items():
        if len(data) > 20000:
            continue
        write(framing_dir, name + "_whole", data + trailer([]))
        n = len(data)
        if n > 2:
            # one byte at a time for short heads, thirds for long ones
            cuts = [1] * min(n - 1, 7) if n < 40 else [n // 3, n // 3]
            write(framing_dir, name + "_split", data + trailer(cuts))
            write(framing_dir, name + "_crlf", data + trailer([max(1, n - 2)]))
    # frames as they are, and with the chunk lines a byte per read after the head
    for name, data in FRAMES.items():
        write(parse_dir, name, data)
        write(fastpath_dir, name, data)
        write(framing_dir, name, data)
        head_end = data.find(b"\r\n\r\n") + 4
        if head_end + 7 <= len(data):
            write(framing_dir, name + "_bytewise", data + trailer([head_end] + [1] * 6))
    for name, data in PROGRAM_HEADS.items():
        write(framing_dir, name + "_whole", data + trailer([]))
        write(framing_dir, name + "_split", data + trailer([len(data) // 2]))
    # the reads the high-byte empty lines were found with: the body byte by
    # byte after its head, and the rest after the request line
    body = PIPELINES["high_empty_crlf_body"]
    write(framing_dir, "high_empty_crlf_body_bytewise",
          body + trailer([len(body) - 4, 1, 1, 1]))
    write(framing_dir, "high_line_then_ws_after_line",
          PIPELINES["high_line_then_ws"] + trailer([7]))


if __name__ == "__main__":
    main()
