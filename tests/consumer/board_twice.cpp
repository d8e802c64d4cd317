// The second definition of the symbol board_twice (the first is in board.cpp): two local symbols
// of one name, as two files' static variables give, of which nm lists both.
[[gnu::used]] static int board_twice_there asm("board_twice") = 2;
