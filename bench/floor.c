/* The floor for the benchmark: the same ping-pong of renames, done with
 * rename(2) directly and no interpreter at all.
 *
 *   floor DIR CALLS THREADS MODE
 *
 * Each of THREADS threads renames DIR/T/a -> DIR/T/b -> DIR/T/a ... for
 * CALLS renames in all (MODE "ok"), or renames the missing DIR/T/missing
 * CALLS times (MODE "missing").  Prints the wall-clock nanoseconds the whole
 * run took, from just before the threads are released (so that none of them
 * can start renaming before the clock does) until the last has finished.
 */
#define _GNU_SOURCE
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

struct job {
    char a[4096], b[4096];
    long calls;
    int missing;
    int failed;
};

static pthread_barrier_t start;

static void *run(void *arg)
{
    struct job *job = arg;
    pthread_barrier_wait(&start);
    for (long i = 0; i < job->calls; i += 2) {
        int r1 = rename(job->a, job->b);
        int r2 = rename(job->b, job->a);
        if (job->missing ? (r1 == 0 || r2 == 0) : (r1 != 0 || r2 != 0))
            job->failed = 1;
    }
    return NULL;
}

int main(int argc, char **argv)
{
    if (argc != 5) {
        fprintf(stderr, "usage: floor DIR CALLS THREADS ok|missing\n");
        return 2;
    }
    long calls = atol(argv[2]);
    int threads = atoi(argv[3]);
    int missing = strcmp(argv[4], "missing") == 0;
    struct job *jobs = calloc(threads, sizeof *jobs);
    pthread_t *ids = calloc(threads, sizeof *ids);
    pthread_barrier_init(&start, NULL, threads + 1);
    for (int t = 0; t < threads; t++) {
        const char *first = missing ? "missing" : "a";
        snprintf(jobs[t].a, sizeof jobs[t].a, "%s/%d/%s", argv[1], t, first);
        snprintf(jobs[t].b, sizeof jobs[t].b, "%s/%d/b", argv[1], t);
        jobs[t].calls = calls;
        jobs[t].missing = missing;
        pthread_create(&ids[t], NULL, run, &jobs[t]);
    }
    struct timespec t0, t1;
    clock_gettime(CLOCK_MONOTONIC, &t0);
    pthread_barrier_wait(&start);
    for (int t = 0; t < threads; t++)
        pthread_join(ids[t], NULL);
    clock_gettime(CLOCK_MONOTONIC, &t1);
    for (int t = 0; t < threads; t++) {
        if (jobs[t].failed) {
            fprintf(stderr, "floor: unexpected rename outcome: %s\n",
                    strerror(errno));
            return 1;
        }
    }
    printf("%lld\n", (long long)(t1.tv_sec - t0.tv_sec) * 1000000000LL +
                         (t1.tv_nsec - t0.tv_nsec));
    return 0;
}
