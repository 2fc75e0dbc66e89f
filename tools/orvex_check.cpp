// orvex_check: reads a model file and says whether orvex can run it as a
// chat model, and if not, why. The verdict is also the exit status:
// 0 runnable as a chat model, 1 readable but not runnable, 2 not a gguf (or a
// wrong command line), 3 a whisper.cpp model or a vision tower.
#include <stdint.h>
#include <stdio.h>
#include <string.h>

#include "core/gguf.h"
#include "core/llama.h"
#include "core/revision.h"

// Capacity of the histogram check_file keeps on the stack, with one slot per distinct tensor type
// and not per tensor.
#define CHECK_MAX_TYPES 64
// Compared with the little-endian result of first_word, so the bytes on disk run 6c 6d 67 67.
#define WHISPER_MAGIC 0x67676d6cu

// One histogram row: a tensor type number, how many tensors carry it, and whether orvex has traits
// for it. Rows are kept in the order the types first appear in the file.
struct check_type_entry {
    uint32_t type;
    unsigned long count;
    int readable;
};

static const char *const k_usage =
    "usage: orvex_check [-q] MODEL.gguf\n"
    "  Reads the file, not the name, and says whether orvex can run it.\n"
    "  -q  one line: OK or the first reason it is not\n"
    "  exit 0 runnable as a chat model, 1 readable but not runnable,\n"
    "       2 not a gguf, 3 runnable but not as a chat model\n";

// Exact, case-sensitive general.architecture values. The two messages in check_file spell this
// list out by hand, so a change here has to be repeated in both.
static const char *const k_archs[] = {"llama", "qwen2", "qwen3", "gemma3", "gemma4", "phi3", "smollm3"};

// ggml's names for the type numbers 0 to 23; 4 and 5 are retired and nameless.
static const char *const k_ggml_names[24] = {
    "f32",  "f16",  "q4_0", "q4_1", NULL,    NULL,    "q5_0",    "q5_1",
    "q8_0", "q8_1", "q2_K", "q3_K", "q4_K",  "q5_K",  "q6_K",    "q8_K",
    "iq2_xxs", "iq2_xs", "iq3_xxs", "iq1_s", "iq4_nl", "iq3_s", "iq2_s", "iq4_xs",
};

static int arch_supported(const char *arch) {
    for (const char *a : k_archs)
        if (strcmp(arch, a) == 0) return 1;
    return 0;
}

// Name of a tensor type: the traits name when the type is readable, else the
// ggml name of the number, or NULL when it has none.
static const char *type_label(uint32_t type, int readable) {
    // For an unreadable type ggml_type_name would only give "unsupported", so the tables below
    // supply a name a user can look up. Types 24 to 29 and those above 30 end as NULL, as do 4 and
    // 5, and callers must handle that.
    if (readable) return ggml_type_name(type);
    if (type < 24) return k_ggml_names[type];
    if (type == 30) return "bf16";
    return NULL;
}

// First four bytes of the file as a little-endian u32; 0 when the file does
// not open or is shorter.
static uint32_t first_word(const char *path) {
    FILE *f = fopen(path, "rb");
    if (!f) return 0;
    unsigned char b[4];
    size_t n = fread(b, 1, 4, f);
    fclose(f);
    if (n != 4) return 0;
    // Each byte is widened to unsigned before shifting; otherwise a top byte of 0x80 or more would
    // be shifted into the sign bit of an int.
    return (uint32_t)b[0] | (uint32_t)b[1] << 8 | (uint32_t)b[2] << 16 | (uint32_t)b[3] << 24;
}

// Picks the exit status once gguf_open has failed. The file is opened again by path to look at its
// magic; a missing or short file yields 0 there, which cannot match, and so falls through to
// status 2.
static int not_a_gguf(const char *path, int quiet) {
    if (first_word(path) == WHISPER_MAGIC) {
        if (quiet) {
            printf("WHISPER %s\n", path);
        } else {
            printf("VERDICT  this is a WHISPER model, in whisper.cpp's own container.\n"
                   "         orvex reads it: orvex_whisper FILE --transcribe --audio clip.wav\n");
        }
        return 3;
    }
    if (quiet) printf("NOT-A-GGUF %s\n", path);
    else fprintf(stderr, "orvex_check: cannot read %s as a gguf\n", path);
    return 2;
}

// Gathers every finding first, then reports in one of two ways: quiet mode returns at the first
// problem, full mode prints them all before the verdict. The caller keeps ownership of f and
// closes it.
static int check_file(gguf_file *f, const char *path, int quiet) {
    char arch[64] = "";
    char name[128] = "";
    char tok[64] = "";
    // A failed read is treated as an empty string, and an empty architecture matches no entry in
    // k_archs.
    if (gguf_get_str(f, "general.architecture", arch, sizeof arch) != 0) arch[0] = 0;
    if (gguf_get_str(f, "general.name", name, sizeof name) != 0) name[0] = 0;
    const int supported = arch_supported(arch);

    if (gguf_get_str(f, "tokenizer.ggml.model", tok, sizeof tok) != 0) tok[0] = 0;
    // Either key is enough to pass. A file that names no tokenizer model is not counted as a
    // problem here.
    const int tok_problem = tok[0] != 0 && !gguf_find(f, "tokenizer.ggml.merges") &&
                            !gguf_find(f, "tokenizer.ggml.scores");
    if (tok_problem && !quiet) printf("tokenizer     %s   <-- neither merges nor piece scores\n", tok);

    check_type_entry hist[CHECK_MAX_TYPES];
    int n_hist = 0;
    int n_unreadable = 0;
    for (uint64_t i = 0; i < f->n_tensors; i++) {
        const uint32_t t = f->tensors[i].type;
        // Linear search for the type's row; j ending at n_hist means the type has not been seen
        // yet. Tensors of types 0, 1, 0 give two rows, with counts 2 and 1.
        int j = 0;
        while (j < n_hist && hist[j].type != t) j++;
        if (j == n_hist) {
            if (n_hist == CHECK_MAX_TYPES) continue;
            hist[j].type = t;
            hist[j].count = 0;
            // Readability is inferred from the name, so this depends on ggml_type_name returning
            // exactly "unsupported" for types without traits.
            hist[j].readable = strcmp(ggml_type_name(t), "unsupported") != 0;
            if (!hist[j].readable) n_unreadable++;
            n_hist++;
        }
        hist[j].count++;
    }

    // Rope scaling the language model would compute wrongly (only asked of
    // the architectures it builds; their key names carry the architecture).
    llama_rope_scaling rs;
    // These defaults stand only for an unsupported architecture, and there rs.status is never
    // consulted: quiet mode returns earlier, has_scaling is 0 and can_run stops at supported.
    memset(&rs, 0, sizeof rs);
    rs.factor = 1.0f;
    if (supported) rs = llama_rope_scaling_of(f, arch);
    // Large enough for the longest case: 63 characters of arch, 18 of suffix and the terminator
    // make 82.
    char scale_key[96];
    snprintf(scale_key, sizeof scale_key, "%s.rope.scaling.type", arch);
    const int has_scaling = supported && gguf_find(f, scale_key) != NULL;

    uint32_t has_vision = 0;
    // Must come before the support checks: "clip" is not in k_archs, so such a file would
    // otherwise be reported as not runnable with status 1 instead of 3.
    if (strcmp(arch, "clip") == 0 || gguf_get_u32(f, "clip.has_vision_encoder", &has_vision) == 0) {
        if (quiet) {
            printf("VISION-TOWER %s\n", path);
        } else {
            printf("\nVERDICT  this is a VISION TOWER (an mmproj), not a chat model.\n"
                   "         It is the second half of a multimodal download and orvex\n"
                   "         reads it: pass it with --mmproj beside the language half,\n"
                   "         or `orvex_clip` if it carries a text tower too.\n");
        }
        return 3;
    }

    // The order of the tests decides which reason is shown: architecture, tokenizer, rope scaling,
    // then tensor types. Scripts see one line on stdout.
    if (quiet) {
        if (!supported) {
            printf("NO arch=%s (orvex builds llama, qwen2, qwen3, gemma3, gemma4, phi3 and smollm3)\n", arch);
            return 1;
        }
        if (tok_problem) {
            printf("NO tokenizer=%s (orvex's is BPE, with a merge table)\n", tok);
            return 1;
        }
        switch (rs.status) {
        case LLAMA_ROPE_SCALING_OK: break;
        case LLAMA_ROPE_SCALING_UNKNOWN:
            printf("NO rope.scaling.type=%s (orvex computes linear scaling or none)\n", rs.type);
            return 1;
        case LLAMA_ROPE_SCALING_NOT_TEXT: printf("NO rope.scaling.type is not a string\n"); return 1;
        case LLAMA_ROPE_SCALING_NO_FACTOR: printf("NO rope.scaling=linear without a factor\n"); return 1;
        default:
            printf("NO rope.scaling.factor=%g (not a finite positive number)\n", (double)rs.factor);
            return 1;
        }
        for (int j = 0; j < n_hist; j++) {
            if (hist[j].readable) continue;
            // The label is optional, so the parentheses are printed only with it: an unreadable
            // type 16 reads "type 16 (iq2_xxs)", an unreadable type 4 just "type 4".
            const char *label = type_label(hist[j].type, 0);
            printf("NO type %u%s%s%s in %lu tensors\n", hist[j].type, label ? " (" : "", label ? label : "",
                   label ? ")" : "", hist[j].count);
            return 1;
        }
        printf("OK %s %s\n", arch, name[0] ? name : "-");
        return 0;
    }

    printf("file          %s\n", path);
    printf("name          %s\n", name[0] ? name : "(unnamed)");
    printf("architecture  %s%s\n", arch[0] ? arch : "(missing)",
           supported ? "" : "   <-- orvex builds llama, qwen2, qwen3, gemma3, gemma4, phi3 and smollm3");
    // Without a scaling type key the line is left out, though rs.status still counts towards the
    // verdict below.
    if (has_scaling) {
        switch (rs.status) {
        case LLAMA_ROPE_SCALING_OK:
            if (rs.factor != 1.0f) printf("rope scaling  %s, factor %g\n", rs.type, (double)rs.factor);
            else printf("rope scaling  %s\n", rs.type);
            break;
        case LLAMA_ROPE_SCALING_UNKNOWN:
            printf("rope scaling  %s   <-- orvex computes linear scaling or none\n", rs.type);
            break;
        case LLAMA_ROPE_SCALING_NOT_TEXT: printf("rope scaling  (not a string)   <-- not a scaling orvex knows\n"); break;
        case LLAMA_ROPE_SCALING_NO_FACTOR: printf("rope scaling  linear   <-- without a factor\n"); break;
        default:
            printf("rope scaling  linear, factor %g   <-- not a finite positive number\n", (double)rs.factor);
            break;
        }
    }
    printf("gguf          v%u, %llu tensors\n", f->version, (unsigned long long)f->n_tensors);
    printf("tensor types\n");
    for (int j = 0; j < n_hist; j++) {
        const char *label = type_label(hist[j].type, hist[j].readable);
        printf("  %-10s type %-3u %6lu tensors   %s\n", label ? label : "?", hist[j].type, hist[j].count,
               hist[j].readable ? "orvex reads this" : "NOT one orvex reads");
    }
    // Needs the same conditions as the quiet branch, so both modes return the same status for a
    // file; a new check belongs in both.
    const int can_run = supported && !tok_problem && rs.status == LLAMA_ROPE_SCALING_OK && n_unreadable == 0;
    fputs(can_run ? "\nVERDICT  orvex can run this file.\n" : "\nVERDICT  orvex CANNOT run this file.\n", stdout);
    return can_run ? 0 : 1;
}

int main(int argc, char **argv) {
    // Recognised only as the first argument, and answered before any path is required.
    if (argc >= 2 && strcmp(argv[1], "--version") == 0) {
        printf("%s\n", orvex_revision());
        return 0;
    }
    int quiet = 0;
    const char *path = NULL;
    int paths = 0;
    for (int i = 1; i < argc; i++) {
        if (strcmp(argv[i], "-q") == 0) {
            quiet = 1;
        } else {
            // Anything other than -q counts as a path, so an unknown option beside a model makes
            // two paths and ends in the usage text.
            path = argv[i];
            paths++;
        }
    }
    if (paths != 1) {
        fputs(k_usage, stderr);
        return 2;
    }

    gguf_file f;
    // gguf_close is reached only after a successful open; the failure path returns without it.
    if (gguf_open(&f, path) != 0) return not_a_gguf(path, quiet);
    int status = check_file(&f, path, quiet);
    gguf_close(&f);
    return status;
}
