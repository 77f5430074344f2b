/* Preloaded (LD_PRELOAD) by bench/two-cores/run: the processor counts glibc
 * gives (get_nprocs, get_nprocs_conf, sysconf) answer ZKR_CPUS, default 2.
 * glibc reads them from /sys and ignores the affinity mask, so pinning a run
 * with taskset alone leaves every program believing it has all of this
 * machine's processors. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <stdlib.h>
#include <sys/sysinfo.h>
#include <unistd.h>

static int Processors(void) {
  const char *text = getenv("ZKR_CPUS");
  int count = text != NULL ? atoi(text) : 0;
  return count > 0 ? count : 2;
}

int get_nprocs(void) { return Processors(); }

int get_nprocs_conf(void) { return Processors(); }

long sysconf(int name) {
  if (name == _SC_NPROCESSORS_ONLN || name == _SC_NPROCESSORS_CONF) return Processors();
  static long (*realSysconf)(int);
  if (realSysconf == NULL) realSysconf = (long (*)(int))dlsym(RTLD_NEXT, "sysconf");
  return realSysconf(name);
}
