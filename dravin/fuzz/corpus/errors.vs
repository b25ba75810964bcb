A = "unterminated
B = 9223372036854775808
C = ─ %
