#!/usr/bin/python3
"""Loopback SMTP submission server for tests, built on aiosmtpd (Debian python3-aiosmtpd).

Modes: "implicit" (TLS from the first byte), "starttls" (STARTTLS required before AUTH and MAIL),
"plain" (no TLS offered at all). AUTH LOGIN and PLAIN check --user/--password; XOAUTH2 checks
--token. --mechanisms limits what EHLO advertises. Every delivered message is written to --maildir
as <n>.eml (the exact bytes received) and <n>.json ({"mail_from", "rcpt_tos"}).
The server binds 127.0.0.1 on a free port and writes the port to --port-file when it is ready.
"""
import argparse
import asyncio
import base64
import json
import os
import ssl

from aiosmtpd.smtp import SMTP, AuthResult, LoginPassword

parser = argparse.ArgumentParser()
parser.add_argument("--mode", choices=["implicit", "starttls", "plain"], required=True)
parser.add_argument("--port-file", required=True)
parser.add_argument("--maildir", required=True)
parser.add_argument("--cert")
parser.add_argument("--key")
parser.add_argument("--user", default="")
parser.add_argument("--password", default="")
parser.add_argument("--token", default="")
parser.add_argument("--mechanisms", default="LOGIN,PLAIN,XOAUTH2")
args = parser.parse_args()
allowed = set(args.mechanisms.split(","))
counter = 0


def login_of(auth_data):
    if isinstance(auth_data, LoginPassword):
        return auth_data.login.decode()
    return auth_data if isinstance(auth_data, str) else None


class Handler:
    async def handle_DATA(self, server, session, envelope):
        global counter
        counter += 1
        base = os.path.join(args.maildir, str(counter))
        with open(base + ".eml.tmp", "wb") as f:
            f.write(envelope.original_content)
        with open(base + ".json", "w") as f:
            json.dump({"mail_from": envelope.mail_from, "rcpt_tos": envelope.rcpt_tos,
                       "login": login_of(session.auth_data)}, f)
        os.rename(base + ".eml.tmp", base + ".eml")
        return "250 OK"

    async def handle_NOOP(self, server, session, envelope, arg):
        return "250 OK"

    async def auth_XOAUTH2(self, server, args_):
        if len(args_) > 1:
            try:
                blob = base64.b64decode(args_[1], validate=True)
            except Exception:
                return AuthResult(success=False, handled=False)
        else:
            blob = await server.challenge_auth("", encode_to_b64=False)
            if not isinstance(blob, bytes):
                return AuthResult(success=False, handled=True)
        parts = dict(p.split("=", 1) for p in blob.decode("utf-8", "replace").split("\x01") if "=" in p)
        if parts.get("user") == args.user and parts.get("auth") == "Bearer " + args.token:
            return AuthResult(success=True, auth_data=args.user)
        return AuthResult(success=False, handled=False)


def authenticator(server, session, envelope, mechanism, auth_data):
    if isinstance(auth_data, LoginPassword):
        ok = auth_data.login.decode() == args.user and auth_data.password.decode() == args.password
        return AuthResult(success=ok, handled=False, auth_data=auth_data if ok else None)
    return AuthResult(success=False, handled=False)


def make_context():
    context = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
    context.load_cert_chain(args.cert, args.key)
    return context


def factory():
    exclude = [m for m in ("LOGIN", "PLAIN", "XOAUTH2") if m not in allowed]
    kwargs = dict(authenticator=authenticator, auth_exclude_mechanism=exclude, auth_required=True,
                  hostname="smtp.test")
    if args.mode == "starttls":
        kwargs.update(tls_context=make_context(), require_starttls=True, auth_require_tls=True)
    else:
        kwargs.update(auth_require_tls=False)
    return SMTP(Handler(), **kwargs)


async def main():
    loop = asyncio.get_running_loop()
    ssl_context = make_context() if args.mode == "implicit" else None
    server = await loop.create_server(factory, "127.0.0.1", 0, ssl=ssl_context)
    port = server.sockets[0].getsockname()[1]
    with open(args.port_file + ".tmp", "w") as f:
        f.write(str(port))
    os.rename(args.port_file + ".tmp", args.port_file)
    await server.serve_forever()


asyncio.run(main())
