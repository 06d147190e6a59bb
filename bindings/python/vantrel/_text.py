"""Outside text as a human-readable line shows it.

A reader's serial number and port, a file name and the library's lines (which
may quote either) come from outside.  :func:`printable` keeps what prints and
escapes the rest, so that no such text can end a line, move the cursor or send
the terminal an escape sequence.  Machine output (JSON) carries the exact text.
"""

from __future__ import annotations

__all__ = ["printable"]


def printable(text: str) -> str:
    """`text` with every character that does not print escaped as in Python's repr.

    Control characters (C0, DEL, C1), line and paragraph separators, format
    characters and surrogates become ``\\xHH``, ``\\uHHHH`` or ``\\UHHHHHHHH``; a
    byte that did not decode (``os.fsdecode``'s surrogate escape) shows as the
    ``\\xHH`` of that byte.  Everything else is kept.
    """
    if text.isprintable():
        return text
    out = []
    for c in text:
        code = ord(c)
        if c.isprintable():
            out.append(c)
        elif 0xDC80 <= code <= 0xDCFF:
            out.append(f"\\x{code - 0xDC00:02x}")
        elif code < 0x100:
            out.append(f"\\x{code:02x}")
        elif code < 0x10000:
            out.append(f"\\u{code:04x}")
        else:
            out.append(f"\\U{code:08x}")
    return "".join(out)
