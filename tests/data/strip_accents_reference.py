"""Expected bytes of the accent-stripping tests in tokenizer_utilsTest.cpp, from Python's own NFKD.

Run with Debian's python3 (its standard library's unicodedata, no other package):

    /usr/bin/python3 tests/data/strip_accents_reference.py

For every input of StripAccentsTest it prints the input's code points and the expected result as a
C++ string literal: the low byte of each code point of unicodedata.normalize("NFKD", input), which
is what the tokenizer keeps. Its last line is the length of the NFKD form of U+FDFA and its first
code point, the figures of NfkdTest.GrowsPastTwiceTheInputWhenADecompositionIsLong.
"""

import unicodedata

CASES = [
    "hello",
    "",
    "a\0b",
    "\u00e9",
    "caf\u00e9",
    "\u00c5",
    "\ufb01",  # ligature fi
    "\u2460",  # circled digit one
    "x\u00b2",  # superscript two
    "\u00bd",  # vulgar fraction one half
    "\uff21",  # full-width A
    "\u3000",  # ideographic space
    "\ud55c",  # Hangul syllable
    "a\u0301\u0323",  # combining marks out of canonical order
]


def literal(data):
    """A C++ string literal of the bytes, printable ASCII as is, the rest as hexadecimal escapes."""
    text = ""
    for byte in data:
        if 0x20 <= byte < 0x7F and chr(byte) not in '"\\':
            text += chr(byte)
        else:
            text += "\\x%02X" % byte
    return '"' + text + '"'


def main():
    for case in CASES:
        stripped = bytes(ord(c) & 0xFF for c in unicodedata.normalize("NFKD", case))
        points = " ".join("U+%04X" % ord(c) for c in case) or "(empty)"
        print("%s -> %s" % (points, literal(stripped)))
    long_form = unicodedata.normalize("NFKD", "\ufdfa")
    print("U+FDFA NFKD: %d code points, first U+%04X" % (len(long_form), ord(long_form[0])))


if __name__ == "__main__":
    main()
