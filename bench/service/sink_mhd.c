/* A PUT receiver on libmicrohttpd (epoll, a thread per core), for bench/service/ingest.sh:
 * what an asynchronous server from Debian takes in on this machine. Mode "null" drops the
 * bodies; mode "disk" does what the service must with a part: write it in 1 MiB blocks to
 * a temporary file, fsync it and rename it into place.
 *
 *   sink_mhd PORT null|disk [FOLDER] */
#include <microhttpd.h>

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int to_disk;
static const char *folder = ".";
static unsigned long counter;

struct upload {
  int fd;
  char path[4096];
  size_t used;
  char block[1 << 20];
};

static int flush_block(struct upload *u) {
  size_t done = 0;
  while (done < u->used) {
    ssize_t n = write(u->fd, u->block + done, u->used - done);
    if (n <= 0) return -1;
    done += (size_t)n;
  }
  u->used = 0;
  return 0;
}

static enum MHD_Result answer(void *cls, struct MHD_Connection *c, const char *url, const char *method,
                              const char *version, const char *data, size_t *size, void **state) {
  (void)cls; (void)url; (void)version;
  if (strcmp(method, "PUT") != 0) return MHD_NO;
  struct upload *u = *state;
  if (u == NULL) {
    u = calloc(1, sizeof *u);
    u->fd = -1;
    if (to_disk) {
      snprintf(u->path, sizeof u->path, "%s/part.%lu.tmp", folder, __atomic_fetch_add(&counter, 1, __ATOMIC_RELAXED));
      u->fd = open(u->path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (u->fd < 0) return MHD_NO;
    }
    *state = u;
    return MHD_YES;
  }
  if (*size > 0) {
    if (to_disk) {
      size_t taken = 0;
      while (taken < *size) {
        size_t n = *size - taken < sizeof u->block - u->used ? *size - taken : sizeof u->block - u->used;
        memcpy(u->block + u->used, data + taken, n);
        u->used += n;
        taken += n;
        if (u->used == sizeof u->block && flush_block(u) != 0) return MHD_NO;
      }
    }
    *size = 0;
    return MHD_YES;
  }
  if (to_disk) {
    char final[4200];
    if (flush_block(u) != 0 || fsync(u->fd) != 0 || close(u->fd) != 0) return MHD_NO;
    u->fd = -1;
    snprintf(final, sizeof final, "%.4090s.part", u->path);
    if (rename(u->path, final) != 0) return MHD_NO;
    unlink(final);  /* the bench needs no copy of the bytes */
  }
  struct MHD_Response *r = MHD_create_response_from_buffer(0, "", MHD_RESPMEM_PERSISTENT);
  enum MHD_Result ok = MHD_queue_response(c, MHD_HTTP_OK, r);
  MHD_destroy_response(r);
  return ok;
}

static void done(void *cls, struct MHD_Connection *c, void **state, enum MHD_RequestTerminationCode code) {
  (void)cls; (void)c; (void)code;
  struct upload *u = *state;
  if (u == NULL) return;
  if (u->fd >= 0) {
    close(u->fd);
    unlink(u->path);
  }
  free(u);
  *state = NULL;
}

int main(int argc, char **argv) {
  if (argc < 3) {
    fprintf(stderr, "usage: sink_mhd PORT null|disk [FOLDER]\n");
    return 2;
  }
  to_disk = strcmp(argv[2], "disk") == 0;
  if (argc > 3) folder = argv[3];
  struct MHD_Daemon *d = MHD_start_daemon(
      MHD_USE_INTERNAL_POLLING_THREAD | MHD_USE_EPOLL, (uint16_t)atoi(argv[1]), NULL, NULL, answer, NULL,
      MHD_OPTION_THREAD_POOL_SIZE, (unsigned)sysconf(_SC_NPROCESSORS_ONLN), MHD_OPTION_NOTIFY_COMPLETED, done,
      NULL, MHD_OPTION_CONNECTION_MEMORY_LIMIT, (size_t)(256 * 1024), MHD_OPTION_END);
  if (d == NULL) {
    fprintf(stderr, "sink_mhd: cannot listen on port %s\n", argv[1]);
    return 1;
  }
  printf("listening\n");
  fflush(stdout);
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGTERM);
  sigaddset(&s, SIGINT);
  sigprocmask(SIG_BLOCK, &s, NULL);
  int sig;
  sigwait(&s, &sig);
  MHD_stop_daemon(d);
  return 0;
}
