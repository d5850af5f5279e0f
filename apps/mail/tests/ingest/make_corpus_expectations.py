#!/usr/bin/env python3
"""Writes python_corpus_expectations.tsv: for every msg_*.txt of Python's e-mail test data, phrases
that Python's own e-mail package reads from the message's text parts. The ingestion test checks
that our parser keeps each phrase somewhere in the parsed record (a body or an attachment).

Run from this directory: ./make_corpus_expectations.py /usr/lib/python3.11/test/test_email/data
"""
import email
import email.policy
import pathlib
import sys


def _known(part):
    try:
        "".encode(part.get_content_charset() or "ascii")
        return True
    except LookupError:
        return False


def phrases(msg):
    out = []
    for part in msg.walk():
        if part.is_multipart() or part.get_content_maintype() != "text":
            continue
        raw = part.get_payload(decode=True)
        if raw is None:
            continue
        text = raw.decode(part.get_content_charset() or "ascii", errors="replace") if _known(part) else raw.decode("latin-1")
        lines = [l.strip() for l in text.splitlines() if 8 <= len(l.strip()) and l.isascii()]
        if lines:
            out.append(max(lines, key=len)[:60])
    if not out and not msg.is_multipart():
        # A body Python does not consider text (or could not decode): take its raw longest line.
        payload = msg.get_payload(decode=False)
        if isinstance(payload, str):
            lines = [l.strip() for l in payload.splitlines() if 8 <= len(l.strip()) and l.isascii()]
            if lines:
                out.append(max(lines, key=len)[:60])
    return out


def main():
    data = pathlib.Path(sys.argv[1])
    rows = []
    for path in sorted(data.glob("msg_*.txt")):
        with open(path, "rb") as f:
            msg = email.message_from_binary_file(f, policy=email.policy.compat32)
        for phrase in phrases(msg):
            rows.append(f"{path.name}\t{phrase}")
    pathlib.Path("python_corpus_expectations.tsv").write_text("\n".join(rows) + "\n")


if __name__ == "__main__":
    main()
