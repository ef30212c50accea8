#!/usr/bin/env python3
"""check_reply_words.py on small trees: the reply words compared outside the
grammar that it must refuse, and what it must let through."""
import os
import sys

import tree_cases

CHECKER = os.path.join(os.path.dirname(os.path.dirname(os.path.abspath(__file__))), 'check_reply_words.py')

CASES = [
    ('a status word compared on the library\'s record',
     {'web/mailbox/a.cpp': 'bool Ok(const R* r) { return !strcmp(r->key, "OK"); }\n'}, False),
    ('the untagged mark compared as text',
     {'desktop/mail/imap/a.cpp': 'if (r.tag == "*") Apply(r);\n'}, False),
    ('a capability word of a list compared by hand',
     {'web/mailbox/imap/a.cpp': 'if (n == 4 && !strncasecmp(w, "idle", 4)) idle = true;\n'}, False),
    ('a response code looked for by its bracket',
     {'both_sides/imap/a.cpp': 'size_t open = text.find(\'[\');\n'}, False),
    ('a literal\'s size read by its brace',
     {'desktop/telset/x.cpp': 'return line[n - 1] == \'}\';\n'}, False),
    ('the grammar itself and the scanner of whole replies',
     {'both_sides/imap/reply_grammar.cpp': 'if (Same(word, "OK")) return Status::kOk;\n',
      'both_sides/imap/reply_scan.cpp': 'if (line[n - 1] != \'}\') return false;\n'}, True),
    ('the grammar\'s own accessors, comments, tests and folders that speak no IMAP',
     {'web/mailbox/a.cpp': 'if (code.AtomIs("CLOSED")) code = {};  // not "OK" == x\n',
      'web/mailbox/tests/t.cpp': 'EXPECT_TRUE(r.tag == "*");\n',
      'web/pages/p.cpp': 'if (s == "+") Flip();\n'}, True),
    ('a word sent, not compared',
     {'web/mailbox/a.cpp': 'const char* kDone = "IDLE";\nSend("FETCH");\n'}, True),
    ('an allowed file of the telephone set that still compares',
     {'desktop/telset/reply_status.cpp': 'if (cut != "*") return 0;\n'}, True),
    ('an allowed file that no longer compares keeps no place',
     {'desktop/telset/reply_status.cpp': 'int x;\n'}, False),
]

if __name__ == '__main__':
    sys.exit(tree_cases.check([CHECKER], CASES))
