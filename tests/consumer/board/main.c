/* The board's firmware. Its image holds the name of the configuration that built it, where the
   build says it (BOARD_CONFIG), so that a test can tell whose image it is. */
#ifndef BOARD_CONFIG
#define BOARD_CONFIG "unnamed"
#endif

const char board_configuration[] = "board configuration " BOARD_CONFIG;

int main(void)
{
  for (;;) {
    (void)*(const volatile char *)board_configuration;
  }
}
