#!/usr/bin/env python3
"""Writes an RFC 822 message (CRLF lines) built with python's email package
from a JSON description read from standard input:

message: {"headers": [[name, value], ...], "body": part}
  value: a text (sent as it is), or {"text": ..., "charset": ...} for encoded
  words, or {"name": ..., "charset": ..., "address": ...} for an address
  whose display name is encoded.
part: {"type": "multipart/<sub>", "parts": [part, ...]}
      {"type": "message/rfc822", "message": message}
      {"type": "text/plain", "text": ..., "charset": ..., "cte": ...}
      {"type": "<type>/<sub>", "size": N, "cte": "base64" | "7bit"}
  every part may carry "params": {name: value} for its Content-Type.
"""
import base64
import json
import quopri
import sys
from email.header import Header
from email.mime.message import MIMEMessage
from email.mime.multipart import MIMEMultipart
from email.mime.nonmultipart import MIMENonMultipart


def header_value(value):
    if isinstance(value, str):
        return value
    if "address" in value:
        return "%s <%s>" % (Header(value["name"], value["charset"]).encode(), value["address"])
    return Header(value["text"], value["charset"]).encode()


def leaf(p):
    main, sub = p["type"].split("/", 1)
    cte = p.get("cte", "7bit")
    if main == "text":
        m = MIMENonMultipart(main, sub, charset=p.get("charset", "us-ascii"))
        raw = p["text"].encode(p.get("charset", "us-ascii"))
    else:
        m = MIMENonMultipart(main, sub)
        size = p["size"]
        if cte == "base64":
            raw = bytes(i % 251 for i in range(size))
        else:
            line = b"voice data " * 6 + b"\n"
            raw = (line * (size // len(line) + 1))[:size]
    if cte == "base64":
        m.set_payload(base64.encodebytes(raw).decode("ascii"))
    elif cte == "quoted-printable":
        m.set_payload(quopri.encodestring(raw).decode("ascii"))
    else:
        m.set_payload(raw.decode("latin-1"))
    m["Content-Transfer-Encoding"] = cte
    return m


def part(p):
    main, sub = p["type"].split("/", 1)
    if main == "multipart":
        m = MIMEMultipart(sub)
        for child in p["parts"]:
            m.attach(part(child))
    elif p["type"] == "message/rfc822":
        m = MIMEMessage(message(p["message"]))
    else:
        m = leaf(p)
    for name, value in p.get("params", {}).items():
        m.set_param(name, value)
    return m


def message(d):
    m = part(d["body"])
    for name, value in d.get("headers", []):
        m[name] = header_value(value)
    return m


def main():
    text = message(json.load(sys.stdin)).as_string()
    sys.stdout.write(text.replace("\r\n", "\n").replace("\n", "\r\n"))


if __name__ == "__main__":
    main()
