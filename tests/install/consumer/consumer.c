/* An application of the installed library: its header, and the library linked at build time. */
#include <korvane.h>
#include <stdio.h>

int main(int argc, char** argv) {
  char value[64];
  if (argc != 2 || !nCreateEntry(argv[1], "Consumer", "Built", "yes")) return 1;
  if (!nGetEntryValue(sizeof value, value, argv[1], "Consumer", "Built")) return 1;
  puts(value);
  return 0;
}
