/* load_probe LIBRARY SYMBOL: loads LIBRARY lazily and expects the load to
 * fail naming SYMBOL as undefined.  Run with an SDK that lacks SYMBOL first
 * on the library path: load-time binding must refuse the load at once even
 * though the caller asked for lazy binding. */
#include <dlfcn.h>
#include <stdio.h>
#include <string.h>

int main(int argc, char **argv) {
  if (argc != 3) {
    fprintf(stderr, "usage: load_probe LIBRARY SYMBOL\n");
    return 2;
  }
  void *library = dlopen(argv[1], RTLD_LAZY | RTLD_LOCAL);
  if (library) {
    fprintf(stderr, "%s loaded although %s is missing from the SDK\n", argv[1], argv[2]);
    return 1;
  }
  const char *error = dlerror();
  char expected[256];
  snprintf(expected, sizeof expected, "undefined symbol: %s", argv[2]);
  const char *found = error ? strstr(error, expected) : NULL;
  const char after = found ? found[strlen(expected)] : 'x';
  if (!found || (after != '\0' && after != ' ' && after != ',')) {
    fprintf(stderr, "load failed, but not for %s: %s\n", argv[2], error ? error : "(no error)");
    return 1;
  }
  printf("refused as expected: %s\n", error);
  return 0;
}
