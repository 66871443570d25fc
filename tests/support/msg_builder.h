// Builds device messages for tests: header fields plus records, framed and
// padded as the driver frames them, held 4-byte aligned.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "mortix.h"

namespace mortix_test {

class Msg {
public:
    explicit Msg(int32_t pid = 100, int32_t status = 0x0b, uint32_t arch = MORTIX_ARCH_X86_64)
    {
        bytes_.resize(32, 0);
        put_u32(0, static_cast<uint32_t>(pid));
        put_u32(4, static_cast<uint32_t>(status));
        put_u32(24, arch);
    }

    // A record with these exact value bytes; pad fills up to 4-byte alignment.
    Msg &tlv(uint16_t type, const std::vector<uint8_t> &value, uint8_t pad = 0)
    {
        return raw_tlv(type, static_cast<uint16_t>(value.size()), value, pad);
    }

    // A record whose length field says length, whatever value holds; the
    // value is padded or cut to the rounded-up size.
    Msg &raw_tlv(uint16_t type, uint16_t length, const std::vector<uint8_t> &value, uint8_t pad = 0)
    {
        const size_t at = bytes_.size();
        const size_t span = (static_cast<size_t>(length) + 7u) & ~size_t{3};
        bytes_.resize(at + span, pad);
        std::memcpy(&bytes_[at], &type, 2);
        std::memcpy(&bytes_[at + 2], &length, 2);
        const size_t n = std::min(value.size(), span - 4);
        if (n != 0) // an empty vector's data() may be null
            std::memcpy(bytes_.data() + at + 4, value.data(), n);
        set_tlv_count(tlv_count() + 1);
        return *this;
    }

    Msg &u32s(uint16_t type, std::initializer_list<uint32_t> words)
    {
        return tlv(type, words_to_bytes(std::vector<uint32_t>(words)));
    }
    Msg &u32s(uint16_t type, const std::vector<uint32_t> &words) { return tlv(type, words_to_bytes(words)); }
    Msg &u64s(uint16_t type, const std::vector<uint64_t> &words)
    {
        std::vector<uint8_t> v(words.size() * 8);
        if (!v.empty())
            std::memcpy(v.data(), words.data(), v.size());
        return tlv(type, v);
    }

    Msg &threads(std::initializer_list<uint32_t> ids) { return u32s(MORTIX_TLV_THREADS, ids); }
    Msg &threads(const std::vector<uint32_t> &ids) { return u32s(MORTIX_TLV_THREADS, ids); }

    // Working directory with its zero byte inside the value; "" gives an
    // empty record (length 0).
    Msg &cwd(const std::string &text)
    {
        if (text.empty())
            return tlv(MORTIX_TLV_CWD, {});
        std::vector<uint8_t> v(text.begin(), text.end());
        v.push_back(0);
        return tlv(MORTIX_TLV_CWD, v);
    }

    Msg &bytes_tlv(uint16_t type, const std::string &value)
    {
        return tlv(type, std::vector<uint8_t>(value.begin(), value.end()));
    }

    Msg &set_tlv_count(uint32_t n)
    {
        put_u32(28, n);
        return *this;
    }
    Msg &set_word(size_t header_offset, uint32_t v)
    {
        put_u32(header_offset, v);
        return *this;
    }
    uint32_t tlv_count() const
    {
        uint32_t n;
        std::memcpy(&n, &bytes_[28], 4);
        return n;
    }

    // Bytes appended after the records (not part of the message).
    Msg &trailing(const std::vector<uint8_t> &junk)
    {
        bytes_.insert(bytes_.end(), junk.begin(), junk.end());
        return *this;
    }

    size_t size() const { return bytes_.size(); }
    const std::vector<uint8_t> &bytes() const { return bytes_; }

    // An aligned copy that stays valid while this builder lives and is not
    // changed.
    const mortix_msg_t *get() const
    {
        store_.assign((bytes_.size() + 3) / 4, 0);
        std::memcpy(store_.data(), bytes_.data(), bytes_.size());
        return reinterpret_cast<const mortix_msg_t *>(store_.data());
    }
    operator const mortix_msg_t *() const { return get(); }

    static std::vector<uint8_t> words_to_bytes(const std::vector<uint32_t> &words)
    {
        std::vector<uint8_t> v(words.size() * 4);
        if (!v.empty())
            std::memcpy(v.data(), words.data(), v.size());
        return v;
    }

private:
    void put_u32(size_t off, uint32_t v) { std::memcpy(&bytes_[off], &v, 4); }

    std::vector<uint8_t> bytes_;
    mutable std::vector<uint32_t> store_;
};

} // namespace mortix_test
