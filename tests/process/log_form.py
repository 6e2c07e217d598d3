"""How the server's log shows a text it did not write itself (a name, a string from the
daemon): the form the process tests expect on standard output."""


LOG_TEXT_LIMIT = 1024  # bytes that a log line shows of a name, counted as written


def _forms(text):
    """The written form of each byte or UTF-8 character of text, in order."""
    i = 0
    while i < len(text):
        byte = text[i]
        if byte == 0x5C:
            yield b"\\\\", 1
            i += 1
            continue
        if 0x20 <= byte < 0x7F:
            yield bytes([byte]), 1
            i += 1
            continue
        length = 2 if 0xC2 <= byte <= 0xDF else 3 if 0xE0 <= byte <= 0xEF else \
            4 if 0xF0 <= byte <= 0xF4 else 0
        try:
            char = text[i:i + length].decode("utf-8") if length else ""
        except UnicodeDecodeError:
            char = ""
        if char and not 0x80 <= ord(char) <= 0x9F:
            yield text[i:i + length], length
            i += length
        else:
            yield b"\\x%02x" % byte, 1
            i += 1


def log_form(text):
    """text as the server's log shows it: printable UTF-8 as it is, a backslash doubled,
    C0 and C1 controls, DEL and bytes outside valid UTF-8 as \\xHH; when that is longer
    than LOG_TEXT_LIMIT bytes, the forms that fit in it, then the full length."""
    out = bytearray()
    for form, _ in _forms(text):
        if len(out) + len(form) > LOG_TEXT_LIMIT:
            return bytes(out) + b"... (%d bytes)" % len(text)
        out += form
    return bytes(out)
