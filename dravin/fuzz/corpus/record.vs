# doc [rootobject]
Thing = {
    sid: str
    name?: str = "x" @index # t
    tags: [str]
    meta: {str: any}
    pair: (a: u8, f64,)
}
