// Stands for a firmware image: a file that a target's link writes, for imgstamp_stamp(TARGET) to
// stamp in place. It is never run.
int main() { return 0; }
