Color: u8 = 1 | 2 | 3
Name = "a" | "b" # trailing
