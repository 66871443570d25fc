// The 32-bit programs exist when the multilib packages are installed.
// Without them a test skips, on CI too; with them and no program, the
// build failed, which CI must not skip over.  MORTIX_M32_PACKAGES comes
// from the build: 1 when both packages are installed.
#pragma once

#include <string>

#include "skip.h"

#define MORTIX_REQUIRE_M32(program)                                                        \
    do {                                                                                   \
        if (std::string(program).empty()) {                                                \
            if (MORTIX_M32_PACKAGES) {                                                     \
                MORTIX_SKIP_OR_FAIL("libc6-dev-i386 and lib32gcc-12-dev are installed, "   \
                                    "but the -m32 program could not be built");            \
            } else {                                                                       \
                GTEST_SKIP() << "no -m32 toolchain: libc6-dev-i386 and lib32gcc-12-dev "   \
                                "are not installed";                                       \
            }                                                                              \
        }                                                                                  \
    } while (0)
