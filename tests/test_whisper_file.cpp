// The whisper.cpp model reader against files made by the test writer:
// failure texts, header checks, vocabulary, markers, the tensor table,
// binding with its shape checks, and the describe report.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/pool.h"
#include "speech/whisper.h"
#include "support/gguf_writer.h"
#include "support/testutil.h"
#include "support/whisper_writer.h"

using namespace orvex_test;

namespace {

// Expands the {P} placeholders of an expected text once the temporary path is known, since the
// case tables are written before any file exists. Text put in is not scanned again, because the
// search resumes after the placeholder in s and not in out, so a path that itself held {P} would
// not loop.
std::string subst(const std::string &s, const std::string &path) {
    std::string out;
    size_t p = 0;
    for (;;) {
        size_t q = s.find("{P}", p);
        if (q == std::string::npos) break;
        out += s.substr(p, q - p) + path;
        // Steps over the three characters of {P}; without this the next find would return the same
        // position and the loop would not end.
        p = q + 3;
    }
    return out + s.substr(p);
}

// Runs the report into memory so that it can be compared as one string. It takes the record by
// const pointer and works on failed and never-opened records too, which several tests rely on.
std::string describe(const whisper_model *m) {
    char *buf = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&buf, &len);
    orvex_whisper_describe(m, f);
    // The close has to come before buf and len are read: open_memstream brings them up to date on
    // a flush or close. The buffer then belongs to the caller, hence the free after the copy into
    // s.
    fclose(f);
    std::string s(buf, len);
    free(buf);
    return s;
}

std::string why(const whisper_model *m) {
    const char *w = orvex_whisper_why_not(m);
    return w ? w : "<none>";
}

// A small complete model that opens.
WhisperWriter tiny(int32_t vocab_entries = -1, int32_t wtype = 1) {
    // With the default header this is a model 8 wide with one layer on each side, which gives 50
    // tensors: 11 outside the blocks, 15 in the encoder block and 24 in the decoder block.
    return WhisperWriter::model(WhisperHeader(), vocab_entries, wtype);
}

// Opens bytes written to a temporary file; the path goes to *path.
int open_bytes(whisper_model *m, const std::string &name, const std::vector<uint8_t> &bytes,
               std::string *path = nullptr) {
    // The path is handed back because the reader puts it in its failure texts, and the tests
    // compare those texts whole.
    const std::string p = write_temp(name, bytes);
    if (path) *path = p;
    return orvex_whisper_open(m, p.c_str());
}

// The names the reader binds, in its order, for a model with the given
// layer counts (written out here from the format, apart from the reader).
std::vector<std::string> binding_order(int enc_layers, int dec_layers) {
    // Eleven names outside the blocks. Their order matters as much as their spelling: misses are
    // reported in binding order, and tests index into this list to predict them.
    std::vector<std::string> v = {
        "encoder.conv1.weight", "encoder.conv1.bias", "encoder.conv2.weight", "encoder.conv2.bias",
        "encoder.positional_embedding", "encoder.ln_post.weight", "encoder.ln_post.bias",
        "decoder.positional_embedding", "decoder.token_embedding.weight", "decoder.ln.weight",
        "decoder.ln.bias",
    };
    // One list of 24 suffixes serves both sides. Neither attention has a key bias, so
    // "attn.key.bias" and "cross_attn.key.bias" are absent on purpose.
    const char *suffixes[] = {
        "attn_ln.weight", "attn_ln.bias", "attn.query.weight", "attn.query.bias", "attn.key.weight",
        "attn.value.weight", "attn.value.bias", "attn.out.weight", "attn.out.bias",
        "cross_attn_ln.weight", "cross_attn_ln.bias", "cross_attn.query.weight", "cross_attn.query.bias",
        "cross_attn.key.weight", "cross_attn.value.weight", "cross_attn.value.bias",
        "cross_attn.out.weight", "cross_attn.out.bias", "mlp_ln.weight", "mlp_ln.bias", "mlp.0.weight",
        "mlp.0.bias", "mlp.2.weight", "mlp.2.bias",
    };
    // The encoder has no cross attention, so the nine suffixes that begin with "cross" are skipped
    // and 15 names per layer remain. Two encoder and three decoder layers give 11 + 30 + 72 = 113
    // names.
    for (int i = 0; i < enc_layers; i++)
        for (const char *s : suffixes)
            if (strncmp(s, "cross", 5) != 0) v.push_back("encoder.blocks." + std::to_string(i) + "." + s);
    for (int i = 0; i < dec_layers; i++)
        for (const char *s : suffixes) v.push_back("decoder.blocks." + std::to_string(i) + "." + s);
    return v;
}

// Works on its own copy, so one good file can be cut at many lengths. n has to be no larger than
// the size, or resize would append zeros and lengthen the file instead.
std::vector<uint8_t> cut(std::vector<uint8_t> b, size_t n) {
    b.resize(n);
    return b;
}

// Starts from the default header and lets f change a field or two, so a table row shows just what
// is wrong with its file.
WhisperHeader header_with(const std::function<void(WhisperHeader *)> &f) {
    WhisperHeader h;
    f(&h);
    return h;
}

}  // namespace

// Every way the open fails before the tensors, with its text.
TEST(WhisperOpen, FailureTable) {
    struct Case {
        const char *label;
        // Bytes are built when the case runs, not when the table is made. The lambdas hold good
        // and bare by reference, so both have to outlive the loop below.
        std::function<std::vector<uint8_t>()> make;
        std::string why;
    };
    // A bare file has a header, filter bank and four vocabulary entries but no tensors. That is
    // enough here, since each case is refused before the tensor table is reached.
    auto bare = [](const WhisperHeader &h) { return WhisperWriter::bare(h, 4); };
    // The header is 14 words of 4 bytes: the magic, eleven model fields and the two filter bank
    // sizes, 56 bytes in all. A cut at 55 therefore loses one byte of the last size. The filters
    // follow as 80 * 201 floats, so a length of 56 + 4 * 80 * 201 - 4 is one float short.
    const std::vector<uint8_t> good = bare(WhisperHeader()).bytes();
    // The order of the checks shows in the expected texts. A file under four bytes reports a magic
    // of 0, not the bytes it has. A range failure names the field and its limits, while
    // disagreements between fields have texts of their own. A vocabulary of 50362 has ids 0 to
    // 50361, so marker 50362 is just out of reach; 3000 frames halve to 1500 encoder positions.
    const Case cases[] = {
        {"gguf magic", [] { return std::vector<uint8_t>{'G', 'G', 'U', 'F', 3, 0, 0, 0}; },
         "{P} is not a whisper.cpp model: the magic is 0x46554747, not 0x67676d6c"},
        {"other magic",
         [&] {
             WhisperWriter w = bare(WhisperHeader());
             // One more than the accepted value, so a reader that compared just part of the word
             // would be caught.
             w.h.magic = 0x67676d6d;
             return w.bytes();
         },
         "{P} is not a whisper.cpp model: the magic is 0x67676d6d, not 0x67676d6c"},
        {"empty file", [] { return std::vector<uint8_t>{}; },
         "{P} is not a whisper.cpp model: the magic is 0x00000000, not 0x67676d6c"},
        {"three bytes", [] { return std::vector<uint8_t>{'l', 'm', 'g'}; },
         "{P} is not a whisper.cpp model: the magic is 0x00000000, not 0x67676d6c"},
        {"magic only", [&] { return cut(good, 4); }, "{P}: the header is short"},
        {"cut at 40", [&] { return cut(good, 40); }, "{P}: the header is short"},
        {"cut at 55", [&] { return cut(good, 55); }, "{P}: the header is short"},
        {"zero mel bands", [&] { return bare(header_with([](WhisperHeader *h) { h->mel_bands = 0; })).bytes(); },
         "{P}: the header is short"},
        {"zero fft bins", [&] { return bare(header_with([](WhisperHeader *h) { h->fft_bins = 0; })).bytes(); },
         "{P}: the header is short"},
        {"negative fft bins",
         [&] { return bare(header_with([](WhisperHeader *h) { h->fft_bins = -3; })).bytes(); },
         "{P}: the header is short"},
        {"no token count",
         [&] {
             WhisperWriter w = bare(WhisperHeader());
             // The file ends right after the filter bank, so there is no count to read at all. It
             // gets the same text as a count of zero or below.
             w.cut_before_count = true;
             return w.bytes();
         },
         "{P}: no vocabulary"},
        {"filter bank past the end", [&] { return cut(good, 56 + 4 * 80 * 201 - 4); }, "{P}: no vocabulary"},
        {"token count 0",
         [&] {
             WhisperWriter w = bare(WhisperHeader());
             w.count_given = true;
             w.token_count = 0;
             return w.bytes();
         },
         "{P}: no vocabulary"},
        {"token count most negative",
         [&] {
             WhisperWriter w = bare(WhisperHeader());
             w.count_given = true;
             // The lowest 32-bit value, spelled as a subtraction because 2147483648 does not fit
             // in an int and so cannot simply be negated. It catches a reader that negates the
             // count or uses it as unsigned.
             w.token_count = -1 - 0x7fffffff;
             return w.bytes();
         },
         "{P}: no vocabulary"},
        {"n_vocab 0", [&] { return bare(header_with([](WhisperHeader *h) { h->n_vocab = 0; })).bytes(); },
         "{P}: the header's n_vocab is 0, outside 1 to 1048576"},
        {"huge n_vocab",
         [&] { return bare(header_with([](WhisperHeader *h) { h->n_vocab = 0x7fffffff; })).bytes(); },
         "{P}: the header's n_vocab is 2147483647, outside 1 to 1048576"},
        {"zero audio heads",
         [&] { return bare(header_with([](WhisperHeader *h) { h->audio_heads = 0; })).bytes(); },
         "{P}: the header's audio_heads is 0, outside 1 to 1024"},
        {"negative audio width",
         [&] { return bare(header_with([](WhisperHeader *h) { h->audio_width = -8; })).bytes(); },
         "{P}: the header's audio_width is -8, outside 1 to 16384"},
        {"too many text layers",
         [&] { return bare(header_with([](WhisperHeader *h) { h->text_layers = 300; })).bytes(); },
         "{P}: the header's text_layers is 300, outside 1 to 256"},
        {"zero text positions",
         [&] { return bare(header_with([](WhisperHeader *h) { h->text_positions = 0; })).bytes(); },
         "{P}: the header's text_positions is 0, outside 1 to 65536"},
        {"zero audio layers",
         [&] { return bare(header_with([](WhisperHeader *h) { h->audio_layers = 0; })).bytes(); },
         "{P}: the header's audio_layers is 0, outside 1 to 256"},
        {"n_mels 0", [&] { return bare(header_with([](WhisperHeader *h) { h->n_mels = 0; })).bytes(); },
         "{P}: the header's n_mels is 0, outside 1 to 1024"},
        {"bands differ from n_mels",
         [&] { return bare(header_with([](WhisperHeader *h) { h->n_mels = 128; })).bytes(); },
         "{P}: the filter bank has 80 bands but the encoder takes 128"},
        {"401 fft bins", [&] { return bare(header_with([](WhisperHeader *h) { h->fft_bins = 401; })).bytes(); },
         "{P}: the filter bank has 401 columns, more than the 400 bins of a frame"},
        {"1499 audio positions",
         [&] { return bare(header_with([](WhisperHeader *h) { h->audio_positions = 1499; })).bytes(); },
         "{P}: the encoder has 1499 positions; the 3000 spectrogram frames make 1500"},
        {"widths differ",
         [&] { return bare(header_with([](WhisperHeader *h) { h->text_width = 16; })).bytes(); },
         "{P}: the encoder is 8 wide and the decoder 16; this needs them equal"},
        {"vocabulary below the markers",
         [&] { return bare(header_with([](WhisperHeader *h) { h->n_vocab = 50362; })).bytes(); },
         "{P}: a vocabulary of 50362 does not reach the no-timestamps marker 50362"},
        {"tiny vocabulary", [&] { return bare(header_with([](WhisperHeader *h) { h->n_vocab = 100; })).bytes(); },
         "{P}: a vocabulary of 100 does not reach the no-timestamps marker 50362"},
    };
    // Taken before the loop and compared after it, so a descriptor left open by any of the cases
    // shows up as a difference at the end.
    const int fds = open_fd_count();
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        whisper_model m;
        // Fills the record with non-zero rubbish, so the open has to set each field checked below
        // itself. A count it forgot would read 0x5a5a5a5a and not 0, and the close would be given
        // a wild pointer.
        memset(&m, 0x5a, sizeof m);
        std::string path;
        EXPECT_EQ(open_bytes(&m, "m.bin", c.make(), &path), -1);
        // The whole text is compared, path included, so a change of wording in the reader has to
        // be made in this table too.
        EXPECT_EQ(why(&m), subst(c.why, path));
        EXPECT_EQ(m.n_tensors, 0u);
        EXPECT_EQ(m.n_missing, 0u);
        // Printable after any failure, with no verdict on the vocabulary
        // or the tensors, which were never read.
        const std::string report = describe(&m);
        // The two leading spaces match the indent of a report line, so the word turning up inside
        // some other text does not count as a section.
        EXPECT_EQ(report.find("  vocabulary"), std::string::npos) << report;
        EXPECT_EQ(report.find("  complete"), std::string::npos) << report;
        EXPECT_EQ(report.find("  tensors"), std::string::npos) << report;
        // The close is needed after a failed open as well. It must also drop the failure text,
        // which is why the reason is null afterwards.
        orvex_whisper_close(&m);
        EXPECT_EQ(m.fd, -1);
        EXPECT_EQ(orvex_whisper_why_not(&m), nullptr);
        orvex_whisper_close(&m);  // a second close is harmless
    }
    EXPECT_EQ(open_fd_count(), fds);
}

TEST(WhisperOpen, FileThatWillNotOpenOrMap) {
    const int fds = open_fd_count();
    whisper_model m;
    // Nothing creates this name in the temporary directory, so the failure comes at the first
    // step, with no descriptor and no map to give back.
    const std::string missing = temp_dir() + "/no-such.bin";
    EXPECT_EQ(orvex_whisper_open(&m, missing.c_str()), -1);
    EXPECT_EQ(why(&m), missing + " will not open");
    EXPECT_EQ(m.fd, -1);
    EXPECT_EQ(m.map, nullptr);
    orvex_whisper_close(&m);

    // A directory can be opened for reading but not mapped, which reaches the step after the open.
    // The same record is used again, so this also covers opening anew after a close.
    const std::string dir = temp_dir();
    EXPECT_EQ(orvex_whisper_open(&m, dir.c_str()), -1);
    EXPECT_EQ(why(&m), dir + " will not map");
    EXPECT_EQ(m.map, nullptr);
    orvex_whisper_close(&m);
    EXPECT_EQ(m.fd, -1);
    EXPECT_EQ(open_fd_count(), fds);
}

// A short header keeps the values it could read and zeroes the rest.
TEST(WhisperOpen, ShortHeaderKeepsWhatWasRead) {
    whisper_model m;
    // 42 bytes hold the magic, nine whole fields up to text_layers, which ends at byte 40, and
    // half of n_mels. The half-read field must come out as 0, not as a value made of two bytes.
    EXPECT_EQ(open_bytes(&m, "m.bin", cut(WhisperWriter::bare(WhisperHeader(), 4).bytes(), 42)), -1);
    EXPECT_EQ(m.n_vocab, 51864);
    EXPECT_EQ(m.text_layers, 1);
    EXPECT_EQ(m.n_mels, 0);
    EXPECT_EQ(m.mel_bands, 0);
    EXPECT_EQ(m.fft_bins, 0);
    // The filters pointer must stay null as well, since the sizes that would describe it were not
    // read.
    EXPECT_EQ(m.filters, nullptr);
    orvex_whisper_close(&m);
}

TEST(WhisperOpen, CompleteModelBindsEverything) {
    WhisperHeader h;
    // Different layer counts on the two sides make a mix-up of encoder and decoder visible, which
    // equal counts would hide.
    h.audio_layers = 2;
    h.text_layers = 3;
    const WhisperWriter w = WhisperWriter::model(h);
    whisper_model m;
    const int fds = open_fd_count();
    ASSERT_EQ(open_bytes(&m, "m.bin", w.bytes()), 0) << why(&m);
    EXPECT_EQ(orvex_whisper_why_not(&m), nullptr);
    EXPECT_GE(m.fd, 0);
    // A successful open keeps exactly one descriptor until the close; the count taken before the
    // open is the baseline for both checks.
    EXPECT_EQ(open_fd_count(), fds + 1);
    EXPECT_EQ(m.n_missing, 0u);
    EXPECT_EQ(m.npu_on, 0);
    // The count is checked twice: against what the writer put in the file and against the 113
    // names listed independently by binding_order. The second would notice a writer that left a
    // tensor out or added one.
    EXPECT_EQ(m.n_tensors, w.tensors.size());
    EXPECT_EQ(m.n_tensors, binding_order(2, 3).size());
    // The header in file order.
    EXPECT_EQ(m.n_vocab, 51864);
    // 1500 against 16 positions, like 2 against 3 layers, tells the audio fields from the text
    // fields. The widths and head counts are the same on both sides and could not show a swap.
    EXPECT_EQ(m.audio_positions, 1500);
    EXPECT_EQ(m.audio_width, 8);
    EXPECT_EQ(m.audio_heads, 2);
    EXPECT_EQ(m.audio_layers, 2);
    EXPECT_EQ(m.text_positions, 16);
    EXPECT_EQ(m.text_width, 8);
    EXPECT_EQ(m.text_heads, 2);
    EXPECT_EQ(m.text_layers, 3);
    EXPECT_EQ(m.n_mels, 80);
    EXPECT_EQ(m.file_type, 1);
    EXPECT_EQ(m.mel_bands, 80);
    EXPECT_EQ(m.fft_bins, 201);
    // The filter bank is read in place, bit for bit.
    ASSERT_NE(m.filters, nullptr);
    EXPECT_EQ(memcmp(m.filters, w.filters.data(), w.filters.size() * 4), 0);
    // 56 is the length of the fixed header. Being a multiple of 4, it lets the floats be used
    // straight from the map, so this pointer is valid just as long as the map is.
    EXPECT_EQ((const uint8_t *)m.filters, (const uint8_t *)m.map + 56);

    // Each reference names the tensor it should, with the file's shape.
    auto is = [](const gguf_tensor_info *t, const std::string &name) {
        // The null test has to come first, so that an unbound reference fails the expectation
        // instead of being dereferenced.
        return t != nullptr && name == t->name;
    };
    EXPECT_TRUE(is(m.conv1_w, "encoder.conv1.weight"));
    EXPECT_EQ(m.conv1_w->n_dims, 3u);
    // Extents run from the innermost outwards: a kernel of 3, 80 mel bands in and 8 channels out.
    // The fourth, which the file does not give, is filled with 1 so that a product over all four
    // stays right.
    EXPECT_EQ(m.conv1_w->extent[0], 3u);
    EXPECT_EQ(m.conv1_w->extent[1], 80u);
    EXPECT_EQ(m.conv1_w->extent[2], 8u);
    EXPECT_EQ(m.conv1_w->extent[3], 1u);
    EXPECT_EQ(m.conv1_w->type, 1u);
    // Type 1 is f16 with 2 bytes a value, so 3 * 80 * 8 * 2 = 3840 bytes.
    EXPECT_EQ(m.conv1_w->nbytes, 3u * 80 * 8 * 2);
    EXPECT_EQ(m.conv1_w->offset, 0u);
    EXPECT_TRUE(is(m.conv1_b, "encoder.conv1.bias"));
    // Biases stay f32 (type 0) even when the matrices are f16, hence 8 * 4 = 32 bytes.
    EXPECT_EQ(m.conv1_b->type, 0u);
    EXPECT_EQ(m.conv1_b->nbytes, 8u * 4);
    EXPECT_TRUE(is(m.conv2_w, "encoder.conv2.weight"));
    EXPECT_TRUE(is(m.conv2_b, "encoder.conv2.bias"));
    EXPECT_TRUE(is(m.audio_pos, "encoder.positional_embedding"));
    EXPECT_TRUE(is(m.ln_post_w, "encoder.ln_post.weight"));
    EXPECT_TRUE(is(m.ln_post_b, "encoder.ln_post.bias"));
    EXPECT_TRUE(is(m.text_pos, "decoder.positional_embedding"));
    EXPECT_TRUE(is(m.token_embd, "decoder.token_embedding.weight"));
    // This extent follows the header's n_vocab and not the number of texts in the file, which may
    // be smaller.
    EXPECT_EQ(m.token_embd->extent[1], 51864u);
    EXPECT_TRUE(is(m.ln_w, "decoder.ln.weight"));
    EXPECT_TRUE(is(m.ln_b, "decoder.ln.bias"));
    for (int i = 0; i < 3; i++) {
        const whisper_layer &d = m.dec_layers[i];
        const std::string p = "decoder.blocks." + std::to_string(i) + ".";
        // A sample from the start, middle and end of the layer. A slip in the order of the
        // reader's fields would shift the later ones and show here.
        EXPECT_TRUE(is(d.attn_ln_w, p + "attn_ln.weight"));
        EXPECT_TRUE(is(d.q_w, p + "attn.query.weight"));
        EXPECT_TRUE(is(d.k_w, p + "attn.key.weight"));
        EXPECT_TRUE(is(d.cross_ln_b, p + "cross_attn_ln.bias"));
        EXPECT_TRUE(is(d.cross_k_w, p + "cross_attn.key.weight"));
        EXPECT_TRUE(is(d.cross_o_b, p + "cross_attn.out.bias"));
        EXPECT_TRUE(is(d.mlp0_w, p + "mlp.0.weight"));
        // The row length comes first, so this matrix takes 8 values to 32, four times the width.
        // The second matrix of the pair has the two the other way round.
        EXPECT_EQ(d.mlp0_w->extent[0], 8u);
        EXPECT_EQ(d.mlp0_w->extent[1], 32u);
        EXPECT_TRUE(is(d.mlp2_b, p + "mlp.2.bias"));
    }
    for (int i = 0; i < 2; i++) {
        const whisper_layer &e = m.enc_layers[i];
        const std::string p = "encoder.blocks." + std::to_string(i) + ".";
        EXPECT_TRUE(is(e.o_w, p + "attn.out.weight"));
        EXPECT_TRUE(is(e.v_b, p + "attn.value.bias"));
        EXPECT_TRUE(is(e.mlp_ln_w, p + "mlp_ln.weight"));
        // Encoder and decoder share one layer type, so the cross attention references of an
        // encoder layer have to be null, and those nulls must not be counted as missing.
        EXPECT_EQ(e.cross_ln_w, nullptr);
        EXPECT_EQ(e.cross_q_w, nullptr);
        EXPECT_EQ(e.cross_o_b, nullptr);
    }
    // Every tensor's bytes are the writer's.
    for (uint64_t i = 0; i < m.n_tensors; i++) {
        // Indexing both lists with i works because the reader keeps the records in file order,
        // which is the order the writer holds them in. The name check confirms it.
        const gguf_tensor_info &t = m.tensors[i];
        SCOPED_TRACE(t.name);
        EXPECT_EQ(w.tensors[i].name, t.name);
        // Has to stop the test on a mismatch, since the memcmp below would otherwise read past the
        // shorter of the two buffers.
        ASSERT_EQ(t.nbytes, w.tensors[i].data.size());
        EXPECT_EQ(memcmp(t.data, w.tensors[i].data.data(), t.nbytes), 0);
        // The file format does not pad tensor data, so this holds for each tensor only because the
        // reader copies the data that starts elsewhere.
        EXPECT_EQ((uintptr_t)t.data % 4, 0u);
    }
    orvex_whisper_close(&m);
    EXPECT_EQ(m.fd, -1);
    EXPECT_EQ(m.map, nullptr);
    EXPECT_EQ(m.tensors, nullptr);
    EXPECT_EQ(m.token_text, nullptr);
    EXPECT_EQ(open_fd_count(), fds);
}

TEST(WhisperOpen, DescribeGolden) {
    whisper_model m;
    // Fewer texts than n_vocab, so the vocabulary line has two different numbers to show and an
    // exchange of them would be seen.
    ASSERT_EQ(open_bytes(&m, "m.bin", tiny(50300).bytes()), 0) << why(&m);
    EXPECT_EQ(describe(&m),
              "whisper model\n"
              "  audio        8 wide, 2 heads, 1 layers, 1500 positions\n"
              "  text         8 wide, 2 heads, 1 layers, 16 positions\n"
              "  mel          80 bands over 201 fft bins\n"
              "  vocabulary   51864, 50300 in the file, English only\n"
              "  markers      sot 50257, eot 50256, no timestamps 50362\n"
              "  tensors      50\n"
              "  complete     every tensor this needs is here\n");
    orvex_whisper_close(&m);

    // A record that never opened: nothing was read, and nothing is
    // judged.
    EXPECT_EQ(orvex_whisper_open(&m, "/nonexistent/whisper.bin"), -1);
    EXPECT_EQ(describe(&m), "whisper model\n");
    orvex_whisper_close(&m);
}

// Real files carry fewer vocabulary entries than n_vocab.
TEST(WhisperVocabulary, FewerAndMoreEntriesThanNVocab) {
    whisper_model m;
    ASSERT_EQ(open_bytes(&m, "few.bin", tiny(100).bytes()), 0) << why(&m);
    EXPECT_EQ(m.vocab_in_file, 100);
    // The writer gives the first ids the printable characters from "!" on: id 0 is code 33 and id
    // 93 is code 126, the tilde. Later ordinary ids get "t" and their number, as with 99.
    EXPECT_STREQ(orvex_whisper_token(&m, 0), "!");
    EXPECT_STREQ(orvex_whisper_token(&m, 93), "~");
    EXPECT_STREQ(orvex_whisper_token(&m, 99), "t99");
    // Ids without a text give an empty string and not null, whether they lie past the file's
    // entries, are markers, equal n_vocab or are negative. Callers can print the result without a
    // check.
    EXPECT_STREQ(orvex_whisper_token(&m, 100), "");
    EXPECT_STREQ(orvex_whisper_token(&m, 50256), "");
    EXPECT_STREQ(orvex_whisper_token(&m, 51863), "");
    EXPECT_STREQ(orvex_whisper_token(&m, 51864), "");
    EXPECT_STREQ(orvex_whisper_token(&m, -1), "");
    EXPECT_EQ(m.n_missing, 0u);
    orvex_whisper_close(&m);
    // The lookup has to work on a closed record too, where the table it would read from has been
    // given back.
    EXPECT_STREQ(orvex_whisper_token(&m, 0), "");

    // Seven entries beyond n_vocab are walked over, and the tensor table
    // is still found after them.
    ASSERT_EQ(open_bytes(&m, "more.bin", tiny(51864 + 7).bytes()), 0) << why(&m);
    // The count is kept as the file gives it and not lowered to n_vocab.
    EXPECT_EQ(m.vocab_in_file, 51864 + 7);
    EXPECT_EQ(m.n_tensors, 50u);
    EXPECT_STREQ(orvex_whisper_token(&m, 51863), "<|30.00|>");
    // This entry exists in the file, yet the lookup stops at n_vocab, so its text is not
    // reachable.
    EXPECT_STREQ(orvex_whisper_token(&m, 51864), "");
    orvex_whisper_close(&m);

    // An empty text is stored as such; a cut entry stops the walk.
    WhisperWriter w = tiny(10);
    w.vocab[3] = "";
    ASSERT_EQ(open_bytes(&m, "empty.bin", w.bytes()), 0) << why(&m);
    EXPECT_STREQ(orvex_whisper_token(&m, 3), "");
    // Id 4 still has its own text, so the empty entry before it took up no more than its length
    // field and the walk did not drift.
    EXPECT_STREQ(orvex_whisper_token(&m, 4), "%");
    orvex_whisper_close(&m);

    w = WhisperWriter::bare(WhisperHeader(), 3);
    // A length of 6 is written for the last entry, and after the resize below just 4 of those
    // bytes are left.
    w.vocab[2] = "abcdef";
    std::vector<uint8_t> b = w.bytes();
    b.resize(b.size() - 2);  // the last entry's text runs past the end
    ASSERT_EQ(open_bytes(&m, "cut.bin", b), -1);
    // This is the count the file declares, not the number of texts read: the third was cut, and
    // its lookup gives an empty string.
    EXPECT_EQ(m.vocab_in_file, 3);
    EXPECT_STREQ(orvex_whisper_token(&m, 1), "\"");
    EXPECT_STREQ(orvex_whisper_token(&m, 2), "");
    EXPECT_EQ(m.n_tensors, 0u);
    // With no tensor table all 50 names are missing, but the list holds no more than 24, and
    // n_missing counts what is listed.
    EXPECT_EQ(m.n_missing, 24u);
    orvex_whisper_close(&m);
}

// Below 51865 entries the English-only layout; from 51865 on the
// multilingual one, whose extra entries are language markers that move
// no-timestamps (and the timestamps) up. The writer puts the real marker
// texts at the real ids, so the texts at the ids the reader names must be
// the markers.
TEST(WhisperVocabulary, MarkersOfEachVocabularyLayout) {
    struct Case {
        int32_t n_vocab;
        int32_t multilingual, eot, sot, no_ts;
        const char *kind;
    };
    // The English-only markers do not move with n_vocab, and 50363 is the smallest size that
    // reaches them. In the multilingual layout no-timestamps is 50363 + (n_vocab - 51865): 51866
    // gives 50364 and 51870 gives 50368. 51864 and 51865 sit on either side of the switch, where
    // eot and sot also move up by one.
    const Case cases[] = {
        {50363, 0, 50256, 50257, 50362, "English only"},
        {51863, 0, 50256, 50257, 50362, "English only"},
        {51864, 0, 50256, 50257, 50362, "English only"},
        {51865, 1, 50257, 50258, 50363, "multilingual"},
        {51866, 1, 50257, 50258, 50364, "multilingual"},
        {51870, 1, 50257, 50258, 50368, "multilingual"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.n_vocab);
        WhisperHeader h;
        h.n_vocab = c.n_vocab;
        whisper_model m;
        ASSERT_EQ(open_bytes(&m, "m.bin", WhisperWriter::model(h).bytes()), 0) << why(&m);
        EXPECT_EQ(m.multilingual, c.multilingual);
        EXPECT_EQ(m.eot, c.eot);
        EXPECT_EQ(m.sot, c.sot);
        EXPECT_EQ(m.no_timestamps, c.no_ts);
        const std::string report = describe(&m);
        // The leading words and the closing newline tie the kind to the end of the vocabulary
        // line, so a longer or different text after it would not match.
        EXPECT_NE(report.find(std::string(" in the file, ") + c.kind + "\n"), std::string::npos) << report;
        char markers[96];
        snprintf(markers, sizeof markers, "  markers      sot %d, eot %d, no timestamps %d\n", (int)c.sot, (int)c.eot,
                 (int)c.no_ts);
        EXPECT_NE(report.find(markers), std::string::npos) << report;
        // Smaller vocabularies end before the last timestamp, so their final id is not 30.00; with
        // 50363 entries even the first timestamp has no id.
        if (c.n_vocab >= 51864) {
            EXPECT_STREQ(orvex_whisper_token(&m, m.eot), "<|endoftext|>");
            EXPECT_STREQ(orvex_whisper_token(&m, m.sot), "<|startoftranscript|>");
            EXPECT_STREQ(orvex_whisper_token(&m, m.sot + 1), "<|en|>");
            EXPECT_STREQ(orvex_whisper_token(&m, m.no_timestamps - 1), "<|nocaptions|>");
            EXPECT_STREQ(orvex_whisper_token(&m, m.no_timestamps), "<|notimestamps|>");
            EXPECT_STREQ(orvex_whisper_token(&m, m.no_timestamps + 1), "<|0.00|>");
            // Timestamps go up in steps of 0.02, so 0.00 to 30.00 takes 1501 ids. For 51864
            // entries that is 50363 to 51863, exactly the end of the vocabulary.
            EXPECT_STREQ(orvex_whisper_token(&m, c.n_vocab - 1), "<|30.00|>");
        }
        if (c.n_vocab == 51866) {
            // The newest large models' layout: one more language, Cantonese.
            EXPECT_STREQ(orvex_whisper_token(&m, 50357), "<|su|>");
            // English is at 50259, so the 99th language is at 50259 + 98 = 50357. The added one
            // takes 50358, and translate and all the markers after it move up by one.
            EXPECT_STREQ(orvex_whisper_token(&m, 50358), "<|yue|>");
            EXPECT_STREQ(orvex_whisper_token(&m, 50359), "<|translate|>");
        }
        orvex_whisper_close(&m);
    }
}

// Tensor data that does not start on a multiple of 4 is copied; either way
// the bytes are the file's.
TEST(WhisperTensors, UnalignedDataReadsLikeAligned) {
    // Kept unchanged as the reference: each shifted copy must give the same tensor bytes as this
    // one.
    WhisperWriter a = tiny(40);
    for (int shift = 0; shift < 4; shift++) {
        SCOPED_TRACE(shift);
        WhisperWriter w = a;
        // Lengthening the first text by 0 to 3 bytes pushes everything after it along by as much,
        // so each tensor's data start takes all four remainders modulo 4 over the loop.
        w.vocab[0] += std::string((size_t)shift, 'x');
        const std::vector<uint64_t> off = w.data_offsets();
        uint64_t unaligned = 0;
        // Adds 1 for each offset that is not a multiple of 4. The two checks after the loop make
        // sure that both kinds occur at every shift, or one of the reader's two paths would go
        // untried.
        for (uint64_t o : off) unaligned += o % 4 != 0;
        EXPECT_GT(unaligned, 0u);
        EXPECT_LT(unaligned, off.size());
        whisper_model m;
        ASSERT_EQ(open_bytes(&m, "m.bin", w.bytes()), 0) << why(&m);
        // Exactly one copy for each unaligned tensor: a higher number would mean that aligned data
        // is copied needlessly.
        EXPECT_EQ(m.n_copies, unaligned);
        const uint8_t *map = (const uint8_t *)m.map;
        for (uint64_t i = 0; i < m.n_tensors; i++) {
            const gguf_tensor_info &t = m.tensors[i];
            SCOPED_TRACE(t.name);
            ASSERT_EQ(t.nbytes, a.tensors[i].data.size());
            EXPECT_EQ(memcmp(t.data, a.tensors[i].data.data(), t.nbytes), 0);
            EXPECT_EQ((uintptr_t)t.data % 4, 0u);
            // The map starts on a page boundary, so the file offset alone decides whether an
            // address is a multiple of 4. Aligned data must be used in place and the rest must not
            // be.
            const bool in_map = (const uint8_t *)t.data == map + off[i];
            EXPECT_EQ(in_map, off[i] % 4 == 0);
        }
        orvex_whisper_close(&m);
        // The copies belong to the record and not to the map, so the close has to give them back
        // separately.
        EXPECT_EQ(m.copies, nullptr);
        EXPECT_EQ(m.n_copies, 0u);
    }
}

// 30 missing tensors: 24 are listed, in binding order, and counted.
TEST(WhisperTensors, ThirtyMissingListedAsTwentyFour) {
    WhisperHeader h;
    h.audio_layers = 2;
    WhisperWriter w = WhisperWriter::model(h, 20);
    // Two encoder layers and one decoder layer make 11 + 30 + 24 = 65 names, enough to take 30 of
    // them by steps of two.
    const std::vector<std::string> order = binding_order(2, 1);
    std::vector<std::string> removed;
    // Removes the names at 3, 5, 7 and so on up to 61, leaving a present name between each two
    // gaps. The order of the list then comes from the binding and not from one missing stretch.
    for (size_t i = 3; i < order.size() && removed.size() < 30; i += 2) {
        ASSERT_TRUE(w.remove(order[i])) << order[i];
        removed.push_back(order[i]);
    }
    ASSERT_EQ(removed.size(), 30u);
    whisper_model m;
    ASSERT_EQ(open_bytes(&m, "m.bin", w.bytes()), -1);
    // The text gives the length of the list, 24, and not the 30 that are really absent.
    EXPECT_EQ(why(&m), "24 of the model's tensors are not in this file under the names this reads");
    ASSERT_EQ(m.n_missing, 24u);
    std::string listed;
    for (int i = 0; i < 24; i++) {
        EXPECT_EQ(std::string(m.misses[i]), removed[(size_t)i]);
        listed += "    " + removed[(size_t)i] + "\n";
    }
    EXPECT_EQ(describe(&m),
              "whisper model\n"
              "  audio        8 wide, 2 heads, 2 layers, 1500 positions\n"
              "  text         8 wide, 2 heads, 1 layers, 16 positions\n"
              "  mel          80 bands over 201 fft bins\n"
              "  vocabulary   51864, 20 in the file, English only\n"
              "  markers      sot 50257, eot 50256, no timestamps 50362\n"
              "  tensors      " + std::to_string(order.size() - 30) + "\n"
              "  MISSING      24:\n" + listed);
    // The references that were found stay bound.
    EXPECT_NE(m.conv1_w, nullptr);
    // Index 3 in the binding order, the first name removed.
    EXPECT_EQ(m.conv2_b, nullptr);
    orvex_whisper_close(&m);
}

// A first-convolution bias of 500 values in a model 512 wide.
TEST(WhisperTensors, WrongShapedBias) {
    WhisperHeader h;
    // Both widths have to change together, since a file whose widths differ is refused before its
    // tensors are looked at.
    h.audio_width = h.text_width = 512;
    WhisperWriter w = WhisperWriter::bare(h, 4);
    w.tensor_fill("encoder.conv1.bias", 0, {500});
    whisper_model m;
    ASSERT_EQ(open_bytes(&m, "m.bin", w.bytes()), -1);
    EXPECT_EQ(m.n_tensors, 1u);
    EXPECT_EQ(m.conv1_b, nullptr);
    ASSERT_GE(m.n_missing, 2u);
    // The weight is absent and comes first in binding order, so it precedes the bias even though
    // the bias is the one record in the file. An absent tensor is listed by bare name, a misshapen
    // one with both shapes.
    EXPECT_STREQ(m.misses[0], "encoder.conv1.weight");
    // A single extent counts as the second of two: 500 values read as 1x500. The reference stays
    // null, so nothing can use the tensor at the wrong size.
    EXPECT_STREQ(m.misses[1], "encoder.conv1.bias is 1x500, wanted 1x512");
    orvex_whisper_close(&m);
}

// One tensor of the complete model replaced by another shape.
TEST(WhisperTensors, ShapeTable) {
    struct Case {
        const char *name;
        std::vector<uint32_t> dims;
        const char *miss;  // nullptr: the shape is accepted
    };
    // Shapes are compared as two numbers. One extent n reads as 1xn, and three are folded as first
    // times second by third: {8, 1500, 1} becomes 12000x1 and {3, 8, 80} becomes 24x80. A
    // convolution passes on the folded shape alone, so {240, 8} is accepted. An attention matrix
    // must also have the right row length: {4, 2, 8} folds to 8x8 but is refused for its rows of
    // 4.
    const Case cases[] = {
        {"encoder.conv1.bias", {5}, "encoder.conv1.bias is 1x5, wanted 1x8"},
        {"encoder.conv1.bias", {8}, nullptr},
        {"encoder.conv1.bias", {1, 8}, nullptr},
        {"encoder.conv1.bias", {8, 1}, "encoder.conv1.bias is 8x1, wanted 1x8"},
        {"decoder.blocks.0.attn.query.bias", {2, 8}, "decoder.blocks.0.attn.query.bias is 2x8, wanted 1x8"},
        {"decoder.blocks.0.attn.query.bias", {2, 4}, "decoder.blocks.0.attn.query.bias is 2x4, wanted 1x8"},
        {"encoder.ln_post.weight", {4, 2}, "encoder.ln_post.weight is 4x2, wanted 1x8"},
        {"decoder.ln.bias", {1, 1, 8}, nullptr},
        {"encoder.blocks.0.mlp.0.bias", {16}, "encoder.blocks.0.mlp.0.bias is 1x16, wanted 1x32"},
        {"encoder.blocks.0.mlp.0.weight", {32, 8}, "encoder.blocks.0.mlp.0.weight is 32x8, wanted 8x32"},
        {"encoder.blocks.0.mlp.2.weight", {8, 32}, "encoder.blocks.0.mlp.2.weight is 8x32, wanted 32x8"},
        {"encoder.blocks.0.attn.query.weight", {4, 2, 8},
         "encoder.blocks.0.attn.query.weight has rows of 4, wanted 8"},
        {"encoder.blocks.0.attn.query.weight", {8, 1, 8}, nullptr},
        {"decoder.token_embedding.weight", {8, 51863},
         "decoder.token_embedding.weight is 8x51863, wanted 8x51864"},
        {"decoder.positional_embedding", {8, 17}, "decoder.positional_embedding is 8x17, wanted 8x16"},
        {"encoder.positional_embedding", {8, 1500, 1}, "encoder.positional_embedding is 12000x1, wanted 8x1500"},
        {"encoder.conv1.weight", {240, 8}, nullptr},
        {"encoder.conv1.weight", {3, 8, 80}, "encoder.conv1.weight is 24x80, wanted 240x8"},
        {"encoder.conv2.weight", {3, 8, 8}, nullptr},
        {"encoder.conv2.weight", {8, 3, 8}, nullptr},
        {"encoder.conv2.weight", {3, 8, 4}, "encoder.conv2.weight is 24x4, wanted 24x8"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(std::string(c.name) + (c.miss ? " refused" : " accepted"));
        WhisperWriter w = tiny(20);
        // Points into w, so the edits below change the tensor in its place and the table order
        // stays as it was.
        WhisperTensor *t = w.find(c.name);
        ASSERT_NE(t, nullptr);
        size_t n = 1;
        for (uint32_t d : c.dims) n *= d;
        const std::vector<float> v = whisper_fill_values(c.name, n);
        const int32_t type = t->type;
        // Shape and data have to change together. The reader works out from the extents where the
        // next record starts, so a leftover size would spoil all the records after this one.
        t->dims = c.dims;
        t->data.clear();
        for (float f : v) {
            uint8_t b[4];
            memcpy(b, &f, 4);
            if (type == 0) t->data.insert(t->data.end(), b, b + 4);
            else t->data.insert(t->data.end(), {0, 0});
        }
        whisper_model m;
        const int rc = open_bytes(&m, "m.bin", w.bytes());
        if (c.miss) {
            EXPECT_EQ(rc, -1);
            // Exactly one miss shows that the rest of the table was still read and bound after the
            // misshapen tensor.
            ASSERT_EQ(m.n_missing, 1u);
            EXPECT_STREQ(m.misses[0], c.miss);
            // A wrong shape is counted with the absent tensors in the summary; just the list tells
            // them apart.
            EXPECT_EQ(why(&m), "1 of the model's tensors are not in this file under the names this reads");
        } else {
            EXPECT_EQ(rc, 0) << why(&m);
        }
        orvex_whisper_close(&m);
    }
}

// Records that end the table: silently when bad or cut, with a miss when
// of a type the reader does not take.
TEST(WhisperTensors, TableEndings) {
    struct Case {
        const char *label;
        std::function<void(WhisperWriter *)> edit;
        bool at_end;          // after the real records, else before "encoder.ln_post.weight"
        const char *miss;     // the first miss expected, nullptr for none
        int extra;            // records added to the table beyond the real ones
    };
    // Takes the extents and the byte count separately, so a case can make a record whose data does
    // not fit what its extents promise.
    auto rec = [](const char *name, int32_t type, std::vector<uint32_t> dims, size_t data_bytes) {
        WhisperTensor t;
        t.name = name;
        t.type = type;
        t.dims = dims;
        t.data.assign(data_bytes, 0x11);
        return t;
    };
    // The longest name taken is 79 bytes. A q8_0 block packs 32 values in 34 bytes, and blocks may
    // not cross rows: {40, 4} is 160 values, exactly five blocks or 170 bytes, and is still
    // refused because 40 is not a multiple of 32. An extent of 0 is valid, and its record counts.
    // A later duplicate is counted but not bound, so its wrong shape does no harm.
    const Case cases[] = {
        {"five dimensions",
         [&](WhisperWriter *w) { w->tensors.push_back(rec("five", 0, {1, 1, 1, 1, 1}, 4)); }, true, nullptr, 0},
        {"five dimensions midway",
         [&](WhisperWriter *w) { w->tensors.push_back(rec("five", 0, {1, 1, 1, 1, 1}, 4)); }, false,
         "encoder.ln_post.weight", 0},
        {"zero dimensions", [&](WhisperWriter *w) { w->tensors.push_back(rec("zero", 0, {}, 4)); }, false,
         "encoder.ln_post.weight", 0},
        {"empty name", [&](WhisperWriter *w) { w->tensors.push_back(rec("", 0, {1}, 4)); }, false,
         "encoder.ln_post.weight", 0},
        {"name of 80 bytes",
         [&](WhisperWriter *w) { w->tensors.push_back(rec(std::string(80, 'n').c_str(), 0, {1}, 4)); }, false,
         "encoder.ln_post.weight", 0},
        {"name of 79 bytes",
         [&](WhisperWriter *w) { w->tensors.push_back(rec(std::string(79, 'n').c_str(), 0, {1}, 4)); }, false,
         nullptr, 1},
        // A quantised record is walked over and listed (the quantised files
        // have their own test below); one that is not whole blocks, or of a
        // type whose size is unknown, ends the table.
        {"q8_0 record", [&](WhisperWriter *w) { w->tensors.push_back(rec("extra.quant", 8, {32}, 34)); }, true,
         "extra.quant is q8_0, not f32 or f16", 0},
        {"q8_0 rows of 40 midway",
         [&](WhisperWriter *w) { w->tensors.push_back(rec("extra.quant", 8, {40, 4}, 170)); }, false,
         "type 8, not f32 (0) or f16 (1): extra.quant", 0},
        {"q5_1 of 16 midway", [&](WhisperWriter *w) { w->tensors.push_back(rec("extra.quant", 7, {16}, 12)); },
         false, "type 7, not f32 (0) or f16 (1): extra.quant", 0},
        {"type 40 midway", [&](WhisperWriter *w) { w->tensors.push_back(rec("extra.t40", 40, {32}, 64)); }, false,
         "type 40, not f32 (0) or f16 (1): extra.t40", 0},
        {"type 5 midway", [&](WhisperWriter *w) { w->tensors.push_back(rec("extra.t5", 5, {32}, 64)); }, false,
         "type 5, not f32 (0) or f16 (1): extra.t5", 0},
        {"negative type midway",
         [&](WhisperWriter *w) { w->tensors.push_back(rec("extra.neg", -1, {4}, 8)); }, false,
         "type -1, not f32 (0) or f16 (1): extra.neg", 0},
        {"extent product overflows",
         [&](WhisperWriter *w) {
             // The product of these extents does not fit in 64 bits. The next case is subtler:
             // 2^31 * 2^31 = 2^62 values do fit, but at 4 bytes each the size is 2^64, which wraps
             // to 0 and would pass for an empty tensor if the multiplication were not checked.
             w->tensors.push_back(rec("huge", 0, {0xffffffffu, 0xffffffffu, 0xffffffffu, 2}, 16));
         },
         false, "encoder.ln_post.weight", 0},
        {"byte size overflows",
         [&](WhisperWriter *w) { w->tensors.push_back(rec("huge", 0, {0x80000000u, 0x80000000u}, 16)); },
         false, "encoder.ln_post.weight", 0},
        {"data past the end", [&](WhisperWriter *w) { w->tensors.push_back(rec("long", 0, {1000}, 40)); }, true,
         nullptr, 0},
        {"zero extent", [&](WhisperWriter *w) { w->tensors.push_back(rec("nothing", 1, {0, 8}, 0)); }, false,
         nullptr, 1},
        {"cut in the extents",
         [&](WhisperWriter *w) { w->tail = {3, 0, 0, 0, 4, 0, 0, 0, 0, 0, 0, 0, 8, 0, 0}; }, true, nullptr, 0},
        {"cut in the first fields", [&](WhisperWriter *w) { w->tail = {1, 0, 0, 0, 4, 0}; }, true, nullptr, 0},
        {"duplicate name later",
         [&](WhisperWriter *w) { w->tensors.push_back(rec("encoder.conv1.bias", 0, {3}, 12)); }, true, nullptr, 1},
    };
    const WhisperWriter base = tiny(20);
    // Finds the place for the midway cases. The names bound before encoder.ln_post.weight are read
    // by then, so when a record put here ends the table silently, this is the first name missed.
    size_t ln_post = 0;
    while (base.tensors[ln_post].name != "encoder.ln_post.weight") ln_post++;
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        WhisperWriter w = base;
        // The edit runs on an empty writer, so whatever it adds can be lifted out and put at the
        // place the case asks for.
        WhisperWriter extra;
        c.edit(&extra);
        // The tail is raw bytes and has to be carried over apart from the tensors; the two cut
        // cases consist of nothing else.
        w.tail = extra.tail;
        const size_t at = c.at_end ? w.tensors.size() : ln_post;
        w.tensors.insert(w.tensors.begin() + (long)at, extra.tensors.begin(), extra.tensors.end());
        whisper_model m;
        const int rc = open_bytes(&m, "m.bin", w.bytes());
        if (c.miss) {
            EXPECT_EQ(rc, -1);
            ASSERT_GE(m.n_missing, 1u);
            // Just the first miss is compared, as a table that ends midway leaves many more. A
            // type the reader does not take is listed ahead of the names that went unbound because
            // of it.
            EXPECT_STREQ(m.misses[0], c.miss);
        } else {
            EXPECT_EQ(rc, 0) << why(&m);
            // A bad record at the very end costs nothing, since all the needed tensors came before
            // it. Extra records that are valid are counted in the table although nothing binds
            // them.
            EXPECT_EQ(m.n_tensors, base.tensors.size() + (size_t)c.extra);
        }
        if (c.miss && !c.at_end) {
            // The table stops at the bad record, so it holds exactly the records before it and not
            // the bad one itself.
            EXPECT_EQ(m.n_tensors, (uint64_t)at);
        }
        orvex_whisper_close(&m);
    }
}

// A model of width 32 (whole blocks in every matrix row) with its matrices
// in type wtype.
WhisperWriter quantised(int32_t wtype) {
    WhisperHeader h;
    // Two layers on each side give 11 + 30 + 48 = 89 tensors, the number in the report expected
    // further down.
    h.audio_width = h.text_width = 32;
    h.audio_layers = h.text_layers = 2;
    return WhisperWriter::model(h, 20, wtype);
}

// Decodes block b of a q8_0 or q5_1 tensor, from the public block layouts.
std::vector<float> dequant_block(int32_t type, const uint8_t *p) {
    // Puts the half float together from its two bytes, low byte first, so p may start at any
    // address.
    auto f16 = [](const uint8_t *q) { return f16_to_f32((uint16_t)(q[0] | q[1] << 8)); };
    std::vector<float> v(32);
    if (type == kWhisperQ8_0) {
        const float d = f16(p);
        // The 2-byte scale is followed by 32 signed bytes, 34 in all. The cast to int8_t matters:
        // byte 0xff has to count as -1 and not as 255.
        for (int i = 0; i < 32; i++) v[i] = d * (float)(int8_t)p[2 + i];
    } else {
        const float d = f16(p), mn = f16(p + 2);
        // The fifth bit of each of the 32 values, kept in one little-endian word after the scale
        // and the minimum. With 16 bytes of half-byte pairs the block is 2 + 2 + 4 + 16 = 24
        // bytes.
        const uint32_t qh = (uint32_t)p[4] | (uint32_t)p[5] << 8 | (uint32_t)p[6] << 16 | (uint32_t)p[7] << 24;
        for (int j = 0; j < 16; j++) {
            // Byte j holds value j in its low half and value j + 16 in its high half, with their
            // fifth bits at j and j + 16 of qh. For j = 0, a byte of 0x3a with bit 0 set and bit
            // 16 clear gives lo = 10 + 16 = 26 and hi = 3.
            const int lo = (p[8 + j] & 15) | (int)((qh >> j) & 1) << 4;
            const int hi = (p[8 + j] >> 4) | (int)((qh >> (j + 16)) & 1) << 4;
            // Codes run from 0 to 31 without a sign, so the minimum is added to reach negative
            // values.
            v[j] = d * (float)lo + mn;
            v[j + 16] = d * (float)hi + mn;
        }
    }
    return v;
}

// Files written with quantised matrices (as the common converter's
// quantiser makes them): refused with a first line that names the type,
// every record walked over, and the quantised tensors listed in file order.
TEST(WhisperTensors, QuantisedFiles) {
    struct Case {
        int32_t type;
        const char *name;
        uint32_t block_bytes;
    };
    for (const Case c : {Case{kWhisperQ8_0, "q8_0", 34}, Case{kWhisperQ5_1, "q5_1", 24}}) {
        SCOPED_TRACE(c.name);
        const WhisperWriter w = quantised(c.type);
        std::string path;
        whisper_model m;
        ASSERT_EQ(open_bytes(&m, "q.bin", w.bytes(), &path), -1);
        EXPECT_EQ(why(&m), path + " is quantised (" + c.name +
                               " tensors): this build reads only f32 and f16 whisper files");
        // The whole table is there, the quantised data in place (never
        // copied, since it is never read).
        ASSERT_EQ(m.n_tensors, w.tensors.size());
        std::vector<std::string> listed;
        const std::vector<uint64_t> off = w.data_offsets();
        for (size_t i = 0; i < w.tensors.size(); i++) {
            const WhisperTensor &t = w.tensors[i];
            EXPECT_EQ(m.tensors[i].type, (uint32_t)t.type);
            // Vectors and other tensors that are not in the tested type are passed over; what is
            // left has to be listed by the reader in this same file order.
            if (t.type != c.type) continue;
            SCOPED_TRACE(t.name);
            uint64_t n = 1;
            for (uint32_t d : t.dims) n *= d;
            // A matrix of 32x32 is 1024 values or 32 blocks, so 1088 bytes as q8_0 and 768 as
            // q5_1.
            EXPECT_EQ(t.data.size(), n / 32 * c.block_bytes);
            EXPECT_EQ(m.tensors[i].nbytes, t.data.size());
            // Must hold at unaligned offsets too, unlike for f32 and f16 data, so n_copies does
            // not cover these tensors.
            EXPECT_EQ((const uint8_t *)m.tensors[i].data, (const uint8_t *)m.map + off[i]);
            listed.push_back(t.name + " is " + c.name + ", not f32 or f16");
            // The writer's blocks hold the values it was given.
            const std::vector<float> want = whisper_fill_values(t.name, 32);
            const std::vector<float> got = dequant_block(c.type, t.data.data());
            // The codes are rounded, so the values come back near and not equal. The margin, 0.25
            // / 15, is about 0.017.
            for (int k = 0; k < 32; k++) EXPECT_NEAR(got[(size_t)k], want[(size_t)k], 0.25f / 15) << k;
        }
        // More than the 24 that can be listed, which both makes the limit take effect and keeps
        // the indexing below within bounds.
        ASSERT_GE(listed.size(), 24u);
        ASSERT_EQ(m.n_missing, 24u);
        std::string list;
        for (int i = 0; i < 24; i++) {
            EXPECT_EQ(std::string(m.misses[i]), listed[(size_t)i]);
            list += "    " + listed[(size_t)i] + "\n";
        }
        // Nothing else is missing: every name is bound but the quantised.
        EXPECT_NE(m.conv1_w, nullptr);
        EXPECT_NE(m.audio_pos, nullptr);
        // A quantised tensor is refused under its own name and leaves its reference null, while
        // the f32 and f16 ones around it are bound as usual.
        EXPECT_EQ(m.token_embd, nullptr);
        EXPECT_EQ(describe(&m),
                  "whisper model\n"
                  "  audio        32 wide, 2 heads, 2 layers, 1500 positions\n"
                  "  text         32 wide, 2 heads, 2 layers, 16 positions\n"
                  "  mel          80 bands over 201 fft bins\n"
                  "  vocabulary   51864, 20 in the file, English only\n"
                  "  markers      sot 50257, eot 50256, no timestamps 50362\n"
                  "  tensors      89\n"
                  "  MISSING      24:\n" + list);
        orvex_whisper_close(&m);
    }

    // One quantised tensor, mixed types, an unbound quantised extra, and a
    // type this does not know: the first line names what the file holds.
    struct Mix {
        const char *label;
        std::function<void(WhisperWriter *)> edit;
        std::string why;                 // after the path
        std::vector<std::string> misses;
        size_t ended = 0;                // records the table ends without (an unknown type)
    };
    // Changes one tensor's type in place. A second writer encodes the values, and the result
    // replaces the old tensor at the same position, so the file order, and with it the order of
    // the misses, stays the same.
    auto requant = [](WhisperWriter *w, const std::string &name, int32_t type) {
        // A copy and not a reference, since the tensor it comes from is overwritten at the end.
        const WhisperTensor t = *w->find(name);
        uint64_t n = 1;
        for (uint32_t d : t.dims) n *= d;
        WhisperWriter one;
        one.tensor(name, type, t.dims, whisper_fill_values(name, (size_t)n));
        *w->find(name) = one.tensors[0];
    };
    // The first line names each type once, in order of first appearance: q5_1, q8_0, q5_1 gives
    // "q5_1, q8_0". A file whose one odd type is unknown "holds tensors of" it, and is called
    // quantised when a known quantised type is present too. A tensor that nothing binds is enough
    // to refuse the file.
    const Mix mixes[] = {
        {"one q5_1 matrix",
         [&](WhisperWriter *w) { requant(w, "decoder.blocks.0.mlp.0.weight", kWhisperQ5_1); },
         " is quantised (q5_1 tensors): this build reads only f32 and f16 whisper files",
         {"decoder.blocks.0.mlp.0.weight is q5_1, not f32 or f16"}},
        {"q5_1 then q8_0",
         [&](WhisperWriter *w) {
             requant(w, "encoder.blocks.0.attn.key.weight", kWhisperQ5_1);
             requant(w, "decoder.blocks.0.attn.key.weight", kWhisperQ8_0);
             requant(w, "decoder.blocks.0.attn.out.weight", kWhisperQ5_1);
         },
         " is quantised (q5_1, q8_0 tensors): this build reads only f32 and f16 whisper files",
         {"encoder.blocks.0.attn.key.weight is q5_1, not f32 or f16",
          "decoder.blocks.0.attn.key.weight is q8_0, not f32 or f16",
          "decoder.blocks.0.attn.out.weight is q5_1, not f32 or f16"}},
        {"an extra q8_0 tensor",
         [&](WhisperWriter *w) { w->tensor("extra.weight", kWhisperQ8_0, {32}, std::vector<float>(32, 0.5f)); },
         " is quantised (q8_0 tensors): this build reads only f32 and f16 whisper files",
         {"extra.weight is q8_0, not f32 or f16"}},
        {"type 40 at the end",
         [&](WhisperWriter *w) {
             w->tensor("extra.weight", 0, {8}, std::vector<float>(8, 0.5f));
             // Written as f32 first, so the record has real data, and then relabelled. The reader
             // cannot tell the size of type 40 and ends the table there; as the last record it
             // takes no other tensor with it.
             w->tensors.back().type = 40;
         },
         " holds tensors of type 40: this build reads only f32 and f16 whisper files",
         {"type 40, not f32 (0) or f16 (1): extra.weight"}, 1},
        {"q8_0 then type 40",
         [&](WhisperWriter *w) {
             // A vector this time: 32 values are one whole block, so the record can be walked over
             // and the type 40 record after it is still reached.
             requant(w, "decoder.ln.weight", kWhisperQ8_0);
             w->tensor("extra.weight", 0, {8}, std::vector<float>(8, 0.5f));
             w->tensors.back().type = 40;
         },
         " is quantised (q8_0, type 40 tensors): this build reads only f32 and f16 whisper files",
         {"decoder.ln.weight is q8_0, not f32 or f16", "type 40, not f32 (0) or f16 (1): extra.weight"}, 1},
    };
    for (const Mix &c : mixes) {
        SCOPED_TRACE(c.label);
        // Width 32 again, but with f16 matrices, so the file would open as it is and what the case
        // adds is the one cause of refusal.
        WhisperWriter w = quantised(1);
        c.edit(&w);
        std::string path;
        whisper_model m;
        ASSERT_EQ(open_bytes(&m, "mix.bin", w.bytes(), &path), -1);
        EXPECT_EQ(why(&m), path + c.why);
        ASSERT_EQ(m.n_missing, c.misses.size());
        for (size_t i = 0; i < c.misses.size(); i++) EXPECT_EQ(std::string(m.misses[i]), c.misses[i]);
        // A quantised record is still counted; the unknown type that ends the table is not.
        EXPECT_EQ(m.n_tensors, w.tensors.size() - c.ended);
        orvex_whisper_close(&m);
    }
}

// A wrong-shaped first tensor of a name is not passed over for a later one.
TEST(WhisperTensors, FirstOfANameIsTaken) {
    WhisperWriter w = tiny(20);
    WhisperTensor bad = *w.find("decoder.ln.bias");
    bad.dims = {4};
    // Four f32 values, to agree with the new extent. Otherwise the records after this one would be
    // read from the wrong place.
    bad.data.resize(16);
    // The good tensor of the same name stays in the file further on, so a reader that searched for
    // a fitting shape would find it and open the model.
    w.tensors.insert(w.tensors.begin(), bad);
    whisper_model m;
    EXPECT_EQ(open_bytes(&m, "m.bin", w.bytes()), -1);
    ASSERT_EQ(m.n_missing, 1u);
    EXPECT_STREQ(m.misses[0], "decoder.ln.bias is 1x4, wanted 1x8");
    orvex_whisper_close(&m);
}

// The pool is started by the open, even one that lacks tensors.
TEST(WhisperOpen, StartsTheWorkerPool) {
    // The test runs itself again in a child process. The pool belongs to the process, and in this
    // one earlier opens may have started it already with another number of threads.
    if (in_child()) {
        whisper_model m;
        EXPECT_EQ(open_bytes(&m, "m.bin", WhisperWriter::bare(WhisperHeader(), 4).bytes()), -1);
        // Matches the ORVEX_THREADS value the parent sets below, and holds although the open
        // returned -1 for want of tensors.
        EXPECT_EQ(orvex_threads(), 3);
        orvex_whisper_close(&m);
        return;
    }
    RunResult r = run_self("WhisperOpen.StartsTheWorkerPool", {{"ORVEX_THREADS", "3"}});
    // A failed expectation in the child gives a non-zero exit status, and its output is shown here
    // because it would otherwise be lost.
    EXPECT_EQ(r.status, 0) << r.out << r.err;
}
