#!/usr/bin/python3
"""A real SMTP server for tests: aiosmtpd on 127.0.0.1 at a port chosen at start.

STARTTLS (required before anything else) or implicit TLS with the given certificate,
AUTH with one user, or none. Each accepted message is kept as N.eml (the bytes after
un-dot-stuffing) and summarised as N.json by Python's email parser, unless --count-only
asks it to accept messages without keeping them (for benchmarks). Prints
"port N" when it listens and runs until it is terminated.
"""
import argparse
import asyncio
import base64
import email
import email.policy
import json
import os
import signal
import ssl

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword


def parse_arguments():
    parser = argparse.ArgumentParser()
    parser.add_argument("--security", choices=["starttls", "tls"], default="starttls")
    parser.add_argument("--cert", required=True)
    parser.add_argument("--key", required=True)
    parser.add_argument("--user", default="")
    parser.add_argument("--password", default="")
    parser.add_argument("--exclude-mechanism", action="append", default=[])
    parser.add_argument("--refuse", action="append", default=[],
                        help="ADDRESS=REPLY: answer RCPT TO for ADDRESS with REPLY")
    parser.add_argument("--out", required=True)
    parser.add_argument("--count-only", action="store_true",
                        help="accept each message without keeping it, as a mail server would")
    return parser.parse_args()


def summary(content):
    message = email.message_from_bytes(content, policy=email.policy.default)
    parts = []
    for part in message.walk():
        entry = {
            "contentType": part.get_content_type(),
            "contentId": part.get("Content-ID", ""),
            "disposition": part.get_content_disposition() or "",
            "filename": part.get_filename() or "",
            "transferEncoding": part.get("Content-Transfer-Encoding", ""),
        }
        if not part.is_multipart():
            payload = part.get_payload(decode=True)
            entry["payload"] = base64.b64encode(payload).decode("ascii")
        parts.append(entry)
    return {
        "from": str(message["From"]),
        "to": str(message["To"]),
        "subject": str(message["Subject"]),
        "messageId": str(message["Message-ID"]),
        "date": str(message["Date"]),
        "headers": list(message.keys()),
        "defects": [type(d).__name__ for d in message.defects],
        "parts": parts,
    }


class Handler:
    def __init__(self, out, refusals, count_only):
        self.out = out
        self.refusals = refusals
        self.count_only = count_only
        self.count = 0
        self.mechanisms = {}

    async def handle_RCPT(self, server, session, envelope, address, rcpt_options):
        if address in self.refusals:
            return self.refusals[address]
        envelope.rcpt_tos.append(address)
        return "250 OK"

    async def handle_DATA(self, server, session, envelope):
        self.count += 1
        if self.count_only:
            return "250 Message accepted"
        base = os.path.join(self.out, str(self.count))
        record = summary(envelope.content)
        record["mailFrom"] = envelope.mail_from
        record["rcptTos"] = envelope.rcpt_tos
        login = session.auth_data.login if isinstance(session.auth_data, LoginPassword) else b""
        record["login"] = login.decode("utf-8", "replace")
        record["mechanism"] = self.mechanisms.get(id(session), "")
        with open(base + ".eml", "wb") as f:
            f.write(envelope.content)
        with open(base + ".tmp", "w", encoding="utf-8") as f:
            json.dump(record, f)
        os.rename(base + ".tmp", base + ".json")
        return "250 Message accepted"


def main():
    args = parse_arguments()
    context = ssl.create_default_context(ssl.Purpose.CLIENT_AUTH)
    context.load_cert_chain(args.cert, args.key)
    refusals = dict(r.split("=", 1) for r in args.refuse)
    handler = Handler(args.out, refusals, args.count_only)

    def authenticator(server, session, envelope, mechanism, auth_data):
        ok = (isinstance(auth_data, LoginPassword)
              and auth_data.login == args.user.encode()
              and auth_data.password == args.password.encode())
        # handled=False lets aiosmtpd answer 535 itself; True would leave the client waiting.
        handler.mechanisms[id(session)] = mechanism
        return AuthResult(success=ok, handled=False, auth_data=auth_data)

    options = {"hostname": "test.smtp.local"}
    if args.user:
        options.update(authenticator=authenticator, auth_required=True,
                       auth_exclude_mechanism=args.exclude_mechanism)
    if args.security == "starttls":
        options.update(tls_context=context, require_starttls=True)
    else:
        # Under implicit TLS aiosmtpd does not know the transport is encrypted.
        options.update(auth_require_tls=False)

    loop = asyncio.new_event_loop()
    asyncio.set_event_loop(loop)
    server = loop.run_until_complete(loop.create_server(
        lambda: SMTP(handler, loop=loop, **options), "127.0.0.1", 0,
        ssl=context if args.security == "tls" else None))
    print("port", server.sockets[0].getsockname()[1], flush=True)
    loop.add_signal_handler(signal.SIGTERM, loop.stop)
    loop.add_signal_handler(signal.SIGINT, loop.stop)
    loop.run_forever()
    server.close()


if __name__ == "__main__":
    main()
