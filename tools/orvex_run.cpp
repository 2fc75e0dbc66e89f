// orvex_run: generates text from a GGUF language model. It reads its
// options, loads the model, builds the prompt (plain, wrapped in the model's
// chat template, or one turn of an interactive conversation), feeds it a
// token at a time, generates, and reports load time, prompt and generation
// rates, peak memory, board temperature and CPU clock. It can also stop after
// printing the tokenization, the top logits or a description of the model,
// run the same prompt several times in one process, and stay resident for a
// while after the run. With --image it puts one picture into the prompt of a
// multimodal model: the picture goes through the model's vision tower once at
// start-up, and its embedding rows are fed at the "<image>" marker (or at the
// start). Everything runs on the main thread; the worker pool is driven by
// the calls it makes.
//
// The tests compile this file into their own binary with ORVEX_RUN_NO_MAIN
// defined, to drive the generation loop and the small readers directly.
#include <errno.h>
#include <limits.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include "core/env.h"
#include "core/llama.h"
#include "core/llama_batch.h"
#include "core/llama_forward.h"
#include "core/llama_spec.h"
#include "core/llama_stages.h"
#include "core/pool.h"
#include "core/revision.h"
#include "core/tokenizer.h"
#include "npu/job.h"
#include "npu/npudev.h"
#include "vision/image.h"
#include "vision/vision.h"

#define RUN_MAX_IDS 8192          // prompt token ids
#define RUN_NAME_MAX 1024         // derived file names, NUL included
#define RUN_HOLD_BUF 4096         // held header text
#define RUN_HOLD_MAX_BYTES 1024   // of which at most this much is used
#define RUN_HOLD_MAX_PIECES 8
#define RUN_IMAGE_ERR 256         // the picture loader's message
#define RUN_SPEC_OUT 16           // tokens one speculation step may hand back
#define RUN_WIDTHS 6              // distinct batch widths one prefill records

// Where the picture goes in a prompt.
static const char k_image_marker[] = "<image>";

static const char *const k_default_prompt = "The capital of France is";
static const char *const k_default_sys = "You are a helpful assistant.";

static const char *const k_usage =
    "usage: orvex_run MODEL.gguf [options]\n"
    "  -p TEXT       the prompt (default: a short one)\n"
    "  -f FILE       read the prompt from a file\n"
    "  --chat        wrap the prompt in the chat template the file asks for\n"
    "  --sys TEXT    the system message, with --chat\n"
    "  -n N          how many tokens to generate (default 64)\n"
    "  -c N          context, in tokens (default: the model's training context)\n"
    "  -t N          threads (default: one per online cpu)\n"
    "  --temp T      sample at temperature T instead of greedy\n"
    "  --top-p P     nucleus cutoff, with --temp\n"
    "  --seed S      the sampler seed\n"
    "  --tokens      print the tokenization and stop\n"
    "  --logits N    print the top N logits after the prompt and stop\n"
    "  --info        print what the file says about the model and stop\n"
    "  --no-bos      do not prepend the begin-of-text token\n"
    "  --bos         prepend it even if the file says not to\n"
    "  --show-special  print control tokens instead of hiding them\n"
    "  --ignore-eos  keep going past end-of-generation, for a longer diff\n"
    "  --spec K      speculate K tokens a pass (1..5; greedy only, text identical)\n"
    "  --repeat N     run the same prompt N times in ONE process, so a rate\n"
    "                 question does not pay for N model loads. The cache is\n"
    "                 reset between them and each is separated by a marker\n"
    "                 line on stdout.\n"
    "  -i, --interactive  a conversation: the model and the NPU tensors stay\n"
    "                 staged, so every turn after the first costs a token and\n"
    "                 not the twenty seconds staging takes\n"
    "  --hold-secs N  after generating, stay alive N seconds with the model\n"
    "                 still mapped and the NPU still open, so an idle session\n"
    "                 can be measured from outside\n"
    "  -q            do not echo the prompt\n";

// The command line, with its defaults.
struct run_opts {
    const char *model;
    const char *prompt;       // -p, NULL when not given
    const char *prompt_file;  // -f, NULL when not given
    int chat;
    const char *sys;          // --sys, NULL: the chat format's default
    int n_gen;
    int n_ctx;
    int threads;
    float temp;
    float top_p;
    uint64_t seed;
    int tokens;
    int logits;
    int info;
    int bos;                  // 1 --bos, 0 --no-bos, -1 the file decides
    int show_special;
    int ignore_eos;
    int hold_secs;
    int interactive;
    int repeat;
    int cache;
    const char *cache_at;     // NULL when not given
    int quiet;
    const char *image;        // --image, NULL when not given
    const char *mmproj;       // --mmproj, NULL: beside the model
    int spec;                 // --spec K (default ORVEX_SPEC), 0 off
    int batch_probe;          // --batch-probe N, 0 off
};

// The batch widths one prefill used, in the order first used.
struct prefill_widths {
    int32_t width[RUN_WIDTHS];
    int32_t count[RUN_WIDTHS];
    int32_t used;
    int32_t overflow;         // a seventh distinct width occurred (not recorded)
};

// What one generation did.
struct run_gen {
    int generated;
    int first_eog;            // generated count at the first passed-over end, -1 none
    int half_taken;
    double t_start, t_half, t_end;   // ms
    double temp_start, temp_end;     // board temperature, C (0 unknown)
};

// Speculation for one generation: the record and the tokens of the last
// step not yet picked.
struct run_spec {
    int on;
    llama_spec spec;
    llama_model *model;
    int32_t out[RUN_SPEC_OUT];
    int count;                // tokens in out
    int next;                 // index of the next one to pick
    int32_t base;             // position of out[0] in the cache
};

// Everything a run holds from start-up to teardown. Process-wide so that a
// run that fails after start-up can return at once, without the teardown
// reports, and still leave nothing unreachable behind.
struct run_ctx {
    llama_model model;
    int loaded;
    llama_state *state;
    char *file_text;          // -f text
    char *prompt_buf;         // --chat prompt
    char *turn_buf;           // interactive turn prompt
    size_t turn_cap;
    char *line;               // interactive input line
    size_t line_cap;
    int32_t *ids;
    // The picture: its tower, open from start-up to teardown, and its
    // n_img embedding rows of the model's width.
    vision_tower tower;
    int tower_used;           // the record needs orvex_vision_close
    float *pixels;            // only while the picture is encoded
    float *embd;
    uint32_t n_img;
    uint32_t embd_width;
};

static run_ctx g_run;

// Test hook: a directory standing in for "/" when the thermal zones and
// /proc/self/status are read (empty: the real tree).
static char g_run_root[512];

// ------------------------------------------------------------ small helpers

static void usage(void) { fputs(k_usage, stderr); }

static double now_ms(void) {
    struct timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return (double)ts.tv_sec * 1000.0 + (double)ts.tv_nsec / 1e6;
}

// Highest reading of the board's thermal zones 0 to 15 in degrees C, 0 when
// none can be read; a reading below 0 counts as 0.
static double board_temp_c(void) {
    double best = 0;
    for (int z = 0; z < 16; z++) {
        char path[sizeof g_run_root + 64];
        snprintf(path, sizeof path, "%s/sys/class/thermal/thermal_zone%d/temp", g_run_root, z);
        FILE *f = fopen(path, "r");
        if (!f) continue;
        long v = 0;
        int ok = fscanf(f, "%ld", &v) == 1;
        fclose(f);
        if (!ok) continue;
        double c = (double)v / 1000.0;
        if (c < 0) c = 0;
        if (c > best) best = c;
    }
    return best;
}

// Peak resident memory in MB from the VmHWM line of /proc/self/status, 0
// when the file or the line is missing.
static long peak_mb(void) {
    char path[sizeof g_run_root + 32];
    snprintf(path, sizeof path, "%s/proc/self/status", g_run_root);
    FILE *f = fopen(path, "r");
    if (!f) return 0;
    char line[256];
    long kb = 0;
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, "VmHWM:", 6) == 0) {
            kb = strtol(line + 6, NULL, 10);
            break;
        }
    }
    fclose(f);
    return kb > 0 ? kb / 1024 : 0;
}

// Tokens a second; a time of 0 counts as 1 ms.
static double rate(int tokens, double ms) { return (double)tokens * 1000.0 / (ms > 0 ? ms : 1.0); }

// strtol in base 10, saturated to the int range.
static int to_int(const char *s) {
    long v = strtol(s, NULL, 10);
    if (v > INT_MAX) return INT_MAX;
    if (v < INT_MIN) return INT_MIN;
    return (int)v;
}

static void write_piece(FILE *out, const tokenizer *tk, int id) {
    uint32_t len = 0;
    const char *p = tokenizer_decode(tk, id, &len);
    if (len) fwrite(p, 1, len, out);
}

// ------------------------------------------------------------ command line

// 0 with the options filled, 1 for --version, -1 for a wrong command line.
static int parse_args(int argc, char **argv, run_opts *o) {
    memset(o, 0, sizeof *o);
    o->n_gen = 64;
    o->top_p = 0.9f;
    o->seed = 1234;
    o->bos = -1;
    o->repeat = 1;
    const char *spec_env = getenv("ORVEX_SPEC");
    if (spec_env) o->spec = to_int(spec_env);
    for (int i = 1; i < argc; i++) {
        const char *a = argv[i];
        if (a[0] != '-') {
            if (o->model) return -1;
            o->model = a;
            continue;
        }
        // Options without a value.
        if (!strcmp(a, "--version")) return 1;
        if (!strcmp(a, "--chat")) { o->chat = 1; continue; }
        if (!strcmp(a, "--tokens")) { o->tokens = 1; continue; }
        if (!strcmp(a, "--info")) { o->info = 1; continue; }
        if (!strcmp(a, "--no-bos")) { o->bos = 0; continue; }
        if (!strcmp(a, "--bos")) { o->bos = 1; continue; }
        if (!strcmp(a, "--show-special")) { o->show_special = 1; continue; }
        if (!strcmp(a, "--ignore-eos")) { o->ignore_eos = 1; continue; }
        if (!strcmp(a, "-i") || !strcmp(a, "--interactive")) { o->interactive = 1; continue; }
        if (!strcmp(a, "--cache")) { o->cache = 1; continue; }
        if (!strcmp(a, "-q")) { o->quiet = 1; continue; }
        // Options with one.
        static const char *const with_value[] = {"-p", "-f", "--sys", "-n", "-c", "-t", "--temp", "--top-p",
                                                 "--seed", "--logits", "--hold-secs", "--repeat", "--cache-at",
                                                 "--image", "--mmproj", "--spec", "--batch-probe"};
        int known = 0;
        for (const char *w : with_value)
            if (!strcmp(a, w)) known = 1;
        if (!known || i + 1 >= argc) return -1;
        const char *v = argv[++i];
        if (!strcmp(a, "-p")) o->prompt = v;
        else if (!strcmp(a, "-f")) o->prompt_file = v;
        else if (!strcmp(a, "--sys")) o->sys = v;
        else if (!strcmp(a, "-n")) o->n_gen = to_int(v);
        else if (!strcmp(a, "-c")) o->n_ctx = to_int(v);
        else if (!strcmp(a, "-t")) o->threads = to_int(v);
        else if (!strcmp(a, "--temp")) o->temp = (float)strtod(v, NULL);
        else if (!strcmp(a, "--top-p")) o->top_p = (float)strtod(v, NULL);
        else if (!strcmp(a, "--seed")) o->seed = (uint64_t)strtoull(v, NULL, 0);
        else if (!strcmp(a, "--logits")) o->logits = to_int(v);
        else if (!strcmp(a, "--hold-secs")) o->hold_secs = to_int(v);
        else if (!strcmp(a, "--repeat")) o->repeat = to_int(v);
        else if (!strcmp(a, "--image")) o->image = v;
        else if (!strcmp(a, "--mmproj")) o->mmproj = v;
        else if (!strcmp(a, "--spec")) o->spec = to_int(v);
        else if (!strcmp(a, "--batch-probe")) o->batch_probe = to_int(v);
        else o->cache_at = v;
    }
    return o->model ? 0 : -1;
}

// ------------------------------------------------------------ start-up

// Exports the weight cache's path and stamp. 0, or -1 when the path derived
// from the model's would not fit its buffer.
static int export_cache(const run_opts *o) {
    char path[RUN_NAME_MAX];
    if (o->cache_at && o->cache_at[0]) {
        if (setenv("ORVEX_NPU_CACHE", o->cache_at, 1) != 0) return -1;
    } else {
        int n = snprintf(path, sizeof path, "%s.wcache", o->model);
        if (n < 0 || (size_t)n >= sizeof path) {
            fprintf(stderr, "orvex_run: the weight cache beside %s would need a name longer than %d bytes; "
                            "name it with --cache-at\n",
                    o->model, RUN_NAME_MAX - 1);
            return -1;
        }
        if (setenv("ORVEX_NPU_CACHE", path, 1) != 0) return -1;
    }
    char stamp[64] = "nostat";
    struct stat st;
    if (stat(o->model, &st) == 0)
        snprintf(stamp, sizeof stamp, "%llu:%llu", (unsigned long long)st.st_size,
                 (unsigned long long)st.st_mtime);
    return setenv("ORVEX_NPU_CACHE_STAMP", stamp, 1) == 0 ? 0 : -1;
}

static void print_info(const run_opts *o, const llama_model *m, double load_ms) {
    const gguf_file *f = &m->file;
    printf("file        %s\n", o->model);
    printf("gguf        v%u, %llu tensors, %llu keys\n", f->version, (unsigned long long)f->n_tensors,
           (unsigned long long)f->n_kv);
    printf("n_embd      %u\n", m->n_embd);
    printf("n_layer     %u\n", m->n_layer);
    printf("n_head      %u  (kv %u, head_dim %u)\n", m->n_head, m->n_head_kv, m->head_dim);
    printf("n_ff        %u\n", m->n_ff);
    printf("n_vocab     %u\n", m->n_vocab);
    printf("n_ctx_train %u\n", m->n_ctx_train);
    printf("rms_eps     %g\n", m->rms_eps);
    printf("rope_base   %g%s\n", m->rope_base, m->rope_freqs ? "  (with a rope_freqs table)" : "");
    printf("tok_embd    %s\n", m->token_embd ? ggml_type_name(m->token_embd->type) : "-");
    const gguf_tensor_info *q = m->n_layer && m->layers ? m->layers[0].wq : NULL;
    printf("attn_q[0]   %s\n", q ? ggml_type_name(q->type) : "-");
    printf("output      %s%s\n", m->output ? ggml_type_name(m->output->type) : "-",
           m->output && m->output == m->token_embd ? "  (tied to the embedding)" : "");
    printf("load        %.0f ms\n", load_ms);
}

// Reads a whole file, NUL-terminated. NULL after perror for a file that
// does not open or does not read; NULL without a message when memory runs
// out.
static char *read_file(const char *path) {
    FILE *f = fopen(path, "rb");
    if (!f) {
        perror(path);
        return NULL;
    }
    size_t cap = 4096, len = 0;
    char *buf = (char *)malloc(cap);
    while (buf) {
        if (cap - len < 2) {
            if (cap > SIZE_MAX / 2) {
                free(buf);
                buf = NULL;
                break;
            }
            char *nb = (char *)realloc(buf, cap * 2);
            if (!nb) {
                free(buf);
                buf = NULL;
                break;
            }
            buf = nb;
            cap *= 2;
        }
        size_t k = fread(buf + len, 1, cap - len - 1, f);
        len += k;
        if (k == 0) break;
    }
    if (buf && ferror(f)) {
        perror(path);
        free(buf);
        buf = NULL;
    }
    fclose(f);
    if (buf) buf[len] = 0;
    return buf;
}

// Writes system turn (when sys is given), user turn and the assistant's
// opening, or with `close_first` the end of the previous turn, the user turn
// and the opening, into buf. 0, or -1 when the text did not fit.
static int build_turn(char *buf, size_t size, int fmt, const char *sys, int close_first, const char *user) {
    size_t off = 0;
    int cut = 0;
    buf[0] = 0;
    if (close_first) cut |= chat_append(&off, size, chat_close(buf + off, size - off, fmt));
    else cut |= chat_append(&off, size, chat_turn(buf + off, size - off, fmt, "system", sys));
    cut |= chat_append(&off, size, chat_turn(buf + off, size - off, fmt, "user", user));
    cut |= chat_append(&off, size, chat_open(buf + off, size - off, fmt, "assistant"));
    return cut ? -1 : 0;
}

// a + b + c bytes, or 0 when the sum overflows.
static size_t sum3(size_t a, size_t b, size_t c) {
    size_t s;
    if (__builtin_add_overflow(a, b, &s) || __builtin_add_overflow(s, c, &s)) return 0;
    return s;
}

// ------------------------------------------------------------ the picture

// The tower that belongs to a model: its directory (up to and including the
// last '/', nothing when there is none), "mmproj-" and its file name. 0, or
// -1 when that would not fit `size` bytes (nothing usable is in `out`
// then: a cut name could open some other file).
static int default_mmproj(const char *model, char *out, size_t size) {
    const char *slash = strrchr(model, '/');
    const size_t dir = slash ? (size_t)(slash - model) + 1 : 0;
    const int n = dir > INT_MAX ? -1 : snprintf(out, size, "%.*smmproj-%s", (int)dir, model, model + dir);
    if (n < 0 || (size_t)n >= size) {
        if (size) out[0] = 0;
        return -1;
    }
    return 0;
}

// Opens the model's vision tower, checks its width against the model's, and
// encodes the picture into r->embd once. 0, or 1 (the status) after its
// message.
static int picture_start(const run_opts *o, run_ctx *r) {
    const llama_model *m = &r->model;
    char path_buf[RUN_NAME_MAX];
    const char *path = o->mmproj;
    if (!path) {
        if (default_mmproj(o->model, path_buf, sizeof path_buf) != 0) {
            fprintf(stderr, "orvex_run: the vision tower beside %s would need a name longer than %d bytes; "
                            "name it with --mmproj\n",
                    o->model, RUN_NAME_MAX - 1);
            return 1;
        }
        path = path_buf;
    }
    vision_tower *vt = &r->tower;
    r->tower_used = 1;
    if (orvex_vision_open(vt, path) != 0) {
        const char *why = orvex_vision_why_not(vt);
        fprintf(stderr, "orvex_run: %s\n", why ? why : "the vision tower did not open");
        orvex_vision_describe(vt, stderr);
        return 1;
    }
    const uint32_t width = orvex_vision_width(vt);
    if (width != m->n_embd) {
        fprintf(stderr,
                "orvex_run: this tower makes %u wide embeddings and the model takes %u -- the mmproj belongs to a "
                "different model\n",
                width, m->n_embd);
        return 1;
    }
    char err[RUN_IMAGE_ERR];
    err[0] = 0;
    r->pixels = orvex_image_load(o->image, vt->image_size, err, sizeof err);
    if (!r->pixels) {
        fprintf(stderr, "orvex_run: %s\n", err);
        return 1;
    }
    orvex_vision_normalise(vt, r->pixels);
    const uint32_t n_img = orvex_vision_tokens(vt);
    size_t floats = 0;
    int ok = n_img > 0 && !__builtin_mul_overflow((size_t)n_img, (size_t)width, &floats) &&
             floats <= SIZE_MAX / sizeof(float);
    if (ok) r->embd = (float *)malloc(floats * sizeof(float));
    ok = ok && r->embd && orvex_vision_encode(vt, r->pixels, r->embd) == 0;
    free(r->pixels);
    r->pixels = NULL;
    if (!ok) {
        fprintf(stderr, "orvex_run: the tower would not run\n");
        return 1;
    }
    r->n_img = n_img;
    r->embd_width = width;
    if (orvex_diag()) fprintf(stderr, "orvex: %s is %u tokens through the vision tower\n", o->image, n_img);
    return 0;
}

// Tokenizes a prompt that carries the picture into at most `cap` ids and
// sets *v, the number of tokens the picture goes after. With the marker the
// text before it takes the begin-of-text rule and the text after it none,
// and the picture goes between them; without one the picture goes right
// after the begin-of-text token, or first when none was added. The id
// count, -1 when a part does not fit, -2 when memory runs out.
static int tokenize_picture_prompt(const tokenizer *tk, const char *text, int add_bos, int32_t *ids, int cap,
                                   int *v) {
    const char *mark = strstr(text, k_image_marker);
    if (mark) {
        const size_t head_len = (size_t)(mark - text);
        char *head = (char *)malloc(head_len + 1);
        if (!head) return -2;
        memcpy(head, text, head_len);
        head[head_len] = 0;
        const int first = tokenizer_encode(tk, head, add_bos, ids, cap);
        free(head);
        if (first < 0) return -1;
        const int second = tokenizer_encode(tk, mark + sizeof k_image_marker - 1, 0, ids + first, cap - first);
        if (second < 0) return -1;
        *v = first;
        return first + second;
    }
    const int n = tokenizer_encode(tk, text, add_bos, ids, cap);
    if (n < 0) return -1;
    const int want_bos = add_bos > 0 || (add_bos < 0 && tk->add_bos != 0);
    *v = want_bos && tk->bos >= 0 && n > 0 && ids[0] == tk->bos ? 1 : 0;
    if (orvex_diag()) fprintf(stderr, "orvex: no <image> in the prompt, so the picture goes first\n");
    return n;
}

// Feeds n prompt tokens a token at a time, and with a picture (embd not
// NULL) its n_img rows of `width` floats right after token v. The last
// call's logits, NULL when a call refused (the context ran out).
static const float *feed_prompt(llama_state *st, const int32_t *ids, int n, const float *embd, uint32_t n_img,
                                uint32_t width, int v) {
    const float *logits = NULL;
    if (!embd) v = n;
    for (int i = 0; i < n; i++) {
        if (i == v) {
            for (uint32_t j = 0; j < n_img; j++) {
                logits = llama_forward_embd(st, embd + (size_t)j * width, st->n_past);
                if (!logits) return NULL;
            }
        }
        logits = llama_forward(st, ids[i], st->n_past);
        if (!logits) return NULL;
    }
    if (embd && v >= n) {
        for (uint32_t j = 0; j < n_img; j++) {
            logits = llama_forward_embd(st, embd + (size_t)j * width, st->n_past);
            if (!logits) return NULL;
        }
    }
    return logits;
}

// ------------------------------------------------------------ batched prefill

// The widest batch width w, 2 <= w <= min(n, cap), that the accumulator
// order takes, searched downward; 8 and 10 become 4 and 6 when the two NPU
// cores cannot run batched jobs at once. 0 when none qualifies.
static int prefill_width(int n, int cap) {
    const int top = n < cap ? n : cap;
    for (int w = top; w >= 2; w--) {
        if (!orvex_acc_width_ok((uint32_t)w)) continue;
        if ((w == 8 || w == 10) && !orvex_npu_overlap_ok(NULL, 0)) return w == 8 ? 4 : 6;
        return w;
    }
    return 0;
}

// ORVEX_PREFILL_ONECHUNK, read once: unset is on; set, on when strtol of
// its value is not 0.
static int onechunk_on(void) {
    static int on = -1;
    if (on < 0) {
        const char *v = getenv("ORVEX_PREFILL_ONECHUNK");
        on = !v || strtol(v, NULL, 10) != 0;
    }
    return on;
}

static void prefill_note_width(prefill_widths *rec, int w) {
    for (int i = 0; i < rec->used; i++)
        if (rec->width[i] == w) {
            rec->count[i]++;
            return;
        }
    if (rec->used < RUN_WIDTHS) {
        rec->width[rec->used] = w;
        rec->count[rec->used] = 1;
        rec->used++;
    } else {
        rec->overflow = 1;
    }
}

static void prefill_say_widths(const prefill_widths *rec) {
    if (rec->used == 0) return;
    fputs(" (widths ", stderr);
    for (int i = 0; i < rec->used; i++) fprintf(stderr, "%s%dx%d", i ? "+" : "", rec->count[i], rec->width[i]);
    if (rec->overflow) fputs("+..", stderr);
    fputs(")", stderr);
}

// The chunk width the prefill of n prompt tokens asks for, with its notes.
static int prefill_plan(const llama_model *m, int n) {
    static int width_told = 0;
    const char *env = getenv("ORVEX_PREFILL_CHUNK");
    int a = env ? to_int(env) : 80;
    // Where the width comes from, for the note below: the user's value, the
    // model's ceiling or the one-chunk rule (the default 80 is a width the
    // hardware batches).
    enum { FROM_USER, FROM_CEILING, FROM_ONECHUNK } from = FROM_USER;
    const int cap = llama_prefill_chunk_cap(m);
    if (a > cap) {
        if (orvex_diag())
            fprintf(stderr, "orvex: a chunk of %d would cross this model's surface ceiling; capped to %d\n", a, cap);
        a = cap;
        from = FROM_CEILING;
    }
    if (onechunk_on() && a < n && n <= cap) {
        if (n % 4 == 0 || n % 4 == 1) {
            if (orvex_diag())
                fprintf(stderr,
                        "orvex: the whole prompt (%d) fits under this model's ceiling (%d), so it goes in one chunk\n",
                        n, cap);
            a = n;
            from = FROM_ONECHUNK;
        } else if (orvex_diag()) {
            fprintf(stderr,
                    "orvex: the whole prompt (%d) would widen to %d, which is 2 mod 4 and costs about 7%% a token "
                    "here; keeping the %d chunk\n",
                    n, n & ~1, a);
        }
    }
    const int A = a > 2 ? a : 2;
    int W = prefill_width(A, A);
    if (W < 2) W = 2;
    if (W != A && !width_told && orvex_diag()) {
        width_told = 1;
        if (from == FROM_CEILING)
            fprintf(stderr, "orvex: this model's ceiling (%d) is not a width this hardware can batch; using %d\n", A,
                    W);
        else if (from == FROM_ONECHUNK)
            fprintf(stderr,
                    "orvex: one chunk of the whole prompt (%d) is not a width this hardware can batch; using %d\n", A,
                    W);
        else
            fprintf(stderr, "orvex: ORVEX_PREFILL_CHUNK=%d is not a width this hardware can batch; using %d\n", A, W);
    }
    return W;
}

// Feeds a text prompt in batches of the planned widths, the rest a token at
// a time, and prints what it did (unless quiet). The prompt's logits, NULL
// when a step refused (the context ran out).
static const float *prefill_text(llama_state *st, llama_model *m, const int32_t *ids, int n, int quiet) {
    prefill_widths rec;
    memset(&rec, 0, sizeof rec);
    const int W = prefill_plan(m, n);
    const int single = getenv("ORVEX_NO_BATCH_PREFILL") != NULL;
    const int32_t pos0 = st->n_past;
    int done = 0;
    const float *logits = NULL;
    if (!single && n > 1) {
        int w = prefill_width(n, W);
        llama_prefill_hint(st, n);
        if (w > 1 && llama_prefill_batch(st, m, ids, w, pos0) == 0) {
            prefill_note_width(&rec, w);
            done = w;
            while (done < n) {
                w = prefill_width(n - done, W);
                if (w <= 1 || llama_prefill_batch(st, m, ids + done, w, st->n_past) != 0) break;
                done += w;
                prefill_note_width(&rec, w);
            }
            logits = st->logits;
        } else {
            st->n_past = pos0;
        }
    }
    llama_prefill_hint(st, 0);
    for (int i = done; i < n; i++) {
        logits = llama_forward(st, ids[i], st->n_past);
        if (!logits) break;
    }
    if (!quiet && orvex_diag()) {
        const char *why = llama_batch_why_not();
        const char *forced = why && getenv("ORVEX_BATCH_FORCE") ? " -- FORCED, this model is REFUSED" : "";
        if (done == n) {
            fprintf(stderr, "orvex: prompt batched, %d tokens in chunks of %d", n, W);
            prefill_say_widths(&rec);
            fprintf(stderr, "%s\n", forced);
        } else if (done == 0) {
            if (single)
                fprintf(stderr, "orvex: prompt a token at a time (ORVEX_NO_BATCH_PREFILL)\n");
            else if (n == 1)
                fprintf(stderr, "orvex: prompt a token at a time (it is one token)\n");
            else
                fprintf(stderr, "orvex: prompt a token at a time -- this model is not batched: %s\n",
                        why ? why : "the batch was refused at run time");
        } else {
            fprintf(stderr, "orvex: prompt batched for %d of %d tokens, the rest a token at a time", done, n);
            prefill_say_widths(&rec);
            fprintf(stderr, "%s\n", forced);
        }
    }
    return logits;
}

// ------------------------------------------------------------ after the prompt

static void dump_logits(const llama_model *m, const float *logits) {
    const char *path = getenv("ORVEX_LOGIT_DUMP");
    if (!path || !logits) return;
    FILE *f = fopen(path, "wb");
    if (!f) return;
    size_t n = fwrite(logits, sizeof(float), m->n_vocab, f);
    int bad = fclose(f) != 0 || n != m->n_vocab;
    if (bad)
        fprintf(stderr, "orvex_run: could not write the logits to %s\n", path);
    else
        fprintf(stderr, "logits: wrote %u floats to %s\n", m->n_vocab, path);
}

// The top `want` logits by a selection sort over a copy: rank i takes the
// largest value among the ids not yet placed, the first met in the current
// order on ties. -1 when memory runs out.
static int print_top_logits(const llama_model *m, const float *logits, int want, int n_prompt) {
    const int nv = (int)m->n_vocab;
    const int top = want < nv ? want : nv;
    float *val = (float *)malloc((size_t)(nv ? nv : 1) * sizeof(float));
    int *id = (int *)malloc((size_t)(nv ? nv : 1) * sizeof(int));
    if (!val || !id) {
        free(val);
        free(id);
        return -1;
    }
    for (int i = 0; i < nv; i++) {
        val[i] = logits ? logits[i] : 0.0f;
        id[i] = i;
    }
    printf("\n--- top %d after %d prompt tokens ---\n", top, n_prompt);
    for (int i = 0; i < top; i++) {
        int best = i;
        for (int j = i + 1; j < nv; j++)
            if (val[j] > val[best]) best = j;
        float tv = val[i];
        val[i] = val[best];
        val[best] = tv;
        int ti = id[i];
        id[i] = id[best];
        id[best] = ti;
        printf("%2d  %6d  %12.6f  '", i, id[i], val[i]);
        write_piece(stdout, m->tokenizer, id[i]);
        printf("'\n");
    }
    fflush(stdout);
    free(val);
    free(id);
    return 0;
}

// ------------------------------------------------------------ generation

// The stage tables of the first half, at the halfway mark.
static void halfway_tables(const run_opts *o, int generated) {
    if (o->quiet || !orvex_env_flag("ORVEX_STAGES", 0)) return;
    fprintf(stderr, "\n--- the first %d tokens ---\n", generated);
    llama_stages_report();
    llama_stages_reset();
    fprintf(stderr, "--- and the last %d, whose table is at the end ---\n", o->n_gen - generated);
}

// Sets up speculation for one generation when --spec asks for it, with its
// line when it cannot be had. 1 when it is on.
static int spec_start(const run_opts *o, llama_state *st, llama_model *m, const int32_t *ids, int n, run_spec *sp) {
    memset(sp, 0, sizeof *sp);
    if (o->spec <= 0) return 0;
    const char *why = llama_batch_why_not();
    if (o->temp > 0) {
        fprintf(stderr, "orvex: --spec is greedy only and --temp was given; not speculating\n");
        return 0;
    }
    if (why) {
        fprintf(stderr, "orvex: --spec off, the batched forward refuses this model (%s)\n", why);
        return 0;
    }
    if (llama_spec_init(&sp->spec, m, o->spec, st->n_ctx) != 0) {
        fprintf(stderr, "orvex: --spec off, no memory\n");
        return 0;
    }
    for (int i = 0; i < n; i++) llama_spec_push(&sp->spec, ids[i]);
    sp->model = m;
    sp->on = 1;
    return 1;
}

static void spec_end(run_spec *sp) {
    if (sp->on) llama_spec_free(&sp->spec);
    sp->on = 0;
}

// Picks, shows and feeds one token at a time from `logits` until the
// budget, the end of generation or the context runs out. Pieces go to
// `out`; `rng` is the sampler's state, kept by the caller across runs.
// With speculation (sp on) the tokens come from its steps, which evaluate
// several at once; the cache position ends just after the last token shown
// and fed, as without it.
static void generate(const run_opts *o, llama_state *st, const float *logits, uint64_t *rng, FILE *out,
                     run_gen *g, run_spec *sp = NULL) {
    const tokenizer *tk = st->model->tokenizer;
    const int nv = (int)st->model->n_vocab;
    memset(g, 0, sizeof *g);
    g->first_eog = -1;
    g->temp_start = board_temp_c();
    g->t_start = now_ms();
    const int start_header = tokenizer_find(tk, "<|start_header_id|>");
    const int end_header = tokenizer_find(tk, "<|end_header_id|>");
    char held[RUN_HOLD_BUF];
    int holding = 0, held_pieces = 0;
    size_t held_bytes = 0;
    const int spec = sp && sp->on;
    int32_t fed_end = st->n_past;  // just after the last token fed

    while (logits && g->generated < o->n_gen) {
        int token;
        int from_step = 0;  // index in the step's output, -1 when not from it
        if (spec && sp->next < sp->count) {
            from_step = sp->next;
            token = sp->out[sp->next++];
        } else {
            from_step = -1;
            token = o->temp > 0 ? llama_sample(logits, nv, rng, o->temp, o->top_p) : llama_argmax(logits, nv);
        }
        if (tokenizer_is_eog(tk, token)) {
            if (!o->ignore_eos) break;
            if (g->first_eog < 0) g->first_eog = g->generated;
        }
        uint32_t len = 0;
        const char *piece = tokenizer_decode(tk, token, &len);
        g->generated++;

        // Chat headers (start, role, end) are held back and dropped; a hold
        // that turns out too long for a header is shown after all.
        int visible = 1;
        if (!o->show_special) {
            if (start_header >= 0 && token == start_header) {
                if (holding && held_bytes) fwrite(held, 1, held_bytes, out);
                holding = 1;
                held_pieces = 0;
                held_bytes = 0;
                visible = 0;
            } else if (holding && token == end_header) {
                holding = 0;
                held_pieces = 0;
                held_bytes = 0;
                visible = 0;
            } else if (holding) {
                // A control piece is held by count only: it would not have
                // been shown had it not been held.
                const size_t add = tokenizer_is_control(tk, token) ? 0 : len;
                if (held_pieces < RUN_HOLD_MAX_PIECES && held_bytes + add <= RUN_HOLD_MAX_BYTES) {
                    memcpy(held + held_bytes, piece, add);
                    held_bytes += add;
                    held_pieces++;
                    visible = 0;
                } else {
                    fwrite(held, 1, held_bytes, out);
                    holding = 0;
                    held_pieces = 0;
                    held_bytes = 0;
                }
            }
        }
        if (visible) {
            if (o->show_special || !tokenizer_is_control(tk, token)) {
                if (len) fwrite(piece, 1, len, out);
                fflush(out);
            }
            if (!g->half_taken && 2LL * g->generated >= (long long)o->n_gen) {
                g->half_taken = 1;
                g->t_half = now_ms();
                halfway_tables(o, g->generated);
            }
        }
        if (spec) {
            if (sp->next < sp->count) {
                // Already evaluated by the step that drafted it.
                fed_end = sp->base + from_step + 1;
                continue;
            }
            if (st->n_past >= st->n_ctx) break;
            const int64_t left = (int64_t)o->n_gen - g->generated;
            const int max_out = left < RUN_SPEC_OUT ? (int)left : RUN_SPEC_OUT;
            const int32_t at = st->n_past;
            const int c = llama_spec_step(&sp->spec, st, sp->model, token, sp->out, max_out);
            if (c < 0) break;
            fed_end = at + 1;
            sp->base = at + 1;
            sp->count = c;
            sp->next = 0;
            if (c < 1) break;
            continue;
        }
        if (st->n_past >= st->n_ctx) break;
        logits = llama_forward(st, token, st->n_past);
    }
    // A generation that ended part-way through a step's output leaves the
    // cache at the last token shown, so that a next turn builds on it.
    if (spec) st->n_past = fed_end;
    g->t_end = now_ms();
    g->temp_end = board_temp_c();
}

// staging_ms: the weight staging that fell inside this prefill, already
// taken out of prompt_ms.
static void report(const run_gen *g, double load_ms, int n_prompt, double prompt_ms, double staging_ms = 0) {
    const double gen_ms = g->t_end - g->t_start;
    printf("\n\n[load %.0f ms | ", load_ms);
    if (staging_ms > 1.0) printf("staging %.0f ms | ", staging_ms);
    printf("prompt %d tok in %.0f ms, %.2f tok/s | gen %d tok in %.0f ms, %.2f tok/s | peak %ld MB]\n", n_prompt,
           prompt_ms, rate(n_prompt, prompt_ms), g->generated, gen_ms, rate(g->generated, gen_ms), peak_mb());
    if (g->generated > 7 && g->half_taken) {
        const int h1 = g->generated / 2, h2 = g->generated - h1;
        printf("[first %d tok %.2f tok/s, last %d tok %.2f tok/s", h1, rate(h1, g->t_half - g->t_start), h2,
               rate(h2, g->t_end - g->t_half));
        if (g->temp_start > 0) printf(", board %.0f -> %.0f C", g->temp_start, g->temp_end);
        const long mhz = orvex_cpu_mhz();
        if (mhz != 0) printf(", cpu %ld MHz under load", mhz);
        printf("]\n");
    }
    if (g->first_eog >= 0)
        printf("[the model reached its own end at token %d; the other %d are --ignore-eos continuing a "
               "finished turn]\n",
               g->first_eog + 1, g->generated - g->first_eog - 1);
    fflush(stdout);
}

// ------------------------------------------------------------ the run

// Releases everything the run holds (the state's reports print here).
static void teardown(run_ctx *r) {
    if (r->tower_used) orvex_vision_close(&r->tower);
    r->tower_used = 0;
    free(r->pixels);
    free(r->embd);
    r->pixels = r->embd = NULL;
    r->n_img = 0;
    llama_state_free(r->state);
    r->state = NULL;
    if (r->loaded) llama_free(&r->model);
    r->loaded = 0;
    free(r->file_text);
    free(r->prompt_buf);
    free(r->turn_buf);
    free(r->line);
    free(r->ids);
    r->file_text = r->prompt_buf = r->turn_buf = r->line = NULL;
    r->ids = NULL;
    r->turn_cap = r->line_cap = 0;
}

// Reads the next interactive line into r->line (the newline cut off), of
// any length. 1 with a line, 0 at end of input.
static int read_line(run_ctx *r) {
    ssize_t n = getline(&r->line, &r->line_cap, stdin);
    if (n < 0) return 0;
    if (n > 0 && r->line[n - 1] == '\n') r->line[n - 1] = 0;
    return 1;
}

[[maybe_unused]] static int run_main(int argc, char **argv) {
    run_opts o;
    const int pa = parse_args(argc, argv, &o);
    if (pa < 0) {
        usage();
        return 2;
    }
    if (pa == 1) {
        printf("%s\n", orvex_revision());
        return 0;
    }
    run_ctx *r = &g_run;

    if (o.threads > 0) {
        char n[16];
        snprintf(n, sizeof n, "%d", o.threads);
        setenv("ORVEX_THREADS", n, 1);
    }
    if (o.interactive) orvex_diag_quiet(1);

    const double t_load = now_ms();
    if ((o.cache || o.cache_at) && export_cache(&o) != 0) return 1;
    if (llama_load(&r->model, o.model) != 0) return 1;
    r->loaded = 1;
    llama_model *m = &r->model;
    const double load_ms = now_ms() - t_load;
    const int fmt = chat_format_of(m->tokenizer);
    if (o.image && picture_start(&o, r) != 0) return 1;
    const char *sys = o.sys ? o.sys : (fmt == CHAT_LLAMA3 || fmt == CHAT_CHATML ? k_default_sys : "");

    if (o.info) {
        print_info(&o, m, load_ms);
        fflush(stdout);
        teardown(r);
        return 0;
    }

    if (o.prompt_file) {
        r->file_text = read_file(o.prompt_file);
        if (!r->file_text) return 1;
    }
    const char *prompt = r->file_text ? r->file_text : o.prompt ? o.prompt : k_default_prompt;

    if (!o.interactive && o.chat) {
        const size_t size = sum3(strlen(prompt), strlen(sys), 256);
        r->prompt_buf = size ? (char *)malloc(size) : NULL;
        if (!r->prompt_buf) return 1;
        if (build_turn(r->prompt_buf, size, fmt, sys, 0, prompt) != 0) {
            fprintf(stderr, "orvex_run: the chat prompt did not fit its buffer\n");
            return 1;
        }
        prompt = r->prompt_buf;
    }

    r->state = llama_state_new(m, o.n_ctx);
    if (!r->state) {
        const int asked = o.n_ctx > 0 ? o.n_ctx : (m->n_ctx_train < 4096 ? (int)m->n_ctx_train : 4096);
        fprintf(stderr, "orvex_run: no room for a %d token context\n", asked);
        return 1;
    }
    llama_state *st = r->state;
    r->ids = (int32_t *)malloc(RUN_MAX_IDS * sizeof(int32_t));
    if (!r->ids) return 1;

    uint64_t rng = o.seed;
    const int given = o.prompt || o.prompt_file;
    for (int k = 0;;) {
        const char *text = prompt;
        if (o.interactive) {
            const char *line;
            if (k == 0 && given) {
                line = r->file_text ? r->file_text : o.prompt;
            } else {
                printf("\n> ");
                fflush(stdout);
                if (!read_line(r)) {
                    printf("\n");
                    break;
                }
                line = r->line;
                if (!line[0]) continue;
                if (!strcmp(line, "/quit") || !strcmp(line, "/exit")) break;
            }
            const size_t need = sum3(strlen(line), strlen(sys), 512);
            if (!need) break;
            if (need > r->turn_cap) {
                free(r->turn_buf);
                r->turn_cap = 0;
                r->turn_buf = (char *)malloc(need);
                if (!r->turn_buf) break;
                r->turn_cap = need;
            }
            if (build_turn(r->turn_buf, r->turn_cap, fmt, sys, k > 0, line) != 0) {
                fprintf(stderr, "orvex_run: the chat prompt did not fit its buffer\n");
                return 1;
            }
            text = r->turn_buf;
        }

        // The picture goes into every run and into the first turn.
        const int with_picture = r->embd && (!o.interactive || k == 0);
        const int add_bos = o.interactive && k > 0 ? 0 : o.bos;
        int v = 0;
        const int n = with_picture ? tokenize_picture_prompt(m->tokenizer, text, add_bos, r->ids, RUN_MAX_IDS, &v)
                                   : tokenizer_encode(m->tokenizer, text, add_bos, r->ids, RUN_MAX_IDS);
        if (n == -2) return 1;
        if (n < 0) {
            fprintf(stderr, "orvex_run: the prompt did not tokenize\n");
            return 1;
        }
        if (n == 0) {
            fprintf(stderr, "orvex_run: the prompt is empty\n");
            return 1;
        }

        if (o.tokens) {
            printf("%d tokens\n", n);
            for (int i = 0; i < n; i++) {
                printf("%5d  %6d  '", i, r->ids[i]);
                write_piece(stdout, m->tokenizer, r->ids[i]);
                printf("'\n");
            }
            fflush(stdout);
            teardown(r);
            return 0;
        }

        // The room check, in 64 bits: the prompt (with the picture's rows)
        // must fit after what the cache holds, and the budget after the
        // prompt.
        const int64_t rows = with_picture ? (int64_t)r->n_img : 0;
        const int64_t used = (int64_t)n + rows + st->n_past;
        const int64_t budget = o.n_gen > 0 ? o.n_gen : 0;
        if (used >= st->n_ctx || used + budget >= st->n_ctx) {
            if (o.interactive) {
                printf("\n[the %d token context is full -- /quit and start again]\n", st->n_ctx);
                fflush(stdout);
                break;
            }
            if (used >= st->n_ctx)
                fprintf(stderr, "orvex_run: the prompt is longer than the context\n");
            else
                fprintf(stderr, "orvex_run: the prompt fits the %d token context, but not with %d tokens to "
                                "generate after it\n",
                        st->n_ctx, o.n_gen);
            return 1;
        }

        if (!o.interactive && !o.quiet) {
            for (int i = 0; i < n; i++) write_piece(stdout, m->tokenizer, r->ids[i]);
            fflush(stdout);
        }

        // The prompt: a picture prompt a token at a time with the picture's
        // rows at their place, a text prompt in batches.
        const double t_prompt = now_ms();
        const double staged_before = llama_stage_ms();
        const float *logits;
        if (with_picture) {
            logits = feed_prompt(st, r->ids, n, r->embd, r->n_img, r->embd_width, v);
            if (!o.quiet && orvex_diag())
                fprintf(stderr, "orvex: prompt a token at a time, with %u picture embeddings after token %d\n",
                        r->n_img, v);
        } else {
            logits = prefill_text(st, m, r->ids, n, o.quiet);
        }
        double prompt_ms = now_ms() - t_prompt;
        // The staging total runs over the whole process: this prefill's
        // share is its growth across the prefill.
        const double staging_ms = llama_stage_ms() - staged_before;
        if (staging_ms > 1.0 && prompt_ms > staging_ms) prompt_ms -= staging_ms;
        if (o.batch_probe > 0) {
            llama_batch_probe(st, m, (unsigned)o.batch_probe);
            teardown(r);
            return 0;
        }
        llama_stages_reset();
        dump_logits(m, logits);
        if (o.logits > 0) {
            int rc = print_top_logits(m, logits, o.logits, n);
            teardown(r);
            return rc == 0 ? 0 : 1;
        }

        run_spec sp;
        spec_start(&o, st, m, r->ids, n, &sp);
        run_gen g;
        generate(&o, st, logits, &rng, stdout, &g, &sp);
        fflush(stdout);

        if (o.interactive) {
            printf("\n[%d tok, %.1f tok/s, %d/%d context]\n", g.generated, rate(g.generated, g.t_end - g.t_start),
                   st->n_past, st->n_ctx);
            fflush(stdout);
            spec_end(&sp);
            k++;
            continue;
        }
        report(&g, load_ms, (int)(n + rows), prompt_ms, staging_ms);  // below the context, so within int
        if (sp.on) {
            llama_spec_report(&sp.spec, stdout);
            fflush(stdout);
        }
        spec_end(&sp);
        if (k + 1 >= o.repeat) break;
        st->n_past = 0;
        printf("\n--- orvex repeat %d ---\n", k + 2);
        fflush(stdout);
        k++;
    }

    if (o.hold_secs > 0) {
        printf("[holding %d s with the model resident]\n", o.hold_secs);
        fflush(stdout);
        unsigned left = (unsigned)o.hold_secs;
        while (left > 0) left = sleep(left);
        printf("[hold done]\n");
        fflush(stdout);
    }
    teardown(r);
    return 0;
}

#ifndef ORVEX_RUN_NO_MAIN
int main(int argc, char **argv) { return run_main(argc, argv); }
#endif
