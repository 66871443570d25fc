// zstd through libzstd; without it the build reads and writes plain files
// only.  Reading a spool's crash files is the spool's (spool.h).
#include "compress.h"

#include <memory>
#include <string>

#ifdef MORTIX_HAVE_ZSTD
#include <zstd.h>
#endif

namespace mortix_tool {

namespace {

// Compression level: fast on a small device, still a good ratio on text.
constexpr int kLevel = 3;

} // namespace

#ifdef MORTIX_HAVE_ZSTD

bool have_zstd()
{
    return true;
}

bool zstd_compress(const void *data, size_t size, std::string *out, std::string *err)
{
    // Through a stream, so that the output takes what it needs and not
    // the bound for incompressible input: the bytes of a crash again.
    const std::unique_ptr<ZSTD_CCtx, size_t (*)(ZSTD_CCtx *)> owner(ZSTD_createCCtx(), ZSTD_freeCCtx);
    ZSTD_CCtx *cs = owner.get();
    if (cs == nullptr) {
        *err = "zstd: out of memory";
        return false;
    }
    out->clear();
    size_t rc = ZSTD_CCtx_setParameter(cs, ZSTD_c_compressionLevel, kLevel);
    if (!ZSTD_isError(rc))
        rc = ZSTD_CCtx_setPledgedSrcSize(cs, size);
    ZSTD_inBuffer in = {data, size, 0};
    std::string chunk(ZSTD_CStreamOutSize(), '\0');
    while (!ZSTD_isError(rc)) {
        ZSTD_outBuffer o = {&chunk[0], chunk.size(), 0};
        rc = ZSTD_compressStream2(cs, &o, &in, ZSTD_e_end);
        out->append(chunk.data(), o.pos);
        if (rc == 0)
            break;
    }
    if (ZSTD_isError(rc)) {
        *err = std::string("zstd: ") + ZSTD_getErrorName(rc);
        out->clear();
        return false;
    }
    return true;
}

bool zstd_decompress(const void *data, size_t size, size_t max_out, std::string *out, std::string *err)
{
    ZSTD_DStream *ds = ZSTD_createDStream();
    if (ds == nullptr) {
        *err = "zstd: out of memory";
        return false;
    }
    out->clear();
    ZSTD_inBuffer in = {data, size, 0};
    std::string chunk(ZSTD_DStreamOutSize(), '\0');
    size_t last = 0;
    bool ok = true;
    while (in.pos < in.size) {
        ZSTD_outBuffer o = {&chunk[0], chunk.size(), 0};
        last = ZSTD_decompressStream(ds, &o, &in);
        if (ZSTD_isError(last)) {
            *err = std::string("zstd: ") + ZSTD_getErrorName(last);
            ok = false;
            break;
        }
        if (out->size() + o.pos > max_out) {
            *err = "zstd: more than " + std::to_string(max_out) + " bytes of data";
            ok = false;
            break;
        }
        out->append(chunk.data(), o.pos);
        if (o.pos == 0 && in.pos == in.size)
            break;
    }
    // Flush what the decoder still holds after the last input byte.
    while (ok && last != 0) {
        ZSTD_outBuffer o = {&chunk[0], chunk.size(), 0};
        last = ZSTD_decompressStream(ds, &o, &in);
        if (ZSTD_isError(last)) {
            *err = std::string("zstd: ") + ZSTD_getErrorName(last);
            ok = false;
        } else if (o.pos == 0 && last != 0) {
            *err = "zstd: the data ends inside a frame";
            ok = false;
        } else if (out->size() + o.pos > max_out) {
            *err = "zstd: more than " + std::to_string(max_out) + " bytes of data";
            ok = false;
        } else {
            out->append(chunk.data(), o.pos);
        }
    }
    ZSTD_freeDStream(ds);
    if (ok && size == 0) {
        *err = "zstd: no data";
        ok = false;
    }
    if (!ok)
        out->clear();
    return ok;
}

#else

bool have_zstd()
{
    return false;
}

bool zstd_compress(const void *, size_t, std::string *out, std::string *err)
{
    out->clear();
    *err = "this build has no zstd compression";
    return false;
}

bool zstd_decompress(const void *, size_t, size_t, std::string *out, std::string *err)
{
    out->clear();
    *err = "this build has no zstd compression";
    return false;
}

#endif

} // namespace mortix_tool
