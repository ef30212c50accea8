#!/usr/bin/env python3
"""Fails where IMAP replies are read outside the reply grammar.

Every reply of an IMAP server, and every record the IMAP library parsed of
one, is read by both_sides/imap/reply_grammar.cpp and reply_scan.cpp (tagged
status with its code, untagged data, continuation, literal, capability
list). In the folders that speak IMAP (FOLDERS below), outside tests/, a
line of shipped C or C++ fails the check when, outside its comments, it
compares a reply's word as text: a string literal of WORDS (status words,
the untagged and continuation marks, data words, response codes and
capability words that the code acts on) or a character literal of the
brackets of a code or the braces of a literal, beside a comparison or a
search (==, !=, strcmp and its kin, compare, find, memchr ...).

ALLOWED names files that may still do so, each with why; the check fails
on an entry that no longer needs its place too, so the list only shrinks.

Usage: check_reply_words.py [TOP]   (TOP: the tree, by default this file's ../)
"""
import os
import re
import sys

FOLDERS = ('both_sides/imap', 'desktop/mail/imap', 'desktop/mail/session', 'desktop/telset', 'web/mailbox')
READERS = ('both_sides/imap/reply_grammar.cpp', 'both_sides/imap/reply_scan.cpp')
ALLOWED = {
    # The fetch start is read as the C library's scanner reads "{%d": a
    # size without its closing brace still counts, as the channel expects.
    'desktop/telset/reply_status.cpp': 'the telephone-set classifier\'s fetch start',
}
WORDS = ('OK', 'NO', 'BAD', 'BYE', 'PREAUTH', '+', '*', 'EXISTS', 'EXPUNGE', 'RECENT', 'FETCH', 'IDLE',
         'ALERT', 'CLOSED', 'UNAVAILABLE', 'AUTHENTICATIONFAILED', 'AUTHORIZATIONFAILED', 'EXPIRED',
         'READ-WRITE', 'READ-ONLY', 'TRYCREATE', 'X_BRISKO_SWITCH_OTHER', 'X_BRISKO_SWITCH_R5')
SOURCE = re.compile(r'\.(c|cc|cpp|h|hpp)$')
WORD = re.compile(r'"(%s)"' % '|'.join(re.escape(w) for w in WORDS), re.I)
MARK = re.compile(r"'[\[\]{}]'")
COMPARE = re.compile(r'==|!=|\b(?:str(?:n)?(?:case)?cmp|compare_cstring|memchr|memcmp|strchr|strrchr|strstr|'
                     r'Is|Equal|Same|is)\s*\(|\.(?:compare|r?find|find_first_of|find_last_of|starts_with|'
                     r'ends_with|back|front)\s*\(')
COMMENTS = re.compile(r'//[^\n]*|/\*.*?\*/', re.S)


def code_lines(text):
    """The file's lines with comments blanked (their line breaks kept)."""
    return COMMENTS.sub(lambda m: re.sub(r'[^\n]', ' ', m.group(0)), text).split('\n')


def breaks(top):
    found, used = [], set()
    for folder in FOLDERS:
        for root, dirs, files in os.walk(os.path.join(top, folder)):
            dirs[:] = sorted(d for d in dirs if d != 'tests')
            for name in sorted(files):
                if not SOURCE.search(name):
                    continue
                path = os.path.relpath(os.path.join(root, name), top).replace(os.sep, '/')
                if path in READERS:
                    continue
                with open(os.path.join(root, name), encoding='utf-8', errors='replace') as f:
                    lines = code_lines(f.read())
                for number, line in enumerate(lines, 1):
                    if (WORD.search(line) or MARK.search(line)) and COMPARE.search(line):
                        if path in ALLOWED:
                            used.add(path)
                        else:
                            found.append('%s:%d: a reply read outside the grammar: %s' % (path, number, line.strip()))
    for path in sorted(p for p in set(ALLOWED) - used if os.path.exists(os.path.join(top, p))):
        found.append('%s: allowed but reads no reply words any more: take it off ALLOWED' % path)
    return found


def main():
    top = sys.argv[1] if len(sys.argv) > 1 else os.path.join(os.path.dirname(os.path.abspath(__file__)), '..')
    found = breaks(top)
    for line in found:
        print(line)
    if found:
        print('%d place(s) read IMAP replies outside both_sides/imap/reply_grammar' % len(found))
        return 1
    print('reply words: read by the grammar only')
    return 0


if __name__ == '__main__':
    sys.exit(main())
