#!/usr/bin/env python3
"""An SMTP sink for tests (aiosmtpd, Debian python3-aiosmtpd), on 127.0.0.1.

Listens on a free port and writes it to DIR/port once it accepts. Every
client command line goes to DIR/dialogue (one line each, as sent); every
message accepted goes to DIR/<n>.eml (the bytes the server holds after
undoing the dot transparency) with DIR/<n>.env beside it (the envelope's
sender and recipients). With --dsn the server offers delivery status
notifications (DSN) and accepts their parameters.
"""
import argparse
import asyncio
import logging
import os
import re

from aiosmtpd.smtp import SMTP


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("dir")
    parser.add_argument("--dsn", action="store_true")
    args = parser.parse_args()

    dialogue = open(os.path.join(args.dir, "dialogue"), "ab", buffering=0)

    class Lines(logging.Handler):
        # aiosmtpd logs each command line as "<peer> >> b'<line>'".
        def emit(self, record):
            if record.msg != "%r >> %r":
                return
            dialogue.write(record.args[1] + b"\n")

    log = logging.getLogger("mail.log")
    log.setLevel(logging.INFO)
    log.addHandler(Lines())
    log.propagate = False

    dsn_params = re.compile(r"\s+(RET|ENVID|NOTIFY|ORCPT)=\S+", re.I)

    class Server(SMTP):
        async def smtp_MAIL(self, arg):
            if args.dsn and arg:
                arg = dsn_params.sub("", arg)
            return await super().smtp_MAIL(arg)

        async def smtp_RCPT(self, arg):
            if args.dsn and arg:
                arg = dsn_params.sub("", arg)
            return await super().smtp_RCPT(arg)

    class Handler:
        count = 0

        async def handle_EHLO(self, server, session, envelope, hostname, responses):
            session.host_name = hostname
            if args.dsn:
                responses.insert(-1, "250-DSN")
            return responses

        async def handle_DATA(self, server, session, envelope):
            Handler.count += 1
            base = os.path.join(args.dir, str(Handler.count))
            with open(base + ".tmp", "wb") as f:
                f.write(envelope.original_content)
            with open(base + ".env", "w") as f:
                f.write("from %s\n" % envelope.mail_from)
                for r in envelope.rcpt_tos:
                    f.write("to %s\n" % r)
            os.rename(base + ".tmp", base + ".eml")
            return "250 OK"

    async def serve():
        loop = asyncio.get_running_loop()
        handler = Handler()
        server = await loop.create_server(
            lambda: Server(handler, decode_data=False, hostname="sink.test"), "127.0.0.1", 0)
        port = server.sockets[0].getsockname()[1]
        with open(os.path.join(args.dir, "port.tmp"), "w") as f:
            f.write(str(port))
        os.rename(os.path.join(args.dir, "port.tmp"), os.path.join(args.dir, "port"))
        async with server:
            await server.serve_forever()

    asyncio.run(serve())


if __name__ == "__main__":
    main()
