// zstd through libzstd; without it the build reads and writes plain files
// only.  Reading a spool's crash files is the spool's (spool.h).
#include "compress.h"

#include <memory>
#include <new>
#include <string>

#ifdef MORTIX_HAVE_ZSTD
#include <zstd.h>
#endif

namespace mortix_tool {

namespace {

// Compression level: fast on a small device, still a good ratio on text.
constexpr int kLevel = 3;
// A base-2 logarithm: 1 << 19 is 524288 bytes.
constexpr int kWriterWindowLog = 19;

} // namespace

#ifdef MORTIX_HAVE_ZSTD

bool have_zstd()
{
    return true;
}

// Feeds the input through one decoder and hands each filled chunk to the sink. Pieces given out
// before a later error are not taken back, so the caller must drop them on false. When the sink
// refuses, *err is left as it is, for the sink to fill.
bool zstd_decompress_to(const void *data, size_t size, const std::function<bool(const char *, size_t)> &sink,
                        std::string *err)
{
    ZSTD_DStream *ds = ZSTD_createDStream();
    if (ds == nullptr) {
        *err = "zstd: out of memory";
        return false;
    }
    ZSTD_inBuffer in = {data, size, 0};
    std::string chunk(ZSTD_DStreamOutSize(), '\0');
    size_t last = 0;
    bool ok = true;
    while (in.pos < in.size) {
        ZSTD_outBuffer o = {&chunk[0], chunk.size(), 0};
        // The result is 0 when a frame is fully decoded and flushed, and otherwise nonzero. The
        // next call after a 0 starts on the following frame, so last tells after the loop whether
        // a frame is still open.
        last = ZSTD_decompressStream(ds, &o, &in);
        if (ZSTD_isError(last)) {
            *err = std::string("zstd: ") + ZSTD_getErrorName(last);
            ok = false;
            break;
        }
        if (!sink(chunk.data(), o.pos)) {
            ok = false;
            break;
        }
        if (o.pos == 0 && in.pos == in.size)
            break;
    }
    // Flush what the decoder still holds after the last input byte.
    while (ok && last != 0) {
        ZSTD_outBuffer o = {&chunk[0], chunk.size(), 0};
        // No input is left, so this can only give out bytes already held. If none come and the
        // frame is still open, the data was cut short.
        last = ZSTD_decompressStream(ds, &o, &in);
        if (ZSTD_isError(last)) {
            *err = std::string("zstd: ") + ZSTD_getErrorName(last);
            ok = false;
        } else if (o.pos == 0 && last != 0) {
            *err = "zstd: the data ends inside a frame";
            ok = false;
        } else {
            ok = sink(chunk.data(), o.pos);
        }
    }
    ZSTD_freeDStream(ds);
    // Empty input enters neither loop and would otherwise pass as a success with no output.
    if (ok && size == 0) {
        *err = "zstd: no data";
        ok = false;
    }
    return ok;
}

bool zstd_decompress(const void *data, size_t size, size_t max_out, std::string *out, std::string *err)
{
    out->clear();
    const bool ok = zstd_decompress_to(
        data, size,
        [&](const char *p, size_t n) {
            // Tested before the append, so out never grows past max_out. With a limit of 100 and
            // 90 bytes held, a piece of 10 is taken and one of 11 ends the decoding.
            if (out->size() + n > max_out) {
                *err = "zstd: more than " + std::to_string(max_out) + " bytes of data";
                return false;
            }
            out->append(p, n);
            return true;
        },
        err);
    // Drops the part decoded before the failure, so false comes with an empty string.
    if (!ok)
        out->clear();
    return ok;
}

// The compression context, freed along with the state, and the buffer each call compresses into
// before the bytes move to out_.
struct ZstdWriter::State {
    std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx *)> cs{ZSTD_createCCtx(), ZSTD_freeCCtx};
    std::string chunk;
};

ZstdWriter::ZstdWriter()
{
    // Running out of memory here is caught and ends up in failed_, so the caller learns of it from
    // append() or finish().
    try {
        state_ = std::make_unique<State>();
        state_->chunk.resize(ZSTD_CStreamOutSize());
    } catch (const std::bad_alloc &) {
        state_.reset();
    }
    // A window of 512 KiB: a report's repeats are near each other, and its
    // reader's window (what inflating it holds) stays that small too.
    failed_ = state_ == nullptr || state_->cs == nullptr ||
              ZSTD_isError(ZSTD_CCtx_setParameter(state_->cs.get(), ZSTD_c_compressionLevel, kLevel)) ||
              ZSTD_isError(ZSTD_CCtx_setParameter(state_->cs.get(), ZSTD_c_windowLog, kWriterWindowLog));
}

ZstdWriter::~ZstdWriter() = default;

// Compresses one piece, or with end set closes the frame, moving the output to out_ chunk by
// chunk. Any failure sets failed_ for good.
bool ZstdWriter::run(const char *data, size_t size, bool end)
{
    if (failed_)
        return false;
    ZSTD_inBuffer in = {data, size, 0};
    for (;;) {
        ZSTD_outBuffer o = {&state_->chunk[0], state_->chunk.size(), 0};
        const size_t rc = ZSTD_compressStream2(state_->cs.get(), &o, &in, end ? ZSTD_e_end : ZSTD_e_continue);
        if (ZSTD_isError(rc)) {
            failed_ = true;
            return false;
        }
        try {
            out_.append(state_->chunk.data(), o.pos);
        } catch (const std::bad_alloc &) {
            // These bytes have already left the context, so going on would leave a gap in the
            // frame.
            failed_ = true;
            return false;
        }
        // While appending, the piece is done once its input is consumed, though the encoder may
        // still hold output. When ending, rc is what remains to be flushed, and only 0 means the
        // frame is complete.
        if (end ? rc == 0 : in.pos == in.size)
            return true;
    }
}

bool ZstdWriter::append(const char *data, size_t size)
{
    // An empty piece skips the encoder and only reports whether the writer still works.
    return size == 0 ? !failed_ : run(data, size, false);
}

bool ZstdWriter::finish(std::string *out)
{
    if (!run(nullptr, 0, true))
        return false;
    out->swap(out_);
    // After the swap out_ holds the caller's old contents, which are dropped here.
    out_.clear();
    return true;
}

#else

bool have_zstd()
{
    return false;
}

bool zstd_decompress(const void *, size_t, size_t, std::string *out, std::string *err)
{
    out->clear();
    *err = "this build has no zstd compression";
    return false;
}

bool zstd_decompress_to(const void *, size_t, const std::function<bool(const char *, size_t)> &, std::string *err)
{
    *err = "this build has no zstd compression";
    return false;
}

// The unique_ptr member needs a complete type where the destructor is defined, so State exists
// here with nothing in it.
struct ZstdWriter::State {
};

ZstdWriter::ZstdWriter() : failed_(true) {}
ZstdWriter::~ZstdWriter() = default;

bool ZstdWriter::run(const char *, size_t, bool)
{
    return false;
}

bool ZstdWriter::append(const char *, size_t)
{
    return false;
}

bool ZstdWriter::finish(std::string *)
{
    return false;
}

#endif

// The writer reports failure without a reason, so the text is chosen by build. On false out stays
// empty, because finish() fills it only on success.
bool zstd_compress(const void *data, size_t size, std::string *out, std::string *err)
{
    out->clear();
    ZstdWriter w;
    if (w.append(static_cast<const char *>(data), size) && w.finish(out))
        return true;
    *err = have_zstd() ? "zstd: out of memory" : "this build has no zstd compression";
    return false;
}

} // namespace mortix_tool
