/* A small host that loads the Korvane library at run time by name, binds the exports, and performs
 * each of the six operations on an .ini file, printing what happens.
 *
 *   korvane_example_host FILE.ini [LIBRARY]
 *
 * LIBRARY defaults to the library of the build tree this host was built in. */
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "korvane.h"

#ifndef KORVANE_DEFAULT_LIBRARY
/* With no slash in the name, dlopen looks for it on the loader's search path; a name with a slash
   is opened as a path. */
#define KORVANE_DEFAULT_LIBRARY "libkorvane.so.6"
#endif

/* dlsym returns a bare address, so the compiler can't check these types against the library: a
   changed export must be changed here by hand too. */
typedef int32_t (*create_entry_fn)(const char*, const char*, const char*, const char*);
typedef int32_t (*delete_entry_fn)(const char*, const char*, const char*);
typedef int32_t (*section_fn)(const char*, const char*);
typedef int32_t (*get_value_fn)(int32_t, char*, const char*, const char*, const char*);
typedef int32_t (*get_all_fn)(int32_t, char*, const char*, const char*);

/* Ends the process with status 1 when the name is missing, so main calls the pointers it gets
   without testing them. */
static void* bind(void* library, const char* name) {
  void* symbol = dlsym(library, name);
  if (symbol == NULL) {
    fprintf(stderr, "korvane_example_host: %s: %s\n", name, dlerror());
    exit(1);
  }
  return symbol;
}

/* Joins newline-separated items on one line: "A\nB\n" prints as "label: A, B", and an empty text
   as "label:" alone. */
static void print_list(const char* label, const char* text) {
  printf("%s:", label);
  for (const char* p = text; *p != '\0'; ++p) {
    if (*p == '\n') {
      /* A newline becomes a comma only when more text follows, so a closing one leaves no trailing
         comma. Reading p[1] stays in bounds because *p is not the terminator. */
      printf(p[1] ? "," : "");
    } else {
      if (p == text || p[-1] == '\n') putchar(' ');
      putchar(*p);
    }
  }
  putchar('\n');
}

int main(int argc, char** argv) {
  if (argc < 2) {
    fprintf(stderr, "usage: %s FILE.ini [LIBRARY]\n", argv[0]);
    return 2;
  }
  const char* file = argv[1];
  const char* path = argc > 2 ? argv[2] : KORVANE_DEFAULT_LIBRARY;
  /* RTLD_NOW makes unresolved functions fail here and not in the middle of a later call;
     RTLD_LOCAL keeps the library's symbols out of the global scope, so they are reached through
     dlsym. */
  void* library = dlopen(path, RTLD_NOW | RTLD_LOCAL);
  if (library == NULL) {
    fprintf(stderr, "korvane_example_host: %s\n", dlerror());
    return 1;
  }
  /* POSIX lets a data pointer from dlsym be converted to a function pointer this way. */
  create_entry_fn create_entry;
  delete_entry_fn delete_entry;
  section_fn create_section;
  section_fn delete_section;
  get_value_fn get_value;
  get_all_fn get_all;
  *(void**)&create_entry = bind(library, "nCreateEntry");
  *(void**)&delete_entry = bind(library, "nDeleteEntry");
  *(void**)&create_section = bind(library, "nCreateSection");
  *(void**)&delete_section = bind(library, "nDeleteSection");
  *(void**)&get_value = bind(library, "nGetEntryValue");
  *(void**)&get_all = bind(library, "nGetAllEntries");

  /* Shared by every read below, so each result is printed before the next call reuses it. */
  char buffer[256];
  int32_t complete = get_value(sizeof buffer, buffer, file, "General", "Title");
  printf("nGetEntryValue  [General] Title -> \"%s\" (complete: %d)\n", buffer, complete);

  complete = get_all(sizeof buffer, buffer, file, "Window");
  print_list("nGetAllEntries  [Window]", buffer);

  /* The call runs as an argument, so the change is made before its line is printed. */
  printf("nCreateEntry    [Window] Width=1280 -> %d\n", create_entry(file, "Window", "Width", "1280"));
  get_value(sizeof buffer, buffer, file, "Window", "Width");
  printf("                [Window] Width now \"%s\"\n", buffer);

  printf("nDeleteEntry    [Window] Maximized -> %d\n", delete_entry(file, "Window", "Maximized"));
  get_all(sizeof buffer, buffer, file, "Window");
  print_list("                [Window] now", buffer);

  printf("nCreateSection  [Export] -> %d\n", create_section(file, "Export"));
  printf("nCreateEntry    [Export] Format=png -> %d\n", create_entry(file, "Export", "Format", "png"));

  printf("nDeleteSection  [Plugins] -> %d\n", delete_section(file, "Plugins"));
  get_all(sizeof buffer, buffer, file, "Plugins");
  print_list("                [Plugins] now", buffer);

  /* The bound pointers dangle from here on; no export may be called after this. */
  dlclose(library);
  return 0;
}
