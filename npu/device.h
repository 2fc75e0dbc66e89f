// Accelerator device layer: the accelerator device node, buffer objects in
// the NPU's address space, the prepare and finish brackets around CPU access,
// job submission; and the crash note.
//
// Functions return 0 on success or a negative errno value (-22 bad
// arguments, -12 exhausted memory, -34 an address out of range, otherwise
// the negated errno of the failing system call). Main thread only.
#pragma once

#include <stddef.h>
#include <stdint.h>

// ---------------------------------------------------------------------------
// Records

// One buffer object, by value inside the records that own it. All zeros
// means no buffer.
struct orvex_bo {
    uint32_t handle;    // the driver's handle; 0 = none
    uint64_t npu_addr;  // address in the NPU's space (only 32-bit ones are usable)
    uint64_t size;      // the size asked for at creation
    void *map;          // CPU mapping of the whole buffer (read-write, shared); NULL = unmapped
};

// One open accelerator device.
struct orvex_dev {
    int32_t fd;         // the device node, read-write and close-on-exec
    orvex_bo scratch;   // 4096 bytes made at open (empty when that failed)
};

// One task of a job: the driver's own task record.
struct orvex_task {
    uint32_t regcmd;    // NPU address of a register command stream
    uint32_t count;     // number of 64-bit commands in it
};
static_assert(sizeof(orvex_task) == 8 && offsetof(orvex_task, count) == 4, "driver task record");

// One job, in the caller's storage.
struct orvex_job_desc {
    const orvex_task *tasks;     // in execution order
    uint32_t n_tasks;
    const uint32_t *in_handles;  // buffers the job reads
    uint32_t n_in;
    const uint32_t *out_handles; // buffers the job writes
    uint32_t n_out;
};

// ---------------------------------------------------------------------------
// The driver's requests and records (little-endian wire format)

#define ORVEX_DRM_IOC(dir, nr, size) \
    ((uint32_t)(((uint32_t)(dir) << 30) | ((uint32_t)(size) << 16) | (0x64u << 8) | (uint32_t)(nr)))
#define ORVEX_IOC_WRITE 1u
#define ORVEX_IOC_READ 2u

struct orvex_drm_create_bo {
    uint32_t size;       // in
    uint32_t handle;     // out
    uint64_t npu_addr;   // out
    uint64_t offset;     // out: offset for mmap
};
struct orvex_drm_submit {
    uint64_t jobs;       // pointer to the job records
    uint32_t job_count;
    uint32_t job_struct_size;  // 40
    uint64_t reserved;   // 0
};
struct orvex_drm_job {
    uint64_t tasks;      // pointer to the task records
    uint64_t in_handles; // pointer to u32 handles
    uint64_t out_handles;
    uint32_t task_count;
    uint32_t task_struct_size;  // 8
    uint32_t in_count;
    uint32_t out_count;
};
struct orvex_drm_prep_bo {
    uint32_t handle;
    uint32_t reserved;   // 0
    int64_t deadline_ns; // absolute CLOCK_MONOTONIC time
};
struct orvex_drm_fini_bo {
    uint32_t handle;
    uint32_t reserved;   // 0
};
struct orvex_drm_gem_close {
    uint32_t handle;
    uint32_t pad;        // 0
};

static_assert(sizeof(orvex_drm_create_bo) == 24 && offsetof(orvex_drm_create_bo, handle) == 4 &&
                  offsetof(orvex_drm_create_bo, npu_addr) == 8 && offsetof(orvex_drm_create_bo, offset) == 16,
              "CREATE_BO record");
static_assert(sizeof(orvex_drm_submit) == 24 && offsetof(orvex_drm_submit, job_count) == 8 &&
                  offsetof(orvex_drm_submit, job_struct_size) == 12 && offsetof(orvex_drm_submit, reserved) == 16,
              "SUBMIT record");
static_assert(sizeof(orvex_drm_job) == 40 && offsetof(orvex_drm_job, in_handles) == 8 &&
                  offsetof(orvex_drm_job, out_handles) == 16 && offsetof(orvex_drm_job, task_count) == 24 &&
                  offsetof(orvex_drm_job, task_struct_size) == 28 && offsetof(orvex_drm_job, in_count) == 32 &&
                  offsetof(orvex_drm_job, out_count) == 36,
              "job record");
static_assert(sizeof(orvex_drm_prep_bo) == 16 && offsetof(orvex_drm_prep_bo, deadline_ns) == 8, "PREP_BO record");
static_assert(sizeof(orvex_drm_fini_bo) == 8 && sizeof(orvex_drm_gem_close) == 8, "FINI_BO and GEM_CLOSE records");

#define ORVEX_DRM_ROCKET_CREATE_BO 0xC0186440u
#define ORVEX_DRM_ROCKET_SUBMIT 0x40186441u
#define ORVEX_DRM_ROCKET_PREP_BO 0x40106442u
#define ORVEX_DRM_ROCKET_FINI_BO 0x40086443u
#define ORVEX_DRM_GEM_CLOSE 0x40086409u

static_assert(ORVEX_DRM_ROCKET_CREATE_BO ==
                  ORVEX_DRM_IOC(ORVEX_IOC_READ | ORVEX_IOC_WRITE, 0x40, sizeof(orvex_drm_create_bo)),
              "CREATE_BO is _IOWR('d', 0x40, 24)");
static_assert(ORVEX_DRM_ROCKET_SUBMIT == ORVEX_DRM_IOC(ORVEX_IOC_WRITE, 0x41, sizeof(orvex_drm_submit)),
              "SUBMIT is _IOW('d', 0x41, 24)");
static_assert(ORVEX_DRM_ROCKET_PREP_BO == ORVEX_DRM_IOC(ORVEX_IOC_WRITE, 0x42, sizeof(orvex_drm_prep_bo)),
              "PREP_BO is _IOW('d', 0x42, 16)");
static_assert(ORVEX_DRM_ROCKET_FINI_BO == ORVEX_DRM_IOC(ORVEX_IOC_WRITE, 0x43, sizeof(orvex_drm_fini_bo)),
              "FINI_BO is _IOW('d', 0x43, 8)");
static_assert(ORVEX_DRM_GEM_CLOSE == ORVEX_DRM_IOC(ORVEX_IOC_WRITE, 0x09, sizeof(orvex_drm_gem_close)),
              "GEM_CLOSE is _IOW('d', 0x09, 8)");

// ---------------------------------------------------------------------------
// Device and buffers

// Opens `path`, else ORVEX_ACCEL (when set and not empty), else the first of
// /dev/accel/accel0..15 that opens. A named path that does not open gives
// NULL without the search. Installs the crash handler first.
orvex_dev *orvex_open(const char *path);

// Frees the scratch buffer, closes the node, frees the record. NULL: nothing.
void orvex_close(orvex_dev *dev);

// Creates a buffer of `size` bytes and maps it whole. -22 for a NULL dev or
// bo, a size of 0 or above 4 GiB; -34 (the buffer released again) when its
// NPU address range does not fit 32 bits; -errno of the request or the
// mapping (a failed mapping releases the new handle). `bo` is written only
// on success.
int32_t orvex_bo_alloc(orvex_dev *dev, uint64_t size, orvex_bo *bo);

// Unmaps the buffer and, when `dev` is given, releases its handle; keeps
// npu_addr and size. NULL bo or an unmapped one: nothing.
void orvex_bo_free(orvex_dev *dev, orvex_bo *bo);

// Waits until the device is done with the buffer and makes it coherent for
// the CPU, polling first (ORVEX_NPU_SPIN_US, default 200 us) and then
// blocking until `timeout_ns` after the call. 0 or the driver's -errno.
int32_t orvex_bo_prep(orvex_dev *dev, orvex_bo *bo, int64_t timeout_ns);

// Hands the buffer back to the device after CPU access.
int32_t orvex_bo_fini(orvex_dev *dev, orvex_bo *bo);

// Submits `count` jobs in one request. -22 for a NULL dev or jobs, a count
// of 0 or no task in all the jobs (nothing reaches the driver), -12 without
// memory for the records.
int32_t orvex_submit_jobs(orvex_dev *dev, const orvex_job_desc *jobs, uint32_t count);

// One job of one task whose stream is `stream_bo`; -34 when its NPU address
// does not fit 32 bits.
int32_t orvex_submit(orvex_dev *dev, const orvex_bo *stream_bo, uint32_t n_commands, const uint32_t *in_handles,
                     uint32_t n_in, const uint32_t *out_handles, uint32_t n_out);

// Polling statistics of orvex_bo_prep, process-wide.
extern uint64_t orvex_spin_tries;    // calls that polled
extern uint64_t orvex_spin_won;      // calls whose polling succeeded
extern uint64_t orvex_spin_won_us;   // microseconds from entry to success, summed
extern uint64_t orvex_spin_lost;     // calls that fell back to blocking
extern uint64_t orvex_spin_lost_us;  // microseconds of polling before falling back, summed

// Prints the polling line to standard error when at least one call polled.
void orvex_spin_report(void);

// ---------------------------------------------------------------------------
// Crash note

// Records the current step as the crash breadcrumb. `what` is kept by
// pointer and must live for the rest of the process (a literal, as a rule).
void orvex_note(const char *what, uint64_t a, uint64_t b);

// Installs the fatal-signal handler that prints the crash note, once per
// process, unless ORVEX_NO_CRASH_NOTE is set (to anything, even empty).
void orvex_note_install(void);
