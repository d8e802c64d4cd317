#!/bin/sh
# Stands for the board's emulator (qemu-arm) in arm-none-eabi.toolchain.cmake: a build or a test
# that starts a program through it fails, naming the program.
echo "board-emulator.sh: the target's emulator was asked to run $*" >&2
exit 1
