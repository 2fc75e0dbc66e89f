// The process-wide CPU worker pool and CPU placement.
//
// One pool per process, started once by orvex_threads_start and alive
// until the process ends. A job runs a range function over items [0, n) on
// the workers while the submitting thread waits; with one thread (or before
// the pool is started) every job runs inline on the caller as one call over
// the whole range. Range functions get disjoint ranges, write only their
// own part of the output and must not submit work themselves (a submission
// from inside a job runs inline on the thread that makes it, and so does a
// job submitted while another thread's job runs).
//
// A job costs a few microseconds while jobs follow each other closely: the
// workers spin on the next job, and the submitter on the workers, for a
// fraction of a millisecond before they block; an idle pool sleeps.
//
// At start the submitting thread is pinned to ORVEX_CPUS, or else to the
// allowed CPUs with the highest cpuinfo_max_freq, and the workers go back
// to the CPUs the process had (or to ORVEX_POOL_CPUS).
#pragma once

#include <sched.h>
#include <stddef.h>
#include <stdint.h>

struct gguf_tensor_info;
struct npu_tensor;
struct orvex_act;

// The most workers the pool ever starts.
#define ORVEX_POOL_MAX_THREADS 256
// The most weights one built-in row job multiplies.
#define ORVEX_POOL_GROUP_MAX 3

typedef void (*orvex_range_fn)(void *ctx, size_t first, size_t count);

// Starts the pool once; later calls do nothing. n > 0 fixes the thread
// count (at most ORVEX_POOL_MAX_THREADS); otherwise ORVEX_THREADS, else the
// online CPU count. Returns the thread count in use.
int orvex_threads_start(int n);
// The thread count: n_threads, or 1 before the pool is started.
int orvex_threads(void);

// The index of the thread running a range function, for scratch kept per
// thread: a pool worker's own index (0 .. threads - 1), and for a caller
// that runs a job inline the slot after the workers (0 when the pool has no
// workers). Always below orvex_pool_worker_slots().
int orvex_pool_worker_index(void);
// The number of distinct worker indices: 1 without workers, else threads + 1.
int orvex_pool_worker_slots(void);

// Runs fn over [0, n) and returns when every item is done.
void orvex_parallel_for(orvex_range_fn fn, void *ctx, size_t n);
// The same with dynamic chunk sizes rounded up to a multiple of grain
// (0 counts as 1).
void orvex_parallel_for_grain(orvex_range_fn fn, void *ctx, size_t n, size_t grain);

// The built-in row job: out[r] = row r of w times act for every row of w,
// chunks of rows handed to the workers with grain 1 (inline over all rows
// with one thread). The activation's int8 forms must be made beforehand.
// Returns 0, or -1 for a missing argument or a row count that overflows.
int orvex_pool_matvec(const gguf_tensor_info *w, const orvex_act *act, float *out);
// One row job over `count` weights (1 to ORVEX_POOL_GROUP_MAX) that share
// the activation: out[k][r] = row r of w[k] times act, the rows of all the
// weights handed out as one range (weight 0's rows first), so the weights
// cost one job instead of `count`. Every row gets the bits a job of its own
// weight would give it. Returns 0, or -1 as orvex_pool_matvec.
int orvex_pool_matvec_group(const gguf_tensor_info *const *w, float *const *out, int count,
                            const orvex_act *act);
// The same row job for an NPU tensor: every chunk of t's rows goes through
// npu_matvec (the activation's whole-vector int8 form made beforehand).
int orvex_pool_npu_matvec(npu_tensor *t, const orvex_act *act, float *out);

// The cost of one pool barrier in microseconds (ORVEX_POOL_BARRIER_US,
// read once; unset or empty 50, negative 0).
double orvex_pool_barrier_us(void);
// The smallest job, in items, worth splitting over `threads` threads when
// one thread does `items_per_us` items a microsecond; the largest u64 when
// threads < 2 or items_per_us is not positive.
uint64_t orvex_pool_min(int threads, double items_per_us);

// Clock of the CPU the submitting thread was pinned to, in MHz, read from
// its scaling_cur_freq on every call; 0 when there is none or it cannot be
// read.
long orvex_cpu_mhz(void);

// Parses a CPU list such as "0-3, 6" into `mask` (cleared first; CPUs
// above 1023 are ignored) and returns the number of CPUs in it. Parsing
// stops silently at the first character outside the list grammar.
int orvex_cpus_parse(const char *text, cpu_set_t *mask);

// For tests: a directory that stands in for "/" when the CPU frequency
// files under /sys are read (NULL or "" restores the real tree). Must be
// set before the pool starts. Returns 0, or -1 when the path is too long.
int orvex_sysfs_root_set(const char *root);
