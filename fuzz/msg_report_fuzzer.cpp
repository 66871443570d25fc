// Arbitrary bytes through the message check and, when they frame one
// message, through the message report.  The message is copied into a
// buffer of exactly its size so that any read past it is caught.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "mortix.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    // malloc gives at least 4-byte alignment, as messages need.
    void *buf = std::malloc(size == 0 ? 1 : size);
    if (buf == nullptr)
        return 0;
    if (size != 0)
        std::memcpy(buf, data, size);

    size_t msg_size = 0;
    if (mortix_msg_check(buf, size, &msg_size) == MORTIX_MSG_OK) {
        // Shrink to the message itself: nothing after it may be read.
        void *msg = std::malloc(msg_size);
        if (msg != nullptr) {
            std::memcpy(msg, buf, msg_size);
            char *text = nullptr;
            size_t len = 0;
            FILE *out = open_memstream(&text, &len);
            if (out != nullptr) {
                mortix_dump_logs(out, static_cast<const mortix_msg_t *>(msg));
                std::fclose(out);
            }
            std::free(text);
            std::free(msg);
        }
    }
    std::free(buf);
    return 0;
}
