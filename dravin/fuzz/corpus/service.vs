service S {
    version: "1"
    description: "d"
    # m
    m(a?: u8, b: [str],) -> str | i64 error: E1 | E2
    n()
} # end
