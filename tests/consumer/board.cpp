// Stands for a firmware: a program whose link defines its stack address and heap size as symbols
// (-Wl,--defsym, as a linker script would), for imgstamp_stamp(SYMBOLS_FROM) to read. It is never
// run.

// Named in the symbol table, but defined nowhere: nm lists it as a weak reference, "w".
extern "C" [[gnu::weak]] int board_weak_reference;

// One of two definitions of the symbol board_twice; the other is in board_twice.cpp.
[[gnu::used]] static int board_twice_here asm("board_twice") = 1;

int main() { return &board_weak_reference == nullptr ? 0 : 1; }
