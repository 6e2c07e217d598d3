"""How the server's log shows a text it did not write itself (a name, a string from the
daemon): the form the process tests expect on standard output."""


LOG_TEXT_LIMIT = 1024  # bytes of a name that its log line shows


def log_form(text):
    """text as the server's log shows it: printable UTF-8 as it is, a backslash doubled,
    C0 and C1 controls, DEL and bytes outside valid UTF-8 as \\xHH; cut after
    LOG_TEXT_LIMIT bytes with its full length."""
    shown, out, i = text[:LOG_TEXT_LIMIT], bytearray(), 0
    while i < len(shown):
        byte = shown[i]
        if byte == 0x5C:
            out += b"\\\\"
            i += 1
            continue
        if 0x20 <= byte < 0x7F:
            out.append(byte)
            i += 1
            continue
        length = 2 if 0xC2 <= byte <= 0xDF else 3 if 0xE0 <= byte <= 0xEF else \
            4 if 0xF0 <= byte <= 0xF4 else 0
        try:
            char = shown[i:i + length].decode("utf-8") if length else ""
        except UnicodeDecodeError:
            char = ""
        if char and not 0x80 <= ord(char) <= 0x9F:
            out += shown[i:i + length]
            i += length
        else:
            out += b"\\x%02x" % byte
            i += 1
    if len(text) > LOG_TEXT_LIMIT:
        out += b"... (%d bytes)" % len(text)
    return bytes(out)
