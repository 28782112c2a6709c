/* Loads BPF objects, attaches every program (sock_ops programs to the cgroup v2 directory
 * given with -c) and holds them until stdin closes. Used by measure.sh and rate.sh for the
 * floor programs.
 *
 *   floor_attach [-c CGROUP] OBJECT... */
#include <bpf/libbpf.h>
#include <fcntl.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

int main(int argc, char** argv) {
  int first = 1, cgroup = -1;
  if (argc > 2 && strcmp(argv[1], "-c") == 0) {
    cgroup = open(argv[2], O_RDONLY | O_DIRECTORY);
    first = 3;
  }
  if (first >= argc) {
    fprintf(stderr, "usage: floor_attach [-c CGROUP] OBJECT...\n");
    return 2;
  }
  for (int i = first; i < argc; i++) {
    struct bpf_object* obj = bpf_object__open_file(argv[i], NULL);
    if (!obj || bpf_object__load(obj) != 0) {
      fprintf(stderr, "floor_attach: load %s failed\n", argv[i]);
      return 1;
    }
    struct bpf_program* prog;
    bpf_object__for_each_program(prog, obj) {
      const int sockops = bpf_program__type(prog) == BPF_PROG_TYPE_SOCK_OPS;
      if (!(sockops ? bpf_program__attach_cgroup(prog, cgroup) : bpf_program__attach(prog))) {
        fprintf(stderr, "floor_attach: attach %s failed\n", bpf_program__name(prog));
        return 1;
      }
    }
  }
  printf("attached\n");
  fflush(stdout);
  char buf[64];
  while (read(STDIN_FILENO, buf, sizeof buf) > 0) {
  }
  return 0;
}
