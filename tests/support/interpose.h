// Interposers: a test links with -Wl,--wrap=NAME and its __wrap_NAME acts
// only while armed, passing every other call through to the C library (the
// test framework's own calls included).  The guard arms one for the
// library calls made inside its lifetime.
#pragma once

namespace mortix_test {

class InterposerGuard {
public:
    explicit InterposerGuard(bool &armed) : armed_(armed) { armed_ = true; }
    ~InterposerGuard() { armed_ = false; }
    InterposerGuard(const InterposerGuard &) = delete;
    InterposerGuard &operator=(const InterposerGuard &) = delete;

private:
    bool &armed_;
};

} // namespace mortix_test
