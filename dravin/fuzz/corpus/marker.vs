header text
# ===SCHEMA===
A = {str: u32 count: u8}
B = -1.5 | true | false | "\t\"\\"
