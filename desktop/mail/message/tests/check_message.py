#!/usr/bin/env python3
"""Reads a message back with python's email package, for the tests.

  check_message.py MESSAGE OUTDIR

Prints one tab-separated line per finding (values with no line breaks):
  H  <where>  <header name>  <value, encoded words decoded, as UTF-8>
  A  <where>  <header name>  <display name>  <address>   (one per address,
     as the standard policy's header registry reads it)
  P  <where>  <content type>  <charset or ->  <filename or ->  <payload file>
  D  <where>  <defect>
<where> is "" for the message, "2" for its second part, "4.1" for the first
part of the message embedded as part 4. Payload files in OUTDIR hold the
decoded part: text as UTF-8 (from its charset), anything else as bytes.
"""
import email
import email.header
import email.policy
import os
import sys


def header_value(raw):
    text = str(email.header.make_header(email.header.decode_header(raw)))
    return text.replace("\r", "").replace("\n", "")


def walk(msg, modern, where, outdir, out):
    for defect in msg.defects:
        out.append("D\t%s\t%s" % (where, type(defect).__name__))
    for name, value in msg.items():
        out.append("H\t%s\t%s\t%s" % (where, name, header_value(value)))
    for name in ("From", "To", "cc", "Disposition-Notification-To"):
        for header in modern.get_all(name) or []:
            for address in getattr(header, "addresses", ()):
                out.append("A\t%s\t%s\t%s\t%s" % (where, name, address.display_name, address.addr_spec))
    if msg.is_multipart():
        for i, (part, modern_part) in enumerate(zip(msg.get_payload(), modern.get_payload()), 1):
            part_where = ("%s.%d" % (where, i)) if where else str(i)
            describe(part, modern_part, part_where, outdir, out)


def describe(part, modern, where, outdir, out):
    for defect in part.defects:
        out.append("D\t%s\t%s" % (where, type(defect).__name__))
    ctype = part.get_content_type()
    path = os.path.join(outdir, "part" + where)
    if ctype == "message/rfc822":
        out.append("P\t%s\t%s\t-\t-\t-" % (where, ctype))
        walk(part.get_payload(0), modern.get_payload(0), where, outdir, out)
        return
    payload = part.get_payload(decode=True) or b""
    charset = part.get_content_charset()
    if part.get_content_maintype() == "text":
        payload = payload.decode(charset or "us-ascii").encode("utf-8")
    with open(path, "wb") as f:
        f.write(payload)
    filename = part.get_filename()
    out.append("P\t%s\t%s\t%s\t%s\t%s" % (where, ctype, charset or "-", filename or "-", path))


def main():
    with open(sys.argv[1], "rb") as f:
        # From bytes: a file object would have its line ends translated.
        data = f.read()
    msg = email.message_from_bytes(data, policy=email.policy.compat32)
    modern = email.message_from_bytes(data, policy=email.policy.default)
    out = []
    walk(msg, modern, "", sys.argv[2], out)
    sys.stdout.write("".join(line + "\n" for line in out))


if __name__ == "__main__":
    main()
