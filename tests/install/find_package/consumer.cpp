// The public header compiled as C++: the same calls, C linkage.
#include <mortix.h>

int main()
{
    uint32_t count = 7;
    return mortix_get_thread_ids(nullptr, &count) == nullptr && count == 7 ? 0 : 1;
}
