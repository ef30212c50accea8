#!/usr/bin/env python3
"""What Python's email parser reads in messages, for the web mail to match.

Usage: python_reads.py MESSAGE...

For each message file, in the order given, lines of space-separated fields
(texts as "x" and their bytes in hex, so that any byte and the empty text
fit; header texts in the pages' code page, Windows-1252):
  message NAME
  header SUBJECT SENDER DATE     (SENDER "-" when there is no From)
  part SECTION KIND TYPE CHARSET SIZE PAYLOAD
  embedded SECTION SUBJECT SENDER DATE
  defective                      (Python found the message's structure damaged)
SECTION is the IMAP section ("1" for the body of a message of one part);
KIND "text" (text, and message parts that hold no message), "image",
"audio" or "other"; TYPE the part's type/subtype; SIZE its length as sent
(CRLF line ends); CHARSET the part's (us-ascii when it names none), "-"
for parts that are not text; PAYLOAD the decoded bytes.
"""
import email
import email.header
import email.utils
import io
import sys
from email.generator import BytesGenerator

sys.dont_write_bytecode = True


def field(data):
    if isinstance(data, str):
        data = data.encode("cp1252", "replace")
    return "x" + data.hex()


def header_text(value):
    if value is None:
        return ""
    text = str(email.header.make_header(email.header.decode_header(str(value))))
    return text.replace("\r", "").replace("\n", "").strip()


def sender(message):
    value = message["From"]
    if value is None:
        return "-"
    name, address = email.utils.getaddresses([str(value)])[0]
    return header_text(name) or address


def headers(message):
    return [field(header_text(message["Subject"])), "-" if sender(message) == "-" else field(sender(message)),
            field((message["Date"] or "").strip())]


def body_bytes(part):
    """A message part's body as it stands in the message (Python's own
    generator writes its blocks back as they came)."""
    out = io.BytesIO()
    BytesGenerator(out, mangle_from_=False, maxheaderlen=0).flatten(part)
    return out.getvalue().split(b"\n\n", 1)[1]


def sent_size(part):
    if part.get_content_maintype() == "message":
        raw = body_bytes(part)
    else:
        raw = part.get_payload().encode("ascii", "surrogateescape")
    raw = raw.replace(b"\r\n", b"\n")
    return len(raw) + raw.count(b"\n")


def walk(part, section, lines):
    kind = part.get_content_maintype()
    if kind == "multipart":
        if not part.is_multipart():
            return
        for i, child in enumerate(part.get_payload(), 1):
            walk(child, f"{section}.{i}" if section else str(i), lines)
        return
    here = section or "1"
    if part.get_content_type() == "message/rfc822" and part.is_multipart():
        inner = part.get_payload(0)
        lines.append(" ".join(["embedded", here] + headers(inner)))
        if inner.get_content_maintype() == "multipart":
            walk(inner, here, lines)
        else:
            walk(inner, here + ".1", lines)
        return
    if kind == "message":
        lines.append(f"part {here} text {part.get_content_type()} {part.get_content_charset() or 'us-ascii'} "
                     f"{sent_size(part)} {field(body_bytes(part))}")
        return
    payload = part.get_payload(decode=True) or b""
    if kind == "text":
        lines.append(f"part {here} text {part.get_content_type()} {part.get_content_charset() or 'us-ascii'} "
                     f"{sent_size(part)} {field(payload)}")
    else:
        shown = kind if kind in ("image", "audio") else "other"
        lines.append(f"part {here} {shown} {part.get_content_type()} - {sent_size(part)} {field(payload)}")


def main():
    for name in sys.argv[1:]:
        with open(name, "rb") as f:
            message = email.message_from_binary_file(f)
        lines = [f"message {name.rsplit('/', 1)[-1]}", " ".join(["header"] + headers(message))]
        walk(message, "", lines)
        if any(part.defects for part in message.walk()):
            lines.append("defective")
        print("\n".join(lines))


if __name__ == "__main__":
    main()
